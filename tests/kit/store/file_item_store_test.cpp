#include "kit/store/file_item_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/fault_file_system.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Status = ItemLookup::Status;

const std::string folder = "/home/u/.local/share/quillspan/items";

Bytes dataOf(const ItemLookup& lookup) { return Bytes(lookup.data.data(), lookup.data.data() + lookup.data.size()); }

TEST(FileItemStore, ReadTellsFoundMissingAndUnavailableApart) {
  const std::string itemPath = folder + "/" + *FileItemStore::fileName("svc", "acct");
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&)> setUp;
    std::string service;
    Status status;
  } cases[] = {
      {"item there", [&](FaultFileSystem& f) { f.putFile(itemPath, {1, 2, 3}); }, "svc", Status::found},
      {"empty item there", [&](FaultFileSystem& f) { f.putFile(itemPath, {}); }, "svc", Status::found},
      {"no item", [](FaultFileSystem& f) { f.addDirectories(folder); }, "svc", Status::missing},
      {"no folder yet", [](FaultFileSystem&) {}, "svc", Status::missing},
      {"item unreadable",
       [&](FaultFileSystem& f) {
         f.putFile(itemPath, {1});
         f.setUnreadable(itemPath, true);
       },
       "svc", Status::unavailable},
      {"a folder where the item should be", [&](FaultFileSystem& f) { f.addDirectories(itemPath); }, "svc",
       Status::unavailable},
      {"item too large", [&](FaultFileSystem& f) { f.putFile(itemPath, Bytes(FileItemStore::maxItemBytes + 1)); },
       "svc", Status::unavailable},
      {"names too long for a file name", [](FaultFileSystem&) {}, std::string(200, 's'), Status::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = std::make_shared<FaultFileSystem>();
    c.setUp(*files);
    FileItemStore items(folder, files);
    const ItemLookup lookup = items.read(c.service, "acct");
    EXPECT_EQ(lookup.status, c.status);
    if (c.status != Status::found) {
      EXPECT_TRUE(lookup.data.empty());
    }
  }
}

TEST(FileItemStore, AddNeverReplacesReplaceDoesRemoveEmpties) {
  auto files = std::make_shared<FaultFileSystem>();
  FileItemStore items(folder, files);
  EXPECT_EQ(items.add("svc", "acct", Bytes{1}), ItemStore::AddResult::added);
  EXPECT_EQ(items.add("svc", "acct", Bytes{2}), ItemStore::AddResult::exists);
  EXPECT_EQ(dataOf(items.read("svc", "acct")), Bytes{1});
  EXPECT_TRUE(items.replace("svc", "acct", Bytes{3, 3}));
  EXPECT_EQ(dataOf(items.read("svc", "acct")), (Bytes{3, 3}));
  EXPECT_TRUE(items.remove("svc", "acct"));
  EXPECT_EQ(items.read("svc", "acct").status, Status::missing);
  EXPECT_TRUE(items.remove("svc", "acct"));
  EXPECT_TRUE(items.replace("svc", "new", Bytes{4}));
  EXPECT_EQ(dataOf(items.read("svc", "new")), Bytes{4});
  EXPECT_EQ(files->filesIn(folder), std::vector<std::string>{*FileItemStore::fileName("svc", "new")});
}

TEST(FileItemStore, AnyServiceAndAccountStayInsideTheFolderAndApart) {
  const std::pair<std::string, std::string> names[] = {
      {"org.quillspan.integrity", "host"},
      {"../..", "etc"},
      {"a/b", "c"},
      {"a", "b/c"},
      {"a-b", "c"},
      {"a", "b-c"},
      {"", ""},
      {"", "x"},
      {"x", ""},
      {".", ".."},
      {std::string("nul\0inside", 10), "acct"},
      {"nul", "acct"},
      {"caf\xc3\xa9", "\xe2\x80\x9chost\xe2\x80\x9d"},
      {std::string(62, 's'), std::string(62, 'a')},
  };
  auto files = std::make_shared<FaultFileSystem>();
  FileItemStore items(folder, files);
  std::uint8_t n = 0;
  for (const auto& [service, account] : names) {
    ASSERT_EQ(items.add(service, account, Bytes{n++}), ItemStore::AddResult::added) << service << "|" << account;
  }
  n = 0;
  for (const auto& [service, account] : names) {
    EXPECT_EQ(dataOf(items.read(service, account)), Bytes{n++}) << service << "|" << account;
  }
  EXPECT_EQ(files->filesIn(folder).size(), std::size(names));
  EXPECT_EQ(files->filesIn("/home/u/.local/share/quillspan"), std::vector<std::string>{});
  EXPECT_FALSE(files->hasDirectory("/etc"));
}

