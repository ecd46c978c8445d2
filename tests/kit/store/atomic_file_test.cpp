/*
 * Checks the temporary files that an atomic write goes through: how their names are recognised and
 * which of them a sweep deletes. The first test gets a real leftover by stopping a write at its
 * rename, then tries names that come close to the form. The second works on disk and shows that a
 * sweep spares files in use, links and unrelated names.
 */
#include "kit/store/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fault_file_system.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Status = StoreFileSystem::Status;

TEST(AtomicFile, TemporaryNamesAreKnownByTheirWholeForm) {
  // The name a write that died before its rename really leaves behind.
  auto files = std::make_shared<FaultFileSystem>();
  files->addDirectories("/d");
  files->stopAtStep(4);  // create, write, sync, rename
  // The target name has 100 characters, yet the name left behind must be recognised. As a middle
  // part of 65 characters is refused below, the writer has to shorten long names.
  ASSERT_EQ(AtomicFile::write(*files, "/d/" + std::string(100, 'n'), Bytes{1}, AtomicFile::Mode::replace, 0600),
            AtomicFile::Result::failed);
  const auto left = files->filesIn("/d");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(AtomicFile::isTemporaryName(left.front())) << left.front();

  // The form is a dot, up to 64 characters, ".tmp-" and two runs of digits with a dash between
  // them, up to the very end. In ".a.tmp-1-2.tmp-3-4" the last ".tmp-" counts and the earlier one
  // is part of the name.
  struct Case {
    std::string name;
    bool temporary;
  } cases[] = {
      {".a.item.tmp-12-0", true},
      {".preferences.json.tmp-1-99", true},
      {".a.tmp-1-2.tmp-3-4", true},
      {"a.item.tmp-12-0", false},
      {".a.item.tmp-12", false},
      {".a.item.tmp-12-", false},
      {".a.item.tmp--1", false},
      {".a.item.tmp-1x-2", false},
      {".a.item.tmp-1-2.item", false},
      {".a.item", false},
      {"." + std::string(65, 'a') + ".tmp-1-2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AtomicFile::isTemporaryName(c.name), c.temporary) << c.name;
}

// On disk: abandoned temporary files go; a write under way, a link and anything else stay.
TEST(AtomicFile, ASweepRemovesOnlyAbandonedTemporaryFiles) {
  TempFolder temp;
  const std::string dir = temp.path();
  auto files = posixStoreFileSystem();
  StoreFileSystem::Handle held = -1;
  StoreFileSystem::Handle closed = -1;
  // This handle stays open during the sweep, which makes its file a write under way; the other
  // file has the same form but is closed.
  ASSERT_EQ(files->createExclusive(dir + "/.a.tmp-1-1", 0600, held), Status::ok);
  ASSERT_EQ(files->createExclusive(dir + "/.b.tmp-1-2", 0600, closed), Status::ok);
  ASSERT_EQ(files->write(closed, Bytes{7}), Status::ok);
  ASSERT_EQ(files->close(closed), Status::ok);
  std::ofstream(dir + "/outside") << "keep";
  std::ofstream(dir + "/c.item") << "keep";
  fs::create_symlink(dir + "/outside", dir + "/.d.tmp-1-3");

  // The result is false because a name of the temporary form remained that the sweep would not
  // remove, even though .b.tmp-1-2 was deleted.
  EXPECT_FALSE(AtomicFile::sweepTemporaries(*files, dir)) << "the link looks like one but cannot go";
  ASSERT_EQ(files->close(held), Status::ok);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".a.tmp-1-1", ".d.tmp-1-3", "c.item", "outside"}));
  EXPECT_TRUE(fs::is_symlink(dir + "/.d.tmp-1-3"));
}

}  // namespace
}  // namespace qs
