/*
 * Forwards lock requests to the inner lock, wrapping the completion so that the report hears the
 * outcome too.
 */
#include "host/server/reporting_screen_lock.h"

#include <utility>

namespace qs {

void ReportingScreenLock::setReport(Report report) {
  std::lock_guard guard(mutex_);
  report_ = std::move(report);
}

void ReportingScreenLock::lock(Completion done) {
  Report report;
  {
    // The mutex is released before inner_ is called, so a completion may call setReport without
    // deadlocking.
    std::lock_guard guard(mutex_);
    report = report_;
  }
  inner_->lock([done = std::move(done), report = std::move(report)](const Outcome& outcome) {
    if (done) done(outcome);
    if (report) report(outcome);
  });
}

}  // namespace qs
