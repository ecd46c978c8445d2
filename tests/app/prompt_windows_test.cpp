// The pairing and confirmation windows: nothing but a deliberate press of "Allow" (or "Deny",
// Escape, the window's close) answers them, and each answers once with what the person chose.

#include <optional>
#include <vector>

#include <QLineEdit>
#include <QProcess>
#include <QtTest/QtTest>

#include "app/qt_prompt_presenter.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/x_probe.h"

namespace qs::test {
namespace {

// Opens the pairing and confirmation windows through QtPromptPresenter on an X display and checks
// what keys, clicks and window manager requests make them report. Tests that open a window build
// their own presenter, wait until the window is active or exposed, send the input and then read
// what the callbacks recorded. A pairing prompt reports through two callbacks, one for an answer
// and one for a close, and this record keeps them apart so that a test can tell a denial from a
// closed window. Timing matters throughout: an Allow click counts once the window has been active
// for the guard time, so tests that expect an allowance wait pastGuardMs first.
struct PairingAnswers {
  std::vector<std::pair<bool, std::optional<DevicePermissions>>> answers;
  int closes = 0;
};

// Fixed values except for the name, so a test varies just what it checks. The suite differs from
// the one in sampleConfirm, so the two windows are built with different suites.
PairingPrompt samplePairing(std::string name = "Anna’s iPhone") {
  PairingPrompt prompt;
  prompt.id = "5B0C8E10-0000-4000-8000-000000000001";
  prompt.name = std::move(name);
  prompt.code = "482 913";
  prompt.fingerprint = "3F2A-91C4-0B7E";
  prompt.suite = CipherSuite::pq1;
  return prompt;
}

// Passing {} as the route gives a default AccessLogRoute, for tests where the route does not
// matter.
ConfirmPrompt sampleConfirm(AccessLogRoute route, std::string name = "Anna’s iPhone") {
  ConfirmPrompt prompt;
  prompt.id = "5B0C8E10-0000-4000-8000-000000000002";
  prompt.name = std::move(name);
  prompt.fingerprint = "3F2A-91C4-0B7E";
  prompt.suite = CipherSuite::classic;
  prompt.route = std::move(route);
  return prompt;
}

// Both callbacks write into the caller's record by reference, and a record passed to a second
// showing keeps what the first one added. The default prompt is a temporary that lives until the
// call returns.
void showPairing(QtPromptPresenter& presenter, PairingAnswers& record, bool activate = true,
                 const PairingPrompt& prompt = samplePairing()) {
  presenter.showPairing(
      prompt, activate,
      [&record](bool allow, std::optional<DevicePermissions> rights) { record.answers.emplace_back(allow, rights); },
      [&record] { ++record.closes; });
}

// The press must come at least this long after the window became active.
constexpr int pastGuardMs = 650;

// A missing value equals nothing, so a denial, which carries no rights, can never pass for a grant
// with all five rights off.
bool rightsEqual(const std::optional<DevicePermissions>& a, const DevicePermissions& b) {
  return a && a->control == b.control && a->clipboard == b.clipboard && a->audio == b.audio && a->files == b.files &&
         a->privacy == b.privacy;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in _data is no test itself: it fills the
// table for its namesake, which then runs once per row.
class PromptWindowsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The rows with 0 ms press the key as soon as the window is active; the later ones wait 650 ms,
  // past the guard. Together they show that these keys are ignored for good and not merely while
  // the guard lasts.
  void keysAfterShowingAnswerNothing_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("waitMs");
    QTest::newRow("Return at once") << int(Qt::Key_Return) << 0;
    QTest::newRow("Enter at once") << int(Qt::Key_Enter) << 0;
    QTest::newRow("Space at once") << int(Qt::Key_Space) << 0;
    QTest::newRow("Return later") << int(Qt::Key_Return) << pastGuardMs;
    QTest::newRow("Space later") << int(Qt::Key_Space) << pastGuardMs;
  }
  void keysAfterShowingAnswerNothing() {
    QFETCH(int, key);
    QFETCH(int, waitMs);
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    auto* window = presenter.pairingWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // The dialog itself has the focus, not a check box Space would toggle.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(window));
    if (waitMs > 0) QTest::qWait(waitMs);
    // The key goes to whatever holds the focus, as a real one would, so a focused button or check
    // box would react to it.
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    // Runs the event loop for a moment, so that an answer arriving late would be recorded before
    // the checks.
    QTest::qWait(50);
    QVERIFY(record.answers.empty());
    QCOMPARE(record.closes, 0);
    // The rights are still the standard ones, so Space has not toggled a check box behind the
    // unanswered prompt.
    QVERIFY(rightsEqual(window->chosenRights(), DevicePermissions::standard()));
    QVERIFY(window->isVisible());
  }

