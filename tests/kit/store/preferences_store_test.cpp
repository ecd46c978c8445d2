/*
 * Checks that typed preference values survive in one JSON file, and that bad files, outside
 * writers, failed steps and crashes do not make the store lose them. Tests mostly write through
 * one PreferencesStore and read through a second object on the same path, so the answer has to
 * come from the file and not from memory. Tests about modes, owners and links use a real temporary
 * folder; many others share one FaultFileSystem between several stores, which counts steps and can
 * fail or stop at a chosen one. Such a fault is armed after the setup writes, because its step
 * number is meant for the write under test.
 */
#include "kit/store/preferences_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

#include "kit/store/integrity_canonical.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using FileState = PreferencesStore::FileState;

PreferenceValue text(std::string v) { return PreferenceValue::text(std::move(v)); }
// Takes the exact bit pattern, since a NaN's sign and payload cannot be written as an ordinary
// number literal.
PreferenceValue realBits(std::uint64_t bits) { return PreferenceValue::real(std::bit_cast<double>(bits)); }

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error, so callers notice it only when their search in the result fails.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------------------------
// Types survive

TEST(PreferencesStore, EveryValueKeepsItsKindAndBitsThroughSaveAndLoad) {
  // The rows sit where a JSON round trip tends to lose something. 2^63 is one more than the
  // largest 64-bit integer, and 1e19 lies between 2^63 and 2^64, so a whole real written as a
  // plain number could come back as an integer. The text with a zero byte passes its length
  // explicitly, because a string built from the bare literal would end at that byte.
  const std::pair<const char*, PreferenceValue> cases[] = {
      {"true", PreferenceValue::boolean(true)},
      {"false", PreferenceValue::boolean(false)},
      {"integer one", PreferenceValue::integer(1)},
      {"integer zero", PreferenceValue::integer(0)},
      {"smallest integer", PreferenceValue::integer(std::numeric_limits<std::int64_t>::min())},
      {"largest integer", PreferenceValue::integer(std::numeric_limits<std::int64_t>::max())},
      {"real one", PreferenceValue::real(1.0)},
      {"real tenth", PreferenceValue::real(0.1)},
      {"real whole beyond 64 bits", PreferenceValue::real(1e300)},
      {"real whole in the unsigned range", PreferenceValue::real(1e19)},
      {"real 2^63", PreferenceValue::real(9223372036854775808.0)},
      {"real -2^63", PreferenceValue::real(-9223372036854775808.0)},
      {"real zero", PreferenceValue::real(0.0)},
      {"real negative zero", PreferenceValue::real(-0.0)},
      {"largest real", PreferenceValue::real(DBL_MAX)},
      {"smallest subnormal", PreferenceValue::real(std::numeric_limits<double>::denorm_min())},
      {"infinity", PreferenceValue::real(std::numeric_limits<double>::infinity())},
      {"negative infinity", PreferenceValue::real(-std::numeric_limits<double>::infinity())},
      {"quiet NaN", realBits(0x7ff8000000000000ull)},
      {"NaN with payload and sign", realBits(0xfff0000000000123ull)},
      {"empty text", text("")},
      {"text with quotes, controls and a zero byte", text(std::string("a\"b\\c\n\t\x01\0z", 11))},
      {"text beyond ASCII", text("\xc3\xa9\xe2\x80\x9c\xf0\x9f\x98\x80")},
      {"text that looks like a number", text("1")},
      {"empty bytes", PreferenceValue::bytes({})},
      {"all byte values", [] {
         Bytes all(256);
         // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop
         // would not end.
         for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
         return PreferenceValue::bytes(all);
       }()},
      {"empty list", PreferenceValue::list({})},
      {"mixed list", PreferenceValue::list({PreferenceValue::boolean(true), PreferenceValue::integer(1),
                                            PreferenceValue::real(1.0), text("1")})},
      {"empty map", PreferenceValue::map({})},
      {"map with tag-like and odd keys",
       PreferenceValue::map({{"bool", PreferenceValue::integer(1)}, {"", text("empty key")}, {"\xc3\xa9", text("x")}})},
      {"nested", PreferenceValue::map({{"list", PreferenceValue::list({PreferenceValue::map(
                                                    {{"deep", PreferenceValue::list({PreferenceValue::bytes({1})})}})})}})},
  };
  TempFolder folder;
  const std::string path = folder.path() + "/quillspan/preferences.json";
  {
    // The writer lives in its own block, so it is gone before the reader opens the file.
    PreferencesStore writer(path);
    ASSERT_TRUE(writer.update([&](PreferencesStore::Values& values) {
      // The names serve as keys and must differ between rows: insert_or_assign would let a later
      // row replace an earlier one, and the earlier row would then fail its comparison.
      for (const auto& [name, value] : cases) values.insert_or_assign(name, value);
    }));
  }
  PreferencesStore reader(path);
  EXPECT_EQ(reader.fileState(), FileState::valid);
  for (const auto& [name, value] : cases) {
    auto read = reader.object(name);
    ASSERT_TRUE(read) << name;
    // The NaN rows pass only if equality of values is not the plain comparison of doubles, under
    // which a NaN differs from itself.
    EXPECT_EQ(*read, value) << name;
    // Comparing the canonical bytes as well guards against an equality that is too generous, for
    // example one that takes 0.0 and -0.0 for the same value.
    EXPECT_EQ(IntegrityCanonical::bytes(&*read), IntegrityCanonical::bytes(&value)) << name;
  }
}

