// The panel's lower part: the protected options written only when they change (always while the
// settings are untrusted) and recorded once, a write that fails recorded never, the idle picker,
// the access-log row, the hardened-encryption warning, the login item through a real autostart
// folder, and the footer's ID and "Disconnect" over a real session.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QComboBox>
#include <QtTest/QtTest>

#include "app/host_panel.h"
#include "app/options_section.h"
#include "app/panel_items.h"
#include "kit/base/hex.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/device_identity.h"
#include "kit/store/security_settings.h"
#include "platform/linux/xdg_login_item.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/panel_sessions.h"
#include "tests/app/x_probe.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_folder.h"

namespace qs::test {
namespace {

// Counts by the dumped JSON text of a record. The quotes around the key keep it from matching
// inside a longer name, so "lockOnEnd" does not count a record for "lockOnEndNow".
int changesOf(AppServerHarness& harness, const std::string& key) {
  int count = 0;
  for (const auto& record : harness.records()) {
    if (record.value("event", "") == "setting.changed" && record.dump().find("\"" + key + "\"") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Counts the event whatever its key, so a test can show that no setting at all was recorded, not
// just that one key was left alone.
int allChanges(AppServerHarness& harness) {
  int count = 0;
  for (const auto& event : harness.events()) count += event == "setting.changed" ? 1 : 0;
  return count;
}

// Keeps the order of the panel's items. Comparing the whole list with a single line therefore also
// proves that no second problem stands beside it.
QStringList problemLines(const HostPanel& panel) {
  QStringList lines;
  for (const auto& item : panel.items()) {
    if (item.kind == PanelItem::Kind::problem) lines << QString::fromStdString(item.text);
  }
  return lines;
}

// Clicks a check box on its box (the widget is wider than what it draws).
void clickBox(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2)); }

// Data rows carry this as an int, and protectedOptions casts it back.
enum class Option { lockOnEnd, requireHardened, confirmConnections };

QCheckBox* boxOf(OptionsSection& options, Option option) {
  switch (option) {
    case Option::lockOnEnd: return options.lockOnEndBox();
    case Option::requireHardened: return options.requireHardenedBox();
    case Option::confirmConnections: return options.confirmConnectionsBox();
  }
  // Reached only by an int cast to no enumerator. The switch has no default, so a compiler can
  // warn when a new option is not handled here.
  return nullptr;
}

// Reads through a SecuritySettings made for this call on the harness's preferences, so the answer
// comes from neither the check box nor the server.
bool storedValue(AppServerHarness& harness, Option option) {
  const SecuritySettings settings(harness.defaults);
  switch (option) {
    case Option::lockOnEnd: return settings.lockOnEnd();
    case Option::requireHardened: return settings.requireHardened();
    case Option::confirmConnections: return settings.confirmConnections();
  }
  return false;
}

}  // namespace

// QtTest calls a slot once for each row that the slot of the same name ending in _data adds. Tests
// that need a server build their own harness, so a setting stored by one row is not there for the
// next.
class PanelOptionsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Four rows for each option. Trusted, the box shows off: asking for on stores true with 1
  // record, asking for off again leaves 0. Untrusted, the box shows on: asking for on again still
  // gives 1 record, because the value is written even though it looks unchanged.
  void protectedOptions_data() {
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("sameValue");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<int>("records");
    // Trusted: shown = stored = off. Untrusted: shown = stored = the protective on.
    const std::pair<Option, const char*> options[] = {{Option::lockOnEnd, "lockOnEnd"},
                                                      {Option::requireHardened, "requireHardened"},
                                                      {Option::confirmConnections, "confirmConnections"}};
    for (const auto& [option, key] : options) {
      const QString name(key);
      QTest::newRow(qPrintable(name + ", trusted, other value")) << int(option) << name << true << false << true << 1;
      QTest::newRow(qPrintable(name + ", trusted, same value")) << int(option) << name << true << true << false << 0;
      QTest::newRow(qPrintable(name + ", untrusted, same value")) << int(option) << name << false << true << true << 1;
      QTest::newRow(qPrintable(name + ", untrusted, other value"))
          << int(option) << name << false << false << false << 1;
    }
  }
  void protectedOptions() {
    QFETCH(int, option);
    QFETCH(QString, key);
    QFETCH(bool, trusted);
    QFETCH(bool, sameValue);
    QFETCH(bool, stored);
    QFETCH(int, records);
    AppServerHarness harness;
    harness.controlPort = 0;
    // A first successful write, so that the preferences hold something for
    // tamperWithStoredSettings to alter. It concerns another key, so it does not enter the counts
    // taken for the option.
    QCOMPARE(harness.server().setShareRelay(false), HostServer::SettingWrite::stored);
    if (!trusted) {
      QVERIFY(harness.tamperWithStoredSettings());
    }
    // Started after the tampering, so the server comes up with the altered settings already in
    // place.
    harness.server().start();
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    auto* box = boxOf(*panel->options(), Option(option));
    QCOMPARE(box->isChecked(), !trusted);
    // Taken after the start and after the panel is shown, so the difference below covers the click
    // alone.
    const int before = changesOf(harness, key.toStdString());

    // A real click toggles the box before it reports, so it can never ask for the value already
    // shown. Emitting the signal by hand leaves the box as it is and passes that same value.
    if (sameValue) {
      // What a person's click reports when it asks for the value shown.
      Q_EMIT box->clicked(box->isChecked());
    } else {
      clickBox(box);
    }
    // Store, record and box are compared straight after the click with no waiting, so the write
    // has to be finished by the time the click handler returns.
    QCOMPARE(storedValue(harness, Option(option)), stored);
    QCOMPARE(changesOf(harness, key.toStdString()) - before, records);
    QCOMPARE(box->isChecked(), stored);
    QVERIFY(problemLines(*panel).isEmpty());
    // One choice by the person, even of the value already shown, has to end the untrusted state.
    // This is waited for because it need not have happened when the click returns.
    if (!trusted) QVERIFY(waitUntil([&] { return harness.server().untrustedStores().empty(); }));
  }

