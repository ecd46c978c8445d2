// scripts/run-host.sh where no display is set: it says on its first line that it starts a virtual
// desktop, prints a port where a device completes the handshake with the real host, and Ctrl-C ends
// the host in order (exit 0, "host.stop" last) and then every process the script started.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <QProcess>
#include <QRegularExpression>
#include <QtTest/QtTest>

#include <nlohmann/json.hpp>

#include "app/host_app.h"
#include "kit/channel/device_identity.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

// A process as /proc names it; the start time tells a reused pid apart.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  // Counted in clock ticks since boot, so two processes that had the same pid one after the other
  // differ here.
  unsigned long long start = 0;
  bool zombie = false;
  std::string name;
};

// Reads the single line the kernel gives for a process. Returns nothing if the process has gone or
// the line does not have the expected form, so callers can treat a vanished process as a normal
// case.
std::optional<ProcessEntry> readProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // A name may itself contain spaces and parentheses, so it runs from the first "(" to the last
  // ")": in "12 (a) b) S 1" the name is "a) b". Splitting at spaces from the start would shift the
  // later fields.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the name: state, parent, … and the start time as the 20th.
  if (fields.size() < 20) return std::nullopt;
  entry.zombie = fields[0] == "Z";
  entry.parent = static_cast<pid_t>(std::stol(fields[1]));
  // The count begins after pid and name, so the third field of the line is fields[0] and the start
  // time, the 22nd, is fields[19].
  entry.start = std::stoull(fields[19]);
  return entry;
}

// Takes one snapshot of all processes, grouped by parent, and walks it down from root, which is
// not part of the result. A process whose parent had already ended by then hangs under another
// parent and is not found.
std::vector<ProcessEntry> descendantsOf(pid_t root) {
  std::multimap<pid_t, ProcessEntry> byParent;
  for (const auto& item : std::filesystem::directory_iterator("/proc")) {
    const auto name = item.path().filename().string();
    // Process folders have purely numeric names; the other entries in /proc are skipped before the
    // conversion to a number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read and is then left out.
    if (auto entry = readProcess(static_cast<pid_t>(std::stol(name)))) byParent.emplace(entry->parent, *entry);
  }
  std::vector<ProcessEntry> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    const auto [first, last] = byParent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second.pid);
    }
  }
  return out;
}

// A zombie has ended; reaping an orphan is up to the machine's first process (which in a container
// may never do it).
bool stillRuns(const ProcessEntry& entry) {
  const auto now = readProcess(entry.pid);
  // A different start time means that the pid now belongs to another process, so the one
  // remembered has ended.
  return now && now->start == entry.start && !now->zombie;
}

}  // namespace

class RunHostScriptTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // One run from start to end: a private environment without a display, the port read from the
  // script's output, a device handshake, then an interrupt and a look at what is left. The steps
  // build on each other, so the first failure ends the test.
  void virtualDesktopServesADeviceAndCtrlCEndsEverythingItStarted() {
    TempFolder home("qs-run-host");
    const std::filesystem::path base = home.path();
    for (const char* sub : {"config", "data", "state", "run", "tmp"}) std::filesystem::create_directories(base / sub);
    std::filesystem::permissions(base / "run", std::filesystem::perms::owner_all);
    auto environment = QProcessEnvironment::systemEnvironment();
    // Inherited values would lead the script to the display, session bus or sound server of the
    // desktop the test runs on, instead of the ones it must start itself.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                             "PULSE_SERVER", "QT_QPA_PLATFORM"}) {
      environment.remove(name);
    }
    const auto set = [&](const char* name, const std::filesystem::path& path) {
      environment.insert(name, QString::fromStdString(path.string()));
    };
    set("HOME", base);
    set("XDG_CONFIG_HOME", base / "config");
    set("XDG_DATA_HOME", base / "data");
    set("XDG_STATE_HOME", base / "state");
    set("XDG_RUNTIME_DIR", base / "run");
    set("TMPDIR", base / "tmp");
    environment.insert("QS_RUN_HOST_NO_BUILD", "1");
    environment.insert("QS_BUILD_DIR", QS_BUILD_DIR);

    QProcess script;
    script.setProcessEnvironment(environment);
    // Both output streams arrive as one text, so the check of the first line covers error output
    // too.
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start("bash", {QS_RUN_HOST_SCRIPT});
    QVERIFY(script.waitForStarted());
    // A failed check returns from the test early, and the script would go on running with its
    // whole desktop. This asks it to end and waits up to 30 s; after a normal run it does nothing.
    const auto stopScript = qScopeGuard([&] {
      if (script.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(script.processId()), SIGTERM);
        script.waitForFinished(30000);
      }
    });

    QString output;
    std::optional<int> port;
    // For "run-host: devices connect to myhost port 47000" this captures 47000. The multiline
    // option lets ^ and $ match at each line and not just at the ends of the whole output.
    const QRegularExpression portLine("^run-host: devices connect to \\S+ port (\\d+)$",
                                      QRegularExpression::MultilineOption);
    QVERIFY2(waitUntil([&] {
      output += QString::fromUtf8(script.readAll());
      const auto match = portLine.match(output);
      if (match.hasMatch()) port = match.captured(1).toInt();
      // Also stops when the script has ended, so an early failure is reported with its output at
      // once and not after 60 s.
      return port.has_value() || script.state() == QProcess::NotRunning;
    }, 60000), qPrintable(output));
    QVERIFY2(port, qPrintable(output));
    QVERIFY2(output.startsWith("run-host: no X display is set: starting a virtual desktop"), qPrintable(output));
    QVERIFY2(output.contains(QString(HostApp::listeningLine) + QString::number(*port)), qPrintable(output));

    // Taken while everything is running: once the parents have ended, the tree could no longer be
    // followed. The same list is checked again after the shutdown.
    const auto started = descendantsOf(static_cast<pid_t>(script.processId()));
    std::set<std::string> names;
    for (const auto& entry : started) names.insert(entry.name);
    // The kernel cuts names to 15 bytes: "at-spi-bus-laun".
    for (const char* expected : {"Xvfb", "openbox", "pulseaudio", "dbus-daemon", "at-spi-bus-laun", "quillspan-host"}) {
      QVERIFY2(names.count(expected) > 0, expected);
    }

    // The real host at the printed port proves its identity in the handshake.
    auto identity = DeviceIdentity::fresh();
    QVERIFY(identity);
    TestDevice device(std::move(*identity));
    QVERIFY(device.connect(static_cast<std::uint16_t>(*port)));
    TestDevice::Outcome outcome;
    device.run([&](TestDevice& d) { d.handshake(TestDevice::Options{}, outcome); });
    // The handshake fills outcome by reference, so it is read only after the join.
    device.join();
    QVERIFY(outcome.hostHello);
    QVERIFY(outcome.proofVerified);
    device.close();

    ::kill(static_cast<pid_t>(script.processId()), SIGINT);
    QVERIFY(waitUntil([&] { return script.state() == QProcess::NotRunning; }, 30000));
    output += QString::fromUtf8(script.readAll());
    // Rules out death by a signal, in which case the exit code would mean nothing.
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    QVERIFY2(script.exitCode() == 0, qPrintable(output));
    // Goes through the whole list taken earlier and not just the script's direct children, so a
    // helper left behind deeper in the tree is caught as well.
    for (const auto& entry : started) {
      QVERIFY2(!stillRuns(entry), qPrintable(QString::fromStdString(entry.name + " " + std::to_string(entry.pid))));
    }

    std::string lastEvent;
    for (const auto& file : std::filesystem::directory_iterator(base / "data" / "Quillspan Host" / "AccessLog")) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a line that is not valid JSON gives a discarded value and is
        // skipped, so lastEvent keeps the last readable record.
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) lastEvent = record.value("event", "");
      }
    }
    QCOMPARE(QString::fromStdString(lastEvent), QString("host.stop"));
    // The desktop's own folder is gone with it.
    QVERIFY(std::filesystem::is_empty(base / "tmp"));
  }
};

QS_APP_TEST(RunHostScriptTest);

}  // namespace qs::test

#include "run_host_script_test.moc"
