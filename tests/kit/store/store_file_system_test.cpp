/*
 * Runs posixStoreFileSystem() against real files in a temporary folder and checks both the Status
 * a call returns and what is left on disk. Reading, inspecting and removing are each tried on
 * links as well as on plain entries, since whether a link is followed differs between them. Each
 * test makes its own TempFolder, so no test sees another's files. The removal test depends on
 * order: the handle from createExclusive has to be closed before removeAbandoned may succeed.
 */
#include "kit/store/store_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/temp_folder.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Status = StoreFileSystem::Status;
using Kind = StoreFileSystem::Entry::Kind;

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(PosixStoreFileSystem, ReadsWholeRegularFilesOnlyAndNeverThroughALink) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& path)> make;
    Status status;
  } cases[] = {
      {"regular file", [](auto&, auto& path) { writeFile(path, "12345678"); }, Status::ok},
      {"nothing there", [](auto&, auto&) {}, Status::missing},
      {"link to a regular file",
       [](auto& dir, auto& path) {
         writeFile(dir + "/target", "12345678");
         fs::create_symlink(dir + "/target", path);
       },
       Status::failed},
      {"link to nothing", [](auto& dir, auto& path) { fs::create_symlink(dir + "/none", path); }, Status::failed},
      {"folder", [](auto&, auto& path) { fs::create_directory(path); }, Status::failed},
      {"pipe (must not block)", [](auto&, auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, Status::failed},
      {"one byte over the limit", [](auto&, auto& path) { writeFile(path, "123456789"); }, Status::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const std::string path = temp.path() + "/file";
    c.make(temp.path(), path);
    // The limit of 8 is inclusive: the 8-byte file is read whole, while the 9-byte one fails with
    // no bytes at all instead of being cut short.
    const auto read = posixStoreFileSystem()->readFile(path, 8);
    EXPECT_EQ(read.status, c.status);
    if (c.status != Status::ok) {
      EXPECT_TRUE(read.bytes.empty());
      continue;
    }
    EXPECT_EQ(read.bytes, Bytes({'1', '2', '3', '4', '5', '6', '7', '8'}));
    EXPECT_EQ(read.owner, ::geteuid());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // stat also reports the file type in st_mode; the mask keeps only the permission, set-id and
    // sticky bits that read.mode holds.
    EXPECT_EQ(read.mode, st.st_mode & 07777);
  }
}

TEST(PosixStoreFileSystem, InspectFollowsALinkOnlyWhenAsked) {
  TempFolder temp;
  const std::string folder = temp.path() + "/folder";
  const std::string link = temp.path() + "/link";
  // chmod sets the mode after creation because the umask may clear bits of a new folder's mode,
  // and 0750 is compared exactly below.
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0750);
  fs::create_directory_symlink(folder, link);
  auto files = posixStoreFileSystem();
  StoreFileSystem::Entry entry;
  ASSERT_EQ(files->inspect(link, true, entry), Status::ok);
  EXPECT_EQ(entry.kind, Kind::folder);
  EXPECT_EQ(entry.mode, 0750u);
  EXPECT_EQ(entry.owner, ::geteuid());
  // A link that is not followed is still a success, reported as Kind::other; only a path with
  // nothing at it is missing.
  ASSERT_EQ(files->inspect(link, false, entry), Status::ok);
  EXPECT_EQ(entry.kind, Kind::other);
  EXPECT_EQ(files->inspect(temp.path() + "/none", false, entry), Status::missing);
}

// A file is abandoned once no handle of its writer holds it any more; only then may it go.
TEST(PosixStoreFileSystem, OnlyAFileNoWriterHoldsIsRemovedAsAbandoned) {
  TempFolder temp;
  auto files = posixStoreFileSystem();
  const std::string path = temp.path() + "/.x.tmp-1-1";
  StoreFileSystem::Handle handle = -1;
  ASSERT_EQ(files->createExclusive(path, 0600, handle), Status::ok);
  EXPECT_EQ(files->removeAbandoned(path), Status::exists) << "its writer holds it";
  EXPECT_TRUE(fs::exists(path));
  ASSERT_EQ(files->close(handle), Status::ok);
  EXPECT_EQ(files->removeAbandoned(path), Status::ok);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(files->removeAbandoned(path), Status::missing);

  const std::string target = temp.path() + "/target";
  const std::string link = temp.path() + "/link";
  writeFile(target, "keep");
  fs::create_symlink(target, link);
  // A link is refused outright, and both the link and its target must still be there afterwards.
  EXPECT_EQ(files->removeAbandoned(link), Status::failed);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(files->removeAbandoned(temp.path()), Status::failed) << "a folder";
}

}  // namespace
}  // namespace qs
