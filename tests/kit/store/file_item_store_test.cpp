/*
 * Checks the item store that keeps one file per service and account in a private folder. Tests on
 * FaultFileSystem cover lookup results, naming and crashes, by stopping the store at a chosen step
 * and cutting the power; tests in a temporary folder cover modes, owners, links and racing
 * threads. The store acts on the folder as soon as it is opened, by sweeping leftovers, so tests
 * prepare or tamper with the folder first and then construct a new store. What must hold
 * throughout is that a reader gets a whole item, a clear "missing" or "unavailable".
 */
#include "kit/store/file_item_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "tests/support/fault_file_system.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Status = ItemLookup::Status;

const std::string folder = "/home/u/.local/share/quillspan/items";

// Copies the looked-up data into Bytes, so that it can be compared with expected values.
Bytes dataOf(const ItemLookup& lookup) { return Bytes(lookup.data.data(), lookup.data.data() + lookup.data.size()); }

TEST(FileItemStore, ReadTellsFoundMissingAndUnavailableApart) {
  const std::string itemPath = folder + "/" + *FileItemStore::fileName("svc", "acct");
  // "missing" means that nothing is stored and a new item may be made; "unavailable" means that
  // this cannot be known or the item cannot be used. Mixing them up could lead a caller to create
  // a new item over one it just failed to read.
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
    // Runs before the store is constructed, so the store finds the folder as the case describes
    // it.
    c.setUp(*files);
    FileItemStore items(folder, files);
    const ItemLookup lookup = items.read(c.service, "acct");
    EXPECT_EQ(lookup.status, c.status);
    // An empty item is also found with no data, so callers have to go by the status and not by the
    // size.
    if (c.status != Status::found) {
      EXPECT_TRUE(lookup.data.empty());
    }
  }
}

TEST(FileItemStore, AddNeverReplacesReplaceDoesRemoveEmpties) {
  auto files = std::make_shared<FaultFileSystem>();
  FileItemStore items(folder, files);
  EXPECT_EQ(items.add("svc", "acct", Bytes{1}), ItemStore::AddResult::added);
  // The refused add must also leave the content alone, which the next line confirms.
  EXPECT_EQ(items.add("svc", "acct", Bytes{2}), ItemStore::AddResult::exists);
  EXPECT_EQ(dataOf(items.read("svc", "acct")), Bytes{1});
  EXPECT_TRUE(items.replace("svc", "acct", Bytes{3, 3}));
  EXPECT_EQ(dataOf(items.read("svc", "acct")), (Bytes{3, 3}));
  EXPECT_TRUE(items.remove("svc", "acct"));
  EXPECT_EQ(items.read("svc", "acct").status, Status::missing);
  // Removing an item that is already gone succeeds: the result tells whether the item is absent
  // now, not whether this call deleted it.
  EXPECT_TRUE(items.remove("svc", "acct"));
  // replace needs no existing item; it creates one as well.
  EXPECT_TRUE(items.replace("svc", "new", Bytes{4}));
  EXPECT_EQ(dataOf(items.read("svc", "new")), Bytes{4});
  // The exact listing also shows that the earlier writes left no temporary files.
  EXPECT_EQ(files->filesIn(folder), std::vector<std::string>{*FileItemStore::fileName("svc", "new")});
}

TEST(FileItemStore, AnyServiceAndAccountStayInsideTheFolderAndApart) {
  // Several pairs would meet if the names were simply joined: ("a/b", "c") and ("a", "b/c") with a
  // slash, ("a-b", "c") and ("a", "b-c") with a dash. The name with a zero byte needs its length
  // of 10, and must not be cut down to "nul". The last pair gives a file name of 2 * 124 + 6 = 254
  // characters.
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
  // Each pair stores its own number. Reading starts after the last write, so a pair that overwrote
  // another would show up as a wrong number.
  std::uint8_t n = 0;
  for (const auto& [service, account] : names) {
    ASSERT_EQ(items.add(service, account, Bytes{n++}), ItemStore::AddResult::added) << service << "|" << account;
  }
  n = 0;
  for (const auto& [service, account] : names) {
    EXPECT_EQ(dataOf(items.read(service, account)), Bytes{n++}) << service << "|" << account;
  }
  // One file per pair, and no file in the parent folder, where "../.." could have led.
  EXPECT_EQ(files->filesIn(folder).size(), std::size(names));
  EXPECT_EQ(files->filesIn("/home/u/.local/share/quillspan"), std::vector<std::string>{});
  EXPECT_FALSE(files->hasDirectory("/etc"));
}