  void returnTypedIntoAnotherWindowAsThePromptAppears() {
    // Someone typing in another window when the prompt pops up: the key presses that follow reach
    // whatever has the focus through the X server, and must not allow the device.
    QLineEdit probe;
    probe.setWindowTitle("probe");
    probe.show();
    QVERIFY(QTest::qWaitForWindowActive(&probe));
    // Fourteen presses 60 ms apart take about 840 ms. The prompt opens after 150 ms, so the
    // presses continue while it appears and takes the focus.
    QProcess typing;
    typing.start("xdotool", {"key", "--delay", "60", "Return", "Return", "Return", "Return", "Return", "Return",
                             "Return", "Return", "Return", "Return", "Return", "Return", "Return", "Return"});
    QVERIFY(typing.waitForStarted());
    QTest::qWait(150);
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    QVERIFY(waitUntil([&] { return typing.state() == QProcess::NotRunning; }, 10000));
    // Proves that the keys were really sent; had xdotool failed, an empty record would show
    // nothing.
    QCOMPARE(typing.exitCode(), 0);
    QTest::qWait(100);
    QVERIFY(record.answers.empty());
    QVERIFY(presenter.pairingWindow()->isVisible());
  }

  void allowCountsOnlyAfterTheGuard() {
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    auto* window = presenter.pairingWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // This click comes right after activation, inside the guard, and must be dropped.
    QTest::mouseClick(window->allowButton(), Qt::LeftButton);
    QVERIFY(record.answers.empty());
    QTest::qWait(pastGuardMs);
    QTest::mouseClick(window->allowButton(), Qt::LeftButton);
    // Exactly one answer after two clicks: the early click was not kept back and delivered once
    // the guard had passed.
    QCOMPARE(record.answers.size(), std::size_t(1));
    QVERIFY(record.answers[0].first);
    // No box was touched, so the grant is the standard set.
    QVERIFY(rightsEqual(record.answers[0].second, DevicePermissions::standard()));
    // One answer per prompt.
    QTest::mouseClick(window->allowButton(), Qt::LeftButton);
    QCOMPARE(record.answers.size(), std::size_t(1));
  }

  // The moment the button goes down decides. A click begun inside the guard stays void even though
  // the release comes 650 ms later, when a fresh click would count.
  void pressBeforeTheGuardReleasedAfterItCountsNot() {
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    auto* window = presenter.pairingWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTest::mousePress(window->allowButton(), Qt::LeftButton);
    QTest::qWait(pastGuardMs);
    QTest::mouseRelease(window->allowButton(), Qt::LeftButton);
    QVERIFY(record.answers.empty());
  }

  // The right travels as an int, a type the test table handles without registration, and is cast
  // back in the test.
  void toggledRightsAreTheGrant_data() {
    QTest::addColumn<int>("right");
    QTest::newRow("files on") << int(DeviceRight::files);
    QTest::newRow("privacy on") << int(DeviceRight::privacy);
    QTest::newRow("control off") << int(DeviceRight::control);
    QTest::newRow("audio off") << int(DeviceRight::audio);
  }
  void toggledRightsAreTheGrant() {
    QFETCH(int, right);
    const auto which = static_cast<DeviceRight>(right);
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    auto* window = presenter.pairingWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // Clicked inside the guard on purpose: the guard holds back Allow, while the check boxes react
    // at once.
    QTest::mouseClick(window->rightBox(which), Qt::LeftButton);
    QTest::qWait(pastGuardMs);
    QTest::mouseClick(window->allowButton(), Qt::LeftButton);
    QCOMPARE(record.answers.size(), std::size_t(1));
    const auto standard = DevicePermissions::standard();
    // The expected grant is the standard set with this one right flipped. If the standard set has
    // files off, the row for files expects files on and the other four rights unchanged.
    QVERIFY(rightsEqual(record.answers[0].second, standard.with(which, !standard.allows(which))));
  }

