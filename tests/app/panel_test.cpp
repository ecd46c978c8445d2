// The panel: its items as a function of what the server publishes, the key line, the untrusted-store
// notices, and the widgets over a real server (permission rows, relay editing, notices' buttons).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QAccessible>
#include <QProcess>
#include <QtTest/QtTest>

#include "app/host_panel.h"
#include "app/panel_items.h"
#include "app/relay_key_line.h"
#include "app/untrusted_store_text.h"
#include "kit/base/base64.h"
#include "kit/relay/relay.h"
#include "kit/store/protected_defaults.h"
#include "kit/trust/paired_peers.h"
#include "platform/linux/a11y_status.h"
#include "platform/linux/x11_host_permissions.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/panel_layout.h"
#include "tests/app/panel_sessions.h"
#include "tests/app/x_probe.h"
#include "tests/support/fake_item_store.h"

// Checks the host panel on two levels. Table tests hand a made-up snapshot, store name or key
// straight to the functions that turn it into items or lines, and compare the result as text.
// Widget tests open a harness's panel over a real server, act on it with keys, clicks or server
// calls, and then read the widgets, the stored values, the server's records or the relay settings
// it applied. Each widget test makes its own harness, but the desktop's accessibility switch is
// shared by the whole run. The macro lets a snapshot travel through QtTest's data columns.
Q_DECLARE_METATYPE(qs::PanelSnapshot)

