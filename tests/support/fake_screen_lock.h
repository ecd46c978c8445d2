#pragma once
// A ScreenLock that confirms, refuses, or holds its answer until the test releases it (a lock the
// system confirms late). Counts requests. Thread-safe.
// Keeps of logind: a lock counts only once confirmed, a confirmation may come late, from another
// thread, or never, and a refusal says why. Unlike logind, confirm and refuse answer inside the call.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/screen_lock.h"

namespace qs {

class FakeScreenLock final : public ScreenLock {
 public:
  enum class Behaviour { confirm, refuse, confirmLate };
  static constexpr const char* refusalText = "the test's screen lock refused it";

  explicit FakeScreenLock(Behaviour behaviour = Behaviour::confirm) : behaviour_(behaviour) {}

  void lock(Completion done) override {
    bool answer = false;
    {
      std::lock_guard guard(mutex_);
      ++requests_;
      if (behaviour_ == Behaviour::confirmLate) {
        waiting_.push_back(std::move(done));
        return;
      }
      answer = behaviour_ == Behaviour::confirm;
      if (answer) locked_ = true;
    }
    if (done) done(answer ? Outcome::locked() : Outcome::failed(refusalText));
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
      if (done) done(Outcome::locked());
    }
  }

  void setBehaviour(Behaviour behaviour) {
    std::lock_guard guard(mutex_);
    behaviour_ = behaviour;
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
};

}  // namespace qs