TEST(FileItemStore, FileNamesAreHexadecimalWithinTheNameLimit) {
  // Each byte becomes two hex digits: "ab" is 6162 and "c/" is 632f. A dash cannot occur in hex,
  // so it marks the border between service and account without doubt.
  EXPECT_EQ(FileItemStore::fileName("ab", "c/"), std::optional<std::string>("6162-632f.item"));
  EXPECT_EQ(FileItemStore::fileName("", ""), std::optional<std::string>("-.item"));
  // 124 bytes give 248 digits, plus 6 for the dash and ".item": 254. One more byte makes 256,
  // above the usual limit of 255 for a file name.
  EXPECT_EQ(FileItemStore::fileName(std::string(100, 's'), std::string(24, 'a'))->size(), 254u);
  EXPECT_FALSE(FileItemStore::fileName(std::string(100, 's'), std::string(25, 'a')));
}

TEST(FileItemStore, ACrashAtAnyStepLeavesTheOldOrTheWholeNewItem) {
  enum class Operation { add, replace };
  for (const auto operation : {Operation::add, Operation::replace}) {
    for (const auto cut : {FaultFileSystem::PowerCut::syncedOnly, FaultFileSystem::PowerCut::allEntries}) {
      // Has no upper bound: stop grows until the operation finishes without reaching it, so the
      // test follows the number of steps if that changes.
      for (int stop = 1;; ++stop) {
        SCOPED_TRACE(std::string(operation == Operation::add ? "add" : "replace") + ", stop at step " +
                     std::to_string(stop));
        auto files = std::make_shared<FaultFileSystem>();
        // For add only the home folder exists, so creating the store's folders is among the steps
        // that can be interrupted.
        files->addDirectories("/home/u");
        const Bytes old(32, 0x01);
        const Bytes fresh(32, 0x02);
        // The old item goes through a power cut of its own before the step counter is set, so it
        // is known to be durable and its steps are not counted.
        if (operation == Operation::replace) {
          ASSERT_TRUE(FileItemStore(folder, files).replace("svc", "acct", old));
          files->powerCut(cut);
        }
        files->stopAtStep(stop);
        // Opened after stopAtStep, so the steps of opening the store count as well.
        FileItemStore items(folder, files);
        const bool done = operation == Operation::add
                              ? items.add("svc", "acct", fresh) == ItemStore::AddResult::added
                              : items.replace("svc", "acct", fresh);
        // Asked before the power cut, after which the file system is used again by the reopened
        // store.
        const bool reachedStop = files->stopped();
        files->powerCut(cut);

        // A new store stands for the restart: opening it has to clear what the interrupted write
        // left.
        const ItemLookup after = FileItemStore(folder, files).read("svc", "acct");
        for (const auto& name : files->filesIn(folder)) {
          EXPECT_EQ(name, *FileItemStore::fileName("svc", "acct")) << "an unfinished write is left after reopening";
        }
        if (after.status == Status::found) {
          const Bytes data = dataOf(after);
          EXPECT_TRUE(data == fresh || (operation == Operation::replace && data == old));
        } else {
          // Only an interrupted add may end with no item; a replace must leave the old or the new
          // one.
          EXPECT_EQ(after.status, Status::missing);
          EXPECT_EQ(operation, Operation::add);
        }
        // Success is a promise: once the call has reported it, the new bytes must survive the cut.
        if (done) {
          EXPECT_EQ(dataOf(after), fresh);
        }
        if (!reachedStop) break;
      }
    }
  }
}

