/*
 * Tests how a received name becomes a file in the download folder. FileNames::sanitize reduces the
 * name to a last path component or refuses it, and FileNames::numbered derives the variants tried
 * when a name is taken. The FileStore tests then follow a file on a real disk: prepare the folder,
 * open it, create a part file, close its handle and move it into place. The remaining tests cover
 * the sweep of leftover part files and the choice of download folder from the user's settings.
 */
#include "kit/transfer/file_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "kit/crypto/scripted_random.h"
#include "kit/store/store_file_system.h"
#include "kit/transfer/file_store.h"
#include "kit/transfer/folder_file_system.h"
#include "tests/kit/transfer/file_transfer_test_link.h"
#include "tests/support/scoped_environment.h"

namespace qs {
namespace {

using transfer_test::namesIn;

// The count is of pieces, not bytes: a two-byte character repeated 100 times gives 200 bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(FileNames, SanitizeTable) {
  struct Case {
    // A std::string with an explicit length keeps the zero byte in the "a\0b" row; built from the
    // bare literal it would end after the "a".
    std::string input;
    std::optional<std::string> expected;
  };
  // A name of the part-file form passes sanitize unchanged; moveIntoPlace is what keeps it from
  // being used as it stands.
  const std::string partForm = "0123ABCD-0000-4000-8000-00000000BEEF.quillspan-part";
  // Two lengths count, both in bytes: the resulting name may have 200 and the whole input 1,024,
  // so 1,019 letters plus the five bytes of "/b.tx" just fit. A ".." anywhere refuses the input,
  // even where the last component is harmless, as in "a/../b". Device names are refused in either
  // case and with an extension, but only as the whole stem: "con.txt" fails, "CONX" and "COM10"
  // pass.
  const std::vector<Case> cases{
      {"report.pdf", "report.pdf"},
      {"dir/sub/file.txt", "file.txt"},
      {"dir\\file.txt", "file.txt"},
      {"../etc/passwd", std::nullopt},
      {"a/../b", std::nullopt},
      {"C:evil.txt", std::nullopt},
      {"//x", std::nullopt},
      {"\\\\srv\\x", std::nullopt},
      {"/\\x", std::nullopt},
      {".hidden", std::nullopt},
      {"name.", std::nullopt},
      {"name ", std::nullopt},
      {" name", std::nullopt},
      {"a/", std::nullopt},
      {"a/b/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\nb", std::nullopt},
      {"a\tb", std::nullopt},
      {"evil\u202Etxt.exe", std::nullopt},
      {"a\u2066b", std::nullopt},
      {"bom\uFEFF", std::nullopt},
      {"bad\xff", std::nullopt},
      {"what?.txt", std::nullopt},
      {"a<b", std::nullopt},
      {"con.txt", std::nullopt},
      {"Con .log", std::nullopt},
      {"lpt3", std::nullopt},
      {"COM\u00B9", std::nullopt},
      {"CONX", "CONX"},
      {"COM0A", "COM0A"},
      {"lpt", "lpt"},
      {"COM10", "COM10"},
      {"photos/cat.png", "cat.png"},
      {repeated("a", 200), repeated("a", 200)},
      {repeated("a", 201), std::nullopt},
      {repeated("\u00e9", 100), repeated("\u00e9", 100)},             // 200 bytes
      {"x" + repeated("\u00e9", 100), std::nullopt},                    // 201 bytes
      {repeated("\u20ac", 66) + "ab", repeated("\u20ac", 66) + "ab"},  // 200 bytes
      {repeated("a", 1019) + "/b.tx", "b.tx"},                           // 1,024 bytes
      {repeated("a", 1020) + "/b.tx", std::nullopt},                     // 1,025 bytes
      {"x.quillspan-part", "x.quillspan-part"},
      {partForm, partForm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(FileNames::sanitize(c.input), c.expected);
  }
}

// Number 1 is the plain name, so variants start at 2. The number goes before the last dot only,
// and a leading dot does not begin an extension, which is why ".profile" gets its number at the
// end.
TEST(FileNames, NumberedVariants) {
  EXPECT_EQ(FileNames::numbered("report.pdf", 1), "report.pdf");
  EXPECT_EQ(FileNames::numbered("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(FileNames::numbered("archive.tar.gz", 3), "archive.tar (3).gz");
  EXPECT_EQ(FileNames::numbered("Makefile", 4), "Makefile (4)");
  EXPECT_EQ(FileNames::numbered(".profile", 2), ".profile (2)");
}

// GoogleTest builds a new fixture for each test, so files made by one test never count as taken
// names in another.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = root.path() + "/Quillspan";
    // An empty result from prepare means success. It runs before open because the folder does not
    // exist yet.
    ASSERT_FALSE(FileStore::prepare(folder).has_value());
    files = FolderFileSystem::open(folder);
    ASSERT_NE(files, nullptr);
  }
  // Gives a part file that is already closed, for tests that need only its path. Tests that need
  // the open handle call createTemp themselves.
  std::string temp() {
    auto t = FileStore::createTemp(*files, folder, SystemRandom::shared());
    EXPECT_TRUE(t.ok());
    files->close(t.value().handle);
    return t.value().path;
  }

  // Declared first, so it is destroyed last, after the fixture has let go of the file system
  // opened beneath it.
  TempFolder root;
  std::string folder;
  std::shared_ptr<FolderFileSystem> files;
};

TEST_F(FileStoreTest, TheFolderMustBeARealDirectory) {
  const std::string target = root.path() + "/target";
  std::filesystem::create_directories(target);
  std::filesystem::create_symlink(target, root.path() + "/link");
  EXPECT_EQ(FileStore::prepare(root.path() + "/link"), FileStore::Failure::folder("The download folder is a link."));
  transfer_test::writeFile(root.path() + "/file", {1});
  EXPECT_EQ(FileStore::prepare(root.path() + "/file"),
            FileStore::Failure::folder("The download folder is not a folder."));
  // A regular file in the middle of the path stops the creation of anything below it, which gives
  // a different reason from the path itself being a file.
  EXPECT_EQ(FileStore::prepare(root.path() + "/file/below"),
            FileStore::Failure::folder("The download folder cannot be created."));
  EXPECT_FALSE(FileStore::prepare(root.path() + "/a/b/c").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/a/b/c"));
  // open refuses a link by itself, so the rule also holds for a caller that has not run prepare.
  EXPECT_EQ(FolderFileSystem::open(root.path() + "/link"), nullptr);
}

TEST_F(FileStoreTest, PartFilesAreExclusiveAndPrivate) {
  // The same random bytes twice give the same name: the second create must fail, not reuse it.
  const Bytes script(32, 0x11);
  ScriptedRandom fixed(script);
  auto first = FileStore::createTemp(*files, folder, fixed);
  ASSERT_TRUE(first.ok());
  // The extra 1 skips the slash between the folder and the name.
  EXPECT_TRUE(FileStore::isPartFileName(first.value().path.substr(folder.size() + 1)));
  struct stat st {};
  ASSERT_EQ(::stat(first.value().path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Closing releases the handle but leaves the file on disk, so its name is still taken when the
  // second create picks it.
  files->close(first.value().handle);
  ScriptedRandom again(script);
  auto second = FileStore::createTemp(*files, folder, again);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure(), FileStore::Failure::io("The file cannot be created in the download folder."));
}

TEST_F(FileStoreTest, MovingNeverReplaces) {
  transfer_test::writeFile(folder + "/a.txt", {1});
  auto moved = FileStore::moveIntoPlace(*files, temp(), folder, "a.txt");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.value(), folder + "/a (2).txt");
  // A received name of the part-file form is never left under that name.
  const std::string partForm = "0123ABCD-0000-4000-8000-00000000BEEF.quillspan-part";
  auto part = FileStore::moveIntoPlace(*files, temp(), folder, partForm);
  ASSERT_TRUE(part.ok());
  // No file has this name yet, but the move still starts at number 2, giving
  // "0123ABCD-0000-4000-8000-00000000BEEF (2).quillspan-part". Under the plain form,
  // removeLeftovers could later delete the received file.
  EXPECT_EQ(part.value(), folder + "/" + FileNames::numbered(partForm, 2));
}

TEST_F(FileStoreTest, TenThousandTakenNamesAreTooMany) {
  // Takes "a.txt" and then "a (2).txt" up to "a (9999).txt", which uses up the numbers the move
  // will try.
  for (int n = 1; n <= 9999; ++n) transfer_test::writeFile(folder + "/" + FileNames::numbered("a.txt", n), {});
  const std::string t = temp();
  auto moved = FileStore::moveIntoPlace(*files, t, folder, "a.txt");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.failure(), FileStore::Failure::io("Too many files with this name."));
  // A failed move leaves the part file where it was, so removing it is up to the caller.
  EXPECT_TRUE(std::filesystem::exists(t));
}

// The threads share one file system object and one target name without a lock. If picking a free
// number and renaming were separate steps, two threads could choose the same number and one file
// would replace the other.
TEST_F(FileStoreTest, EightThreadsMovingOneNameKeepEveryFile) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto made = FileStore::createTemp(*files, folder, SystemRandom::shared());
        if (!made.ok()) {
          ++failures;
          continue;
        }
        files->close(made.value().handle);
        if (!FileStore::moveIntoPlace(*files, made.value().path, folder, "a.txt").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto names = namesIn(folder);
  // 8 threads times 20 files make 160. With the check below that numbers 1 to 160 exist, this
  // count also proves that no part file is left over.
  EXPECT_EQ(names.size(), 160u);
  for (int n = 1; n <= 160; ++n) EXPECT_TRUE(std::filesystem::exists(folder + "/" + FileNames::numbered("a.txt", n))) << n;
}

TEST_F(FileStoreTest, LeftoversOfTheExactFormAreRemoved) {
  const std::string leftover = "0123ABCD-0000-4000-8000-00000000BEEF.quillspan-part";
  transfer_test::writeFile(folder + "/" + leftover, {1});
  transfer_test::writeFile(folder + "/x.quillspan-part", {1});
  transfer_test::writeFile(folder + "/0123abcd-0000-4000-8000-00000000beef.quillspan-part", {1});
  transfer_test::writeFile(folder + "/keep.txt", {1});
  const std::string linkName = "11111111-0000-4000-8000-00000000BEEF.quillspan-part";
  std::filesystem::create_symlink(folder + "/keep.txt", folder + "/" + linkName);
  // A part file still being written by another engine stays.
  auto inUse = FileStore::createTemp(*files, folder, SystemRandom::shared());
  ASSERT_TRUE(inUse.ok());
  FileStore::removeLeftovers(*files, folder);
  const auto names = namesIn(folder);
  EXPECT_EQ(std::count(names.begin(), names.end(), leftover), 0);
  // The five that stay are the name with too short a stem, the lower-case one, keep.txt, the
  // symbolic link, which has the exact form but is no regular file, and the part file in use.
  EXPECT_EQ(names.size(), 5u);
  EXPECT_TRUE(std::filesystem::exists(inUse.value().path));
  // The handle must stay open until the sweep is over; closed earlier, the file would look like
  // any other leftover.
  files->close(inUse.value().handle);
}

// What `xdg-user-dir DOWNLOAD` prints is the folder the desktop shows as Downloads.
TEST(FileStore, TheDownloadFolderFollowsTheUserDirs) {
  TempFolder home;
  ScopedEnvironment env;
  // HOME and XDG_CONFIG_HOME both point into the temporary folder, so the settings of the user
  // running the test have no effect.
  env.set("HOME", home.path().c_str());
  const std::string cfg = home.path() + "/cfg";
  env.set("XDG_CONFIG_HOME", cfg.c_str());
  // The configuration folder does not exist at this point, so this covers the fallback without a
  // user-dirs.dirs file.
  EXPECT_EQ(FileStore::downloadFolder(), home.path() + "/Downloads/Quillspan");
  std::filesystem::create_directories(home.path() + "/cfg");
  struct Case {
    std::string line;
    std::string expected;
  };
  // A folder set to "$HOME" itself counts as not named and falls back to Downloads, as does a file
  // that only sets other folders.
  const std::vector<Case> cases{
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home.path() + "/Fetched"},
      {"# c\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/With Space\"\n", home.path() + "/With Space"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home.path() + "/Downloads"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home.path() + "/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    transfer_test::writeFile(home.path() + "/cfg/user-dirs.dirs", Bytes(c.line.begin(), c.line.end()));
    EXPECT_EQ(FileStore::downloadFolder(), c.expected + "/Quillspan");
    // Where no folder is named the tool prints the home folder; ours falls back to ~/Downloads.
    if (c.expected == home.path() + "/Downloads") continue;
    // The child process inherits the changed environment, so the tool reads the same file as
    // downloadFolder. popen succeeds even if the tool is missing, because the shell still starts;
    // the exit status from pclose reveals it.
    FILE* pipe = ::popen("xdg-user-dir DOWNLOAD 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    char out[4096] = {};
    const bool read = std::fgets(out, sizeof out, pipe) != nullptr;
    ASSERT_EQ(::pclose(pipe), 0) << "xdg-user-dir (package xdg-user-dirs) must be installed";
    ASSERT_TRUE(read);
    std::string oracle(out);
    while (!oracle.empty() && oracle.back() == '\n') oracle.pop_back();
    // Compares the bare folder, because the tool knows nothing of the "/Quillspan" that
    // downloadFolder appends.
    EXPECT_EQ(c.expected, oracle);
  }
}

}  // namespace
}  // namespace qs
