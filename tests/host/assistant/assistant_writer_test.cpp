/*
 * Checks AssistantWriter against a fake accessibility tree, a virtual clock and injectors that
 * write each input call down as text, so focusing, typing and error texts can be compared exactly.
 * A test publishes one window with addWindow, under window id 10 and process 42, and then either
 * runs one send through sendWith or asks the writer directly for its message field or focus state.
 * The fake tree, the clock and the reader are shared by both paths, so a change a test makes to a
 * node or to the focus is what the next call sees.
 */
#include "host/assistant/assistant_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_accessibility.h"
#include "tests/support/recording_injector.h"
#include "tests/support/virtual_assistant_clock.h"

namespace qs {
namespace {

using Node = FakeAccessibility::NodeRef;
using Rect = Accessibility::Rect;

// Records like RecordingInjector; a left click moves the focus to `focusOnClick`.
class ClickingInjector : public RecordingInjector {
 public:
  // With a null focusOnClick a click is recorded but moves nothing, which models a click that does
  // not help.
  ClickingInjector(FakeAccessibility& ax, Node focusOnClick) : ax_(ax), focusOnClick_(std::move(focusOnClick)) {}
  void mouseButton(MouseButton button, bool down, int clickCount) override {
    RecordingInjector::mouseButton(button, down, clickCount);
    // Focus moves on the press, not on the release, and only after the base class has recorded the
    // call.
    if (down && focusOnClick_) ax_.focused = focusOnClick_;
  }

 private:
  FakeAccessibility& ax_;
  Node focusOnClick_;
};

// An empty `enabled` stands for an element that reports no enabled state at all, which is
// different from false.
Node field(std::string role, Rect frame, std::optional<bool> enabled = true) {
  Node n = FakeAccessibility::node(std::move(role));
  n->frame = frame;
  n->enabled = enabled;
  return n;
}

class AssistantWriterTest : public ::testing::Test {
 protected:
  // The fake tree gets the same clock as the writer, so reads that are given a cost use up the
  // writer's own search time.
  AssistantWriterTest() { ax.clock = &clock; }

  void addWindow(std::vector<Node> content) {
    window = FakeAccessibility::node("AXWindow", std::move(content));
    window->title = "Claude";
    window->frame = Rect{0, 0, 1000, 700};
    ax.addApplication(42, {"com.anthropic.claudefordesktop", "Claude"}, {window});
    // The key 10 is the window id that sendWith and reader.target use; without this entry the
    // window counts as closed, even if its node is still in the tree.
    ax.windowInfos[10] = {42, window->frame, "Claude"};
  }

  FakeAccessibility ax;
  VirtualAssistantClock clock;
  AssistantReader reader{ax, nullptr, clock};
  Node window;
  // This writer serves the tests that only search or probe; tests that look at typed input go
  // through sendWith, which builds its own.
  AssistantWriter writer{ax, reader, clock, [] { return std::make_unique<RecordingInjector>(); }};

