// The panel's paired devices: order by UTF-8 bytes, the rights summary and the "Allow" menu over
// the stored grant, the full grant a first change stores, and files sent through the picker to a
// real device, never to a device that took over while the picker was open.

#include <filesystem>
#include <fstream>
#include <random>

#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QDir>
#include <QtTest/QtTest>

#include "app/device_section.h"
#include "app/host_panel.h"
#include "app/panel_items.h"
#include "kit/trust/paired_peers.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/panel_sessions.h"
#include "tests/app/x_probe.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_folder.h"

namespace qs::test {
namespace {

using Rights = DevicePermissions;

// name | summary | connected | hardened | send
QStringList render(const std::vector<DeviceEntry>& entries) {
  // A flag that is off adds nothing, so a line is as short as "Pad | Screen" or as long as "Pad |
  // Screen · files | connected | hardened | send".
  QStringList lines;
  for (const auto& entry : entries) {
    QString line = QString::fromStdString(entry.name + " | " + entry.summary);
    if (entry.connected) line += " | connected";
    if (entry.hardened) line += " | hardened";
    if (entry.canSendFiles) line += " | send";
    lines << line;
  }
  return lines;
}

// The rights stored for the key, as python's json reads the preferences file of typed values.
constexpr const char* readGrant = R"PY(
import json, sys
values = json.load(open(sys.argv[1]))['values']
grant = values['peerPermissions']['map'][sys.argv[2]]['map']
print(' '.join(k for k in ('control', 'clipboard', 'audio', 'files', 'privacy') if grant[k] == {'bool': True}))
)PY";

std::string writeFile(const std::string& path, std::size_t size, unsigned seed) {
  // The standard fixes the output of mt19937, so the same seed and size give the same bytes in
  // each run. The cast below keeps the low eight bits of each number.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Puts the names into the dialog's file name field, where a person types them.
void typeNames(QFileDialog& picker, const QString& names) {
  // This is the object name inside Qt's own dialog; a native platform dialog would have no such
  // child.
  auto* field = picker.findChild<QLineEdit*>("fileNameEdit");
  // On failure this returns from the helper alone, not from the test. The callers therefore check
  // selectedFiles() next.
  QVERIFY(field);
  // Set rather than typed: the field's completer would open a list over the keystrokes.
  field->setText(names);
}

std::string sha256Of(const std::string& path) {
  const auto result = runProgram({"sha256sum", path});
  // sha256sum prints 64 hex digits and then the file name. Cutting the name off lets two files
  // with different names be compared.
  return result.output.substr(0, 64);
}

}  // namespace

class PanelDevicesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void entries_data() {
    QTest::addColumn<QStringList>("names");  // name, or name=rights as five 0/1 digits
    QTest::addColumn<QStringList>("expected");
    // "P" is 0x50 and "p" is 0x70, so iPad comes first although the names are given the other way
    // round.
    QTest::newRow("upper case before lower case")
        << QStringList{"iphone", "iPad"}
        << QStringList{"iPad | Screen · control · clipboard · sound", "iphone | Screen · control · clipboard · sound"};
    // In UTF-8 "ë" starts with the byte 0xC3, above "z" at 0x7A, so Zoë follows Zoz. "Ä" starts
    // with 0xC3 as well and so follows each name that begins with "Z".
    QTest::newRow("bytes, not letters") << QStringList{"Zoë", "Zoe", "Zoz", "Ärger"}
                                        << QStringList{"Zoe | Screen · control · clipboard · sound",
                                                       "Zoz | Screen · control · clipboard · sound",
                                                       "Zoë | Screen · control · clipboard · sound",
                                                       "Ärger | Screen · control · clipboard · sound"};
    // The screen itself is no right that can be taken away: with all five digits 0 the summary
    // still says "Screen".
    QTest::newRow("no rights") << QStringList{"Pad=00000"} << QStringList{"Pad | Screen"};
    QTest::newRow("every right") << QStringList{"Pad=11111"}
                                 << QStringList{"Pad | Screen · control · clipboard · sound · files · privacy screen"};
    QTest::newRow("files and privacy only") << QStringList{"Pad=00011"}
                                            << QStringList{"Pad | Screen · files · privacy screen"};
  }
  void entries() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, expected);
    std::map<std::string, std::string> paired;
    std::map<std::string, Rights> grants;
    int n = 0;
    for (const auto& spec : names) {
      const auto parts = spec.split('=');
      // Keys are numbered in the order of the input, so a list left in key order would fail the
      // rows whose names are given unsorted.
      const std::string key = "key" + std::to_string(n++);
      paired[key] = parts[0].toStdString();
      // A name without "=" gets no entry in the grants at all. The rows above expect such a device
      // to show control, clipboard and sound, which is not the same as a stored grant of zeros.
      if (parts.size() == 2) {
        const auto d = parts[1];
        // The digits stand for control, clipboard, audio, files and privacy, in that order:
        // "00011" sets the last two.
        grants[key] = Rights{d[0] == '1', d[1] == '1', d[2] == '1', d[3] == '1', d[4] == '1'};
      }
    }
    // No device is connected and none is hardened, so the lines hold just name and summary.
    QCOMPARE(render(deviceEntries(paired, grants, std::nullopt, {})), expected);
  }

  void connectionDecidesTheFileButton_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("files");
    QTest::addColumn<QString>("expected");
    // The three rows show that sending needs both the connection and the files right. The device
    // is hardened in each of them, which must show whether or not it is connected.
    QTest::newRow("connected with files") << true << true << "Pad | Screen · files | connected | hardened | send";
    QTest::newRow("connected without files") << true << false << "Pad | Screen | connected | hardened";
    QTest::newRow("not connected with files") << false << true << "Pad | Screen · files | hardened";
  }
  void connectionDecidesTheFileButton() {
    QFETCH(bool, connected);
    QFETCH(bool, files);
    QFETCH(QString, expected);
    const auto entries = deviceEntries({{"k", "Pad"}}, {{"k", Rights{false, false, false, files, false}}},
                                       connected ? std::optional<std::string>("k") : std::nullopt, {"k"});
    QCOMPARE(render(entries), QStringList{expected});
  }

  void aFirstChangeStoresTheWholeGrant() {
    AppServerHarness harness;
    harness.controlPort = 0;
    const auto identity = *DeviceIdentity::fresh();
    const std::string key = PairedPeers::keyText(identity.publicKey());
    // Paired without naming any rights, so the summary and the check marks below show the
    // defaults.
    PairedPeers(harness.defaults).add(identity.publicKey(), "Pad");
    harness.server().start();
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    const auto* entry = panel->devices()->entry(key);
    QVERIFY(entry);
    QCOMPARE(entry->summary->text(), QString("Screen · control · clipboard · sound"));
    QCOMPARE(entry->allow->text(), QString("Allow"));
    QVERIFY(entry->allow->toolTip().contains("Ctrl+Alt+Shift+Esc ends it at this computer"));
    QStringList menu;
    for (auto* action : entry->allow->menu()->actions()) {
      // Turns the menu into text, with a dash for a separator and a tick after a checked action,
      // so that order, wording and state are compared at once.
      menu << (action->isSeparator() ? "—" : action->text() + (action->isChecked() ? " ✓" : ""));
    }
    // The doubled "&&" is how Qt writes a literal ampersand in an action's text; a single one
    // would mark a shortcut key.
    QCOMPARE(menu, (QStringList{"Control (mouse && keyboard) ✓", "Clipboard ✓", "Sound ✓", "Transfer files", "—",
                                "Privacy screen (experimental)"}));
    QVERIFY(!entry->sendFile->isVisible());  // not connected

    // The files action starts unchecked, so triggering it switches that right on.
    entry->toggles.at(DeviceRight::files)->trigger();
    QCOMPARE(entry->summary->text(), QString("Screen · control · clipboard · sound · files"));
    const auto stored = runProgram({"python3", "-c", readGrant, harness.preferencesPath.string(), key});
    // Files alone was changed, yet control, clipboard and audio must be stored as well: a grant
    // holding just the changed right would lose the defaults. Privacy is missing here because the
    // script prints only rights that are true.
    QCOMPARE(QString::fromStdString(stored.output).trimmed(), QString("control clipboard audio files"));
    // Counts from the whole log each time, so a later call also sees events added since.
    const auto changes = [&] {
      int count = 0;
      for (const auto& event : harness.events()) count += event == "rights.changed" ? 1 : 0;
      return count;
    };
    QCOMPARE(changes(), 1);

    // Following the server sets the check marks without a change of its own.
    harness.server().refreshDevicePermissions();
    panel->refresh();
    // Proving that nothing happens takes some time: an event that came late would be missed
    // without this wait.
    QTest::qWait(50);
    QCOMPARE(changes(), 1);
    // The refresh must also leave the new right checked, not fall back to the default.
    QVERIFY(entry->toggles.at(DeviceRight::files)->isChecked());

    // "Forget" removes the entry at once.
    QTest::mouseClick(entry->forget, Qt::LeftButton);
    // Waits for the panel's list to empty; the next line then checks the server's own record, so
    // that both are known to have let the device go.
    QVERIFY(waitUntil([&] { return panel->devices()->entries().empty(); }));
    QVERIFY(harness.server().pairedDevices().empty());
  }

  // A device that could not be forgotten stays listed and nothing says it went; the next try that
  // reaches the disk forgets it and the problem goes.
  void aFailedForgetKeepsTheDevice() {
    AppServerHarness harness;
    auto faults = std::make_shared<FaultFileSystem>();
    faults->addDirectories("/prefs/quillspan");
    // Puts the preferences on the fault file system, whose folder has to be added first. The
    // stores are rebuilt from this same object before server() is called, so that they do not keep
    // the harness's earlier preferences.
    harness.defaults = std::make_shared<PreferencesStore>("/prefs/quillspan/preferences.json", faults);
    harness.stores = HostStores::make(HostStores::Sources{harness.defaults, harness.items, harness.logPath,
                                                          harness.pool->makeExecutor(),
                                                          harness.pool->makeExecutor(), nullptr});
    const auto identity = *DeviceIdentity::fresh();
    const std::string key = PairedPeers::keyText(identity.publicKey());
    // Checked, because the rest of the test means nothing if the pairing was not stored.
    QVERIFY(PairedPeers(harness.defaults).pair(identity.publicKey(), "Pad", Rights::viewOnly(), false));
    harness.server().start();
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    // Collects just the items of the problem kind, so other lines of the panel cannot disturb the
    // comparison.
    const auto problems = [&] {
      QStringList lines;
      for (const auto& item : panel->items()) {
        if (item.kind == PanelItem::Kind::problem) lines << QString::fromStdString(item.text);
      }
      return lines;
    };
    const auto forgotten = [&] {
      int count = 0;
      for (const auto& event : harness.events()) count += event == "device.forgotten" ? 1 : 0;
      return count;
    };

    // Armed after the pairing has been saved, so that the failure meets the write of the click
    // below.
    faults->failStep(1);
    QTest::mouseClick(panel->devices()->entry(key)->forget, Qt::LeftButton);
    // Compared without a wait: the problem must be there as soon as the click has been handled.
    QCOMPARE(problems(), QStringList{"Could not save the setting."});
    QVERIFY(panel->devices()->entry(key));
    // The server must still hold the pairing too; a row in the panel alone could be out of date.
    QCOMPARE(harness.server().pairedDevices().count(key), 1u);

    // The same click with no new fault armed, so this time the write goes through.
    QTest::mouseClick(panel->devices()->entry(key)->forget, Qt::LeftButton);
    QVERIFY(waitUntil([&] { return panel->devices()->entries().empty(); }));
    // The message of the first try must not outlive the success.
    QVERIFY(problems().isEmpty());
    // The log is written in order: a record of the failed try would stand before this one.
    QVERIFY(waitUntil([&] { return forgotten() >= 1; }));
    QCOMPARE(forgotten(), 1);
  }

  void filesReachTheConnectedDevice() {
    AppServerHarness harness;
    PanelSessions sessions(harness);
    auto& phone = sessions.pair("Phone", Rights{true, true, true, true, false});
    // Has the files right like the phone but never connects, so the connection is the one
    // difference between the two rows.
    sessions.pair("Other", Rights{true, true, true, true, false});
    QVERIFY(sessions.start());
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(sessions.connect(phone));
    panel->refresh();
    const auto shown = panel->devices()->entries();
    QCOMPARE(shown.size(), std::size_t(2));
    // "Other" sorts before "Phone", which makes index 1 the connected device from here on.
    QCOMPARE(shown[0]->name->text(), QString("Other"));
    QVERIFY(!shown[0]->sendFile->isVisible());
    QVERIFY(!shown[0]->connected->isVisible());
    QCOMPARE(shown[1]->symbol->property("symbol").toString(), QString("iphone.radiowaves.left.and.right"));
    QVERIFY(shown[1]->connected->isVisible());
    QVERIFY(shown[1]->sendFile->isVisible());

    TempFolder folder("qs-panel-send");
    const auto first = writeFile(folder.path() + "/report.bin", 100'000, 1);
    // The space in this name tests that quoted names are not split at it.
    const auto second = writeFile(folder.path() + "/with space.bin", 777, 2);

    // Cancelling the picker sends nothing.
    QTest::mouseClick(shown[1]->sendFile, Qt::LeftButton);
    // The click opens the picker without waiting for it to finish, so the test has to wait until
    // it is visible.
    QVERIFY(waitUntil([&] { return panel->devices()->picker() && panel->devices()->picker()->isVisible(); }));
    QCOMPARE(panel->devices()->picker()->windowTitle(), QString("Choose the files to send to Phone"));
    // It opens in the user's home folder, not in the folder the host was started from.
    QCOMPARE(panel->devices()->picker()->directory().absolutePath(), QDir::homePath());
    panel->devices()->picker()->reject();
    // The old picker must be gone before the next click, or the wait after that click could be met
    // by the dialog just rejected.
    QVERIFY(waitUntil([&] { return !panel->devices()->picker(); }));

    QTest::mouseClick(shown[1]->sendFile, Qt::LeftButton);
    QVERIFY(waitUntil([&] { return panel->devices()->picker() && panel->devices()->picker()->isVisible(); }));
    auto* picker = panel->devices()->picker();
    picker->setDirectory(QString::fromStdString(folder.path()));
    // Qt's file dialog takes several names when each is in double quotes.
    typeNames(*picker, "\"report.bin\" \"with space.bin\"");
    QCOMPARE(picker->selectedFiles().size(), 2);
    // accept() is protected in QFileDialog but public in QDialog. Being virtual, it still runs the
    // file dialog's own version through the cast.
    static_cast<QDialog*>(picker)->accept();  // what the dialog's Open button does
    QVERIFY(waitUntil([&] { return phone.file("report.bin") && phone.file("with space.bin"); }, 15000));
    // Exactly two offers in all, which also proves that the cancelled picker sent nothing.
    QCOMPARE(phone.offered().size(), std::size_t(2));
    for (const auto& [name, source] : {std::pair{"report.bin", first}, std::pair{"with space.bin", second}}) {
      const auto received = *phone.file(name);
      // The received bytes are written to a file of their own because sha256sum reads files; the
      // prefix keeps the copy from overwriting the source.
      const std::string copy = folder.path() + "/received-" + name;
      std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(received.data()),
                                                  static_cast<std::streamsize>(received.size()));
      QCOMPARE(sha256Of(copy), sha256Of(source));
    }
    QVERIFY(!harness.server().fileProblem());

    // Without the files right the button goes.
    panel->devices()->entry(phone.key)->toggles.at(DeviceRight::files)->trigger();
    // The right was granted when the phone was paired, so triggering its action takes it away. The
    // phone is still connected, so the button must go because of the right alone.
    QVERIFY(waitUntil([&] { return !panel->devices()->entry(phone.key)->sendFile->isVisible(); }));
    sessions.shutdown();
  }

  void aTakeoverWhilePickingSendsNothing() {
    AppServerHarness harness;
    PanelSessions sessions(harness);
    // Both devices may receive files, so a missing right cannot be the reason that nothing
    // arrives.
    auto& first = sessions.pair("First", Rights{true, true, true, true, false});
    auto& second = sessions.pair("Second", Rights{true, true, true, true, false});
    QVERIFY(sessions.start());
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    TempFolder folder("qs-panel-takeover");
    writeFile(folder.path() + "/meant-for-first.bin", 500, 3);
    QVERIFY(sessions.connect(first));
    panel->refresh();
    QTest::mouseClick(panel->devices()->entry(first.key)->sendFile, Qt::LeftButton);
    QVERIFY(waitUntil([&] { return panel->devices()->picker() && panel->devices()->picker()->isVisible(); }));

    // Another device takes over while the person picks.
    QVERIFY(sessions.connect(second));
    // The picker opened for the first device stays open through the takeover, and its choice is
    // accepted just as if nothing had changed.
    auto* picker = panel->devices()->picker();
    picker->setDirectory(QString::fromStdString(folder.path()));
    typeNames(*picker, "\"meant-for-first.bin\"");
    QCOMPARE(picker->selectedFiles().size(), 1);
    static_cast<QDialog*>(picker)->accept();  // what the dialog's Open button does
    // The refusal shows as a file problem. Its text speaks of no connected device although the
    // second one is connected, because the choice was meant for the first.
    QVERIFY(waitUntil([&] { return harness.server().fileProblem().has_value(); }));
    QCOMPARE(*harness.server().fileProblem(), std::string("No device is connected."));
    // Gives a wrongly sent offer time to arrive before both devices are checked.
    QTest::qWait(300);
    QVERIFY(second.offered().empty());
    QVERIFY(first.offered().empty());

    panel->refresh();
    QTest::qWait(100);
    QVERIFY(panel->grab().save(QString::fromStdString(appEnvironment().screenshots) + "/panel-devices-files.png"));
    sessions.shutdown();
  }
};

QS_APP_TEST(PanelDevicesTest);

}  // namespace qs::test

#include "panel_devices_test.moc"