// In C++ true, 1 and 1.0 compare equal, and JSON has a single number type, so the kind has to be
// stored with the value. The comparisons use values read back from the file, which shows that the
// kind is not merely remembered by the writer.
TEST(PreferencesStore, TrueOneAndOnePointZeroStayDifferentValues) {
  TempFolder folder;
  const std::string path = folder.path() + "/quillspan/preferences.json";
  PreferencesStore writer(path);
  ASSERT_TRUE(writer.set("b", PreferenceValue::boolean(true)));
  ASSERT_TRUE(writer.set("i", PreferenceValue::integer(1)));
  ASSERT_TRUE(writer.set("r", PreferenceValue::real(1.0)));
  PreferencesStore reader(path);
  EXPECT_EQ(reader.object("b")->kind(), PreferenceValue::Kind::boolean);
  EXPECT_EQ(reader.object("i")->kind(), PreferenceValue::Kind::integer);
  EXPECT_EQ(reader.object("r")->kind(), PreferenceValue::Kind::real);
  EXPECT_FALSE(*reader.object("b") == *reader.object("i"));
  EXPECT_FALSE(*reader.object("i") == *reader.object("r"));
}

TEST(PreferencesStore, RemovingAKeyAndAbsentKeys) {
  auto files = std::make_shared<FaultFileSystem>();
  PreferencesStore store("/cfg/quillspan/preferences.json", files);
  // A file that does not exist is a state of its own, apart from invalid and unreadable, and it
  // does not stop the first write.
  EXPECT_EQ(store.fileState(), FileState::missing);
  EXPECT_FALSE(store.object("k"));
  ASSERT_TRUE(store.set("k", PreferenceValue::integer(3)));
  // Setting std::nullopt is how a key is removed.
  ASSERT_TRUE(store.set("k", std::nullopt));
  EXPECT_FALSE(store.object("k"));
  EXPECT_TRUE(store.snapshot().empty());
  // Removing a key that is not there writes nothing.
  files->resetSteps();
  // The call still returns true, because the key is absent as asked. The step counter was reset
  // just before, so the zero below belongs to this call alone.
  EXPECT_TRUE(store.set("k", std::nullopt));
  EXPECT_EQ(files->steps(), 0);
}

// ---------------------------------------------------------------------------------------------
// Other programs