  void escapeDeniesOnceWithNoRights() {
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    auto* window = presenter.pairingWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // No wait before the first Escape, since denying is not held back by the guard. The second one
    // meets a prompt that is already answered and must add nothing.
    QTest::keyClick(window, Qt::Key_Escape);
    QTest::keyClick(window, Qt::Key_Escape);
    QCOMPARE(record.answers.size(), std::size_t(1));
    QVERIFY(!record.answers[0].first);
    QVERIFY(!record.answers[0].second.has_value());
    // Escape is an answer and not a close: the window goes away without the close callback being
    // called.
    QCOMPARE(record.closes, 0);
  }

  // Deny needs no wait: the click follows activation directly and is recorded by the time
  // mouseClick returns.
  void denyButtonDeniesAtOnce() {
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    QVERIFY(QTest::qWaitForWindowActive(presenter.pairingWindow()));
    QTest::mouseClick(presenter.pairingWindow()->denyButton(), Qt::LeftButton);
    QCOMPARE(record.answers.size(), std::size_t(1));
    QVERIFY(!record.answers[0].first);
    QVERIFY(!record.answers[0].second.has_value());
  }

  // Closing the window is reported through the close callback alone, not as a denial, so the two
  // must stay distinguishable.
  void windowManagerCloseIsOnePersonClose() {
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    auto* window = presenter.pairingWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // The request goes out by the native window id and comes back as an event, so the effect has
    // to be waited for.
    QVERIFY(sendDeleteWindow(window->winId()));
    QVERIFY(waitUntil([&] { return record.closes > 0; }));
    // The wait above ends at the first close; this pause gives a second, mistaken report time to
    // show up.
    QTest::qWait(100);
    QCOMPARE(record.closes, 1);
    QVERIFY(record.answers.empty());
    QVERIFY(!window->isVisible());
  }

  // closePairing() takes the prompt away without calling either callback, and the presenter then
  // has no pairing window left. A callback here would make the program's own close look like a
  // decision of the person.
  void closeOrderedByTheServerIsNotThePersons() {
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    // Being exposed is enough here, since no key or click is sent that would need the focus.
    QVERIFY(QTest::qWaitForWindowExposed(presenter.pairingWindow()));
    presenter.closePairing();
    QTest::qWait(50);
    QCOMPARE(record.closes, 0);
    QVERIFY(record.answers.empty());
    QVERIFY(presenter.pairingWindow() == nullptr);
  }

