// The Debian package of this build folder: built by cpack, installed by dpkg into a temporary root
// with an empty package database, its files listed and valid, the installed program started and
// stopped in order, and everything gone again after removal.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <QImage>
#include <QProcess>
#include <QtTest/QtTest>

#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/x_probe.h"
#include "tests/support/access_log_files.h"
#include "tests/support/temp_folder.h"

namespace qs::test {
namespace {

// Drives both the list of expected paths and the check of each image, so a size added here is
// tested in both.
const std::vector<int> iconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

// Events of the access log below `home`, in file order.
std::vector<std::string> loggedEvents(const std::filesystem::path& home) {
  // The "data" part is what XDG_DATA_HOME is set to for the started program below; the two must
  // stay the same.
  return accessLogEvents(home / "data" / "Quillspan Host" / "AccessLog");
}

}  // namespace

class PackageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // One long test, because each stage needs the result of the one before: the package file, the
  // filled root, the run, the removal. A failed QVERIFY or QCOMPARE returns at once and skips the
  // rest.
  void installsRunsAndRemoves() {
    TempFolder workFolder("qs-package");
    const std::filesystem::path work(workFolder.path());
    const auto out = work / "out";
    const auto built = runProgram({"cpack", "-G", "DEB", "--config", QS_CPACK_CONFIG, "-B", out.string()});
    QVERIFY2(built.status == 0, built.output.c_str());
    // Stays empty when cpack wrote no .deb. Directory order is unspecified, so with several
    // packages any of them could be picked.
    std::filesystem::path deb;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      if (entry.path().extension() == ".deb") deb = entry.path();
    }
    QVERIFY2(!deb.empty(), built.output.c_str());

    // The shared-library dependencies were worked out from the binary.
    const auto depends = runProgram({"dpkg-deb", "--field", deb.string(), "Depends"});
    QCOMPARE(depends.status, 0);
    QVERIFY2(depends.output.find("libqt6widgets6") != std::string::npos, depends.output.c_str());
    QVERIFY2(depends.output.find("libssl3") != std::string::npos, depends.output.c_str());

    const auto root = work / "root";
    // dpkg expects its database directories and status file below the root it is given; an empty
    // status file means that no package is installed.
    for (const char* sub : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"}) {
      std::filesystem::create_directories(root / sub);
    }
    std::ofstream(root / "var/lib/dpkg/status").close();
    std::ofstream(root / "var/lib/dpkg/available").close();
    const std::string rootOption = "--root=" + root.string();
    // The empty database lists none of the libraries the package depends on, so --force-depends is
    // needed to turn the unmet dependencies into warnings.
    const auto installed =
        runProgram({"dpkg", rootOption, "--force-depends", "--log=/dev/null", "-i", deb.string()});
    QVERIFY2(installed.status == 0, installed.output.c_str());

    const auto listed = runProgram({"dpkg", rootOption, "-L", "quillspan-host"});
    QCOMPARE(listed.status, 0);
    std::vector<std::string> expected = {"/usr/bin/quillspan-host", "/usr/share/applications/quillspan-host.desktop"};
    for (int size : iconSizes) {
      expected.push_back("/usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                         "/apps/quillspan-host.png");
    }
    for (const auto& path : expected) {
      // The newline makes the match end with the path, so a longer path that merely starts with it
      // does not count. The second test covers a last line without a newline.
      QVERIFY2(listed.output.find(path + "\n") != std::string::npos || listed.output.ends_with(path),
               (path + " not listed in:\n" + listed.output).c_str());
      // The leading slash is cut off because joining an absolute path with operator/ would drop
      // the root and look at the real system.
      QVERIFY2(std::filesystem::exists(root / path.substr(1)), path.c_str());
    }
    for (int size : iconSizes) {
      const QImage icon(QString::fromStdString((root / ("usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                                                        std::to_string(size) + "/apps/quillspan-host.png"))
                                                   .string()));
      // An image that could not be loaded is null and has size 0 x 0, so this also catches a
      // damaged file.
      QCOMPARE(icon.size(), QSize(size, size));
      // Drawn, not blank: the centre is opaque.
      QCOMPARE(icon.pixelColor(size / 2, size / 8).alpha(), 255);
    }
    const auto desktop = root / "usr/share/applications/quillspan-host.desktop";
    const auto valid = runProgram({"desktop-file-validate", desktop.string()});
    // The validator may print warnings and still exit with 0, so its output has to be empty too.
    QVERIFY2(valid.status == 0 && valid.output.empty(), valid.output.c_str());
    {
      std::ifstream in(desktop);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      // The newlines on both sides demand the whole line: "Exec=quillspan-host --flag" would not
      // pass.
      QVERIFY(text.find("\nExec=quillspan-host\n") != std::string::npos);
      QVERIFY(text.find("\nIcon=quillspan-host\n") != std::string::npos);
      QVERIFY(text.find("\nCategories=Network;RemoteAccess;\n") != std::string::npos);
    }

    // The installed program starts in a home of its own and ends in order on SIGTERM.
    const auto home = work / "home";
    for (const char* sub : {"config", "data", "state", "run"}) std::filesystem::create_directories(home / sub);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // Starts from the test's own environment, so that settings such as DISPLAY remain, and
    // replaces just the folders the program reads and writes.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_STATE_HOME", QString::fromStdString((home / "state").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "run").string()));
    QProcess host;
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QString::fromStdString((root / "usr/bin/quillspan-host").string()), {});
    QVERIFY(host.waitForStarted());
    // A running process is not yet a started host, so the wait is for the event in its log.
    const bool started = waitUntil(
        [&] {
          const auto events = loggedEvents(home);
          return std::find(events.begin(), events.end(), "host.start") != events.end();
        },
        20000);
    // Ended before QVERIFY leaves the function.
    if (!started) host.kill();
    QVERIFY(started);
    ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
    QVERIFY(waitUntil([&] { return host.state() == QProcess::NotRunning; }, 15000));
    // A process that SIGTERM kills outright is reported as CrashExit; NormalExit shows that the
    // program handled the signal and returned by itself.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    // Read afresh after the exit, since the earlier list was taken before the shutdown wrote its
    // events.
    const auto events = loggedEvents(home);
    QVERIFY(!events.empty());
    QCOMPARE(events.back(), std::string("host.stop"));

    const auto removed = runProgram({"dpkg", rootOption, "--log=/dev/null", "-r", "quillspan-host"});
    QVERIFY2(removed.status == 0, removed.output.c_str());
    // Uses the same list as the check after installing, so each path seen there must be gone here.
    for (const auto& path : expected) QVERIFY2(!std::filesystem::exists(root / path.substr(1)), path.c_str());
  }
};

QS_APP_TEST(PackageTest);

}  // namespace qs::test

#include "package_test.moc"