namespace qs::test {
namespace {

// One line per item: kind, text, detail, symbol, tone, button.
QStringList render(const std::vector<PanelItem>& items) {
  // Indexed by the numeric value of PanelItem::Kind, so the names must stand in the order of that
  // enum. A kind added in the middle shifts the later names, and one added at the end without a
  // name here reads past the array.
  static const char* kinds[] = {"header",       "encryption",   "stream",         "problem", "privacy", "divider",
                                "permission",   "remoteAccess", "untrustedStore", "slot"};
  // Indexed by the item's tone in the same way, so this order is tied to that enum too.
  static const char* tones[] = {"primary", "secondary", "green", "orange", "red"};
  QStringList lines;
  for (const auto& item : items) {
    QString line = kinds[static_cast<int>(item.kind)];
    // Slots carry no text here, only their number, so the number is what tells them apart in the
    // expected lists.
    if (item.kind == PanelItem::Kind::slot) line += " " + QString::number(item.slot);
    if (!item.text.empty()) line += " | " + QString::fromStdString(item.text);
    if (item.detail) line += " | detail: " + QString::fromStdString(*item.detail);
    // The tone is written only beside a symbol. A tone set on an item without a symbol therefore
    // goes unnoticed by these tests.
    if (!item.symbol.empty()) line += " | " + QString::fromStdString(item.symbol) + " " + tones[static_cast<int>(item.tone)];
    if (item.button) line += " | [" + QString::fromStdString(*item.button) + "]";
    lines << line;
  }
  return lines;
}

// The baseline of the table: everything granted, no device, no stream and no problem. Each row
// changes only the fields it is about, so a difference from the idle list comes from those fields.
PanelSnapshot idle() {
  PanelSnapshot s;
  s.status = "Ready — open Quillspan on your iPhone";
  s.screenRecordingGranted = true;
  s.accessibilityGranted = true;
  s.desktopAccessibility = true;
  return s;
}

const QStringList top = {"header | Quillspan | detail: Ready — open Quillspan on your iPhone | "
                         "rectangle.on.rectangle.angled primary"};
// Starts with its own divider but has none at the end. The rows add the closing one themselves,
// because slots 11 and 12 come before it when there are paired devices and files.
const QStringList permissionsGranted = {
    "divider", "permission | Screen Recording | checkmark.circle.fill green",
    "permission | Accessibility (mouse & keyboard) | checkmark.circle.fill green", "divider", "remoteAccess"};
// Slot 20 is left out on purpose: it appears only when the hardened suite is required but not
// available, which the "sections and notices" row covers.
const QStringList bottom = {"slot 15", "slot 16", "slot 17", "slot 18", "slot 19", "slot 21", "slot 22"};

// Builds a relay token of three parts joined by dots: the version tag, the claims as JSON in
// URL-safe base64, and a signature part. That last part is the same fixed text whatever the claims
// are, so the expected lines rest on the tag and the claims alone.
std::string token(const std::string& sub, std::int64_t exp) {
  nlohmann::json claims{{"sub", sub}, {"exp", exp}, {"host", "h1"}};
  const auto text = claims.dump();
  std::string encoded = base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Turns standard base64 into the URL-safe alphabet. The padding is then cut off as well, so the
  // payload holds neither '+', '/' nor '='.
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return std::string(Relay::tokenVersionTag) + "." + encoded + ".c2lnbmF0dXJl";
}

// The X window's WM_STATE as the window manager set it ("Normal", "Iconic", or empty).
QString wmState(WId window) {
  // Asks the X server through a separate program instead of asking Qt, so the answer is what the
  // window manager recorded and not what the toolkit believes.
  const auto result = runProgram({"xprop", "-id", std::to_string(window), "WM_STATE"});
  const auto match = QRegularExpression("window state: (\\w+)").match(QString::fromStdString(result.output));
  // Without a match, as when the property is not set, the result is an empty string, which equals
  // neither "Normal" nor "Iconic". A waiting test then simply keeps polling.
  return match.hasMatch() ? match.captured(1) : QString();
}

// The relay key's item file: the one item whose name is not the identity's or the integrity secret's.
std::optional<std::filesystem::path> relayKeyItem(const AppServerHarness& harness) {
  // The path is worked out from the service and the key's name and not by searching the folder, so
  // other items stored there make no difference. No result means that the name could not be formed
  // or that no such file exists.
  const auto name = FileItemStore::fileName(SecretStore::service(), SecretStore::relayKey);
  if (!name) return std::nullopt;
  const auto path = harness.itemsPath / *name;
  if (!std::filesystem::exists(path)) return std::nullopt;
  return path;
}

}  // namespace

// QtTest calls a slot that has a matching _data function once for each row added there. A failed
// QVERIFY or QCOMPARE returns from the slot at once, so cleanup that must happen either way
// belongs in a destructor or a scope guard, not at the end of the slot.
class PanelTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Each row gives the complete expected list, so an extra item, a missing one or a changed order
  // fails as surely as a wrong text.
  void itemsFollowThePublishedState_data() {
    QTest::addColumn<PanelSnapshot>("snapshot");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("idle") << idle() << top + permissionsGranted + QStringList{"divider"} + bottom;

    // Fills every line that can stand between the header and the permissions, which fixes their
    // order: encryption, stream, problem, privacy. The device's name shows up in no item; it only
    // lets the encryption line appear.
    auto connected = idle();
    connected.clientName = "Anna’s iPhone";
    connected.encryption = "Hardened: X25519 + ML-KEM-1024, AES-256-GCM";
    connected.encryptionIsHardened = true;
    connected.streamSummary = "Display 1 · 2560×1440 · HEVC";
    connected.stats = "60 fps · 12.0 Mbit/s";
    connected.lastError = "Could not start streaming: no encoder";
    connected.privacyScreenOn = true;
    QTest::newRow("everything at the top")
        << connected
        << top + QStringList{"encryption | Hardened: X25519 + ML-KEM-1024, AES-256-GCM | lock.shield.fill green",
                             "stream | Display 1 · 2560×1440 · HEVC | detail: 60 fps · 12.0 Mbit/s",
                             "problem | Could not start streaming: no encoder | exclamationmark.triangle orange",
                             "privacy | Privacy screen is on: this computer's displays show black. Ctrl+Alt+Shift+Esc "
                             "ends it and locks the computer. | eye.slash.fill orange"} +
               permissionsGranted + QStringList{"divider"} + bottom;

    // encryptionIsHardened keeps its default here, which gives the plain lock in the secondary
    // tone. With no statistics the stream line has no detail at all, not an empty one.
    auto classic = idle();
    classic.clientName = "Pad";
    classic.encryption = "Standard: X25519, ChaCha20-Poly1305";
    classic.streamSummary = "Display 1";
    QTest::newRow("standard suite, stream without statistics")
        << classic
        << top + QStringList{"encryption | Standard: X25519, ChaCha20-Poly1305 | lock.fill secondary",
                             "stream | Display 1"} +
               permissionsGranted + QStringList{"divider"} + bottom;

    // Both leftovers must stay hidden: the encryption line needs a device name, and statistics are
    // only ever the detail of a stream line. The result equals the idle list.
    auto noClient = idle();
    noClient.encryption = "Standard: X25519, ChaCha20-Poly1305";
    noClient.stats = "60 fps";
    QTest::newRow("encryption without a device, statistics without a stream")
        << noClient << top + permissionsGranted + QStringList{"divider"} + bottom;

    // The reverse case: a device name alone adds no line, because there is no encryption text to
    // show yet.
    auto noEncryption = idle();
    noEncryption.clientName = "Pad";
    QTest::newRow("device without encryption") << noEncryption << top + permissionsGranted + QStringList{"divider"} + bottom;

    // The rows as a table: input posting decides the accessibility row's mark, desktop accessibility
    // its note and "Grant…"; a red screen row says why only where the reason is known.
    struct Rows {
      const char* name;
      // In this order: screenRecordingGranted, accessibilityGranted, desktopAccessibility and
      // waylandSession of the snapshot.
      bool capture, posting, accessible, wayland;
      // What follows the row's name in the rendered line. An empty string stands for the plain
      // granted mark, so the table spells out only what differs from it.
      const char* screen;
      const char* accessibility;
    };
    const QString grantedScreen = "permission | Screen Recording | checkmark.circle.fill green";
    // Put in wherever the table says {note}, so the sentence is written once for the rows that
    // expect it.
    const QString note = "detail: Reading assistant windows also needs desktop accessibility.";
    // Posting and desktop accessibility are independent, so all four pairs are listed. For
    // example, posting without accessibility keeps the green mark but adds the note and the
    // button, while accessibility without posting has a red mark and neither of the two, since
    // granting accessibility again would change nothing.
    const Rows rows[] = {
        {"posting and accessibility", true, true, true, false, "", ""},
        {"posting without accessibility", true, true, false, false, "",
         "{note} | checkmark.circle.fill green | [Grant…]"},
        {"accessibility without posting", true, false, true, false, "", "xmark.circle.fill red"},
        {"neither", true, false, false, false, "", "{note} | xmark.circle.fill red | [Grant…]"},
        {"no capture", false, true, true, false, "xmark.circle.fill red", ""},
        {"no capture on Wayland", false, true, true, true,
         "detail: Wayland session: log in with an X11 session | xmark.circle.fill red", ""},
        {"capture on Wayland says nothing", true, true, true, true, "", ""},
    };
    for (const Rows& r : rows) {
      auto snapshot = idle();
      snapshot.screenRecordingGranted = r.capture;
      snapshot.accessibilityGranted = r.posting;
      snapshot.desktopAccessibility = r.accessible;
      snapshot.waylandSession = r.wayland;
      // Tests the first character, not the pointer: an empty string in the table picks the granted
      // line.
      const QString screen = *r.screen ? "permission | Screen Recording | " + QString(r.screen) : grantedScreen;
      const QString accessibility =
          "permission | Accessibility (mouse & keyboard) | " +
          (*r.accessibility ? QString(r.accessibility).replace("{note}", note) : QString("checkmark.circle.fill green"));
      // The list is put together by hand because permissionsGranted has fixed marks. The dividers
      // must match the ones in that constant plus the closing one the other rows add.
      QTest::newRow(r.name) << snapshot
                            << top + QStringList{"divider", screen, accessibility, "divider", "remoteAccess", "divider"} +
                                   bottom;
    }

    // The two problems are separate fields, so a newer connection error cannot hide a failed lock.
    // The connection's line comes first.
    auto locking = idle();
    locking.lastError = "Replaced by a new connection";
    locking.lockProblem = "The screen could not be locked: the system did not confirm the lock in time.";
    QTest::newRow("a lock that failed stands beside the problem line")
        << locking
        << top + QStringList{"problem | Replaced by a new connection | exclamationmark.triangle orange",
                             "problem | The screen could not be locked: the system did not confirm the lock in time. | "
                             "exclamationmark.triangle orange"} +
               permissionsGranted + QStringList{"divider"} + bottom;

    // Paired devices and files bring in slots 11 and 12, and the notices stand between the divider
    // and slot 15. Required but unavailable hardening adds slot 20, the only difference in the
    // bottom slots.
    auto sections = idle();
    sections.hasPairedDevices = true;
    sections.hasFiles = true;
    sections.requireHardened = true;
    sections.hardenedAvailable = false;
    // The first two names have texts of their own. "backup" stands for a name the panel does not
    // know, which gets the general sentence with the name in brackets and the short button title.
    sections.untrustedStores = {"settings", "pairings", "backup"};
    QTest::newRow("sections and notices")
        << sections
        << top + permissionsGranted +
               QStringList{"slot 11", "slot 12", "divider",
                           "untrustedStore | The security settings were changed outside Quillspan Host: the strictest "
                           "settings apply until you set them again. | exclamationmark.shield orange | [Start afresh "
                           "with the standard settings]",
                           "untrustedStore | The list of paired devices was changed outside Quillspan Host and is not "
                           "used: pair your devices again. | exclamationmark.shield orange | [Start afresh]",
                           "untrustedStore | Stored data (backup) was changed outside Quillspan Host and is not used. "
                           "| exclamationmark.shield orange | [Start afresh]",
                           "slot 15", "slot 16", "slot 17", "slot 18", "slot 19", "slot 20", "slot 21", "slot 22"};

    // Leaves hardenedAvailable at its default, so this row and the one before it show that slot 20
    // depends on both flags and not on the requirement alone.
    auto hardenedHere = idle();
    hardenedHere.requireHardened = true;
    QTest::newRow("hardened required and available: no warning")
        << hardenedHere << top + permissionsGranted + QStringList{"divider"} + bottom;
  }
  void itemsFollowThePublishedState() {
    QFETCH(PanelSnapshot, snapshot);
    QFETCH(QStringList, expected);
    QCOMPARE(render(panelItems(snapshot)), expected);
  }

