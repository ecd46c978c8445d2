#pragma once
// A ScreenLock that confirms, refuses, or holds its answer until the test releases it or, on an
// executor's clock, until a set time has passed (a lock the system confirms late). Counts requests.
// Thread-safe.
// Keeps of logind: a lock counts only once confirmed, and a confirmation may come late, from
// another thread, or never. Unlike logind, confirm and refuse answer inside the call.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/platform/screen_lock.h"
#include "kit/base/executor.h"

namespace qs {

class FakeScreenLock final : public ScreenLock {
 public:
  enum class Behaviour { confirm, refuse, confirmLate };

  explicit FakeScreenLock(Behaviour behaviour = Behaviour::confirm) : behaviour_(behaviour) {}

  void lock(Completion done) override {
    bool answer = false;
    {
      std::lock_guard guard(mutex_);
      ++requests_;
      if (behaviour_ == Behaviour::confirmLate) {
        waiting_.push_back(std::move(done));
        if (clock_) {
          clock_->postAfter(confirmDelay_, [this, confirming = confirming_] {
            if (confirming) confirming();
            confirmWaiting();
          });
        }
        return;
      }
      answer = behaviour_ == Behaviour::confirm;
      if (answer) locked_ = true;
    }
    if (done) done(answer);
  }

  bool isLocked() const override {
    std::lock_guard guard(mutex_);
    return locked_;
  }

  // Confirms every held request now.
  void confirmWaiting() {
    std::vector<Completion> waiting;
    {
      std::lock_guard guard(mutex_);
      waiting.swap(waiting_);
      if (!waiting.empty()) locked_ = true;
    }
    for (auto& done : waiting) {
      if (done) done(true);
    }
  }

  void setBehaviour(Behaviour behaviour) {
    std::lock_guard guard(mutex_);
    behaviour_ = behaviour;
  }
  // From now on each request is confirmed `delay` later on `clock`'s time; `confirming` runs just
  // before. The lock must outlive the clock's pending tasks.
  void confirmAfter(std::shared_ptr<Executor> clock, std::chrono::microseconds delay,
                    std::function<void()> confirming = {}) {
    std::lock_guard guard(mutex_);
    behaviour_ = Behaviour::confirmLate;
    clock_ = std::move(clock);
    confirmDelay_ = delay;
    confirming_ = std::move(confirming);
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    locked_ = false;
  }
  std::size_t requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  bool locked_ = false;
  std::size_t requests_ = 0;
  std::vector<Completion> waiting_;
  std::shared_ptr<Executor> clock_;
  std::chrono::microseconds confirmDelay_{0};
  std::function<void()> confirming_;
};

}  // namespace qs
