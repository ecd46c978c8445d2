// Displays, windows and assistant windows over a real loopback connection, in virtual time: when the
// display list is sent and with which selection, the device's choice accepted or refused and the
// stream it restarts, a chosen display that goes away; the window list, focus with its retries and
// its one error; reading and answering assistant windows on the bridge's queue.
#include <gtest/gtest.h>

#include "host/assistant/accessibility_assistant_bridge.h"
#include "tests/host/session/effects_harness.h"
#include "tests/support/fake_accessibility.h"
#include "tests/support/recording_injector.h"
#include "tests/support/virtual_assistant_clock.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::EffectsSession;
using test::messagesOf;
using M = ControlMessage;

// Displays made here differ in position, name, number and main flag but share one size. An x of
// 1920 therefore puts the side display directly at the right edge of the main one.
HostDisplays::Found display(std::string id, std::string name, std::int64_t x, bool isMain, std::uint32_t number) {
  HostDisplays::Found found;
  found.info = DisplayInfo{std::move(id), std::move(name), 1920, 1080, x, 0, 1920, 1080, isMain};
  found.displayID = number;
  return found;
}

// The id is what the device sees and chooses by. The numbers 1 and 2 are the ones that reappear in
// the focus calls and in setStreamDisplay.
const HostDisplays::Found mainDisplay = display("DEL-1234", "Built-in", 0, true, 1);
const HostDisplays::Found sideDisplay = display("LG-5678", "Side", 1920, false, 2);

// The side display is listed first on purpose: the tests expect the main one first in what is
// sent, so the order has to come from the host and not from this list.
EffectsSession::Options displayOptions(std::vector<std::string> caps = {"displays"}) {
  EffectsSession::Options options;
  options.caps = std::move(caps);
  options.displays = {sideDisplay, mainDisplay};
  return options;
}

std::vector<std::string> ids(const M::Displays& displays) {
  std::vector<std::string> out;
  for (const auto& d : displays.list) out.push_back(d.id);
  return out;
}

// Runs the notification on the session's own queue, as the session expects, instead of calling it
// from the test's thread.
void displaysChanged(EffectsSession& s) {
  s.onQueue([](HostSession& session) { session.displaysChanged(); });
}

TEST(Displays, TheListGoesOutAtTheCapabilityThenOnlyWhenItChanges) {
  ScopedDiagnosticRecorder lines;
  EffectsSession s(displayOptions());
  // The list is already among the answers to the capabilities, which were exchanged while the
  // session was set up; nothing has asked for it since.
  const auto first = messagesOf<M::Displays>(s.capsAnswer());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(ids(first[0]), (std::vector<std::string>{"DEL-1234", "LG-5678"}));  // main first
  EXPECT_EQ(first[0].selected, "DEL-1234");
  EXPECT_TRUE(lines.contains("displays sent: 2 (selected DEL-1234)"));

  // A notification alone is not enough: with the same displays and the same selection nothing is
  // sent.
  displaysChanged(s);
  EXPECT_TRUE(s.sync().empty());

  // Index 0 is the side display in the fake's order, while the list sent puts the main one first,
  // so the new name is looked for at index 1.
  s.doubles().displays->displays[0].info.name = "Side, renamed";
  displaysChanged(s);
  const auto renamed = messagesOf<M::Displays>(s.sync());
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].list[1].name, "Side, renamed");
}

TEST(Displays, ADeviceWithoutTheCapabilityGetsNoList) {
  // An empty list given explicitly, which replaces the default of the one capability "displays".
  EffectsSession s(displayOptions({}));
  displaysChanged(s);
  EXPECT_TRUE(s.sync().empty());
  // A choice gets neither a list nor an error when the device never announced the capability.
  s.send(M(M::SelectDisplay{"LG-5678"}));
  EXPECT_TRUE(s.exchange().empty());
}

TEST(Displays, AChosenDisplayThatGoesAwayFallsBackToTheMainDisplay) {
  ScopedDiagnosticRecorder lines;
  EffectsSession s(displayOptions());
  s.send(M(M::SelectDisplay{"LG-5678"}));
  const auto chosen = messagesOf<M::Displays>(s.exchange());
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].selected, "LG-5678");

  // Taking the display out of the fake changes nothing by itself; the session looks again when it
  // is told to on the next line.
  s.doubles().displays->displays = {mainDisplay};
  displaysChanged(s);
  const auto after = messagesOf<M::Displays>(s.sync());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(ids(after[0]), std::vector<std::string>{"DEL-1234"});
  EXPECT_EQ(after[0].selected, "DEL-1234");
  EXPECT_TRUE(lines.contains("display gone: back to the main display (DEL-1234)"));

  // Back again, it is not chosen again by itself.
  s.doubles().displays->displays = {mainDisplay, sideDisplay};
  displaysChanged(s);
  const auto back = messagesOf<M::Displays>(s.sync());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].selected, "DEL-1234");
}

