// The assistant bridge over AT-SPI against a real browser: Debian's Chromium showing a checked-in chat
// page (data/chromium_chat.html) on Xvfb with openbox and a private accessibility bus. The window is
// found through the real window list, read as a transcript and answered; the page appends each sent
// message as a new user turn, so the reply is read back through the accessibility tree.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/assistant/accessibility_assistant_bridge.h"
#include "kit/base/asio_executor.h"
#include "kit/chat/assistant_kind.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/ewmh_window_manager.h"
#include "platform/linux/xtest_injector.h"
#include "tests/support/accessible_desktop.h"
#include "tests/support/chromium_browser.h"

namespace qs {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

const std::string RS = "\x1e";
const std::string pageTitle = "ChatGPT";
const std::string windowTitle = pageTitle + " - Chromium";
// The page as the device gets it: speaker turns from the hidden headings, inline code and strong text
// marked, the numbered list, the code block fenced; the copy button, the message box and the send
// button leave nothing.
const std::string pageTranscript = RS + "user\n\n" +
                                   "How do I list the files of a folder in Python?\n\n" +
                                   RS + "assistant:ChatGPT\n\n" +
                                   "Use `os.listdir` or the **pathlib** module:\n\n" +
                                   "1. Import the module.\n2. Call it with the folder.\n\n" +
                                   "```\nimport os\nprint(os.listdir(\".\"))\n```\n\n" +
                                   "Both give names, not full paths.";

constexpr auto bridgeLimit = seconds(30);
constexpr auto windowLimit = seconds(30);
constexpr auto pageLimit = seconds(20);
const std::string noAnswer = "<the bridge did not answer within 30 s>";
const std::string noTarget = "<the window did not resolve>";
const std::string sent = "<sent>";

std::string pageUrl() { return std::string("file://") + QS_CHROMIUM_CHAT_PAGE; }
std::string mailUrl() { return std::string("file://") + QS_CHROMIUM_WEBMAIL_PAGE; }
const std::string mailTitle = "Inbox (3) - Webmail - Chromium";

class AtspiChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new AccessibleDesktop; }
  static void TearDownTestSuite() { delete desktop_; }

  void SetUp() override {
    ASSERT_EQ(desktop_->error(), "");
    windowList_ = std::make_unique<EwmhWindowManager>(desktop_->name());
    ax_ = std::make_unique<AtspiAccessibility>(desktop_->name());
    injectorQueue_ = injectorThread_.makeExecutor();
    bridge_ = std::make_unique<AccessibilityAssistantBridge>(*ax_, windowList_.get(), [this] {
      return std::make_unique<XTestInjector>(injectorQueue_, XTestInjector::Options{desktop_->name(), nullptr});
    });
  }
  void TearDown() override {
    // The bridge's thread ends first: nothing of it may run on the backend or the list after them.
    bridge_.reset();
    ax_.reset();
    windowList_.reset();
  }

  // The browser's window in the window list, once it shows the page's title; absent after the wait.
  std::optional<MacWindow> browserWindow(ChromiumBrowser& browser, const std::string& title = windowTitle) {
    const auto deadline = steady_clock::now() + windowLimit;
    while (steady_clock::now() < deadline && browser.error().empty()) {
      for (const MacWindow& w : windowList_->windows()) {
        const auto cached = windowList_->cachedWindow(w.id);
        if (w.title == title && cached && cached->pid == browser.pid()) return w;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }

  // One call on the bridge's queue, as a session makes it; noAnswer when it does not finish in time.
  template <typename Call>
  std::string onBridgeQueue(Call call) {
    auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(call));
    std::future<std::string> answer = task->get_future();
    bridge_->queue().post([task] { (*task)(); });
    return answer.wait_for(bridgeLimit) == std::future_status::ready ? answer.get() : noAnswer;
  }

  std::string transcript(std::uint32_t window) {
    AssistantBridge* bridge = bridge_.get();
    return onBridgeQueue([bridge, window] {
      const std::optional<AssistantBridge::Target> target = bridge->target(window);
      if (!target) return noTarget;
      return bridge->read(*target, AssistantBridge::sessionMaxCharacters, AssistantBridge::sessionTimeoutSeconds);
    });
  }

  // Reads until the transcript is the expected one (a page's tree fills in after it loads, and a sent
  // message lands a moment after Return); the last transcript read.
  std::string transcriptOnceItIs(std::uint32_t window, const std::string& expected) {
    const auto deadline = steady_clock::now() + pageLimit;
    std::string last = transcript(window);
    while (last != expected && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      last = transcript(window);
    }
    return last;
  }

  std::string send(const std::string& text, std::uint32_t window) {
    AssistantBridge* bridge = bridge_.get();
    return onBridgeQueue([bridge, text, window] { return bridge->send(text, window).value_or(sent); });
  }

  std::string targetTitle(std::uint32_t window) {
    AssistantBridge* bridge = bridge_.get();
    return onBridgeQueue([bridge, window] {
      const std::optional<AssistantBridge::Target> target = bridge->target(window);
      return target ? target->title : noTarget;
    });
  }

  static AccessibleDesktop* desktop_;
  ExecutorPool injectorThread_{1};
  std::shared_ptr<AsioExecutor> injectorQueue_;
  std::unique_ptr<EwmhWindowManager> windowList_;
  std::unique_ptr<AtspiAccessibility> ax_;
  std::unique_ptr<AccessibilityAssistantBridge> bridge_;
};