  void windowIsFixedAndAboveOthers_data() {
    QTest::addColumn<bool>("pairing");
    QTest::newRow("pairing") << true;
    QTest::newRow("confirmation") << false;
  }
  void windowIsFixedAndAboveOthers() {
    QFETCH(bool, pairing);
    QtPromptPresenter presenter;
    PairingAnswers record;
    // The common base type lets both windows go through the same checks below.
    PromptDialog* window = nullptr;
    if (pairing) {
      showPairing(presenter, record);
      window = presenter.pairingWindow();
    } else {
      // The callbacks do nothing because this test looks at window properties and not at answers.
      presenter.showConfirmation(sampleConfirm({}), [](bool) {}, [] {});
      window = presenter.confirmWindow();
    }
    QVERIFY(QTest::qWaitForWindowActive(window));
    const auto id = std::to_string(window->winId());
    QString hints;
    QString state;
    // The window manager sets the state some time after the window is shown, so both properties
    // are read again in each round until the window is marked as above the others.
    QVERIFY(waitUntil([&] {
      hints = QString::fromStdString(runProgram({"xprop", "-id", id, "WM_NORMAL_HINTS"}).output);
      state = QString::fromStdString(runProgram({"xprop", "-id", id, "_NET_WM_STATE"}).output);
      return state.contains("_NET_WM_STATE_ABOVE");
    }));
    const QRegularExpression minimum("minimum size: (\\d+) by (\\d+)");
    const QRegularExpression maximum("maximum size: (\\d+) by (\\d+)");
    const auto min = minimum.match(hints);
    const auto max = maximum.match(hints);
    QVERIFY2(min.hasMatch() && max.hasMatch(), qPrintable(hints));
    // Equal minimum and maximum leave no size to drag to: with a minimum of 400 by 300, the
    // maximum must be 400 by 300 too.
    QCOMPARE(min.captured(1), max.captured(1));
    QCOMPARE(min.captured(2), max.captured(2));
    // What the window asks of the window manager: no minimise or maximise function or button
    // (MWM hints: functions bit 0x8 minimise, 0x10 maximise; decorations 0x20, 0x40; 0x1 is "all").
    const auto motif = QRegularExpression(R"(= (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+))")
                           .match(QString::fromStdString(runProgram({"xprop", "-id", id, "_MOTIF_WM_HINTS"}).output));
    QVERIFY(motif.hasMatch());
    // The first captured number holds the flags that say which fields are valid; the second and
    // third are the functions and decorations. Base 16 accepts the 0x prefix as printed.
    const auto functions = motif.captured(2).toUInt(nullptr, 16);
    const auto decorations = motif.captured(3).toUInt(nullptr, 16);
    // The mask is 0x19. A value of 0x24, move and close, passes, since 0x24 & 0x19 is 0. Bit 0x1
    // must be clear as well, because it turns the other bits into exceptions from "all".
    QCOMPARE(functions & (0x1u | 0x8u | 0x10u), 0u);
    QCOMPARE(decorations & (0x1u | 0x20u | 0x40u), 0u);
    // What the window manager offers: never maximising or resizing it.
    const auto actions = QString::fromStdString(runProgram({"xprop", "-id", id, "_NET_WM_ALLOWED_ACTIONS"}).output);
    for (const char* action : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
      QVERIFY2(!actions.contains(action), qPrintable(actions));
    }
    // openbox minimises any window it is asked to: the question comes back.
    QCOMPARE(runProgram({"xdotool", "windowminimize", id}).status, 0);
    // Both sides must agree: Qt's own idea of the window and the state property on the X server,
    // which can change at different moments.
    QVERIFY(waitUntil([&] {
      return !window->isMinimized() &&
             runProgram({"xprop", "-id", id, "WM_STATE"}).output.find("Normal") != std::string::npos;
    }));
    QVERIFY(window->isVisible());
  }

  // The activate flag decides whether a prompt may take the focus. With false the window is shown
  // while the person's own window stays active; with true it becomes the active one.
  void focusIsTakenOnlyWithoutStrikes() {
    QLineEdit probe;
    probe.setWindowTitle("probe");
    probe.show();
    QVERIFY(QTest::qWaitForWindowActive(&probe));
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record, /*activate=*/false);
    QVERIFY(QTest::qWaitForWindowExposed(presenter.pairingWindow()));
    // That the focus does not move cannot be waited for, so the window manager gets 300 ms in
    // which it could have moved it.
    QTest::qWait(300);
    QVERIFY(probe.isActiveWindow());
    QVERIFY(!presenter.pairingWindow()->isActiveWindow());

    // The same presenter is asked again, this time with activation, and the window is fetched anew
    // from it because the earlier pointer may no longer be the one shown.
    showPairing(presenter, record, /*activate=*/true);
    QVERIFY(QTest::qWaitForWindowActive(presenter.pairingWindow()));
  }