TEST(PreferencesStore, OutsideChangesAreSeenByTheNextRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> edit;
    // std::nullopt here means that the key must read as absent after the edit.
    std::optional<PreferenceValue> expected;
  } cases[] = {
      {"rewritten in place with the same size",
       [](const std::string& path) {
         // Four letters replace four letters, so the file's size stays the same and a check that
         // looked at the size alone would miss the edit.
         std::string contents = readWhole(path);
         contents.replace(contents.find("aaaa"), 4, "bbbb");
         // Mode r+b opens the existing file without emptying it, so the same file is overwritten.
         // A store that replaces its file by a rename leaves a different file at the path, which
         // is the next case.
         std::FILE* f = std::fopen(path.c_str(), "r+b");
         std::fwrite(contents.data(), 1, contents.size(), f);
         std::fclose(f);
       },
       text("bbbb")},
      {"replaced by another store object",
       [](const std::string& path) { PreferencesStore(path).set("k", text("cccc")); }, text("cccc")},
      {"file removed", [](const std::string& path) { fs::remove(path); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.path() + "/quillspan/preferences.json";
    PreferencesStore store(path);
    ASSERT_TRUE(store.set("k", text("aaaa")));
    // This read comes before the edit on purpose: the store has now seen the old contents, and the
    // read after the edit shows whether it would answer from them.
    ASSERT_EQ(store.object("k"), text("aaaa"));
    c.edit(path);
    EXPECT_EQ(store.object("k"), c.expected);
  }
}

TEST(PreferencesStore, AWriteBuildsOnWhatAnotherProgramWrote) {
  TempFolder folder;
  const std::string path = folder.path() + "/quillspan/preferences.json";
  PreferencesStore mine(path);
  ASSERT_TRUE(mine.set("mine", PreferenceValue::integer(1)));
  PreferencesStore other(path);
  ASSERT_TRUE(other.set("theirs", PreferenceValue::integer(2)));
  // At this point the first store last wrote a file without "theirs". If it saved its own
  // remembered values instead of reading the file again, the other program's key would vanish
  // here.
  ASSERT_TRUE(mine.set("mine", PreferenceValue::integer(3)));
  PreferencesStore reader(path);
  EXPECT_EQ(reader.object("theirs"), PreferenceValue::integer(2));
  EXPECT_EQ(reader.object("mine"), PreferenceValue::integer(3));
}

// An outside change that lands while our new file is being written (after we read the old one)
// must not be replaced unseen: the write starts over on the new contents.
TEST(PreferencesStore, AChangeDuringAWriteIsNotOverwritten) {
  // Steps of one write: create the temporary file, write, sync, rename, close, sync the folder
  // (there already). The last check for changes runs between sync and rename.
  for (int at : {1, 2, 3}) {
    SCOPED_TRACE("outside change before step " + std::to_string(at));
    auto files = std::make_shared<FaultFileSystem>();
    const std::string path = "/cfg/preferences.json";
    PreferencesStore store(path, files);
    ASSERT_TRUE(store.set("mine", PreferenceValue::integer(1)));
    PreferencesStore other(path, files);
    // Armed after the first set, so the step numbers count within the update below. The hook
    // writes through a second store on the same path, just as another program would.
    files->atStep(at, [&] { ASSERT_TRUE(other.set("theirs", PreferenceValue::integer(2))); });
    int calls = 0;
    ASSERT_TRUE(store.update([&](PreferencesStore::Values& values) {
      // The first call sees mine = 1 and its result is dropped; the second sees mine = 1 and
      // theirs = 2. A function given to update must therefore work from the values it is handed
      // and must bear being run more than once.
      ++calls;
      values.insert_or_assign("mine", PreferenceValue::integer(3));
    }));
    EXPECT_EQ(calls, 2);
    PreferencesStore reader(path, files);
    EXPECT_EQ(reader.object("theirs"), PreferenceValue::integer(2));
    EXPECT_EQ(reader.object("mine"), PreferenceValue::integer(3));
  }
}

// ---------------------------------------------------------------------------------------------
// Files that are not preferences

TEST(PreferencesStore, AnInvalidFileReadsAsEmptyAndIsKeptAsideBeforeTheNextWrite) {
  // Each round wraps the value in one more list, so the result is a boolean inside 60 lists, 61
  // levels of values. It is well formed and correctly tagged, which leaves its depth as the reason
  // for refusing it.
  const std::string nested = [] {
    std::string deep = R"({"bool":true})";
    for (int i = 0; i < 60; ++i) deep = R"({"list":[)" + deep + "]}";
    return deep;
  }();
  // One bad value makes the whole file invalid; the store does not pick out the good parts. Some
  // rows miss by the smallest amount: 9223372036854775808 is one above the largest 64-bit integer,
  // a single base64 letter carries 6 bits and cannot fill a byte, and "7ff8" is 16 bits where a
  // real needs 64.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"not JSON", "preferences"},
      {"truncated", R"({"quillspanPreferences":1,"values":{"k":{"bool":tr)"},
      {"bare object", "{}"},
      {"another version", R"({"quillspanPreferences":2,"values":{}})"},
      {"extra member", R"({"quillspanPreferences":1,"values":{},"more":1})"},
      {"untagged value", R"({"quillspanPreferences":1,"values":{"k":true}})"},
      {"unknown kind", R"({"quillspanPreferences":1,"values":{"k":{"date":"2024-01-01"}}})"},
      {"two kinds", R"({"quillspanPreferences":1,"values":{"k":{"bool":true,"integer":1}}})"},
      {"boolean given as number", R"({"quillspanPreferences":1,"values":{"k":{"bool":1}}})"},
      {"integer with a fraction", R"({"quillspanPreferences":1,"values":{"k":{"integer":1.5}}})"},
      {"integer too large", R"({"quillspanPreferences":1,"values":{"k":{"integer":9223372036854775808}}})"},
      {"bad base64", R"({"quillspanPreferences":1,"values":{"k":{"bytes":"a"}}})"},
      {"real bits of the wrong length", R"({"quillspanPreferences":1,"values":{"k":{"real":"7ff8"}}})"},
      {"nested too deep", R"({"quillspanPreferences":1,"values":{"k":)" + nested + "}}"},
  };
  for (const auto& [name, contents] : cases) {
    SCOPED_TRACE(name);
    auto files = std::make_shared<FaultFileSystem>();
    const std::string path = "/cfg/quillspan/preferences.json";
    files->putFile(path, bytesOf(contents));
    // Made before the store, so that a message logged while the store is being built would be
    // recorded too.
    ScopedDiagnosticRecorder recorder;
    PreferencesStore store(path, files);

    EXPECT_FALSE(store.object("k"));
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_EQ(store.fileState(), FileState::invalid);
    // Both reads above and the question for the state have met the same bad contents by now, yet
    // one line is expected.
    ASSERT_EQ(recorder.lines().size(), 1u) << "reported once, not on every read";
    EXPECT_TRUE(recorder.contains(path));
    EXPECT_EQ(files->fileBytes(path), bytesOf(contents)) << "reads never touch the file";

    ASSERT_TRUE(store.set("k", PreferenceValue::boolean(true)));
    const auto names = files->filesIn("/cfg/quillspan");
    // An ASSERT, because the lines below index the second name and must not run without it.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "preferences.json");
    // rfind with position 0 can match only at the start, so this tests the prefix. What follows it
    // is left open, and the lines below use the name as found.
    EXPECT_EQ(names[1].rfind("preferences.json.corrupt-", 0), 0u) << names[1];
    EXPECT_EQ(files->fileBytes("/cfg/quillspan/" + names[1]), bytesOf(contents));
    // The copy may hold the same private values as the original, so it must not be readable by
    // other users.
    EXPECT_EQ(files->fileMode("/cfg/quillspan/" + names[1]), 0600u);
    EXPECT_TRUE(recorder.contains(names[1])) << "the copy is named in the log";
    // The new file starts from empty values: it holds the key just set and nothing carried over
    // from the invalid contents.
    EXPECT_EQ(PreferencesStore(path, files).snapshot(),
              (PreferencesStore::Values{{"k", PreferenceValue::boolean(true)}}));
  }
}

