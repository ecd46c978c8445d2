#pragma once
// A DisplaySleepInhibitor that counts live holds and activity declarations, and can refuse.
// Keeps of the logind inhibitor: the inhibition lasts exactly as long as its hold lives, and it
// can be refused (no hold).

#include <atomic>
#include <memory>
#include <string_view>

#include "host/platform/display_sleep_inhibitor.h"

namespace qs {

class FakeDisplaySleepInhibitor final : public DisplaySleepInhibitor {
 public:
  std::unique_ptr<Hold> inhibit(std::string_view) override {
    if (refuse) return nullptr;
    return std::make_unique<CountedHold>(live_);
  }
  void declareActivity() override { ++activity_; }

  int liveHolds() const { return live_->load(); }
  int activityDeclarations() const { return activity_.load(); }
  std::atomic<bool> refuse{false};

 private:
  class CountedHold final : public Hold {
   public:
    explicit CountedHold(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
    ~CountedHold() override { --*live_; }

   private:
    std::shared_ptr<std::atomic<int>> live_;
  };

  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> activity_{0};
};

}  // namespace qs