  // Unlike pairing, a confirmation answers with a plain yes or no and carries no rights.
  void confirmationAnswers() {
    QtPromptPresenter presenter;
    std::vector<bool> answers;
    int closes = 0;
    presenter.showConfirmation(sampleConfirm({}), [&](bool allow) { answers.push_back(allow); }, [&] { ++closes; });
    auto* window = presenter.confirmWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // Return and a click inside the guard are both ignored, so the list is still empty before the
    // wait.
    QTest::keyClick(window, Qt::Key_Return);
    QTest::mouseClick(window->allowButton(), Qt::LeftButton);
    QVERIFY(answers.empty());
    QTest::qWait(pastGuardMs);
    QTest::mouseClick(window->allowButton(), Qt::LeftButton);
    QCOMPARE(answers, std::vector<bool>{true});

    // A second prompt on the same presenter after the first was answered. The list goes on from
    // the first, so it ends as true, then false.
    presenter.showConfirmation(sampleConfirm({}), [&](bool allow) { answers.push_back(allow); }, [&] { ++closes; });
    QVERIFY(QTest::qWaitForWindowActive(presenter.confirmWindow()));
    QTest::keyClick(presenter.confirmWindow(), Qt::Key_Escape);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    QCOMPARE(answers, (std::vector<bool>{true, false}));
    QCOMPARE(closes, 0);
  }

  // The first row shows that a relayed connection does not display the address even when one is
  // known; the last, that a direct one without an address falls back to a general wording.
  void routeLines_data() {
    QTest::addColumn<bool>("relayed");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("symbol");
    QTest::newRow("relayed with an address") << true << "203.0.113.7" << "Through the relay" << "globe";
    QTest::newRow("relayed without") << true << "" << "Through the relay" << "globe";
    QTest::newRow("direct with an address") << false << "192.168.1.20" << "Directly from 192.168.1.20" << "wifi";
    QTest::newRow("direct without") << false << "" << "Directly from the local network" << "wifi";
  }
  void routeLines() {
    QFETCH(bool, relayed);
    QFETCH(QString, remote);
    QFETCH(QString, text);
    QFETCH(QString, symbol);
    AccessLogRoute route;
    route.relayed = relayed;
    // For an empty column the address is left unset, so the rows "without" check a missing address
    // and not an empty one.
    if (!remote.isEmpty()) route.remote = remote.toStdString();
    // Both functions are static, so the wording and the symbol are checked without opening a
    // window.
    QCOMPARE(ConfirmWindow::routeText(route), text);
    QCOMPARE(QString(ConfirmWindow::routeSymbol(route)), symbol);
  }

