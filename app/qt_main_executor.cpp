#include "app/qt_main_executor.h"

#include <QThread>
#include <QTimer>

#include "kit/base/clock.h"

namespace qs {

namespace {

// Depth of executor tasks running on this thread: isCurrent() is true only inside one.
thread_local int runningTasks = 0;

struct RunningTask {
  RunningTask() { ++runningTasks; }
  ~RunningTask() { --runningTasks; }
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
};

}  // namespace

QtMainExecutor::QtMainExecutor() : shared_(std::make_shared<Shared>()) { shared_->context = new QObject(); }

QtMainExecutor::~QtMainExecutor() { close(); }

void QtMainExecutor::close() {
  QObject* context = nullptr;
  {
    std::lock_guard hold(shared_->mutex);
    context = std::exchange(shared_->context, nullptr);
  }
  // Deleting the context drops the queued calls and the timers that belong to it.
  delete context;
}

void QtMainExecutor::post(Task task) {
  std::lock_guard hold(shared_->mutex);
  if (!shared_->context) return;
  // The lock keeps the context alive while the call is queued; the call itself runs later, on the
  // context's thread, and only while the context still exists.
  QMetaObject::invokeMethod(
      shared_->context,
      [task = std::move(task)] {
        RunningTask running;
        task();
      },
      Qt::QueuedConnection);
}

TimerHandle QtMainExecutor::postAfter(std::chrono::microseconds delay, Task task) {
  auto state = std::make_shared<TimerHandle::State>();
  TimerHandle handle(state);
  const auto milliseconds = std::max<long long>(0, (delay.count() + 999) / 1000);
  std::weak_ptr<Shared> weakShared = shared_;
  auto fire = [state, task = std::move(task)] {
    if (!state->tryStart()) return;
    RunningTask running;
    task();
  };
  // Started from a task on the GUI thread (never inside the call, since the timer fires later), or
  // from any other thread by a queued hop there first.
  post([weakShared, milliseconds, state, fire = std::move(fire)]() mutable {
    auto shared = weakShared.lock();
    if (!shared || !state->pending()) return;
    QObject* context = nullptr;
    {
      std::lock_guard hold(shared->mutex);
      context = shared->context;
    }
    if (!context) return;
    QTimer::singleShot(std::chrono::milliseconds(milliseconds), Qt::PreciseTimer, context, std::move(fire));
  });
  return handle;
}

std::uint64_t QtMainExecutor::now() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(BootClock::now().time_since_epoch()).count());
}

bool QtMainExecutor::isCurrent() const {
  if (runningTasks == 0) return false;
  std::lock_guard hold(shared_->mutex);
  return shared_->context && shared_->context->thread() == QThread::currentThread();
}

}  // namespace qs