TEST(FileItemStore, FileNamesAreHexadecimalWithinTheNameLimit) {
  EXPECT_EQ(FileItemStore::fileName("ab", "c/"), std::optional<std::string>("6162-632f.item"));
  EXPECT_EQ(FileItemStore::fileName("", ""), std::optional<std::string>("-.item"));
  EXPECT_EQ(FileItemStore::fileName(std::string(100, 's'), std::string(24, 'a'))->size(), 254u);
  EXPECT_FALSE(FileItemStore::fileName(std::string(100, 's'), std::string(25, 'a')));
}

TEST(FileItemStore, ACrashAtAnyStepLeavesTheOldOrTheWholeNewItem) {
  enum class Operation { add, replace };
  for (const auto operation : {Operation::add, Operation::replace}) {
    for (const auto cut : {FaultFileSystem::PowerCut::syncedOnly, FaultFileSystem::PowerCut::allEntries}) {
      for (int stop = 1;; ++stop) {
        SCOPED_TRACE(std::string(operation == Operation::add ? "add" : "replace") + ", stop at step " +
                     std::to_string(stop));
        auto files = std::make_shared<FaultFileSystem>();
        files->addDirectories("/home/u");
        const Bytes old(32, 0x01);
        const Bytes fresh(32, 0x02);
        if (operation == Operation::replace) {
          ASSERT_TRUE(FileItemStore(folder, files).replace("svc", "acct", old));
          files->powerCut(cut);
        }
        files->stopAtStep(stop);
        FileItemStore items(folder, files);
        const bool done = operation == Operation::add
                              ? items.add("svc", "acct", fresh) == ItemStore::AddResult::added
                              : items.replace("svc", "acct", fresh);
        const bool reachedStop = files->stopped();
        files->powerCut(cut);

        const ItemLookup after = FileItemStore(folder, files).read("svc", "acct");
        if (after.status == Status::found) {
          const Bytes data = dataOf(after);
          EXPECT_TRUE(data == fresh || (operation == Operation::replace && data == old));
        } else {
          EXPECT_EQ(after.status, Status::missing);
          EXPECT_EQ(operation, Operation::add);
        }
        if (done) {
          EXPECT_EQ(dataOf(after), fresh);
        }
        if (!reachedStop) break;
      }
    }
  }
}

TEST(FileItemStore, OnDiskTheFolderAndItemsArePrivate) {
  TempFolder temp;
  const std::string dir = temp.path() + "/data/quillspan/items";
  const mode_t old = ::umask(0);
  FileItemStore items(dir);
  const bool stored = items.add("svc", "acct", Bytes{9}) == ItemStore::AddResult::added &&
                      items.replace("svc", "other", Bytes{8});
  ::umask(old);
  ASSERT_TRUE(stored);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << names.back();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{*FileItemStore::fileName("svc", "acct"),
                                             *FileItemStore::fileName("svc", "other")}));
  EXPECT_EQ(dataOf(items.read("svc", "acct")), Bytes{9});
}

// Two creators racing for one item: exactly one wins and the item holds the winner's bytes.
TEST(FileItemStore, RacingCreatorsNeverBothWin) {
  TempFolder temp;
  FileItemStore items(temp.path() + "/items");
  for (int round = 0; round < 20; ++round) {
    const std::string account = "acct" + std::to_string(round);
    std::atomic<int> added{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> racers;
    for (int t = 0; t < 4; ++t) {
      racers.emplace_back([&, t] {
        if (items.add("svc", account, Bytes(32, static_cast<std::uint8_t>(t))) == ItemStore::AddResult::added) {
          ++added;
          winner = t;
        }
      });
    }
    for (auto& r : racers) r.join();
    ASSERT_EQ(added.load(), 1);
    EXPECT_EQ(dataOf(items.read("svc", account)), Bytes(32, static_cast<std::uint8_t>(winner.load())));
  }
}

TEST(FileItemStore, DefaultFolderFollowsTheXdgRules) {
  struct Case {
    const char* data;
    const char* expected;
  } cases[] = {
      {"/x/data", "/x/data/quillspan/items"},
      {nullptr, "/home/u/.local/share/quillspan/items"},
      {"relative", "/home/u/.local/share/quillspan/items"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", c.data);
    EXPECT_EQ(FileItemStore::defaultDirectory(), std::optional<std::string>(c.expected));
  }
}

}  // namespace
}  // namespace qs
