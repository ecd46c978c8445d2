#pragma once
// A screen lock that also reports what each request came to, so that a lock that failed reaches
// the person at the computer: sessions and the injector ask through it, the server shows its
// reports. The requester's completion runs first, then the report, both on the thread the answer
// came on. Any thread.

#include <functional>
#include <memory>
#include <mutex>

#include "host/platform/screen_lock.h"

namespace qs {

class ReportingScreenLock final : public ScreenLock {
 public:
  using Report = std::function<void(const Outcome& outcome)>;

  explicit ReportingScreenLock(std::shared_ptr<ScreenLock> inner) : inner_(std::move(inner)) {}

  // None: nothing is reported. A request reports to the report set when it was made.
  void setReport(Report report);

  void lock(Completion done) override;
  bool isLocked() const override { return inner_->isLocked(); }

 private:
  std::shared_ptr<ScreenLock> inner_;
  mutable std::mutex mutex_;
  Report report_;  // guarded by mutex_
};

}  // namespace qs
