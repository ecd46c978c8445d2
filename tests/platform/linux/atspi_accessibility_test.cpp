/*
 * Runs the assistant's reader and writer against live Qt programs on one accessible desktop shared
 * by the suite. The program tests wait for the "ready" line before they look up windows over X,
 * then read transcripts through AtspiAccessibility. Replies are typed by an XTestInjector, and the
 * line the program reports back is compared with the text sent. The last test needs no program and
 * switches the desktop's accessibility setting instead.
 */
#include <gtest/gtest.h>
// Xlib's macros (None, Status) after gtest's headers.
#include <X11/Xlib.h>

#include "platform/linux/atspi_accessibility.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/assistant/assistant_reader.h"
#include "host/assistant/assistant_writer.h"
#include "kit/base/asio_executor.h"
#include "platform/linux/xtest_injector.h"
#include "tests/support/accessible_desktop.h"
#include "tests/support/off_layout_text.h"
#include "tests/support/qt_chat_program.h"

namespace qs {
namespace {

const std::string RS = "\x1e";

// The desktop is created once for the suite, while each test opens its own X connection. Whatever
// a test changes on the desktop is still there for the next one.
class AtspiAccessibilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new AccessibleDesktop; }
  static void TearDownTestSuite() { delete desktop_; }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use the desktop and
    // display_ without further checks.
    ASSERT_EQ(desktop_->error(), "");
    display_ = XOpenDisplay(desktop_->name().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when display_ may still be null.
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  static AccessibleDesktop* desktop_;
  Display* display_ = nullptr;
};

AccessibleDesktop* AtspiAccessibilityTest::desktop_ = nullptr;

TEST_F(AtspiAccessibilityTest, ReadsAndAnswersAQtChat) {
  QtChatProgram chat({});
  ASSERT_EQ(chat.line(), "ready");
  const std::vector<std::uint32_t> windows = chat.windows(display_);
  ASSERT_EQ(windows.size(), 2u);

  AtspiAccessibility ax(desktop_->name());
  ASSERT_TRUE(ax.isTrusted());
  AssistantReader reader(ax, nullptr, AssistantClock::system());
  std::vector<std::string> transcripts;
  for (const std::uint32_t w : windows) {
    const auto target = reader.target(w);
    ASSERT_TRUE(target);
    // Both windows have this title, so only their content can tell them apart.
    EXPECT_EQ(target->title, "Claude");
    transcripts.push_back(reader.read(*target, 12000, 1.5));
  }
  // Sorting makes the comparison independent of window order; the capital W comes before the small
  // t.
  std::sort(transcripts.begin(), transcripts.end());
  EXPECT_EQ(transcripts, (std::vector<std::string>{"What is 2\\*3?\n\nIt is 6.\n\n> Ran tests", "the second window"}));

  // Pool and queue are declared before the writer, so they are destroyed after it; its injector
  // factory refers to injectorQueue.
  auto queue = std::make_unique<ExecutorPool>(1);
  std::shared_ptr<AsioExecutor> injectorQueue = queue->makeExecutor();
  AssistantWriter writer(ax, reader, AssistantClock::system(), [&] {
    return std::make_unique<XTestInjector>(injectorQueue, XTestInjector::Options{desktop_->name(), nullptr});
  });
  std::uint32_t chatWindow = 0;
  for (const std::uint32_t w : windows) {
    if (reader.read(*reader.target(w), 12000, 1.5).find("It is 6.") != std::string::npos) chatWindow = w;
  }
  // The second text has characters of two, three and four UTF-8 bytes. An empty optional from send
  // means success; otherwise it holds the error message.
  for (const std::string text : {"ok", "\u00e9\u20ac\U0001F600"}) {
    EXPECT_EQ(writer.send(text, chatWindow), std::nullopt) << text;
    EXPECT_EQ(chat.line(), text);
  }
  // The window of the same title without a message field: nothing is typed.
  const std::uint32_t twin = windows[0] == chatWindow ? windows[1] : windows[0];
  EXPECT_EQ(writer.send("not typed", twin), "Could not find the message field in Claude.");

  // A stopped program answers nothing within the messaging time-out; the next request is served.
  kill(chat.pid(), SIGSTOP);
  // The stopped program may or may not still yield a target, and both are accepted. If there is
  // one, its transcript must come back empty.
  const auto stopped = reader.target(chatWindow);
  if (stopped) {
    EXPECT_EQ(reader.read(*stopped, 12000, 1.5), "");
  }
  // The same reader is used again after the program resumes, so an earlier time-out must not spoil
  // later reads.
  kill(chat.pid(), SIGCONT);
  EXPECT_NE(reader.read(*reader.target(chatWindow), 12000, 1.5), "");

  chat.stop();
  // The old window id is kept on purpose: lookup and send must both notice that the window has
  // gone.
  EXPECT_FALSE(reader.target(chatWindow));
  EXPECT_EQ(writer.send("gone", chatWindow), "That window is no longer open.");
}

// Qt reloads a changed keymap a moment after the change notice: a long reply typed off the layout
// still arrives in its message field whole and in order.
TEST_F(AtspiAccessibilityTest, AFourThousandCharacterReplyArrivesWholeInAQtField) {
  QtChatProgram chat({});
  ASSERT_EQ(chat.line(), "ready");
  const std::vector<std::uint32_t> windows = chat.windows(display_);
  AtspiAccessibility ax(desktop_->name());
  AssistantReader reader(ax, nullptr, AssistantClock::system());
  std::uint32_t chatWindow = 0;
  for (const std::uint32_t w : windows) {
    const auto target = reader.target(w);
    if (target && reader.read(*target, 12000, 1.5).find("It is 6.") != std::string::npos) chatWindow = w;
  }
  // Zero is never a valid X window id, so it still means that no window held the chat.
  ASSERT_NE(chatWindow, 0u);
  ExecutorPool queue(1);
  std::shared_ptr<AsioExecutor> injectorQueue = queue.makeExecutor();
  AssistantWriter writer(ax, reader, AssistantClock::system(), [&] {
    return std::make_unique<XTestInjector>(injectorQueue, XTestInjector::Options{desktop_->name(), nullptr});
  });
  const std::string reply = offLayoutText(4000);
  EXPECT_EQ(writer.send(reply, chatWindow), std::nullopt);
  // Comparing the whole string catches lost, doubled and swapped characters alike.
  EXPECT_EQ(chat.line(std::chrono::seconds(60)), reply);
}

TEST_F(AtspiAccessibilityTest, ReadsATerminal) {
  QtChatProgram terminal({"terminal"});
  ASSERT_EQ(terminal.line(), "ready");
  const std::vector<std::uint32_t> windows = terminal.windows(display_);
  ASSERT_EQ(windows.size(), 1u);
  AtspiAccessibility ax(desktop_->name());
  AssistantReader reader(ax, nullptr, AssistantClock::system());
  const auto target = reader.target(windows[0]);
  ASSERT_TRUE(target);
  // The expected transcript starts with the separator and the word terminal, then carries the
  // screen text in a code fence.
  EXPECT_EQ(reader.read(*target, 12000, 1.5), RS + "terminal\n\n```\n$ claude\n> hello from the terminal\n```");
}

TEST_F(AtspiAccessibilityTest, AccessibilitySwitchedOffIsNoTrust) {
  auto setEnabled = [](bool on) {
    // With --print-reply, dbus-send waits for the answer, so the setting has been handled before
    // isTrusted is asked.
    const std::string command = std::string("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                                            "org.freedesktop.DBus.Properties.Set string:org.a11y.Status "
                                            "string:IsEnabled variant:boolean:") +
                                (on ? "true" : "false") + " > /dev/null";
    return std::system(command.c_str()) == 0;
  };
  AtspiAccessibility ax(desktop_->name());
  // The object exists before either switch, so isTrusted has to follow the current setting. Ending
  // with it on matters because other tests share this desktop and need it.
  ASSERT_TRUE(setEnabled(false));
  EXPECT_FALSE(ax.isTrusted());
  ASSERT_TRUE(setEnabled(true));
  EXPECT_TRUE(ax.isTrusted());
}

}  // namespace
}  // namespace qs