// The device's choice while a stream runs: the list is always sent again (forced); only a changed
// selection restarts a stream of a physical display.
struct ChoiceRow {
  const char* name;
  // The id as the device sends it. An empty one stands for the main display and is logged as such.
  std::string id;
  DisplayMode streamMode;
  std::string selected;  // in the list sent back
  // Read from the count of capture restarts, which the test sets to 3 beforehand and a restart for
  // a new display puts back to 0.
  bool restarted;
  std::string line;      // in the log
};

void PrintTo(const ChoiceRow& row, std::ostream* out) { *out << row.name; }

// Longer than the 40 characters the log keeps of an unknown id. Defined before the rows because
// they are initialised from it.
const std::string longID(50, 'Q');

// A selection that changes is not enough for a restart: with a virtual display the choice is
// stored and sent back, but the stream does not show that display and goes on.
const ChoiceRow choiceRows[] = {
    {"TheMainDisplayByItsEmptyID", "", DisplayMode::mirrorMain, "DEL-1234", false,
     "display selected: DEL-1234 (the main display)"},
    {"TheMainDisplayByItsOwnID", "DEL-1234", DisplayMode::mirrorMain, "DEL-1234", false,
     "display selected: DEL-1234"},
    {"AnotherDisplayRestartsAMirror", "LG-5678", DisplayMode::mirrorMain, "LG-5678", true,
     "display selected: LG-5678"},
    {"AnotherDisplayLeavesAVirtualDisplayAlone", "LG-5678", DisplayMode::extendedVirtual, "LG-5678", false,
     "display selected: LG-5678"},
    {"NoSuchDisplay", "HP-0000", DisplayMode::mirrorMain, "DEL-1234", false,
     "display not taken: \"HP-0000\" is not a display of this computer (still DEL-1234)"},
    {"ALongIDIsCutInTheLog", longID, DisplayMode::mirrorMain, "DEL-1234", false,
     "display not taken: \"" + longID.substr(0, 40) + "\" is not a display of this computer (still DEL-1234)"},
};

class DisplayChoice : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(DisplayChoice, IsSentBackAndRestartsOnlyAMirrorOfAnotherDisplay) {
  const ChoiceRow& row = GetParam();
  ScopedDiagnosticRecorder lines;
  EffectsSession s(displayOptions());
  // No encoder is needed, since only the fact of a running stream matters for the choice.
  HostSessionTesting::setStream(s.session(), nullptr, 10, 10);
  // The stream starts on display number 1, the main one, so choosing DEL-1234 is no change while
  // LG-5678 is.
  HostSessionTesting::setStreamDisplay(s.session(), row.streamMode, 1);
  HostSessionTesting::setCaptureRestarts(s.session(), 3);

  s.send(M(M::SelectDisplay{row.id}));
  const auto sent = messagesOf<M::Displays>(s.exchange());
  // One list for every row, including a refused choice: the device learns from it which display is
  // still selected.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].selected, row.selected);
  EXPECT_EQ(lines.with(row.line).size(), 1u) << row.line;
  // Forty-one letters in a row must not appear in any line, which catches an id cut too late or
  // logged uncut elsewhere.
  EXPECT_EQ(lines.contains(longID.substr(0, 41)), false);
  EXPECT_EQ(HostSessionTesting::captureRestarts(s.session()) == 0, row.restarted);
}

INSTANTIATE_TEST_SUITE_P(Rows, DisplayChoice, ::testing::ValuesIn(choiceRows),
                         [](const ::testing::TestParamInfo<ChoiceRow>& row) { return std::string(row.param.name); });

TEST(Windows, TheListIsTakenOnTheMainThreadAndSent) {
  EffectsSession s(displayOptions());
  MacWindow editor{7, "Editor", "notes.txt", "org.example.editor"};
  s.doubles().windows->setWindows({{editor, {700, "Editor"}}});
  s.send(M(M::ListWindows{}));
  // The device gets the window alone; the pair that stands beside it in the fake is not part of
  // the message.
  EXPECT_EQ(messagesOf<M::Windows>(s.exchange()), std::vector{M::Windows{{editor}}});
}