  // Setting a widget from code can fire the same signals as a person's choice. This test checks
  // that the panel, when it takes over values from the server, does not write them back as new
  // changes.
  void followingTheServerCallsNothing() {
    AppServerHarness harness;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    auto& options = *panel->options();
    QStringList labels;
    for (int index = 0; index < options.idleBox()->count(); ++index) labels << options.idleBox()->itemText(index);
    // The order matters further down too: one press of the Down key from "15 minutes" has to land
    // on "30 minutes".
    QCOMPARE(labels, (QStringList{"Never", "5 minutes without input", "15 minutes without input",
                                  "30 minutes without input", "60 minutes without input"}));

    // Two ways for a value to change behind the panel: the idle minutes go through the server,
    // which records them, while lockOnEnd is written straight to the preferences and reaches the
    // server by the reload, with no record.
    QCOMPARE(harness.server().setIdleMinutes(15), HostServer::SettingWrite::stored);
    SecuritySettings(harness.defaults).setLockOnEnd(true);
    harness.server().reloadSettings();
    panel->refresh();
    QCOMPARE(options.idleBox()->currentText(), QString("15 minutes without input"));
    QVERIFY(options.lockOnEndBox()->isChecked());
    // A record that must not come cannot be waited for, so a write set off by the refresh gets 50
    // ms to show itself.
    QTest::qWait(50);
    // The one record is that of setIdleMinutes(15). A second would mean that refreshing the picker
    // or the check box had called the server.
    QCOMPARE(allChanges(harness), 1);

    // The person's choice goes through the server once.
    options.idleBox()->setFocus();
    QTest::keyClick(options.idleBox(), Qt::Key_Down);
    QVERIFY(waitUntil([&] { return harness.server().idleMinutes() == 30; }));
    // One record for the 15 set through the server and one for the 30 chosen by key.
    QCOMPARE(changesOf(harness, "idleMinutes"), 2);
    QCOMPARE(SecuritySettings(harness.defaults).idleMinutes(), 30);
  }

  void aFailedWriteRecordsNothing() {
    AppServerHarness harness;
    // Preferences on a file system that fails the step the test chooses.
    auto faults = std::make_shared<FaultFileSystem>();
    // The folder has to exist in this file system first, so that the step chosen below is what
    // fails and not a missing path.
    faults->addDirectories("/prefs/quillspan");
    // Replaced before the server starts, and the stores below are made again from the same object,
    // so that the settings the test reads back and those the host writes share one file system.
    harness.defaults = std::make_shared<PreferencesStore>("/prefs/quillspan/preferences.json", faults);
    harness.stores = HostStores::make(HostStores::Sources{harness.defaults, harness.items, harness.logPath,
                                                          harness.pool->makeExecutor(),
                                                          harness.pool->makeExecutor(), nullptr});
    harness.server().start();
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    auto* box = panel->options()->lockOnEndBox();
    // Read from the box rather than assumed, so the test holds whatever the option's default is.
    const bool shown = box->isChecked();
    const int before = allChanges(harness);

    // The fault hits the first click only: the second one goes through without anything being
    // reset here.
    faults->failStep(1);
    clickBox(box);
    // The click has already toggled the box by itself, so an unchanged box means that the panel
    // put it back after the failed write.
    QCOMPARE(box->isChecked(), shown);
    QCOMPARE(SecuritySettings(harness.defaults).lockOnEnd(), shown);
    QCOMPARE(allChanges(harness), before);
    QCOMPARE(problemLines(*panel), QStringList{"Could not save the setting."});

    // The next try that reaches the disk is made and recorded, and the problem goes.
    clickBox(box);
    QCOMPARE(box->isChecked(), !shown);
    QCOMPARE(SecuritySettings(harness.defaults).lockOnEnd(), !shown);
    QCOMPARE(allChanges(harness), before + 1);
    QVERIFY(problemLines(*panel).isEmpty());
  }