AccessibleDesktop* AtspiChromiumTest::desktop_ = nullptr;

TEST_F(AtspiChromiumTest, ReadsAndAnswersAChatPage) {
  ChromiumBrowser browser(desktop_->name(), pageUrl());
  ASSERT_EQ(browser.error(), "");
  const std::optional<MacWindow> window = browserWindow(browser);
  ASSERT_TRUE(window) << "no window titled \"" << windowTitle << "\" within 30 s: " << browser.error() << "\n"
                      << browser.log();
  // What a device sees in the window list: a ChatGPT chat in a browser.
  EXPECT_EQ(window->bundleID, "Chromium");
  EXPECT_EQ(assistant(*window), (AssistantKind{"ChatGPT", AssistantKind::Surface::browser}));
  EXPECT_EQ(targetTitle(window->id), windowTitle);

  std::string expected = pageTranscript;
  EXPECT_EQ(transcriptOnceItIs(window->id, expected), expected) << browser.log();

  // Each reply is typed into the message box and sent with Return; the page shows it as the newest
  // turn. Pieces of 20 characters arrive in order; characters outside the keyboard layout arrive too.
  for (const std::string reply : {"ok", "\u00e9\u20ac\U0001F600", "A reply of forty-five characters, typed whole"}) {
    EXPECT_EQ(send(reply, window->id), sent) << reply;
    expected.append("\n\n").append(RS).append("user\n\n").append(reply);
    EXPECT_EQ(transcriptOnceItIs(window->id, expected), expected) << reply;
  }

  browser.stop();
  EXPECT_EQ(send("gone", window->id), "That window is no longer open.");
  EXPECT_EQ(transcript(window->id), noTarget);
}

// Two windows of one browser at the same place and size (as two maximized windows are), the webmail
// one first among the program's windows: the device that names the chat window reads the chat and
// answers into it; nothing of the webmail window is read or typed into.
TEST_F(AtspiChromiumTest, OfTwoWindowsAtOnePlaceOnlyTheNamedOneIsReadAndAnswered) {
  ChromiumBrowser browser(desktop_->name(), mailUrl());
  ASSERT_EQ(browser.error(), "");
  const std::optional<MacWindow> mail = browserWindow(browser, mailTitle);
  ASSERT_TRUE(mail) << "no webmail window within 30 s: " << browser.error() << "\n" << browser.log();
  ASSERT_TRUE(browser.openWindow(pageUrl())) << browser.log();
  const std::optional<MacWindow> chat = browserWindow(browser);
  ASSERT_TRUE(chat) << "no chat window within 30 s: " << browser.log();
  ASSERT_EQ(windowList_->cachedWindow(mail->id)->pid, windowList_->cachedWindow(chat->id)->pid);

  EXPECT_EQ(targetTitle(chat->id), windowTitle);
  std::string expected = pageTranscript;
  EXPECT_EQ(transcriptOnceItIs(chat->id, expected), expected) << browser.log();
  EXPECT_EQ(transcript(mail->id), noTarget) << "the webmail window is no assistant's";

  EXPECT_EQ(send("into the chat", chat->id), sent);
  expected.append("\n\n").append(RS).append("user\n\n").append("into the chat");
  EXPECT_EQ(transcriptOnceItIs(chat->id, expected), expected);
}

// A window whose showing tab is the chat, with the webmail in a tab behind it: the chat is read,
// nothing of the webmail.
TEST_F(AtspiChromiumTest, OnlyTheShowingTabIsRead) {
  ChromiumBrowser browser(desktop_->name(), std::vector<std::string>{pageUrl(), mailUrl()});
  ASSERT_EQ(browser.error(), "");
  const std::optional<MacWindow> window = browserWindow(browser);
  ASSERT_TRUE(window) << "no chat window within 30 s: " << browser.error() << "\n" << browser.log();
  const std::string read = transcriptOnceItIs(window->id, pageTranscript);
  EXPECT_EQ(read, pageTranscript);
  EXPECT_EQ(read.find("1,234.56"), std::string::npos);
}

}  // namespace
}  // namespace qs