// Asking again while an enumeration is being taken costs nothing more: that one answers. Each
// burst is handled in one turn of the host queue, before the main thread takes any listing.
TEST(Enumerations, RequestsWhileOneIsPendingAreAnsweredByIt) {
  EffectsSession s(displayOptions());
  MacWindow editor{7, "Editor", "notes.txt", "org.example.editor"};
  s.doubles().windows->setWindows({{editor, {700, "Editor"}}});
  const auto burst = [&](std::vector<ControlMessage> messages) {
    // Handling the messages inside one call keeps the main thread from answering between them,
    // which separate sends could not guarantee. The list is captured by value because the call
    // runs on another queue.
    s.onQueue([messages](HostSession& session) {
      for (const auto& message : messages) HostSessionTesting::handle(session, message);
    });
    return s.exchange();
  };

  EXPECT_EQ(messagesOf<M::Windows>(burst(std::vector<M>(5, M(M::ListWindows{})))).size(), 1u);
  // Once answered, the next request is taken afresh.
  EXPECT_EQ(messagesOf<M::Windows>(burst({M(M::ListWindows{})})).size(), 1u);

  // The rename is needed for the count below: an unchanged list is not sent, and the three
  // notifications would then yield none.
  s.doubles().displays->displays[0].info.name = "Side, renamed";
  s.onQueue([](HostSession& session) {
    for (int i = 0; i < 3; ++i) session.displaysChanged();
  });
  EXPECT_EQ(messagesOf<M::Displays>(s.exchange()).size(), 1u);

  // Choices made meanwhile: the latest is applied, and the device hears of it once.
  const auto chosen =
      messagesOf<M::Displays>(burst({M(M::SelectDisplay{"LG-5678"}), M(M::SelectDisplay{"DEL-1234"}),
                                     M(M::SelectDisplay{"LG-5678"})}));
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].selected, "LG-5678");
}

// Focus is tried up to four times, 0.45 s apart on the main thread; only the outcome is logged, and
// the device hears of a failure once.
struct FocusRow {
  const char* name;
  // One answer for each attempt in turn. Its length is also the number of attempts the test
  // expects.
  std::vector<bool> answers;
  // Decides which of the two error texts the device gets once the attempts have failed; it does
  // not change how many there are.
  bool trusted;
  std::string line;
  std::optional<std::string> error;
};

void PrintTo(const FocusRow& row, std::ostream* out) { *out << row.name; }

const FocusRow focusRows[] = {
    {"AtOnce", {true}, true, "focus window 7: ok", std::nullopt},
    {"OnTheSecondAttempt", {false, true}, true, "focus window 7: ok (attempt 2)", std::nullopt},
    {"NeverTrusted", {false, false, false, false}, true, "focus window 7: failed (attempt 4)",
     "That window could not be brought forward."},
    {"NeverUntrusted", {false, false, false, false}, false, "focus window 7: failed (attempt 4)",
     "The Mac cannot move windows yet: Quillspan Host needs the Accessibility permission."},
};

class WindowFocus : public ::testing::TestWithParam<FocusRow> {};

