/*
 * Serves a monotonic clock from one function-local instance, created at the first call of system()
 * and shared by every later caller.
 */
#include "host/assistant/assistant_clock.h"

#include <thread>

#include "kit/base/clock.h"

namespace qs {
namespace {

class SystemAssistantClock final : public AssistantClock {
 public:
  std::uint64_t nowMicros() override { return monotonicMicros(); }
  void sleep(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

AssistantClock& AssistantClock::system() {
  static SystemAssistantClock clock;
  return clock;
}

}  // namespace qs