  void namesAreShownAsTheyAre_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("quotation marks") << "Bob \"the\" ‘phone’";
    QTest::newRow("markup") << "<b>Eve</b> &amp;";
  }
  // The name comes from the other device, so quotation marks and markup in it must appear letter
  // by letter in both windows.
  void namesAreShownAsTheyAre() {
    QFETCH(QString, name);
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record, true, samplePairing(name.toStdString()));
    auto* headline = presenter.pairingWindow()->findChild<QLabel*>("headline");
    QVERIFY(headline);
    // In its default mode a QLabel guesses the format and would render <b>Eve</b> as bold text
    // with the tags gone. Plain text has to be set explicitly.
    QCOMPARE(headline->textFormat(), Qt::PlainText);
    QCOMPARE(headline->text(), QString("“") + name + "” wants to control this computer");

    presenter.showConfirmation(sampleConfirm({}, name.toStdString()), [](bool) {}, [] {});
    auto* question = presenter.confirmWindow()->findChild<QLabel*>("question");
    QVERIFY(question);
    QCOMPARE(question->textFormat(), Qt::PlainText);
    QCOMPARE(question->text(), QString("“") + name + "” is already paired with this computer and wants to connect now.");
  }

  // A name the label cannot wrap stays inside the window with its quotation marks: cut in the
  // middle, where a name with spaces is wrapped whole.
  void longNamesStayInside_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("cut");
    QTest::newRow("short") << "Anna’s iPhone" << false;
    QTest::newRow("long, with spaces") << "The iPad of the reading room on the second floor of the library" << false;
    // 120 letters without a space give the wrapping no place to break, so this name has to be
    // shortened.
    QTest::newRow("long, without spaces") << QString(120, QChar('W')) << true;
    QTest::newRow("long, with quotation marks") << QString("\"") + QString(90, QChar('M')) + "\"" << true;
  }
  void longNamesStayInside() {
    QFETCH(QString, name);
    QFETCH(bool, cut);
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record, true, samplePairing(name.toStdString()));
    presenter.showConfirmation(sampleConfirm({}, name.toStdString()), [](bool) {}, [] {});
    // rest is the text expected after the name, starting with the closing quotation mark; width is
    // the window's fixed width, which no name may stretch.
    struct Shown {
      PromptDialog* window;
      const char* label;
      QString rest;
      int width;
    };
    // Both windows are open at once here, each with its own label, ending and width.
    for (const auto& shown : {Shown{presenter.pairingWindow(), "headline", "” wants to control this computer", 400},
                              Shown{presenter.confirmWindow(), "question",
                                    "” is already paired with this computer and wants to connect now.", 420}}) {
      QVERIFY(QTest::qWaitForWindowExposed(shown.window));
      auto* label = shown.window->findChild<QLabel*>(shown.label);
      QVERIFY(label);
      QCOMPARE(shown.window->width(), shown.width);
      const QString text = label->text();
      QVERIFY2(text.startsWith("“") && text.endsWith(shown.rest), qPrintable(text));
      // U+2026 is the ellipsis that stands for the part cut out. It must appear in exactly the
      // rows marked as cut, so a name that can wrap is not shortened needlessly.
      QCOMPARE(text.contains(QChar(0x2026)), cut);
      // An uncut name is compared in full. For a cut one the check above suffices: both quotation
      // marks and the whole ending are still there.
      if (!cut) QCOMPARE(text, "“" + name + shown.rest);
      // Every line of the wrapped text fits the label, and the label the window.
      QVERIFY2(label->minimumSizeHint().width() <= label->width(), qPrintable(text));
      QVERIFY(label->geometry().right() < shown.window->width());
    }
  }

  void pairingNamesThisProgramsPanel() {
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    QStringList texts;
    // contains() on the list compares whole texts, so one label must hold exactly this sentence.
    for (auto* label : presenter.pairingWindow()->findChildren<QLabel*>()) texts << label->text();
    QVERIFY2(texts.contains("You can change this later in the Quillspan Host panel."), qPrintable(texts.join("\n")));
  }

  // Writes three pictures to the screenshots folder for people to look at. The test itself checks
  // that the windows appear and that the files could be saved, not what they show.
  void screenshots() {
    const QString folder = QString::fromStdString(appEnvironment().screenshots);
    QtPromptPresenter presenter;
    PairingAnswers record;
    showPairing(presenter, record);
    QVERIFY(QTest::qWaitForWindowExposed(presenter.pairingWindow()));
    QTest::qWait(100);
    QVERIFY(presenter.pairingWindow()->grab().save(folder + "/prompt-pairing.png"));
    presenter.closePairing();

    AccessLogRoute direct;
    direct.remote = "192.168.1.20";
    presenter.showConfirmation(sampleConfirm(direct), [](bool) {}, [] {});
    QVERIFY(QTest::qWaitForWindowExposed(presenter.confirmWindow()));
    QTest::qWait(100);
    QVERIFY(presenter.confirmWindow()->grab().save(folder + "/prompt-confirm-direct.png"));
    AccessLogRoute relayed;
    relayed.relayed = true;
    // Replaces the direct confirmation, which was never answered, on the same presenter.
    presenter.showConfirmation(sampleConfirm(relayed), [](bool) {}, [] {});
    QVERIFY(QTest::qWaitForWindowExposed(presenter.confirmWindow()));
    QTest::qWait(100);
    QVERIFY(presenter.confirmWindow()->grab().save(folder + "/prompt-confirm-relayed.png"));
  }
};

QS_APP_TEST(PromptWindowsTest);

}  // namespace qs::test

#include "prompt_windows_test.moc"