TEST_P(WindowFocus, RetriesThenReportsOnce) {
  const FocusRow& row = GetParam();
  ScopedDiagnosticRecorder lines;
  EffectsSession s(displayOptions());
  s.doubles().windows->focusAnswers = row.answers;
  s.doubles().windows->focusAnswer = false;
  // Both permissions are set together, so a row is either fully trusted or not at all.
  s.harness().permissions().accessible = row.trusted;
  s.harness().permissions().posting = row.trusted;

  s.send(M(M::FocusWindow{7}));
  // The first attempt needs no time to pass: this brings the message to the host, and the next
  // line runs the work it hands to the main thread.
  s.sync();
  s.settle();
  // Starts at 1 because one attempt has already been made. At 449 ms the count must still be the
  // old one; the extra millisecond completes the 0.45 s and lets the next attempt run.
  for (std::size_t attempt = 1; attempt < row.answers.size(); ++attempt) {
    s.harness().advance(449ms);
    s.settle();
    EXPECT_EQ(s.doubles().windows->focusCalls.size(), attempt) << "retried too early";
    s.harness().advance(1ms);
    s.settle();
  }
  // Well over four intervals (1.8 s), so an attempt made after a success or after the fourth
  // failure would show up in the count.
  s.harness().advance(2s);
  s.settle();
  EXPECT_EQ(s.doubles().windows->focusCalls.size(), row.answers.size());
  // No stream: the display the device has chosen, the main one.
  for (const auto& call : s.doubles().windows->focusCalls) EXPECT_EQ(call, std::make_pair(7u, 1u));
  // One line for the whole series: the attempts that fail on the way are not logged one by one.
  EXPECT_EQ(lines.with("focus window 7").size(), 1u);
  EXPECT_TRUE(lines.contains(row.line)) << row.line;
  const auto errors = messagesOf<M::Error>(s.sync());
  if (row.error) {
    EXPECT_EQ(errors, std::vector{M::Error{*row.error}});
  } else {
    EXPECT_TRUE(errors.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowFocus, ::testing::ValuesIn(focusRows),
                         [](const ::testing::TestParamInfo<FocusRow>& row) { return std::string(row.param.name); });

TEST(Windows, FocusGoesToTheStreamedDisplay) {
  EffectsSession s(displayOptions());
  // Display 2 is streamed while the device's choice is still the main display, number 1. The call
  // below must carry the 2, so the stream goes before the choice.
  HostSessionTesting::setStreamDisplay(s.session(), DisplayMode::mirrorMain, 2);
  s.send(M(M::FocusWindow{7}));
  s.sync();
  s.settle();
  EXPECT_EQ(s.doubles().windows->focusCalls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 2}}));
}

// Runs the assistant queue and whatever it hands back.
std::vector<ControlMessage> afterAssistant(EffectsSession& s) {
  // The order matters: the message must reach the host before the bridge has work, and the bridge
  // must finish before its result can be carried back and sent. Answers sent before the bridge ran
  // are dropped here, so callers see what came after it.
  s.sync();
  s.doubles().assistantQueue->runReady();
  s.settle();
  return s.sync();
}

TEST(AssistantWindows, AReadCarriesTheTitleCutTo120CharactersAndTheTranscript) {
  EffectsSession s(displayOptions());
  std::string title;
  for (int i = 0; i < 200; ++i) title += "\xC3\xBC";  // ü, two bytes each
  s.doubles().assistant->setWindow(5, {title, "You: hello\nAssistant: hi"});

  s.send(M(M::AssistantRead{5}));
  const auto texts = messagesOf<M::AssistantText>(afterAssistant(s));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].windowID, 5u);
  // 120 characters of two bytes are 240 bytes out of 400. A cut at 120 bytes would leave 60
  // characters.
  EXPECT_EQ(texts[0].title, title.substr(0, 240));
  EXPECT_EQ(texts[0].text, "You: hello\nAssistant: hi");
  // The device sent a window number and nothing else; the other two arguments are supplied by the
  // session.
  EXPECT_EQ(s.doubles().assistant->reads(), (std::vector<FakeAssistantBridge::Read>{{5, 12000, 1.5}}));
  EXPECT_TRUE(s.doubles().assistant->stayedOnQueue());

  // A window the bridge does not know is still answered, with empty fields, so the device is not
  // left waiting.
  s.send(M(M::AssistantRead{6}));
  EXPECT_EQ(messagesOf<M::AssistantText>(afterAssistant(s)), (std::vector{M::AssistantText{6, "", ""}}));
}

TEST(AssistantWindows, AReplyIsTypedOnTheBridgesQueueAndItsOutcomeReported) {
  ScopedDiagnosticRecorder lines;
  EffectsSession s(displayOptions());
  s.doubles().assistant->setWindow(5, {"Chat", ""});

  s.send(M(M::AssistantReply{5, "thanks"}));
  // An empty reason means that the reply was sent.
  EXPECT_EQ(messagesOf<M::AssistantReplyResult>(afterAssistant(s)), (std::vector{M::AssistantReplyResult{5, ""}}));
  EXPECT_TRUE(lines.contains("assistant reply to window 5: sent"));

  // The bridge's words go to the device unchanged, while the log says just that it failed.
  s.doubles().assistant->setReplyAnswer("Could not type the reply into Chat");
  s.send(M(M::AssistantReply{5, "again"}));
  EXPECT_EQ(messagesOf<M::AssistantReplyResult>(afterAssistant(s)),
            (std::vector{M::AssistantReplyResult{5, "Could not type the reply into Chat"}}));
  EXPECT_TRUE(lines.contains("assistant reply to window 5: failed"));
  // Each reply was handed over once, the failed one included, so a failure is not retried.
  EXPECT_EQ(s.doubles().assistant->replies(),
            (std::vector<FakeAssistantBridge::Reply>{{"thanks", 5}, {"again", 5}}));
  EXPECT_TRUE(s.doubles().assistant->stayedOnQueue());
}