  // The special texts belong to the exact names only. A capital letter, a trailing blank or no
  // name at all must lead to the general sentence, which repeats the name unchanged and does not
  // trim it.
  void untrustedNamesAreComparedExactly_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("button");
    QTest::newRow("Settings") << "Settings" << "Stored data (Settings) was changed outside Quillspan Host and is not used."
                              << "Start afresh";
    QTest::newRow("settings with a blank") << "settings " << "Stored data (settings ) was changed outside Quillspan Host "
                                                             "and is not used."
                                           << "Start afresh";
    QTest::newRow("empty") << "" << "Stored data () was changed outside Quillspan Host and is not used."
                           << "Start afresh";
  }
  void untrustedNamesAreComparedExactly() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, button);
    QCOMPARE(QString::fromStdString(untrustedStoreText(name.toStdString())), text);
    // The title is converted by pointer and length, so the comparison does not depend on a
    // terminating zero after its text.
    const auto title = untrustedStoreButton(name.toStdString());
    QCOMPARE(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())), button);
  }

  void keyLines_data() {
    // This moment is January 15, 2027, 08:00 UTC. The expected dates follow from it: 30 days later
    // is February 14, and one day later is January 16.
    const std::int64_t now = 1'800'000'000;
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("red");
    const QString hint = "Key or relay token; server names use TLS automatically.";
    QTest::newRow("empty") << "" << hint << false;
    QTest::newRow("plain key") << "s3cret-key" << hint << false;
    // Three parts joined by dots are not enough to count as a token. Without the right version tag
    // the text is treated as an ordinary key and gets the hint.
    QTest::newRow("three parts, wrong tag") << "xx1.eyJ9.sig" << hint << false;
    QTest::newRow("token") << QString::fromStdString(token("Home relay", now + 30 * 86400))
                           << "Relay token for Home relay, valid until Feb 14, 2027." << false;
    // The label holds a zero-width space and a bell character before the blank. Both must go while
    // the blank stays, so the line reads "Office relay".
    QTest::newRow("label with controls is cleaned")
        << QString::fromStdString(token("Office\u200B\u0007 relay", now + 86400))
        << "Relay token for Office relay, valid until Jan 16, 2027." << false;
    // The boundary counts as expired: a token whose expiry equals the current second is no longer
    // valid. The next row is one second past it.
    QTest::newRow("expires now") << QString::fromStdString(token("Home", now)) << "This relay token has expired."
                                 << true;
    QTest::newRow("expired") << QString::fromStdString(token("Home", now - 1)) << "This relay token has expired." << true;
    // The UTC date, not the local one of the process: 23:30 UTC is still the 15th.
    QTest::newRow("date in the given zone") << QString::fromStdString(token("Late", 1'800'055'800))
                                            << "Relay token for Late, valid until Jan 15, 2027." << false;
  }
  void keyLines() {
    QFETCH(QString, key);
    QFETCH(QString, line);
    QFETCH(bool, red);
    // Time, locale and zone are passed in, so the results do not change with the clock, language
    // or zone of the machine running the test. The time must be the same as in the data function,
    // because the rows are computed from it.
    const auto result = RelayKeyLine::of(key.toStdString(), 1'800'000'000, "en_US", "UTC");
    QCOMPARE(QString::fromStdString(result.text), line);
    QCOMPARE(result.expired, red);
  }

  // Six of the eight combinations: the four pairs of posting and accessibility with capture on,
  // then a lone missing capture and nothing granted.
  void permissionRowsShowTheServersFlags_data() {
    QTest::addColumn<bool>("capture");
    QTest::addColumn<bool>("posting");
    QTest::addColumn<bool>("accessible");
    QTest::newRow("all granted") << true << true << true;
    QTest::newRow("no capture") << false << true << true;
    QTest::newRow("posting only") << true << true << false;
    QTest::newRow("accessibility only") << true << false << true;
    QTest::newRow("neither input way") << true << false << false;
    QTest::newRow("nothing") << false << false << false;
  }
  // What the person and a screen reader see of the rows: the marks by what is granted, the note and
  // "Grant…" while desktop accessibility is off.
  void permissionRowsShowTheServersFlags() {
    QFETCH(bool, capture);
    QFETCH(bool, posting);
    QFETCH(bool, accessible);
    AppServerHarness harness;
    // The flags are set before the panel is made, so its first drawing already shows them and the
    // checks below need no waiting.
    harness.permissions->capture = capture;
    harness.permissions->posting = posting;
    harness.permissions->accessible = accessible;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    // A row's mark: the label with a symbol beside the row's name.
    const auto markOf = [&](const QString& name) -> QLabel* {
      // Finds the row by its visible name and then searches the name's parent widget for the mark.
      // The "symbol" property is what tells a mark from an ordinary label, so a row without such a
      // label yields null.
      for (auto* label : panel->findChildren<QLabel*>()) {
        if (label->text() != name) continue;
        for (auto* mark : label->parentWidget()->findChildren<QLabel*>()) {
          if (mark->property("symbol").isValid()) return mark;
        }
      }
      return nullptr;
    };
    QLabel* screenMark = markOf("Screen Recording");
    QLabel* inputMark = markOf("Accessibility (mouse & keyboard)");
    // The accessibility row's third label, below its name.
    QLabel* note = nullptr;
    if (inputMark) {
      // Whatever label is neither the mark nor the name is taken as the note. Another label in
      // this row would make the choice depend on the order in which the children are listed.
      for (auto* label : inputMark->parentWidget()->findChildren<QLabel*>()) {
        if (label != inputMark && label->text() != "Accessibility (mouse & keyboard)") note = label;
      }
    }
    // The note must exist in every row of the table, even where it is not shown: the panel hides
    // the label and does not leave it out.
    QVERIFY(screenMark && inputMark && note);
    // Reads the name through Qt's accessibility interface, as a screen reader would. The mark is a
    // picture, so this name is the only way its meaning reaches someone who cannot see it.
    const auto spoken = [](QLabel* label) {
      auto* accessible = QAccessible::queryAccessibleInterface(label);
      return accessible ? accessible->text(QAccessible::Name) : QString();
    };
    QCOMPARE(spoken(screenMark), QString(capture ? "Granted" : "Not granted"));
    QCOMPARE(spoken(inputMark), QString(posting ? "Granted" : "Not granted"));
    QCOMPARE(inputMark->property("symbol").toString(), QString(posting ? "checkmark.circle.fill" : "xmark.circle.fill"));
    // The note and the button follow desktop accessibility alone. With accessibility on and
    // posting off the mark is red, yet both are hidden.
    QCOMPARE(note->isVisible(), !accessible);
    if (!accessible) QCOMPARE(note->text(), QString("Reading assistant windows also needs desktop accessibility."));
    QCOMPARE(panel->grantButton()->isVisible(), !accessible);
  }

  void grantSwitchesAccessibilityOn() {
    // A display without XTEST and accessibility off: nothing can post input.
    QProcess xvfb;
    xvfb.setProcessChannelMode(QProcess::SeparateChannels);
    int pipeFds[2];
    QVERIFY(::pipe(pipeFds) == 0);
    // Runs in the child between fork and exec. Clearing the close-on-exec flag makes sure the
    // write end is still open in Xvfb, which has to report its display number through it.
    xvfb.setChildProcessModifier([fd = pipeFds[1]] { ::fcntl(fd, F_SETFD, 0); });
    // With -displayfd, Xvfb picks a free display number itself and writes it to the descriptor,
    // followed by a newline. No fixed number is needed that another server might already hold.
    xvfb.start("Xvfb", {"-displayfd", QString::number(pipeFds[1]), "-nolisten", "tcp", "-extension", "XTEST"});
    QVERIFY(xvfb.waitForStarted());
    ::close(pipeFds[1]);
    // The write end is closed in this process by now. If Xvfb ends without answering, read()
    // returns 0 and the number stays empty, which the check below reports; with the end still open
    // here the loop would wait forever.
    std::string number;
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipeFds[0]);
    QVERIFY(!number.empty());
    const std::string display = ":" + number;

    // Switches accessibility off for the desktop, not just for this test, and it has to happen
    // before the checks below. The click further down turns it on again, and the test leaves it
    // on.
    QVERIFY(A11yStatus::setEnabled(false));
    auto permissions = std::make_shared<X11HostPermissions>(display);
    QVERIFY(!permissions->inputPosting());
    QVERIFY(!permissions->accessibility());

    AppServerHarness harness;
    // The panel's window is on the test's own display, while the permissions describe the bare
    // one. That is how a click can still reach the button although nothing can post input there.
    harness.overridePermissions = permissions;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(panel->grantButton()->isVisible());
    QTest::mouseClick(panel->grantButton(), Qt::LeftButton);
    QCOMPARE(A11yStatus::isEnabled(), std::optional<bool>(true));
    // Accessibility is on, but mouse and keyboard still cannot go anywhere on this display.
    QVERIFY(waitUntil([&] { return !panel->grantButton()->isVisible(); }));
    // The note and the button are gone but the mark stays red: the grant solved the accessibility
    // half only, since XTEST is still missing on that display.
    QVERIFY(render(panel->items()).contains("permission | Accessibility (mouse & keyboard) | xmark.circle.fill red"));
    // Reached only when every check passed. After a failed one, the QProcess destructor kills the
    // server as the function returns.
    xvfb.terminate();
    xvfb.waitForFinished();
  }

  void keyTypingWritesTheItemAndAppliesOnlyOnReturn() {
    AppServerHarness harness;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    panel->serverField()->setFocus();
    QTest::keyClicks(panel->serverField(), "relay.example.net");
    // Typing alone has already stored the server's name, without Return and without leaving the
    // field.
    QCOMPARE(storedRelayServer(harness), std::string("relay.example.net"));
    panel->keyField()->setFocus();
    QTest::keyClicks(panel->keyField(), "k3y");
    // Nothing has been applied although both values are stored. Otherwise the host would try each
    // half-typed server name and key.
    QVERIFY(harness.applied.empty());
    const auto item = relayKeyItem(harness);
    QVERIFY(item);
    struct stat info {};
    QVERIFY(::stat(item->c_str(), &info) == 0);
    // Only the owner may read or write the file that holds the key. The mask drops the file type
    // bits, so just the permission bits are compared.
    QCOMPARE(info.st_mode & 0777, 0600u);
    QCOMPARE(harness.secrets->get(SecretStore::relayKey), std::string("k3y"));

    QTest::keyClick(panel->keyField(), Qt::Key_Return);
    QCOMPARE(harness.applied.size(), std::size_t(1));
    // Applying takes server, key and TLS choice together, in this order, so Return in one field
    // also carries what was typed in the other.
    QCOMPARE(harness.applied[0], (AppServerHarness::Applied{"relay.example.net", "k3y", false}));

    // On the box itself: the check box's widget is wider than what it draws.
    QTest::mouseClick(panel->tlsBox(), Qt::LeftButton, {}, QPoint(8, panel->tlsBox()->height() / 2));
    // The TLS box applies at once, unlike typing, because a click is already a finished choice.
    QCOMPARE(harness.applied.size(), std::size_t(2));
    QCOMPARE(harness.applied[1], (AppServerHarness::Applied{"relay.example.net", "k3y", true}));
    QCOMPARE(storedRelayTLS(harness), true);

    // Clearing the field removes the secret at once.
    panel->keyField()->selectAll();
    QTest::keyClick(panel->keyField(), Qt::Key_Backspace);
    QVERIFY(!relayKeyItem(harness));
    // Removing the key is stored but not applied, by the same rule as typing. The count is still
    // the two from Return and the box.
    QCOMPARE(harness.applied.size(), std::size_t(2));

    // Return in the server field applies too, with what the fields hold now.
    QTest::keyClick(panel->serverField(), Qt::Key_Return);
    QCOMPARE(harness.applied.back(), (AppServerHarness::Applied{"relay.example.net", "", true}));
  }

  void shareRecordsTheSettingWithoutApplying() {
    AppServerHarness harness;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    // Sharing starts out switched on, so the one click below turns it off and gives exactly one
    // change to record.
    QVERIFY(panel->shareBox()->isChecked());
    QTest::mouseClick(panel->shareBox(), Qt::LeftButton, {}, QPoint(8, panel->shareBox()->height() / 2));
    QVERIFY(waitUntil([&] { return !harness.server().shareRelay(); }));
    QVERIFY(!panel->shareBox()->isChecked());
    int changes = 0;
    for (const auto& record : harness.records()) {
      // Looks for the setting's name anywhere in the record's text, so the check does not depend
      // on which field holds it.
      if (record.value("event", "") == "setting.changed" && record.dump().find("shareRelay") != std::string::npos) {
        ++changes;
      }
    }
    QCOMPARE(changes, 1);
    // The panel following the server sets the box without a click of its own.
    harness.server().reloadSettings();
    panel->refresh();
    // Gives a change that is still on its way time to arrive, because the checks below prove that
    // something did not happen and have nothing to wait for.
    QTest::qWait(50);
    QVERIFY(harness.applied.empty());
    // Counts changes of any setting, not just sharing. A box that wrote back the value the panel
    // had just set on it would add a second record here.
    int after = 0;
    for (const auto& record : harness.records()) {
      if (record.value("event", "") == "setting.changed") ++after;
    }
    QCOMPARE(after, 1);
  }

  void keyLineFollowsTheTypedText() {
    AppServerHarness harness;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    QCOMPARE(panel->keyLine()->text(), QString("Key or relay token; server names use TLS automatically."));
    panel->keyField()->setFocus();
    // The expiry is counted from the harness's own clock and not the real one, so the expected
    // date stays fixed however late the test runs.
    QTest::keyClicks(panel->keyField(), QString::fromStdString(token("Home relay", harness.nowSeconds + 30 * 86400)));
    QCOMPARE(panel->keyLine()->text(), QString("Relay token for Home relay, valid until Feb 14, 2027."));
    QCOMPARE(panel->keyLine()->property("expired").toBool(), false);
    // With the whole text selected, the first key typed replaces the old token, so the field ends
    // up holding only the expired one.
    panel->keyField()->selectAll();
    QTest::keyClicks(panel->keyField(), QString::fromStdString(token("Home relay", harness.nowSeconds - 5)));
    QCOMPARE(panel->keyLine()->text(), QString("This relay token has expired."));
    QCOMPARE(panel->keyLine()->property("expired").toBool(), true);
  }

  void keyTheStoreRefusesShowsAProblem() {
    AppServerHarness harness;
    auto refusing = std::make_shared<FakeItemStore>();
    refusing->setRefusesWrites(true);
    // The panel gets a secret store of its own over the refusing item store, while the rest of the
    // harness is left as it is.
    auto panel = harness.makePanel({}, std::make_shared<SecretStore>(refusing));
    panel->show();
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    panel->keyField()->setFocus();
    QTest::keyClicks(panel->keyField(), "k");
    QVERIFY(render(panel->items())
                .contains("problem | Could not save the relay key. | exclamationmark.triangle orange"));
    // The next key typed writes again and succeeds, and that success must clear the problem
    // without anything else being done.
    refusing->setRefusesWrites(false);
    QTest::keyClicks(panel->keyField(), "2");
    QVERIFY(!render(panel->items()).join("\n").contains("Could not save the relay key."));
  }

  void settingsChangedOutsideShowAndResetTheNotice() {
    AppServerHarness harness;
    // A setting has to be stored first, so there is something to tamper with. Sharing is switched
    // off because on is the standard value.
    QCOMPARE(harness.server().setShareRelay(false), HostServer::SettingWrite::stored);
    QVERIFY(harness.tamperWithStoredSettings());
    std::ifstream tampered(harness.preferencesPath);
    const std::string text((std::istreambuf_iterator<char>(tampered)), {});
    // Makes sure the altered file still holds the setting. The notice must come from content that
    // was changed, not from a setting that is simply gone.
    QVERIFY2(text.find("shareRelay") != std::string::npos, text.c_str());

    // Started, so the stores' integrity events reach the access log.
    harness.server().start();
    auto panel = harness.makePanel();
    panel->show();  // each appearance reloads the settings
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    // The button exists only while its notice is shown, so a null pointer is the sign that there
    // is no notice. The wait after the click uses the same sign the other way round.
    QVERIFY(waitUntil([&] { return panel->untrustedButton("settings") != nullptr; }));
    QCOMPARE(panel->untrustedButton("settings")->text(), QString("Start afresh with the standard settings"));
    QVERIFY(panel->untrustedButton("settings")->isVisible());
    QTest::qWait(100);
    QVERIFY(panel->grab().save(QString::fromStdString(appEnvironment().screenshots) + "/panel-untrusted.png"));

    QTest::mouseClick(panel->untrustedButton("settings"), Qt::LeftButton);
    QVERIFY(waitUntil([&] { return panel->untrustedButton("settings") == nullptr; }));
    int resets = 0;
    // One click must lead to exactly one reset event. The events are joined into one text below so
    // that a failure shows the whole sequence.
    for (const auto& event : harness.events()) resets += event == "integrity.reset" ? 1 : 0;
    std::string all;
    for (const auto& event : harness.events()) all += event + " ";
    QVERIFY2(resets == 1, all.c_str());
    bool rejected = false;
    for (const auto& [key, value] : harness.defaults->snapshot()) {
      // A key counts only if something stands before the suffix, that is, if it marks a particular
      // store. Its presence shows that the refused content was set aside under another key.
      if (key.size() > ProtectedDefaults::rejectedSuffix.size() &&
          key.ends_with(ProtectedDefaults::rejectedSuffix)) {
        rejected = true;
      }
    }
    QVERIFY(rejected);
  }

  void publishingKeepsTheFocusedField() {
    AppServerHarness harness;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    panel->serverField()->setFocus();
    QTest::keyClicks(panel->serverField(), "relay.exa");
    // Remembers the widget itself, so the check below also notices a field that was rebuilt with
    // the same text: a new one would be another object and would have lost the cursor.
    auto* field = panel->serverField();
    harness.server().refreshPermissionFlags();
    harness.server().setShareRelay(false);
    panel->refresh();
    QTest::qWait(50);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
    // "relay.exa" has nine characters, so the cursor is still at the end and the next four keys
    // complete the word.
    QCOMPARE(field->cursorPosition(), 9);
    QTest::keyClicks(field, "mple");
    QCOMPARE(field->text(), QString("relay.example"));
  }

  // The first authentication of a run that finds desktop accessibility off shows the panel with its
  // request, as a system prompt would, and leaves the desktop's setting as it was.
  void theFirstAuthenticationShowsTheRequest_data() {
    QTest::addColumn<bool>("accessible");
    QTest::newRow("accessibility off") << false;
    QTest::newRow("accessibility on") << true;
  }
  void theFirstAuthenticationShowsTheRequest() {
    QFETCH(bool, accessible);
    const auto before = A11yStatus::isEnabled();
    // The switch belongs to the whole desktop, so it is put back even when a check returns early.
    // A state that could not be read is restored as off.
    const auto restore = qScopeGuard([&] { A11yStatus::setEnabled(before.value_or(false)); });
    QVERIFY(A11yStatus::setEnabled(accessible));
    AppServerHarness harness;
    harness.overridePermissions = std::make_shared<X11HostPermissions>(appEnvironment().display);
    // The callback must be in place before the server starts, but the panel is made only
    // afterwards. Until then the pointer is null and a request does nothing.
    HostPanel* asking = nullptr;
    harness.askForAccessibility = [&] {
      if (asking) asking->askForAccessibility(QRect());
    };
    PanelSessions sessions(harness);
    auto& phone = sessions.pair("Phone", std::nullopt);
    QVERIFY(sessions.start());
    // Beside a tray, where nothing else would show the panel when a device connects.
    auto panel = harness.makePanel({}, nullptr, [](HostPanel::Services& services) { services.asWindow = false; });
    asking = panel.get();
    QVERIFY(!panel->isVisible());
    // The request is made as the server takes the device in, before connect() sees it connected.
    QVERIFY(sessions.connect(phone));
    // Checked without waiting, since the request comes before connect() returns. Only the row with
    // accessibility off may open the panel.
    QCOMPARE(panel->isVisible(), !accessible);
    // The panel only asks. The desktop's switch must still be as the row set it until someone
    // presses the button.
    QCOMPARE(A11yStatus::isEnabled(), std::optional<bool>(accessible));
    if (!accessible) {
      QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
      QVERIFY(panel->grantButton()->isVisible());
      QVERIFY(render(panel->items())
                  .contains("permission | Accessibility (mouse & keyboard) | detail: Reading assistant windows also "
                            "needs desktop accessibility. | checkmark.circle.fill green | [Grant…]"));
      QVERIFY(panel->grab().save(QString::fromStdString(appEnvironment().screenshots) +
                                 "/panel-accessibility-request.png"));
    }
    // Ends the connections while the panel that the callback points to still exists.
    sessions.shutdown();
  }

  void aLockThatFailedIsSaidUntilOneSucceeds() {
    AppServerHarness harness;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    const QString said = "The screen could not be locked: the system did not confirm the lock in time.";
    // Looks for the full sentence on a label that is really visible, so a hidden label that still
    // holds an old text does not count.
    const auto shown = [&] {
      for (auto* label : panel->findChildren<QLabel*>()) {
        if (label->text() == said && label->isVisible()) return true;
      }
      return false;
    };
    // Hands the server the answer of a screen lock directly, so no screen has to be locked to get
    // the failure.
    harness.server().screenLockAnswered(ScreenLock::Outcome::failed("the system did not confirm the lock in time"));
    QVERIFY(waitUntil(shown));
    {
      // An empty answer means the panel has the height it would have if opened afresh. Otherwise
      // the text describes the difference and serves as the failure message.
      const QString odd = heightUnlikeReopened(*panel);
      QVERIFY2(odd.isEmpty(), qPrintable(odd));
    }
    harness.server().screenLockAnswered(ScreenLock::Outcome::failed("the system did not confirm the lock in time"));
    QVERIFY(shown());
    harness.server().screenLockAnswered(ScreenLock::Outcome::locked());
    // Only a lock that succeeded takes the line away; the second failure above had to leave it in
    // place. The height is checked again because the panel now has one line less.
    QVERIFY(waitUntil([&] { return !shown(); }));
    {
      const QString odd = heightUnlikeReopened(*panel);
      QVERIFY2(odd.isEmpty(), qPrintable(odd));
    }
  }

  // Without a tray the window is the only trace of a device in control: it comes back when one
  // connects, and closing it then only minimises it.
  void withoutATrayADeviceBringsTheWindowBack() {
    AppServerHarness harness;
    PanelSessions sessions(harness);
    auto& phone = sessions.pair("Phone", std::nullopt);
    QVERIFY(sessions.start());
    auto panel = harness.makePanel();
    panel->showAt(QRect());
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(sendDeleteWindow(panel->winId()));
    // With no device connected, closing really hides the window. This is the starting point for
    // the device to bring it back.
    QVERIFY(waitUntil([&] { return !panel->isVisible(); }));

    QVERIFY(sessions.connect(phone));
    // isVisible() alone is not enough: Qt also reports a minimised window as visible, so the
    // window manager's state has to say "Normal" as well.
    QVERIFY(waitUntil([&] { return panel->isVisible() && wmState(panel->winId()) == "Normal"; }));
    QVERIFY(sendDeleteWindow(panel->winId()));
    QVERIFY(waitUntil([&] { return wmState(panel->winId()) == "Iconic"; }));
    QVERIFY(panel->isMinimized());
    panel->showAt(QRect());
    QVERIFY(waitUntil([&] { return wmState(panel->winId()) == "Normal"; }));
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    // Escape follows the same rule as the close button: while a device is connected the window is
    // minimised and not hidden.
    QTest::keyClick(panel.get(), Qt::Key_Escape);
    QVERIFY(waitUntil([&] { return wmState(panel->winId()) == "Iconic"; }));

    // Once no device is connected, closing hides it again.
    sessions.shutdown();
    // shutdown() waits for the devices to see the end of their connections, not for the server to
    // forget the client. Closing the window before that would only minimise it again.
    QVERIFY(waitUntil([&] { return !harness.server().clientName(); }));
    panel->showAt(QRect());
    QVERIFY(waitUntil([&] { return wmState(panel->winId()) == "Normal"; }));
    QVERIFY(sendDeleteWindow(panel->winId()));
    QVERIFY(waitUntil([&] { return !panel->isVisible(); }));
  }

  void escapeClosesThePanel_data() {
    QTest::addColumn<bool>("asWindow");
    QTest::newRow("window") << true;
    QTest::newRow("beside a tray") << false;
  }
  void escapeClosesThePanel() {
    QFETCH(bool, asWindow);
    AppServerHarness harness;
    auto panel = harness.makePanel({}, nullptr, [&](HostPanel::Services& services) { services.asWindow = asWindow; });
    panel->showAt(QRect());
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    // The key goes to whichever widget has the focus, as it would for a person, so it also has to
    // get through a child of the panel to close it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(waitUntil([&] { return !panel->isVisible(); }));
  }

  // The panel's height follows what it shows, without reopening it.
  void heightFollowsWhatItShows() {
    AppServerHarness harness;
    // Puts a device into the pairing list, so that it too has content to tamper with, just as the
    // line below does for the settings.
    PairedPeers(harness.defaults).add(Bytes(32, 1), "Phone");
    QCOMPARE(harness.server().setShareRelay(false), HostServer::SettingWrite::stored);
    QVERIFY(harness.tamperWithStoredSettings());
    QVERIFY(harness.tamperWithStoredPairings());
    harness.server().start();
    auto panel = harness.makePanel();
    panel->showAt(QRect());
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    {
      // The first measurement, with both stores already tampered with. The later ones repeat it
      // after a line grew and after a notice went.
      const QString odd = heightUnlikeReopened(*panel);
      QVERIFY2(odd.isEmpty(), qPrintable(odd));
    }

    // A token's line takes two lines where the hint took one.
    panel->keyField()->setFocus();
    QTest::keyClicks(panel->keyField(),
                     QString::fromStdString(token("The relay of the office on the second floor", harness.nowSeconds + 86400)));
    QVERIFY(panel->keyLine()->text().startsWith("Relay token for"));
    {
      const QString odd = heightUnlikeReopened(*panel);
      QVERIFY2(odd.isEmpty(), qPrintable(odd));
    }

    // A notice that goes while another stays.
    QVERIFY(waitUntil([&] {
      // Both notices must be up before one is removed, or the step below would not show that the
      // other one stays.
      return panel->untrustedButton("settings") != nullptr && panel->untrustedButton("pairings") != nullptr;
    }));
    {
      const QString odd = heightUnlikeReopened(*panel);
      QVERIFY2(odd.isEmpty(), qPrintable(odd));
    }
    // In the one refresh that follows the server's change.
    harness.server().setOnChange({});
    QTest::mouseClick(panel->untrustedButton("settings"), Qt::LeftButton);
    // The reset is complete when the click returns, so this needs no waiting. The pairings stay
    // untrusted, since each notice resets only its own store.
    QCOMPARE(harness.server().untrustedStores(), std::vector<std::string>{"pairings"});
    panel->refresh();
    QVERIFY(panel->untrustedButton("settings") == nullptr);
    QVERIFY(panel->untrustedButton("pairings") != nullptr);
    {
      const QString odd = heightUnlikeReopened(*panel);
      QVERIFY2(odd.isEmpty(), qPrintable(odd));
    }
  }

  // Neither opening the panel nor a focused button that goes leaves the focus in the relay server
  // field: one stray key would replace the stored relay servers.
  void theFocusNeverFallsIntoTheServerField() {
    AppServerHarness harness;
    // Gives the field something to lose: if it took the focus with its text selected, a single key
    // would replace this value and store the result at once.
    harness.defaults->set(HostPanel::relayServerKey, PreferenceValue::text("relay.example.net"));
    harness.permissions->accessible = false;
    auto panel = harness.makePanel({}, nullptr, [&](HostPanel::Services& services) {
      // Replaces the panel's way of granting with one that sets the harness's flag, so the button
      // can succeed without touching the desktop's real switch.
      services.grantAccessibility = [&] {
        harness.permissions->accessible = true;
        return true;
      };
    });
    panel->showAt(QRect());
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    QVERIFY(QApplication::focusWidget() != panel->serverField());
    QVERIFY(!panel->serverField()->hasSelectedText());

    // "Grant…" takes the focus when clicked, and goes once accessibility is on.
    QTest::mouseClick(panel->grantButton(), Qt::LeftButton);
    QVERIFY(waitUntil([&] { return !panel->grantButton()->isVisible(); }));
    // When a focused widget is hidden, Qt passes the focus on to another one. The panel has to
    // keep that from being the server field.
    QVERIFY(QApplication::focusWidget() != panel->serverField());
    QVERIFY(!panel->serverField()->hasSelectedText());
    // Sends the stray key to wherever the focus ended up. Both the stored value and the field must
    // come through unchanged, which matters more than the particular widget that got the key.
    QTest::keyClicks(QApplication::focusWidget(), "x");
    QCOMPARE(storedRelayServer(harness), std::string("relay.example.net"));
    QCOMPARE(panel->serverField()->text(), QString("relay.example.net"));
  }

  void screenshots() {
    AppServerHarness harness;
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QTest::qWait(100);
    QCOMPARE(panel->width(), HostPanel::panelWidth);
    const QString folder = QString::fromStdString(appEnvironment().screenshots);
    QVERIFY(panel->grab().save(folder + "/panel-idle.png"));
    harness.permissions->capture = false;
    harness.permissions->posting = false;
    harness.permissions->accessible = false;
    // The flags changed behind the panel's back, so it is hidden and shown again to take them in
    // before the second picture.
    panel->hide();
    panel->show();
    // One second past its expiry, so the picture shows the expired token line together with the
    // missing permissions.
    QTest::keyClicks(panel->keyField(), QString::fromStdString(token("Home relay", harness.nowSeconds - 1)));
    QTest::qWait(100);
    QVERIFY(panel->grab().save(folder + "/panel-missing-permissions.png"));
  }

 private:
  static std::string storedRelayServer(AppServerHarness& harness) {
    const auto value = harness.defaults->object(HostPanel::relayServerKey);
    // A missing value and one that is not text both come back as an empty string, so a test that
    // expects a server name fails in either case.
    return value && value->asText() ? *value->asText() : std::string();
  }
  static bool storedRelayTLS(AppServerHarness& harness) {
    const auto value = harness.defaults->object(HostPanel::relayTLSKey);
    // True only for a stored boolean that is true. A setting never written reads as false, so the
    // test expecting true also proves that the click on the box was saved.
    return value && value->asBoolean() && *value->asBoolean();
  }
};

QS_APP_TEST(PanelTest);

}  // namespace qs::test

#include "panel_test.moc"
