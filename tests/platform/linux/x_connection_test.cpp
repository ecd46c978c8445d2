// GoogleTest first: Xlib defines None, a name GoogleTest uses.
#include <gtest/gtest.h>

#include "platform/linux/x_connection.h"

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/xvfb_display.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Runs f on a thread of its own; false when it has not returned within the limit (the thread is then
// left behind, blocked).
bool returnsWithin(std::function<void()> f, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

// The server dies while a pool thread watches the connection. The watch meets the I/O error there;
// the connection reports itself lost once, and Xlib calls of other threads on the display, and
// closing it, return at once instead of waiting for the lock Xlib leaves with the thread that met
// the error.
TEST(XConnectionServerLoss, LossMetOnTheWatchingThreadLeavesOtherThreadsFree) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  ExecutorPool pool(2);
  auto executor = pool.makeExecutor();
  auto connection = XConnection::create(xvfb.name());
  Display* const d = connection->display();
  ASSERT_NE(d, nullptr);
  std::atomic<int> losses{0};
  std::promise<std::thread::id> lostOn;
  connection->setOnLost([&] {
    if (losses++ == 0) lostOn.set_value(std::this_thread::get_id());
  });
  ASSERT_TRUE(connection->watch(executor->strand()));

  ::kill(xvfb.pid(), SIGKILL);
  auto lostThread = lostOn.get_future();
  ASSERT_EQ(lostThread.wait_for(5s), std::future_status::ready) << "the loss was not noticed";
  EXPECT_NE(lostThread.get(), std::this_thread::get_id());
  EXPECT_TRUE(connection->lost());
  EXPECT_EQ(connection->display(), nullptr);
  EXPECT_EQ(connection->error(), "the connection to the X server was lost");
  EXPECT_EQ(connection->checked([](Display*) {}), BadImplementation);

  // A caller that took the display before the loss goes on using it.
  const bool callsReturn = returnsWithin(
      [d] {
        XSync(d, False);
        XPending(d);
        XFlush(d);
      },
      3s);
  EXPECT_TRUE(callsReturn) << "an Xlib call on the lost display waits for ever";
  if (!callsReturn) {
    new std::shared_ptr<XConnection>(std::move(connection));  // closing would wait as well
    return;
  }
  EXPECT_TRUE(returnsWithin([c = std::move(connection)]() mutable { c.reset(); }, 3s))
      << "closing the lost connection waits for ever";
  EXPECT_EQ(losses.load(), 1);
}

}  // namespace
}  // namespace qs
