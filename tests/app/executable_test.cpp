// The real quillspan-host program on the test display: one instance per user, the panel as a
// window without a tray and beside the icon with one, and an orderly quit on SIGTERM and SIGINT.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest/QtTest>

#include <nlohmann/json.hpp>

#include "app/host_app.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/gamma_probe.h"
#include "tests/app/x_probe.h"
#include "tests/support/temp_folder.h"

namespace qs::test {
namespace {

// A host with a home of its own on the test display.
class HostProcess {
 public:
  // Starts from this process's environment, so the DISPLAY of the private X server carries over,
  // and then points HOME and the XDG folders listed here at a home of its own. Both processes are
  // started with this one environment, which is how the second can find the first.
  HostProcess() {
    const std::filesystem::path base = home.path();
    for (const char* sub : {"config", "data", "state", "run"}) std::filesystem::create_directories(base / sub);
    // XDG_RUNTIME_DIR has to be accessible to its owner alone.
    std::filesystem::permissions(base / "run", std::filesystem::perms::owner_all);
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(base.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((base / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((base / "data").string()));
    environment.insert("XDG_STATE_HOME", QString::fromStdString((base / "state").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((base / "run").string()));
    logFolder = base / "data" / "Quillspan Host" / "AccessLog";
  }
  // A failed QVERIFY returns from the test at once, so a host may still be running here. It is
  // killed and waited for before the members, and with them the home folder, are destroyed.
  ~HostProcess() {
    for (auto* process : {&first, &second}) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
      }
    }
  }

  // True means that the program was launched, not that the host is ready; callers go on to wait
  // for its "host.start" record or its window. Its error output goes to the test's own.
  bool start(QProcess& process) {
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QS_HOST_EXECUTABLE, {});
    return process.waitForStarted();
  }

  // Reads the files anew on every call, so it can be polled while the host writes. A folder that
  // does not exist yet gives an empty list. Events keep their order within a file; between files
  // the order is whatever the directory gives.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(logFolder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // With exceptions off, a line that does not parse, such as one caught half written, comes
        // back as discarded and is skipped; a later poll sees it whole.
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) out.push_back(record.value("event", ""));
      }
    }
    return out;
  }
  // The first record of the event, as written.
  std::optional<nlohmann::json> record(const std::string& event) const {
    if (!std::filesystem::exists(logFolder)) return std::nullopt;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded() && parsed.value("event", "") == event) return parsed;
      }
    }
    return std::nullopt;
  }
  std::string diagnosticLog() const {
    // A log that does not exist yet reads as an empty string, so a caller can poll for its text
    // from the start.
    std::ifstream in(stateFolder() / "Quillspan Host.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path stateFolder() const { return home.path() / std::filesystem::path("state/Quillspan Host"); }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : events()) n += e == event ? 1 : 0;
    return n;
  }

  // Declared first and so destroyed last, after both process objects.
  TempFolder home{"qs-app-host"};
  QProcessEnvironment environment;
  std::filesystem::path logFolder;
  QProcess first;
  QProcess second;
};

// The ids of the visible windows with this exact name.
QStringList visibleWindows(const QString& name) {
  // xdotool takes the name as a regular expression. The anchors make it an exact match, so a
  // longer title containing the name does not count; the name itself must hold no special
  // characters. No match gives empty output and thus an empty list.
  const auto result = runProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + name.toStdString() + "$"});
  return QString::fromStdString(result.output).split('\n', Qt::SkipEmptyParts);
}

bool waitForFinished(QProcess& process, int milliseconds) {
  // Waits by turning the event loop instead of blocking in QProcess, so the test's own Qt work
  // goes on; a process that has already ended returns true at once.
  return waitUntil([&] { return process.state() == QProcess::NotRunning; }, milliseconds);
}

}  // namespace

class ExecutableTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void quitSignalsEndInOrder_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("twice");
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGTERM, then SIGINT while quitting") << int(SIGTERM) << true;
  }
  void quitSignalsEndInOrder() {
    QFETCH(int, signal);
    QFETCH(bool, twice);
    HostProcess host;
    QVERIFY(host.start(host.first));
    QVERIFY(waitUntil([&] { return host.count("host.start") == 1; }, 15000));
    // Started before the signal is sent, so the measured time cannot come out shorter than the
    // quit itself.
    QElapsedTimer elapsed;
    elapsed.start();
    ::kill(static_cast<pid_t>(host.first.processId()), signal);
    if (twice) {
      // Half a second is well inside the 2600 ms that the quit must take at least, so the SIGINT
      // arrives while the host is still quitting.
      QTest::qWait(500);
      ::kill(static_cast<pid_t>(host.first.processId()), SIGINT);
    }
    QVERIFY(waitForFinished(host.first, 15000));
    const auto took = elapsed.elapsed();
    // QProcess reports a process killed by a signal as CrashExit, so this tells a handled signal
    // from the default action.
    QCOMPARE(host.first.exitStatus(), QProcess::NormalExit);
    // The lower bound catches a quit that is cut short, above all by the second signal in the last
    // row.
    QVERIFY2(took >= 2600, qPrintable(QString("ended after %1 ms").arg(took)));
    QCOMPARE(host.first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.first.exitCode(), 0);
    const auto events = host.events();
    QVERIFY(!events.empty());
    // Nothing may be logged after the stop, and a repeated signal must not log it twice.
    QCOMPARE(QString::fromStdString(events.back()), QString("host.stop"));
    QCOMPARE(host.count("host.stop"), 1);
  }

  // A host that ended while the privacy screen was dark left its saved ramps behind: the next start
  // puts them back before anything else, says so in its diagnostic log and removes the file. Its
  // "host.start" names the build's version.
  void rampsLeftDarkByAnEndedRunAreRestoredAtStart() {
    const auto original = readGammaRamps();
    QVERIFY(!original.empty());
    // The ramps belong to the display that all test classes share, so they are put back even when
    // a check returns early. Made before the host, the guard runs after the host has been killed.
    const auto restoreDisplay = qScopeGuard([&] { writeGammaRamps(original); });
    HostProcess host;
    std::filesystem::create_directories(host.stateFolder());
    std::filesystem::permissions(host.stateFolder(), std::filesystem::perms::owner_all);
    const auto stateFile = host.stateFolder() / HostApp::curtainStateName;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // host starts.
    std::ofstream(stateFile) << writeSavedRamps(original);
    QVERIFY(writeGammaRamps(zeroed(original)));
    // Proves that the display really is dark; otherwise the comparison after the start would pass
    // with nothing restored.
    QVERIFY(readGammaRamps() == zeroed(original));

    QVERIFY(host.start(host.first));
    QVERIFY(waitUntil([&] { return host.count("host.start") == 1; }, 15000));
    // Checked once, without waiting: the ramps must already be back when "host.start" can be read
    // in the log. The diagnostic text below is polled for instead.
    QVERIFY(readGammaRamps() == original);
    QVERIFY(!std::filesystem::exists(stateFile));
    QVERIFY(waitUntil([&] {
      return host.diagnosticLog().find("privacy screen: display brightness restored after an unclean exit") !=
             std::string::npos;
    }));
    const auto started = host.record("host.start");
    QVERIFY(started);
    QCOMPARE(QString::fromStdString(started->value("version", "")), QString(QS_PROJECT_VERSION));
    QCOMPARE(QString::fromStdString(started->value("os", "")), QString("linux"));

    ::kill(static_cast<pid_t>(host.first.processId()), SIGTERM);
    QVERIFY(waitForFinished(host.first, 15000));
    QCOMPARE(host.first.exitCode(), 0);
    QVERIFY(!std::filesystem::exists(stateFile));
  }

  void withoutATrayThePanelIsAWindowAndASecondStartShowsIt() {
    HostProcess host;
    QVERIFY(host.start(host.first));
    QStringList windows;
    // The assignment inside the predicate keeps the ids of the poll that succeeded, for the close
    // request below.
    QVERIFY(waitUntil([&] { return !(windows = visibleWindows("Quillspan Host")).isEmpty(); }, 15000));
    // Closing the window only hides it.
    QVERIFY(sendDeleteWindow(windows.first().toULong()));
    QVERIFY(waitUntil([&] { return visibleWindows("Quillspan Host").isEmpty(); }));
    QCOMPARE(host.first.state(), QProcess::Running);

    // Same home and runtime folder as the first. The second process must end by itself with 0 and
    // bring back the first one's window.
    QVERIFY(host.start(host.second));
    QVERIFY(waitForFinished(host.second, 10000));
    QCOMPARE(host.second.exitCode(), 0);
    QVERIFY(waitUntil([&] { return !visibleWindows("Quillspan Host").isEmpty(); }));
    // Both processes would log to the same folder, so a second host that really started would make
    // this 2.
    QCOMPARE(host.count("host.start"), 1);

    ::kill(static_cast<pid_t>(host.first.processId()), SIGTERM);
    QVERIFY(waitForFinished(host.first, 15000));
    QCOMPARE(host.first.exitCode(), 0);
  }

  void trayIconEmbedsAndTogglesThePanel() {
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    QVERIFY(trayer.waitForStarted());
    // The tray has to be there before the host starts, since the test is about what happens at
    // launch with one.
    QVERIFY(waitUntil([] { return !visibleWindows("panel").isEmpty(); }, 10000));
    HostProcess host;
    QVERIFY(host.start(host.first));
    QVERIFY(waitUntil([&] { return host.count("host.start") == 1; }, 15000));
    // The icon sits inside trayer's window: at the right end of the top edge.
    QString tree;
    QVERIFY(waitUntil([&] {
      tree = QString::fromStdString(runProgram({"xwininfo", "-root", "-tree"}).output);
      // xwininfo lists a window's children after it, so the icon is looked for from trayer's line
      // on. A missing icon gives -1, which fails the comparison because `at` is at least 0.
      const auto at = tree.indexOf("(\"panel\" \"trayer\")");
      return at >= 0 && tree.indexOf("(\"quillspan-host\" \"Quillspan Host\")", at) > at;
    }, 10000));
    // Gives a window opened by mistake time to appear; checked at once, its absence would prove
    // little.
    QTest::qWait(300);
    // No window opens at launch with a tray.
    QVERIFY(visibleWindows("Quillspan Host").isEmpty());
    // The middle of a 24 pixel icon at the right end of the top edge of the 1280 pixel wide
    // screen: x = 1280 - 12 = 1268, y = 24 / 2 = 12. Changing trayer's height or edge, or the
    // screen size, moves this point.
    const auto clickIcon = [] { return runProgram({"xdotool", "mousemove", "1268", "12", "click", "1"}).status == 0; };
    QVERIFY(clickIcon());
    QVERIFY(waitUntil([] { return !visibleWindows("Quillspan Host").isEmpty(); }));
    QTest::qWait(300);
    QVERIFY(clickIcon());
    QVERIFY(waitUntil([] { return visibleWindows("Quillspan Host").isEmpty(); }));
    QTest::qWait(300);
    QVERIFY(clickIcon());
    QVERIFY(waitUntil([] { return !visibleWindows("Quillspan Host").isEmpty(); }));

    ::kill(static_cast<pid_t>(host.first.processId()), SIGTERM);
    QVERIFY(waitForFinished(host.first, 15000));
    QCOMPARE(host.first.exitCode(), 0);
    trayer.terminate();
    trayer.waitForFinished();
  }
};

QS_APP_TEST(ExecutableTest);

}  // namespace qs::test

#include "executable_test.moc"