// The real bridge over a desktop of four windows: what a device may read does not depend on its
// rights, only on whether the window list marks the window as an assistant's.
TEST(AssistantWindows, OnlyAssistantWindowsAreReadOrAnsweredWhateverTheDevicesRights) {
  using Node = FakeAccessibility::NodeRef;
  FakeAccessibility ax;
  // Shared by the fake desktop and the bridge so that both see the same time. Like the desktop it
  // lives outside the loop, because each session's bridge refers to it.
  VirtualAssistantClock clock;
  ax.clock = &clock;
  // Enters a window twice: as an element under its application and under its number in the window
  // list. Process, frame and title agree in both places, so the two can be matched.
  auto addWindow = [&](std::uint32_t number, std::int32_t pid, std::string app, std::string title, Node content) {
    Node window = FakeAccessibility::node("AXWindow", {std::move(content)});
    window->title = title;
    window->frame = Accessibility::Rect{0, 0, 800, 600};
    ax.addApplication(pid, {app, app}, {window});
    ax.windowInfos[number] = {pid, window->frame, title};
  };
  auto page = [](std::string text) {
    return FakeAccessibility::node("AXWebArea", {FakeAccessibility::text("AXStaticText", std::move(text))});
  };
  auto terminal = [](std::string text) { return FakeAccessibility::text("AXTextArea", std::move(text)); };
  // Each application appears twice, once with an assistant's window and once with an ordinary one,
  // so the application alone cannot decide what may be read.
  addWindow(5, 41, "firefox-esr", "Claude \u2014 Mozilla Firefox", page("Hi from Claude"));
  addWindow(6, 42, "gnome-terminal-server", "\u2733 claude", terminal("$ claude\n> hi"));
  addWindow(7, 43, "firefox-esr", "Online Banking \u2014 Mozilla Firefox", page("Balance 1,234.56"));
  addWindow(8, 44, "gnome-terminal-server", "~/src", terminal("$ cat secrets.txt"));

  struct Case {
    std::uint32_t window;
    const char* title;  // empty: not read
    const char* text;
  };
  // A web page comes back as plain text. A terminal's comes back behind a marker line and inside a
  // code fence. The two ordinary windows give empty fields although they hold text.
  const Case cases[] = {
      {5, "Claude \u2014 Mozilla Firefox", "Hi from Claude"},
      {6, "\u2733 claude", "\x1eterminal\n\n```\n$ claude\n> hi\n```"},
      {7, "", ""},
      {8, "", ""},
  };
  const DevicePermissions full{true, true, true, true, true};
  const DevicePermissions viewOnly{false, false, false, false, false};
  for (const DevicePermissions& rights : {full, viewOnly}) {
    const bool mayControl = rights.control;
    SCOPED_TRACE(mayControl ? "full rights" : "view only");
    EffectsSession::Options options = displayOptions();
    options.rights = rights;
    // Puts the real bridge in place of the fake one, on the queue the harness runs, so that
    // afterAssistant still drives it.
    options.makeAssistant = [&](Executor& queue) {
      return std::make_shared<AccessibilityAssistantBridge>(
          ax, nullptr, [] { return std::make_unique<RecordingInjector>(); }, queue, clock);
    };
    EffectsSession s(options);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.window);
      s.send(M(M::AssistantRead{c.window}));
      // The same expectation in both passes: withholding every right neither blocks an assistant's
      // window nor opens another.
      EXPECT_EQ(messagesOf<M::AssistantText>(afterAssistant(s)), (std::vector{M::AssistantText{c.window, c.title, c.text}}));
    }
    for (std::uint32_t other : {7u, 8u}) {
      // With control the reply reaches the bridge, which turns it down with the words for a window
      // that is gone, although 7 and 8 are open.
      s.send(M(M::AssistantReply{other, "hello"}));
      const auto answers = afterAssistant(s);
      if (mayControl) {
        EXPECT_EQ(messagesOf<M::AssistantReplyResult>(answers),
                  (std::vector{M::AssistantReplyResult{other, "That window is no longer open."}}));
      } else {
        // Without control the reply is refused before it gets to the bridge, so there is no result
        // to report.
        EXPECT_TRUE(messagesOf<M::AssistantReplyResult>(answers).empty());
      }
    }
  }
}

}  // namespace
}  // namespace qs
