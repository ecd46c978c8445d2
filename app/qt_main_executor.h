#pragma once
// The main executor of the application: every task runs on the Qt GUI thread, queued behind the
// events already waiting there. Timers are QTimers, which only start on a thread with a Qt event
// loop, so a postAfter from a pool thread first hops to the GUI thread and starts its timer there.
// now() reads CLOCK_BOOTTIME like the pool's executors, so deadlines outlast no suspend.
//
// Lifetime: close() (or the destructor, on the GUI thread) drops what is still queued and cancels
// the timers; later posts are dropped. Create it on the GUI thread after QApplication exists.

#include <memory>
#include <mutex>

#include <QObject>

#include "kit/base/executor.h"

namespace qs {

class QtMainExecutor final : public Executor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  void post(Task task) override;
  TimerHandle postAfter(std::chrono::microseconds delay, Task task) override;
  std::uint64_t now() const override;
  bool isCurrent() const override;

  // GUI thread. Idempotent.
  void close();

 private:
  struct Shared {
    std::mutex mutex;
    QObject* context = nullptr;  // lives on the GUI thread; null once closed
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace qs