  // An option stored clears "Could not save the setting." only: the relay key's problem and the
  // login item's are about something else and stay.
  void aStoredOptionLeavesOtherProblems_data() {
    // Two problems times two kinds of option give four rows, as the check box and the idle picker
    // each have their own way to a stored setting.
    QTest::addColumn<QString>("problemFrom");
    QTest::addColumn<QString>("stored");
    for (const char* problem : {"login item", "relay key"}) {
      for (const char* option : {"check box", "idle picker"}) {
        QTest::newRow((std::string(problem) + ", " + option).c_str()) << QString(problem) << QString(option);
      }
    }
  }
  void aStoredOptionLeavesOtherProblems() {
    QFETCH(QString, problemFrom);
    QFETCH(QString, stored);
    AppServerHarness harness;
    // This store is handed to the panel alone, so saving the relay key fails while the options can
    // still be written to the harness's preferences.
    auto refusingItems = std::make_shared<FakeItemStore>();
    refusingItems->setRefusesWrites(true);
    auto loginItem = std::make_shared<FakeLoginItem>();
    loginItem->refuseWith = "No autostart here.";
    auto panel = harness.makePanel({}, std::make_shared<SecretStore>(refusingItems),
                                   [&](HostPanel::Services& services) { services.loginItem = loginItem; });
    panel->show();
    // Active and not merely exposed, because setFocus takes effect only in an active window and
    // some rows type into a field.
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    auto& options = *panel->options();

    QString problem;
    if (problemFrom == "login item") {
      clickBox(options.loginItemBox());
      problem = "Could not change the login item: No autostart here.";
    } else {
      panel->keyField()->setFocus();
      // One character is enough to make the panel try to save the key, which the refusing store
      // turns down.
      QTest::keyClicks(panel->keyField(), "k");
      problem = "Could not save the relay key.";
    }
    QCOMPARE(problemLines(*panel), QStringList{problem});

    const int before = allChanges(harness);
    if (stored == "check box") {
      clickBox(options.lockOnEndBox());
    } else {
      options.idleBox()->setFocus();
      QTest::keyClick(options.idleBox(), Qt::Key_Down);
    }
    // The record shows that the option really was stored. Without this wait the next comparison
    // could pass before anything had a chance to clear the problem.
    QVERIFY(waitUntil([&] { return allChanges(harness) == before + 1; }));
    QCOMPARE(problemLines(*panel), QStringList{problem});
  }

  // The last row sets both causes, 3 failures and 1 dropped with a marker problem, and expects the
  // marker's text: a log that was changed is told before one that cannot be written.
  void accessLogWarnings_data() {
    QTest::addColumn<quint64>("writeFailures");
    QTest::addColumn<quint64>("dropped");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QString>("warning");
    QTest::newRow("healthy") << quint64(0) << quint64(0) << QString() << QString();
    QTest::newRow("write failures") << quint64(2) << quint64(0) << QString() << "The log cannot be written";
    QTest::newRow("dropped") << quint64(0) << quint64(1) << QString() << "The log cannot be written";
    QTest::newRow("marker") << quint64(0) << quint64(0) << "cut" << "The log is not as this computer left it";
    QTest::newRow("marker beats failures") << quint64(3) << quint64(1) << "cut"
                                           << "The log is not as this computer left it";
  }
  // Calls accessLogWarning on a status filled in by hand, so combinations that are hard to bring
  // about with a real log need neither a server nor a panel.
  void accessLogWarnings() {
    QFETCH(quint64, writeFailures);
    QFETCH(quint64, dropped);
    QFETCH(QString, marker);
    QFETCH(QString, warning);
    AccessLog::Status status;
    status.writeFailures = writeFailures;
    status.dropped = dropped;
    // Set in every row, so the "healthy" row proves that this text by itself raises no warning.
    status.lastError = "a system's text alone is no problem";
    if (!marker.isEmpty()) status.markerProblem = marker.toStdString();
    const auto text = accessLogWarning(status);
    // No warning and an empty one compare alike here: both become an empty string.
    QCOMPARE(QString::fromStdString(text.value_or("")), warning);
  }