// Without the copy, the write would destroy the sole record of the old contents, so set has to
// fail and leave the file as it was.
TEST(PreferencesStore, AFileThatCannotBeKeptAsideIsNotReplaced) {
  auto files = std::make_shared<FaultFileSystem>();
  const std::string path = "/cfg/preferences.json";
  files->putFile(path, bytesOf("garbage"));
  PreferencesStore store(path, files);
  // The number depends on the order in which a write touches the file system. If that order
  // changes, it must be adjusted or the test will fail some other step.
  files->failStep(2);  // creating the copy
  EXPECT_FALSE(store.set("k", PreferenceValue::boolean(true)));
  EXPECT_EQ(files->fileBytes(path), bytesOf("garbage"));
}

// Unreadable must not be treated like missing. A write that started from empty values would
// replace the stored k = 1 with a file holding just the new key.
TEST(PreferencesStore, AnUnreadableFileIsNeverWrittenOver) {
  auto files = std::make_shared<FaultFileSystem>();
  const std::string path = "/cfg/preferences.json";
  {
    PreferencesStore writer(path, files);
    ASSERT_TRUE(writer.set("k", PreferenceValue::integer(1)));
  }
  const auto before = files->fileBytes(path);
  files->setUnreadable(path, true);
  ScopedDiagnosticRecorder recorder;
  PreferencesStore store(path, files);
  EXPECT_FALSE(store.object("k"));
  EXPECT_EQ(store.fileState(), FileState::unreadable);
  EXPECT_FALSE(store.set("other", PreferenceValue::integer(2)));
  // The failed read and the refused write share one log line.
  EXPECT_EQ(recorder.lines().size(), 1u);
  files->setUnreadable(path, false);
  EXPECT_EQ(files->fileBytes(path), before);
  // The same store object recovers once the file can be read again; the unreadable state does not
  // stick.
  EXPECT_EQ(store.object("k"), PreferenceValue::integer(1));
}

