// The login item as an XDG autostart entry: switching on and off, what counts as on, an entry the
// desktop tools accept, and an Exec line that a Desktop Entry reader turns back into exactly the
// executable's path, whatever characters it holds.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/xdg_login_item.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Run {
  int status = -1;
  std::string output;
};

// Runs a command line through the shell, stdout and stderr together.
Run run(const std::string& command) {
  Run result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
  result.status = ::pclose(pipe);
  return result;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A reader of the Exec key written from the Desktop Entry rules, independent of ours: the string
// escapes are undone first, then the arguments are split and unquoted, and "%%" becomes "%".
constexpr const char* execReader = R"PY(
import sys
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
value = next(l[len('Exec='):] for l in lines if l.startswith('Exec='))
plain, i = '', 0
while i < len(value):
    c = value[i]
    if c == '\\' and i + 1 < len(value):
        plain += {'s': ' ', 'n': '\n', 't': '\t', 'r': '\r', '\\': '\\'}.get(value[i + 1], '\\' + value[i + 1])
        i += 2
    else:
        plain += c
        i += 1
args, current, i, quoted, started = [], '', 0, False, False
while i < len(plain):
    c = plain[i]
    if quoted:
        if c == '\\' and i + 1 < len(plain) and plain[i + 1] in '"`$\\':
            current += plain[i + 1]; i += 2; continue
        if c == '"':
            quoted = False; i += 1; continue
        current += c; i += 1; continue
    if c == '"':
        quoted, started = True, True; i += 1; continue
    if c == ' ':
        if started or current: args.append(current)
        current, started = '', False; i += 1; continue
    current += c; i += 1
if started or current: args.append(current)
if quoted: sys.exit('unterminated quote')
args = [a.replace('%%', '%') for a in args]
sys.stdout.write('\0'.join(args))
)PY";

TEST(XdgLoginItem, SwitchesOnAndOffInTheAutostartFolder) {
  TempFolder config("qs-login-item");
  ScopedEnvironment environment;
  environment.set("XDG_CONFIG_HOME", config.path().c_str());
  XdgLoginItem item("/usr/bin/quillspan-host");
  const std::filesystem::path entry = config.path() + "/autostart/quillspan-host.desktop";
  ASSERT_EQ(item.entryPath(), entry.string());

  EXPECT_FALSE(item.isEnabled());
  // Switching off what is off is done, not a failure.
  EXPECT_EQ(item.setEnabled(false), std::nullopt);

  ASSERT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(readAll(entry),
            "[Desktop Entry]\nType=Application\nName=Quillspan Host\nIcon=quillspan-host\n"
            "Exec=\"/usr/bin/quillspan-host\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(entry.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  // Switching on again replaces the entry in place.
  ASSERT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_TRUE(item.isEnabled());

  ASSERT_EQ(item.setEnabled(false), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(item.isEnabled());
}

TEST(XdgLoginItem, AFileInPlaceOfTheFolderIsAFailureWithItsReason) {
  TempFolder config("qs-login-item");
  // Root ignores permission bits, so the folder is blocked by a file of its name instead.
  std::ofstream(config.path() + "/autostart") << "not a folder";
  XdgLoginItem item("/usr/bin/quillspan-host", config.path() + "/autostart");
  EXPECT_EQ(item.setEnabled(true), std::string(XdgLoginItem::folderText));
  EXPECT_FALSE(item.isEnabled());
  EXPECT_EQ(item.setEnabled(false), std::nullopt);
}

TEST(XdgLoginItem, AHiddenEntryIsOffUntilSwitchedOnAgain) {
  TempFolder config("qs-login-item");
  std::filesystem::create_directories(config.path() + "/autostart");
  const std::string entry = config.path() + "/autostart/quillspan-host.desktop";
  // What a desktop's settings write to switch an entry off without deleting it.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Quillspan Host\nExec=/old/path\nHidden=true\n";
  XdgLoginItem item("/usr/bin/quillspan-host", config.path() + "/autostart");
  EXPECT_FALSE(item.isEnabled());
  ASSERT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(readAll(entry).find("Hidden"), std::string::npos);
}

struct StartsRow {
  const char* name;
  const char* text;
  bool starts;
};

const StartsRow startsRows[] = {
    {"PlainEntry", "[Desktop Entry]\nType=Application\nExec=x\n", true},
    {"Hidden", "[Desktop Entry]\nHidden=true\n", false},
    {"HiddenWithBlanksAroundTheSign", "[Desktop Entry]\nHidden = true \n", false},
    {"HiddenFalse", "[Desktop Entry]\nHidden=false\n", true},
    {"GnomeDisabled", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
    {"GnomeEnabled", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
    {"HiddenInAnotherGroup", "[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", true},
    {"HiddenBackInTheMainGroup", "[Other]\nName=o\n[Desktop Entry]\nHidden=true\n", false},
    {"CommentedOut", "[Desktop Entry]\n# Hidden=true\n", true},
    {"WindowsLineEnds", "[Desktop Entry]\r\nHidden=true\r\n", false},
    {"KeyBeforeAnyGroup", "Hidden=true\n[Desktop Entry]\nExec=x\n", true},
    {"OtherCaseIsAnotherKey", "[Desktop Entry]\nhidden=true\n", true},
    {"Empty", "", true},
};

class StartsAtLogin : public ::testing::TestWithParam<StartsRow> {};

TEST_P(StartsAtLogin, ReadsTheMainGroupOnly) {
  EXPECT_EQ(XdgLoginItem::startsAtLogin(GetParam().text), GetParam().starts);
}

INSTANTIATE_TEST_SUITE_P(Rows, StartsAtLogin, ::testing::ValuesIn(startsRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Paths a user's installation may really have, each with characters the Exec rules reserve.
const char* const awkwardPaths[] = {
    "/opt/Quillspan Host/bin/quillspan-host",
    "/home/anna/100% sure/quillspan-host",
    "/home/anna/\"quoted\" $HOME `cmd` back\\slash/quillspan-host",
    "/home/anna/tab\there/quillspan-host",
    "/home/anna/it's;&|<>*?#()~/quillspan-host",
};

class ExecLine : public ::testing::TestWithParam<const char*> {};

TEST_P(ExecLine, ADesktopEntryReaderGetsThePathBack) {
  TempFolder config("qs-login-item");
  XdgLoginItem item(GetParam(), config.path());
  ASSERT_EQ(item.setEnabled(true), std::nullopt);
  const auto entry = *item.entryPath();

  const auto validated = run("desktop-file-validate " + shellQuoted(entry));
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(validated.output, "") << validated.output;

  const std::string script = config.path() + "/read_exec.py";
  std::ofstream(script) << execReader;
  const auto read = run("python3 " + shellQuoted(script) + " " + shellQuoted(entry));
  EXPECT_EQ(read.status, 0) << read.output;
  // One argument: the path itself.
  EXPECT_EQ(read.output, std::string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Paths, ExecLine, ::testing::ValuesIn(awkwardPaths));

}  // namespace
}  // namespace qs