  // Counters rather than flags, so a click that reached its callback twice would fail as well.
  void buttonsReachTheApplication() {
    AppServerHarness harness;
    int logWindows = 0, quits = 0;
    auto panel = harness.makePanel({}, nullptr, [&](HostPanel::Services& services) {
      services.onShowAccessLog = [&] { ++logWindows; };
      services.onQuit = [&] { ++quits; };
    });
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    auto& options = *panel->options();
    QCOMPARE(options.accessLogButton()->text(), QString("Access log…"));
    QTest::mouseClick(options.accessLogButton(), Qt::LeftButton);
    QTest::mouseClick(options.quitButton(), Qt::LeftButton);
    QCOMPARE(logWindows, 1);
    QCOMPARE(quits, 1);
    // No device: no "Disconnect".
    QVERIFY(!options.disconnectButton()->isVisible());
  }

  // "Access log…" keeps its size whether or not the log's warning stands beside it.
  void accessLogButtonKeepsItsShape() {
    // Holds the size from the pass without a warning, which has to run first for the second pass
    // to have something to compare with.
    std::optional<QSize> healthy;
    for (const bool warned : {false, true}) {
      AppServerHarness harness;
      if (warned) {
        // A log whose head note cannot match: a key is given but no note was ever written.
        std::filesystem::create_directories(harness.logPath);
        std::filesystem::permissions(harness.logPath, std::filesystem::perms::owner_all);
        // The record itself is well formed, number 1 following on from genesis, which leaves the
        // head note as the thing that does not fit.
        const AccessLogRecord record(1, "2026-12-01T08:00:00.000Z", "host.start", {}, std::string(AccessLogRecord::genesis));
        std::ofstream(harness.logPath / "access-2026-12.log") << record.line() << '\n';
        AccessLog::Marker marker;
        marker.key = [] { return std::optional<SecretBytes>(SecretBytes(ByteView(Bytes(32, 7)))); };
        harness.stores.accessLog = AccessLog::create(harness.logPath, marker, 12, &std::chrono::system_clock::now,
                                                     harness.pool->makeExecutor());
      }
      harness.server().start();
      auto panel = harness.makePanel();
      panel->show();
      QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
      auto& options = *panel->options();
      // Waited for in both passes, since the panel may learn the log's state some time after it is
      // shown. Measuring earlier could catch the layout before the warning takes its place.
      QVERIFY(waitUntil([&] { return options.logWarning()->isVisible() == warned; }));
      QCoreApplication::processEvents();
      const QSize size = options.accessLogButton()->size();
      // Equal to its size hint means neither stretched nor squeezed. The next line then compares
      // the two passes with each other.
      QCOMPARE(size, options.accessLogButton()->sizeHint());
      if (healthy) QCOMPARE(size, *healthy);
      healthy = size;
      harness.server().shutdown();
    }
  }

  // The option is on throughout, so the suite's availability alone decides whether the warning
  // shows.
  void hardenedWarningOnlyWhereTheSuiteIsMissing() {
    AppServerHarness harness;
    SecuritySettings(harness.defaults).setRequireHardened(true);
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(!panel->options()->hardenedWarning()->isVisible());
    {
      // The suite counts as missing for as long as this object lives. The panel is refreshed
      // inside the block and again after it, so that it looks at the suite in both states.
      const CipherSuite::UnavailableForTesting missing;
      panel->refresh();
      QVERIFY(panel->options()->hardenedWarning()->isVisible());
      QCOMPARE(panel->options()->hardenedWarning()->text(),
               QString("This computer cannot use hardened encryption: with this option on, no device can connect."));
    }
    panel->refresh();
    QVERIFY(!panel->options()->hardenedWarning()->isVisible());
  }