// Another user must not be able to swap the file: a folder from the base down that is not this
// user's or that others may write, or a file that is a symbolic link, is neither read nor written.
TEST(PreferencesStore, AFolderOthersCouldChangeOrALinkedFileIsNotUsed) {
  using Paths = std::function<void(const std::string& base, const std::string& dir, const std::string& path)>;
  // One way of changing the folders or the file after a good write. The row that gives the folder
  // to another user needs the right to change owners, normally root. Its ASSERT sits inside a
  // lambda and returns from that lambda only, so the checks below still run after it fails.
  struct Case {
    const char* name;
    Paths tamper;
    bool used;
    const char* logged;
  } cases[] = {
      {"as made", [](auto&, auto&, auto&) {}, true, ""},
      {"folder open to all", [](auto&, auto& dir, auto&) { ::chmod(dir.c_str(), 0777); }, false,
       "can be changed by other users"},
      {"base folder open to all", [](auto& base, auto&, auto&) { ::chmod(base.c_str(), 0777); }, false,
       "can be changed by other users"},
      {"folder of another user", [](auto&, auto& dir, auto&) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); },
       false, "belongs to another user"},
      {"file is a symbolic link",
       [](auto& base, auto&, auto& path) {
         // The link leads to the very file the store wrote, with the same owner and contents, so
         // being a link is the one reason left to refuse it.
         fs::rename(path, base + "/planted.json");
         fs::create_symlink(base + "/planted.json", path);
       },
       false, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    // The base is a folder below the temporary one, so the folders checked are config and
    // quillspan, and the modes of the system's temporary folder play no part.
    const std::string base = temp.path() + "/config";
    const std::string dir = base + "/quillspan";
    const std::string path = dir + "/preferences.json";
    // Written before the tampering with the same base, which proves that the path is usable until
    // the edit is made.
    ASSERT_TRUE(PreferencesStore(path, posixStoreFileSystem(), base).set("k", text("mine")));
    c.tamper(base, dir, path);

    ScopedDiagnosticRecorder log;
    PreferencesStore store(path, posixStoreFileSystem(), base);
    if (c.used) {
      EXPECT_EQ(store.object("k"), text("mine"));
      EXPECT_TRUE(store.set("k", text("again")));
      continue;
    }
    EXPECT_EQ(store.fileState(), FileState::unreadable);
    EXPECT_EQ(store.object("k"), std::nullopt);
    EXPECT_FALSE(store.set("k", text("planted")));
    EXPECT_TRUE(log.contains(c.logged)) << "the reason is logged";
    // Reading the path follows a link, so in the link case this looks at the contents of the
    // planted file.
    EXPECT_NE(readWhole(path).find("mine"), std::string::npos) << "nothing was written";
  }
}

