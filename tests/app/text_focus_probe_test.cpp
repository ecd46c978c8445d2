// The text-focus answer for the main thread: never waits for the accessibility queue, never queues a
// second probe while one is outstanding, and follows the probes' answers one poll behind.

#include <atomic>
#include <thread>

#include <QtTest/QtTest>

#include "kit/base/asio_executor.h"

#include "app/text_focus_probe.h"
#include "tests/app/app_test.h"
#include "tests/support/manual_executor.h"

namespace qs::test {
namespace {

// Counts the tasks posted and not yet started, and the posts made while a probe ran.
struct CountingExecutor final : Executor {
  explicit CountingExecutor(std::shared_ptr<AsioExecutor> executor) : inner(std::move(executor)) {}
  void post(Task task) override {
    if (probeRunning.load()) ++postsWhileRunning;
    const int now = ++waiting;
    for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
    }
    inner->post([this, task = std::move(task)] {
      --waiting;
      task();
    });
  }
  TimerHandle postAfter(std::chrono::microseconds delay, Task task) override {
    return inner->postAfter(delay, std::move(task));
  }
  std::uint64_t now() const override { return inner->now(); }
  bool isCurrent() const override { return inner->isCurrent(); }

  std::shared_ptr<AsioExecutor> inner;
  std::atomic<int> waiting{0};
  std::atomic<int> most{0};
  std::atomic<bool> probeRunning{false};
  std::atomic<int> postsWhileRunning{0};
};

}  // namespace

class TextFocusProbeTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void answersFromTheLastProbeWithoutWaiting() {
    auto queue = std::make_shared<ManualExecutor>();
    bool focused = true;
    int probes = 0;
    const TextFocusProbe probe(queue, [&] {
      ++probes;
      return focused;
    });

    // Before any probe ran: not focused, and one probe queued however often the question comes.
    QCOMPARE(probe(), false);
    QCOMPARE(probe(), false);
    QCOMPARE(queue->pendingCount(), std::size_t(1));
    QCOMPARE(probes, 0);
    queue->runAll();
    QCOMPARE(probes, 1);

    // Each question answers what the last probe found and queues the next.
    QCOMPARE(probe(), true);
    focused = false;
    queue->runAll();
    QCOMPARE(probe(), false);
    queue->runAll();
    QCOMPARE(probes, 3);

    // A copy shares the state: its question neither repeats the queued probe nor misses its answer.
    focused = true;
    const TextFocusProbe copy = probe;
    QCOMPARE(probe(), false);
    QCOMPARE(copy(), false);
    QCOMPARE(queue->pendingCount(), std::size_t(1));
    queue->runAll();
    QCOMPARE(copy(), true);
  }

  // Questions from several threads while slow probes run on a real queue: at most one probe is ever
  // queued or running, and the answers follow the probes.
  void questionsFromManyThreadsKeepOneProbeOutstanding() {
    ExecutorPool pool(2);
    auto queue = std::make_shared<CountingExecutor>(pool.makeExecutor());
    std::atomic<int> probes{0};
    const TextFocusProbe probe(queue, [&] {
      queue->probeRunning = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      queue->probeRunning = false;
      return ++probes % 2 == 1;
    });
    std::atomic<int> trueAnswers{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t) {
      askers.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          if (probe()) ++trueAnswers;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    for (auto& asker : askers) asker.join();
    queue->inner->close();
    QCOMPARE(queue->most.load(), 1);
    QCOMPARE(queue->postsWhileRunning.load(), 0);
    QVERIFY(probes.load() > 1);
    QVERIFY(probes.load() < 900);
    QVERIFY(trueAnswers.load() > 0);
  }

  void aProbeThatIsGoneAnswersNotFocused() {
    auto queue = std::make_shared<ManualExecutor>();
    const TextFocusProbe probe(queue, nullptr);
    QCOMPARE(probe(), false);
    queue->runAll();
    QCOMPARE(probe(), false);
  }
};

QS_APP_TEST(TextFocusProbeTest);

}  // namespace qs::test

#include "text_focus_probe_test.moc"