  // Here endsOn is what the box, the login item and the file on disk must all say after one click.
  // In the blocked row the click asks for on and all three stay off.
  void loginItem_data() {
    QTest::addColumn<bool>("startsOn");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<bool>("endsOn");
    QTest::addColumn<QString>("problem");
    QTest::newRow("on") << false << false << true << QString();
    QTest::newRow("off") << true << false << false << QString();
    QTest::newRow("blocked by a file") << false << true << false
                                       << "Could not change the login item: The autostart folder cannot be made.";
  }
  void loginItem() {
    QFETCH(bool, startsOn);
    QFETCH(bool, blocked);
    QFETCH(bool, endsOn);
    QFETCH(QString, problem);
    TempFolder config("qs-panel-autostart");
    const std::string folder = config.path() + "/autostart";
    // Root ignores permission bits: a file where the folder belongs blocks it.
    if (blocked) std::ofstream(folder) << "in the way";
    // The program's path has a space in it, so the entry written for it also puts the quoting to
    // the test when it is validated below.
    auto item = std::make_shared<XdgLoginItem>("/opt/Quillspan Host/quillspan-host", folder);
    // Enabled before the panel is made, so the box has to find the entry that already exists.
    if (startsOn) QCOMPARE(item->setEnabled(true), std::nullopt);

    AppServerHarness harness;
    auto panel = harness.makePanel({}, nullptr, [&](HostPanel::Services& services) { services.loginItem = item; });
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    auto* box = panel->options()->loginItemBox();
    QCOMPARE(box->isChecked(), startsOn);
    clickBox(box);
    QCOMPARE(box->isChecked(), endsOn);
    QCOMPARE(item->isEnabled(), endsOn);
    // Also holds in the blocked row: a path that leads through a plain file counts as not
    // existing, and exists returns false without throwing.
    QCOMPARE(std::filesystem::exists(*item->entryPath()), endsOn);
    QCOMPARE(problemLines(*panel), problem.isEmpty() ? QStringList() : QStringList{problem});
    if (endsOn) {
      // Needs desktop-file-validate on the computer that runs the test. The output must be empty
      // too, because the tool can print warnings and still exit with 0.
      const auto validated = runProgram({"desktop-file-validate", *item->entryPath()});
      QVERIFY2(validated.status == 0 && validated.output.empty(), validated.output.c_str());
    }
  }

  // The expected text comes from the openssl program, so a mistake in the host's own hashing
  // cannot appear on both sides of the comparison.
  void footerShowsTheKeysFingerprint() {
    TempFolder folder("qs-panel-footer");
    auto identity = std::make_shared<const DeviceIdentity>(*DeviceIdentity::fresh());
    const auto key = identity->publicKey();
    const std::string keyFile = folder.path() + "/key.bin";
    // The stream is a temporary that closes at the end of this statement, so the key is fully on
    // disk before openssl reads it.
    std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()),
                                                   static_cast<std::streamsize>(key.size()));
    const auto digest = runProgram({"openssl", "dgst", "-sha256", "-r", keyFile});
    QCOMPARE(digest.status, 0);
    QString expected = "ID ";
    // With -r the output begins with the hex digest, so the pairs sit at 0, 2, 4 and 6. A digest
    // starting 0a1bff20 gives "ID 0A:1B:FF:20".
    for (int pair = 0; pair < 4; ++pair) {
      if (pair > 0) expected += ":";
      expected += QString::fromStdString(digest.output.substr(static_cast<std::size_t>(pair) * 2, 2)).toUpper();
    }

    AppServerHarness harness;
    auto panel =
        harness.makePanel({}, nullptr, [&](HostPanel::Services& services) { services.identity = identity; });
    QCOMPARE(panel->options()->footerID()->text(), expected);
  }

  // Runs from the click to the device and back: the button appears with the session, the device is
  // told why it ends, the button goes again and the log keeps the reason.
  void disconnectTellsTheDevice() {
    AppServerHarness harness;
    PanelSessions sessions(harness);
    auto& phone = sessions.pair("Phone", std::nullopt);
    QVERIFY(sessions.start());
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(!panel->options()->disconnectButton()->isVisible());
    QVERIFY(sessions.connect(phone));
    QVERIFY(waitUntil([&] { return panel->options()->disconnectButton()->isVisible(); }));
    QTest::mouseClick(panel->options()->disconnectButton(), Qt::LeftButton);
    // The device's script sets this flag on its way out, after its last message, so the error
    // texts compared next are complete.
    QVERIFY(waitUntil([&] { return phone.closed.load(); }, 10000));
    QCOMPARE(phone.errorTexts(), std::vector<std::string>{"Disconnected on the computer."});
    QVERIFY(waitUntil([&] { return !panel->options()->disconnectButton()->isVisible(); }));
    bool recorded = false;
    for (const auto& record : harness.records()) {
      if (record.dump().find("disconnected-here") != std::string::npos) recorded = true;
    }
    QVERIFY(recorded);
  }
};

QS_APP_TEST(PanelOptionsTest);

}  // namespace qs::test

#include "panel_options_test.moc"