// A writer that died between writing its temporary file and the rename left the new bytes behind.
// They go when the store is opened or an item is removed; a write still under way stays, and so
// does every file that is no temporary file of the store.
TEST(FileItemStore, UnfinishedWritesAreRemovedAtOpenAndAtRemoval) {
  const std::string item = *FileItemStore::fileName("svc", "acct");
  const std::string underWay = "." + item + ".tmp-7-7";
  // Each name misses one thing: a digit run at the end, the leading dot, both numbers, and the
  // leading dot again. A sweep that goes by ".tmp-" alone would delete them.
  const std::vector<std::string> others = {".item.tmp-1-x", "notes.tmp-1-2", "." + item + ".tmp-", item + ".tmp-1-2"};
  enum class Then { reopen, removeTheItem };
  for (const auto then : {Then::reopen, Then::removeTheItem}) {
    SCOPED_TRACE(then == Then::reopen ? "reopen" : "remove the item");
    auto files = std::make_shared<FaultFileSystem>();
    FileItemStore items(folder, files);
    ASSERT_TRUE(items.replace("svc", "acct", Bytes(32, 1)));
    // The steps are counted from this call, so the replace stops at its rename with the new bytes
    // written but the old item still in place.
    files->stopAtStep(4);  // create, write, sync, rename
    EXPECT_FALSE(items.replace("svc", "acct", Bytes(32, 2)));
    files->powerCut(FaultFileSystem::PowerCut::allEntries);
    for (const auto& name : others) files->putFile(folder + "/" + name, {1});
    // Created after the power cut and not closed, so it is the one temporary file with a live
    // writer.
    StoreFileSystem::Handle writer = -1;
    ASSERT_EQ(files->createExclusive(folder + "/" + underWay, 0600, writer), StoreFileSystem::Status::ok);
    ASSERT_EQ(files->filesIn(folder).size(), others.size() + 3) << "the item, the stray file, the write under way";

    std::vector<std::string> expected = others;
    expected.push_back(underWay);
    if (then == Then::reopen) {
      // The store exists just for this line: opening it sweeps the stray file, and the read shows
      // that the old item is untouched.
      EXPECT_EQ(dataOf(FileItemStore(folder, files).read("svc", "acct")), Bytes(32, 1));
      expected.push_back(item);
    } else {
      // Removal has to take the stray file too, or bytes meant for the item would outlive it.
      EXPECT_TRUE(items.remove("svc", "acct"));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files->filesIn(folder), expected);
  }
}