// JSON text has to be UTF-8, and the rule covers keys and nested values as well as top-level text.
// The byte ff occurs nowhere in UTF-8, c0 cannot begin a valid sequence, and ed a0 80 has the
// right shape but encodes the surrogate U+D800, which is forbidden.
TEST(PreferencesStore, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  auto files = std::make_shared<FaultFileSystem>();
  const std::string path = "/cfg/preferences.json";
  PreferencesStore store(path, files);
  ASSERT_TRUE(store.set("ok", PreferenceValue::integer(1)));
  const auto before = files->fileBytes(path);
  EXPECT_FALSE(store.set("bad", text("\xff")));
  EXPECT_FALSE(store.set("\xc0", PreferenceValue::integer(1)));
  EXPECT_FALSE(store.set("nested", PreferenceValue::map({{"k", PreferenceValue::list({text("\xed\xa0\x80")})}})));
  EXPECT_EQ(files->fileBytes(path), before);
  // The refused values must not linger in the store's own memory either; just "ok" remains.
  EXPECT_EQ(store.snapshot().size(), 1u);
}

// A value the store could not read back must never be written: the next read would find the whole
// file invalid.
TEST(PreferencesStore, ValuesNestedTooDeeplyToReadBackAreRefused) {
  // The integer itself counts as the first level: 1 gives 7, 2 gives [7] and 3 gives [[7]].
  auto nestedLists = [](int levels) {
    PreferenceValue v = PreferenceValue::integer(7);
    for (int i = 1; i < levels; ++i) v = PreferenceValue::list({v});
    return v;
  };
  auto files = std::make_shared<FaultFileSystem>();
  const std::string path = "/cfg/preferences.json";
  PreferencesStore store(path, files);
  ASSERT_TRUE(store.set("deepest", nestedLists(PreferencesStore::maxNesting)));
  EXPECT_FALSE(store.set("deeper", nestedLists(PreferencesStore::maxNesting + 1)));
  // A map adds a level just as a list does, so a value at the limit inside a map is one level too
  // deep.
  EXPECT_FALSE(store.set("map", PreferenceValue::map({{"k", nestedLists(PreferencesStore::maxNesting)}})));
  PreferencesStore reader(path, files);
  EXPECT_EQ(reader.fileState(), FileState::valid);
  EXPECT_EQ(reader.object("deepest"), nestedLists(PreferencesStore::maxNesting));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(PreferencesStore, FolderAndFileAreMadePrivateAndNoTemporaryFileIsLeft) {
  TempFolder folder;
  const std::string dir = folder.path() + "/config/quillspan";
  const std::string path = dir + "/preferences.json";
  // With an empty mask the process takes no permission bits away, so the modes checked below are
  // those the store asked for. The mask belongs to the whole process and is put back before the
  // first ASSERT, which could otherwise leave the test early.
  const mode_t old = ::umask(0);
  PreferencesStore store(path);
  // The second set replaces a file that already exists, so the mode is checked on a replaced file
  // and not just on a newly made one.
  const bool written = store.set("k", PreferenceValue::integer(1)) && store.set("k", PreferenceValue::integer(2));
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

TEST(PreferencesStore, AFailedStepLeavesTheOldFile) {
  // Has no upper bound because the number of steps belongs to the store. If a write takes 6 steps,
  // rounds 1 to 6 each fail one of them, and round 7 meets no failure, finds 6 < 7 and ends the
  // loop.
  for (int failing = 1;; ++failing) {
    SCOPED_TRACE("failing step " + std::to_string(failing));
    auto files = std::make_shared<FaultFileSystem>();
    const std::string path = "/cfg/preferences.json";
    PreferencesStore store(path, files);
    ASSERT_TRUE(store.set("k", PreferenceValue::integer(1)));
    files->failStep(failing);
    const bool written = store.set("k", PreferenceValue::integer(2));
    // Taken before another store is opened, so that it counts the write alone.
    const int steps = files->steps();
    const auto value = PreferencesStore(path, files).object("k");
    if (written) {
      EXPECT_EQ(value, PreferenceValue::integer(2));
    } else {
      // Only a failed folder sync leaves the new file (its durability unknown).
      EXPECT_TRUE(value == PreferenceValue::integer(1) || value == PreferenceValue::integer(2));
    }
    // Holds after failures too: a write that gives up has to remove its temporary file.
    EXPECT_EQ(files->filesIn("/cfg"), std::vector<std::string>{"preferences.json"});
    if (steps < failing) {
      EXPECT_TRUE(written);
      break;
    }
  }
}

TEST(PreferencesStore, ACrashAtAnyStepLeavesTheOldOrTheNewFile) {
  for (const auto cut : {FaultFileSystem::PowerCut::syncedOnly, FaultFileSystem::PowerCut::allEntries}) {
    for (int stop = 1;; ++stop) {
      SCOPED_TRACE("stop at step " + std::to_string(stop));
      auto files = std::make_shared<FaultFileSystem>();
      const std::string path = "/cfg/quillspan/preferences.json";
      {
        PreferencesStore first(path, files);
        ASSERT_TRUE(first.set("k", PreferenceValue::integer(1)));
      }
      // Power is cut once before the write under test. The first set reported success, so its
      // value must outlast this; the checks below accept 1 or 2 but not an absent key.
      files->powerCut(cut);
      PreferencesStore store(path, files);
      files->stopAtStep(stop);
      const bool written = store.set("k", PreferenceValue::integer(2));
      // Asked before the second cut, after which the file system has to serve the reader again.
      const bool reachedStop = files->stopped();
      files->powerCut(cut);

      PreferencesStore after(path, files);
      EXPECT_EQ(after.fileState(), FileState::valid);
      const auto value = after.object("k");
      EXPECT_TRUE(value == PreferenceValue::integer(1) || value == PreferenceValue::integer(2));
      // Success is a promise that the value is on disk, so after a reported success the old value
      // is no longer acceptable.
      if (written) {
        EXPECT_EQ(value, PreferenceValue::integer(2));
      }
      if (!reachedStop) break;
    }
  }
}

// Four threads make 25 updates each. Every update raises one shared counter and adds a key of its
// own, so a lost write shows up as a counter below 100 or as fewer than 101 keys.
TEST(PreferencesStore, WritersOnSeveralThreadsLoseNothing) {
  auto files = std::make_shared<FaultFileSystem>();
  PreferencesStore store("/cfg/preferences.json", files);
  constexpr int threads = 4;
  constexpr int perThread = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        store.update([&](PreferencesStore::Values& values) {
          // try_emplace inserts 0 when the key is missing and otherwise leaves the stored count
          // alone. Reading and raising it inside update makes the two one step; a separate object
          // and set would let two threads store the same number.
          auto& counter = values.try_emplace("counter", PreferenceValue::integer(0)).first->second;
          counter = PreferenceValue::integer(*counter.asInteger() + 1);
          values.insert_or_assign("t" + std::to_string(t) + "." + std::to_string(i), PreferenceValue::boolean(true));
        });
        store.object("counter");
      }
    });
  }
  for (auto& w : workers) w.join();
  // A new store reads the file, so the totals are those that were saved.
  const auto values = PreferencesStore("/cfg/preferences.json", files).snapshot();
  EXPECT_EQ(values.size(), static_cast<std::size_t>(threads * perThread + 1));
  EXPECT_EQ(values.at("counter"), PreferenceValue::integer(threads * perThread));
}

// ---------------------------------------------------------------------------------------------
// Where the file lives

TEST(PreferencesStore, DefaultPathFollowsTheXdgRules) {
  // The XDG base directory rules ignore a variable that is unset, empty or not an absolute path,
  // and fall back to .config in the home folder. A null config stands for the unset variable.
  struct Case {
    const char* config;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/quillspan/preferences.json"},
      {nullptr, "/home/u", "/home/u/.config/quillspan/preferences.json"},
      {"", "/home/u", "/home/u/.config/quillspan/preferences.json"},
      {"relative/cfg", "/home/u", "/home/u/.config/quillspan/preferences.json"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", c.config);
    env.set("HOME", c.home);
    EXPECT_EQ(PreferencesStore::defaultPath(), std::optional<std::string>(c.expected))
        << (c.config ? c.config : "(unset)");
  }
}

}  // namespace
}  // namespace qs
