#pragma once
// An AssistantClock in virtual time: sleeping moves the clock at once, and a test (or a fake backend
// that charges for each call) can move it by hand.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "host/assistant/assistant_clock.h"

namespace qs {

class VirtualAssistantClock : public AssistantClock {
 public:
  std::uint64_t nowMicros() override { return now_.load(); }
  void sleep(std::chrono::microseconds duration) override {
    slept_ += static_cast<std::uint64_t>(duration.count());
    advance(duration);
  }
  void advance(std::chrono::microseconds by) { now_ += static_cast<std::uint64_t>(by.count()); }
  std::uint64_t sleptMicros() const { return slept_.load(); }

 private:
  std::atomic<std::uint64_t> now_{1'000'000'000'000};
  std::atomic<std::uint64_t> slept_{0};
};

}  // namespace qs