TEST(FileItemStore, OnDiskTheFolderAndItemsArePrivate) {
  TempFolder temp;
  const std::string dir = temp.path() + "/data/quillspan/items";
  // With no mask the modes found below come from the store itself and not from the umask of
  // whoever runs the test.
  const mode_t old = ::umask(0);
  FileItemStore items(dir);
  // The results are kept and asserted later, so a failure cannot leave the process with the mask
  // at 0.
  const bool stored = items.add("svc", "acct", Bytes{9}) == ItemStore::AddResult::added &&
                      items.replace("svc", "other", Bytes{8});
  ::umask(old);
  ASSERT_TRUE(stored);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  // Both ways of writing are covered, as one file came from add and the other from replace.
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

// Another user must not be able to plant or swap what the store reads: a folder from the base down
// that is not this user's or that others may write makes the store unavailable; an item that is a
// symbolic link, another user's, or open to others is not used. Folders above the base are not
// looked at.
TEST(FileItemStore, FoldersAndItemsOthersCouldChangeAreNotUsed) {
  using Paths = std::function<void(const std::string& base, const std::string& dir, const std::string& item)>;
  // Giving a file to another user needs a privilege that ordinary users lack on Linux, so the
  // cases that call chown depend on the test running with it.
  constexpr uid_t nobody = 65534;
  // The two refusals differ in reach: a refused folder blocks every operation and is logged, while
  // for a refused item just the read is checked.
  enum class Outcome { used, folderRefused, itemRefused };
  struct Case {
    const char* name;
    Paths tamper;
    Outcome outcome;
  } cases[] = {
      {"as made", [](auto&, auto&, auto&) {}, Outcome::used},
      {"a folder above the base open to all",
       [](auto& base, auto&, auto&) { ::chmod(fs::path(base).parent_path().c_str(), 0777); }, Outcome::used},
      {"items folder open to all", [](auto&, auto& dir, auto&) { ::chmod(dir.c_str(), 0777); }, Outcome::folderRefused},
      {"items folder writable by its group", [](auto&, auto& dir, auto&) { ::chmod(dir.c_str(), 0770); },
       Outcome::folderRefused},
      {"quillspan folder open to all",
       [](auto&, auto& dir, auto&) { ::chmod(fs::path(dir).parent_path().c_str(), 0777); }, Outcome::folderRefused},
      {"base folder open to all", [](auto& base, auto&, auto&) { ::chmod(base.c_str(), 0777); },
       Outcome::folderRefused},
      {"items folder of another user",
       [](auto&, auto& dir, auto&) { ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0); }, Outcome::folderRefused},
      {"base folder of another user",
       [](auto& base, auto&, auto&) { ASSERT_EQ(::chown(base.c_str(), nobody, nobody), 0); }, Outcome::folderRefused},
      {"items folder is a symbolic link",
       [](auto& base, auto& dir, auto&) {
         // The real folder moves aside with owner and mode unchanged, so the link is the one
         // reason for refusing it.
         fs::rename(dir, base + "/elsewhere");
         fs::create_directory_symlink(base + "/elsewhere", dir);
       },
       Outcome::folderRefused},
      {"item is a symbolic link",
       [](auto& base, auto&, auto& item) {
         // The target is the store's own file, still private and with the right content; it is
         // refused because it is reached through a link.
         fs::rename(item, base + "/planted");
         fs::create_symlink(base + "/planted", item);
       },
       Outcome::itemRefused},
      {"item readable by others", [](auto&, auto&, auto& item) { ::chmod(item.c_str(), 0644); }, Outcome::itemRefused},
      {"item readable by its group", [](auto&, auto&, auto& item) { ::chmod(item.c_str(), 0640); },
       Outcome::itemRefused},
      {"item of another user",
       [](auto&, auto&, auto& item) { ASSERT_EQ(::chown(item.c_str(), nobody, nobody), 0); }, Outcome::itemRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const std::string base = temp.path() + "/data";
    const std::string dir = base + "/quillspan/items";
    const std::string item = dir + "/" + *FileItemStore::fileName("svc", "acct");
    // The item is made properly first, by a store that is gone again before the tampering. The
    // third argument is the base from which the folders are checked downwards.
    ASSERT_TRUE(FileItemStore(dir, posixStoreFileSystem(), base).replace("svc", "acct", Bytes(32, 1)));
    c.tamper(base, dir, item);

    // Recording begins before the store is opened, so a message logged during opening is caught
    // too.
    ScopedDiagnosticRecorder log;
    FileItemStore items(dir, posixStoreFileSystem(), base);
    const ItemLookup lookup = items.read("svc", "acct");
    if (c.outcome == Outcome::used) {
      EXPECT_EQ(dataOf(lookup), Bytes(32, 1));
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(lookup.status, Status::unavailable);
    EXPECT_TRUE(lookup.data.empty());
    // The folder is still sound in these cases, so the checks below, which expect each operation
    // to fail, do not apply.
    if (c.outcome == Outcome::itemRefused) continue;
    EXPECT_TRUE(log.contains("the store is unavailable")) << "the reason is logged";
    EXPECT_EQ(items.add("svc", "other", Bytes{2}), ItemStore::AddResult::failed);
    EXPECT_FALSE(items.replace("svc", "acct", Bytes{2}));
    EXPECT_FALSE(items.remove("svc", "acct"));
    // Four operations have failed by now; the store reports the reason on the first occasion and
    // stays quiet afterwards.
    EXPECT_EQ(log.lines().size(), 1u) << "reported once";
    // Reads the file directly, since the store refuses to.
    std::ifstream kept(item, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(kept), {}), Bytes(32, 1)) << "nothing was changed";
  }
}

// Two creators racing for one item: exactly one wins and the item holds the winner's bytes.
TEST(FileItemStore, RacingCreatorsNeverBothWin) {
  TempFolder temp;
  FileItemStore items(temp.path() + "/items");
  // Each round uses a new account, so the four threads start without an item; repeating it gives
  // different interleavings a chance.
  for (int round = 0; round < 20; ++round) {
    const std::string account = "acct" + std::to_string(round);
    std::atomic<int> added{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> racers;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run. The rest can go
      // by reference, as the threads are joined before the round ends.
      racers.emplace_back([&, t] {
        if (items.add("svc", account, Bytes(32, static_cast<std::uint8_t>(t))) == ItemStore::AddResult::added) {
          ++added;
          winner = t;
        }
      });
    }
    for (auto& r : racers) r.join();
    // Checked first, because winner names a single thread only when exactly one add succeeded.
    ASSERT_EQ(added.load(), 1);
    // Each thread writes 32 copies of its own number, so mixed or foreign bytes would show.
    EXPECT_EQ(dataOf(items.read("svc", account)), Bytes(32, static_cast<std::uint8_t>(winner.load())));
  }
}

TEST(FileItemStore, DefaultFolderFollowsTheXdgRules) {
  // nullptr stands for XDG_DATA_HOME not being set. A relative value is ignored as the XDG rules
  // demand, so both fall back to .local/share below HOME.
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
