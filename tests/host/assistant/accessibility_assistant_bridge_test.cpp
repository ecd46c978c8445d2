#include "host/assistant/accessibility_assistant_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/fake_accessibility.h"
#include "tests/support/recording_injector.h"

namespace qs {
namespace {

// Without a queue of its own given, the bridge runs on a thread of its own: a request posted from
// the test runs there, off the test's thread, and reads the window through the backend.
TEST(AccessibilityAssistantBridgeTest, RunsRequestsOnItsOwnThread) {
  FakeAccessibility ax;
  auto text = FakeAccessibility::text("AXStaticText", "hello");
  auto window = FakeAccessibility::node("AXWindow", {FakeAccessibility::node("AXGroup", {text})});
  window->title = "Claude";
  window->frame = Accessibility::Rect{0, 0, 1000, 700};
  ax.addApplication(42, {"claude", "Claude"}, {window});
  ax.windowInfos[10] = {42, window->frame, "Claude"};

  AccessibilityAssistantBridge bridge(ax, nullptr, [] { return std::make_unique<RecordingInjector>(); });
  std::promise<std::pair<std::string, std::thread::id>> answer;
  bridge.queue().post([&] {
    const auto target = bridge.target(10);
    answer.set_value({target ? bridge.read(*target, 12000, 1.5) : "<none>", std::this_thread::get_id()});
  });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [transcript, thread] = future.get();
  EXPECT_EQ(transcript, "hello");
  EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace qs