  // Sends with an injector whose calls are kept after the writer releases it.
  std::pair<std::optional<std::string>, std::vector<std::string>> sendWith(const std::string& text, Node clickFocus,
                                                                           bool textAnswer = true);
};

std::pair<std::optional<std::string>, std::vector<std::string>> AssistantWriterTest::sendWith(
    const std::string& text, Node clickFocus, bool textAnswer) {
  // The writer owns the injector through a unique_ptr, so the destructor is the last moment at
  // which its calls can be copied out.
  struct Keeping : ClickingInjector {
    Keeping(FakeAccessibility& a, Node n, std::vector<std::string>& out) : ClickingInjector(a, std::move(n)), out_(out) {}
    ~Keeping() override { out_ = calls(); }
    std::vector<std::string>& out_;
  };
  // The return statement below copies this list while `w` still exists, so the calls arrive only
  // if the injector is destroyed before send returns.
  std::vector<std::string> recorded;
  AssistantWriter w(ax, reader, clock, [&] {
    auto injector = std::make_unique<Keeping>(ax, clickFocus, recorded);
    injector->textAnswer = textAnswer;
    return injector;
  });
  auto result = w.send(text, 10);
  return {result, recorded};
}

const std::string returnDown = "key 36 down mods=0";
const std::string returnUp = "key 36 up mods=0";

TEST_F(AssistantWriterTest, FocusesTheLowestFieldAndTypesInPiecesThenReturn) {
  // The bottom edge decides: this field ends at 100 + 30 = 130 and the other at 500 + 60 = 560, so
  // the second one is used.
  Node upper = field("AXTextField", {0, 100, 400, 30});
  Node lower = field("AXTextArea", {0, 500, 400, 60});
  addWindow({FakeAccessibility::node("AXGroup", {upper}), lower});
  const std::string text(45, 'x');
  const auto [result, calls] = sendWith(text, nullptr);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(ax.focused, lower);
  // 45 characters make pieces of 20, 20 and 5, each pressed and released before the next one
  // starts, with Return last.
  const std::string p20(20, 'x');
  EXPECT_EQ(calls, (std::vector<std::string>{"text \"" + p20 + "\" down", "text \"" + p20 + "\" up",
                                             "text \"" + p20 + "\" down", "text \"" + p20 + "\" up",
                                             "text \"xxxxx\" down", "text \"xxxxx\" up", returnDown, returnUp}));
  // The order matters here: the program is activated and its window raised before the field is
  // given the focus.
  EXPECT_EQ(ax.log, (std::vector<std::string>{"timeout 1.0", "set AXManualAccessibility true on AXApplication",
                                              "activate 42", "action AXRaise on AXWindow",
                                              "set AXFocused true on AXTextArea"}));
  // The clock is virtual, so the pauses of this send add up to exactly 520 ms; an added or dropped
  // pause fails here.
  EXPECT_EQ(clock.sleptMicros(), 250'000u + 150'000u + 120'000u);
}

TEST_F(AssistantWriterTest, ClicksTheFieldWhenFocusingAloneDoesNotWork) {
  Node box = field("AXTextArea", {100, 500, 400, 60});
  // Setting the focus through accessibility now has no effect, which forces the fallback to a
  // click.
  box->takesFocus = false;
  addWindow({box});
  const auto [result, calls] = sendWith("ok", box);
  EXPECT_EQ(result, std::nullopt);
  // The click goes to the middle of the frame: 100 + 400 / 2 = 300 and 500 + 60 / 2 = 530.
  EXPECT_EQ(calls, (std::vector<std::string>{"position 300,530", "button 0 down clicks=1", "button 0 up clicks=1",
                                             "text \"ok\" down", "text \"ok\" up", returnDown, returnUp}));
}

TEST_F(AssistantWriterTest, Failures) {
  Node box = field("AXTextArea", {100, 500, 400, 60});
  box->takesFocus = false;
  addWindow({box});
  // Neither way works here, since the field refuses the focus and the recorded click leaves it
  // unchanged.
  EXPECT_EQ(sendWith("ok", nullptr).first,
            "Could not put the cursor into the message field of Claude.");

  // Focus lands in another program's field.
  box->takesFocus = true;
  Node elsewhere = field("AXTextField", {0, 0, 100, 20});
  // The window belongs to process 42, so a focused text field of process 7 must not be typed into,
  // although its role would fit.
  elsewhere->pid = 7;
  ax.focused = elsewhere;
  box->takesFocus = false;
  EXPECT_EQ(sendWith("ok", elsewhere).first,
            "Could not put the cursor into the message field of Claude.");

  // None of these may be picked: one is only 60 wide, one only 8 high, one is disabled and one is
  // a button.
  window->children = {field("AXTextField", {0, 0, 60, 30}), field("AXTextField", {0, 0, 300, 8}),
                      field("AXTextField", {0, 0, 300, 30}, false), field("AXButton", {0, 0, 300, 30})};
  EXPECT_EQ(sendWith("ok", nullptr).first, "Could not find the message field in Claude.");

  // The node of the window stays in the tree; only the entry for id 10 goes, and that alone ends
  // the send.
  ax.windowInfos.clear();
  EXPECT_EQ(sendWith("ok", nullptr).first, "That window is no longer open.");
}

TEST_F(AssistantWriterTest, APieceNotTypedWholeSendsNothing) {
  addWindow({field("AXTextArea", {0, 500, 400, 60})});
  // With textAnswer false the injector reports the first piece as not typed. The remaining 10
  // characters and, above all, Return must then stay out, or a cut message would be sent.
  const auto [result, calls] = sendWith(std::string(30, 'y'), nullptr, false);
  EXPECT_EQ(result, "Could not type the reply into Claude.");
  EXPECT_EQ(calls, (std::vector<std::string>{"text \"" + std::string(20, 'y') + "\" down",
                                             "text \"" + std::string(20, 'y') + "\" up"}));
}

TEST_F(AssistantWriterTest, TypesAtMostFourThousandCharacters) {
  addWindow({field("AXTextArea", {0, 500, 400, 60})});
  const auto [result, calls] = sendWith(std::string(4500, 'z'), nullptr);
  EXPECT_EQ(result, std::nullopt);
  // 4,500 characters are cut to 4,000, which is 200 pieces of 20 with a press and a release each,
  // plus two calls for Return. The cut is not reported as an error.
  ASSERT_EQ(calls.size(), 2u * 200u + 2u);
  EXPECT_EQ(calls[calls.size() - 2], returnDown);
}

TEST_F(AssistantWriterTest, TextFocusProbe) {
  Node search = field("AXSearchField", {0, 0, 100, 20});
  search->pid = 7;
  Node button = field("AXButton", {0, 0, 100, 20});
  EXPECT_FALSE(writer.textFieldFocused());  // nothing focused
  ax.focused = search;
  EXPECT_TRUE(writer.textFieldFocused());   // in any program
  EXPECT_FALSE(writer.focusIsInInput(42));  // but not in the target's
  // Without the accessibility permission the answer is no, even though a search field still has
  // the focus.
  ax.trusted = false;
  EXPECT_FALSE(writer.textFieldFocused());
  ax.trusted = true;
  ax.focused = button;
  EXPECT_FALSE(writer.textFieldFocused());
}

TEST_F(AssistantWriterTest, MessageFieldSearch) {
  Node disabled = field("AXTextArea", {0, 900, 400, 60}, false);
  Node inside = field("AXTextField", {0, 800, 400, 30});
  // The disabled field ends lowest, at 960, but may not be chosen itself; its child ends at 830,
  // still below the combo box at 130.
  disabled->children = {inside};
  Node sameBottomFirst = field("AXTextField", {0, 570, 400, 30});
  Node sameBottomSecond = field("AXTextField", {10, 560, 400, 40});
  Node notEnabledValue = field("AXComboBox", {0, 100, 400, 30}, std::nullopt);
  addWindow({notEnabledValue, disabled});
  const auto t = reader.target(10);
  ASSERT_TRUE(t);
  EXPECT_EQ(writer.messageField(*t, 0.8), inside);  // a disabled field's children are searched

  // Both fields end at 600 (570 + 30 and 560 + 40), so only the order of the search decides
  // between them.
  window->children = {sameBottomFirst, sameBottomSecond};
  // The stack takes the last child first, so that one is found first and keeps its place.
  EXPECT_EQ(writer.messageField(*t, 0.8), sameBottomSecond);

  window->children = {notEnabledValue};
  EXPECT_EQ(writer.messageField(*t, 0.8), notEnabledValue);  // no "AXEnabled" counts as enabled

  // The search stops at its deadline: 0.8 s at 0.1 s per read leaves 8 reads.
  std::vector<Node> many;
  for (int i = 0; i < 20; ++i) many.push_back(FakeAccessibility::node("AXGroup"));
  // The only field is the first child, so the search would reach it after the 19 groups, and time
  // runs out before that.
  many.front() = field("AXTextField", {0, 0, 400, 30});
  window->children = many;
  ax.batchReadCost = std::chrono::milliseconds(100);
  ax.batchReads = 0;
  EXPECT_EQ(writer.messageField(*t, 0.8), nullptr);
  EXPECT_EQ(ax.batchReads, 8);
}

}  // namespace
}  // namespace qs
