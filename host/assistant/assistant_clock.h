#pragma once
// The time the assistant reader and writer measure deadlines on and wait with, so tests run them in
// virtual time. The system clock is CLOCK_MONOTONIC and sleeps the calling thread.

#include <chrono>
#include <cstdint>

namespace qs {

class AssistantClock {
 public:
  virtual ~AssistantClock() = default;
  virtual std::uint64_t nowMicros() = 0;
  virtual void sleep(std::chrono::microseconds duration) = 0;

  static AssistantClock& system();
};

}  // namespace qs
