#pragma once
// When a hardened key is replaced, and how long a datagram opener keeps the key before it. One policy
// serves a whole session: both stream ciphers and both datagram ciphers of one side share it.
//
// A plain value; copies share the clock. The clock is the monotonic uptime clock unless a test puts
// its own in with withClock(). Any thread, as long as the clock may be read from any thread.

#include <cstdint>
#include <functional>

namespace qs {

class RekeyPolicy {
 public:
  // Microseconds on a clock that never goes back.
  using Clock = std::function<std::uint64_t()>;

  static constexpr double defaultInterval = 590;
  static constexpr double minInterval = 0.01;
  static constexpr double maxInterval = 590;
  static constexpr std::uint64_t defaultMaxMessages = std::uint64_t{1} << 30;
  static constexpr std::uint64_t minMaxMessages = 4;
  static constexpr std::uint64_t maxMaxMessages = std::uint64_t{1} << 30;
  static constexpr double defaultGrace = 2;
  static constexpr double maxGrace = 30;

  // The policy of every session: 590 s, 2^30 messages, 2 s of grace, the monotonic clock.
  static RekeyPolicy current();

  // Clamps each value into its range; a value that is not finite becomes its default. The clock is
  // the monotonic uptime clock.
  RekeyPolicy(double interval, std::uint64_t maxMessages, double grace);

  // The same limits, timed by another clock (tests run the policy on virtual time). An empty
  // function keeps the clock there is.
  RekeyPolicy withClock(Clock clock) const;

  // Seconds a hardened stream key may stay in use.
  double interval() const { return interval_; }
  // Messages one hardened stream key seals, the last of which announces its successor; also the
  // datagrams one epoch may seal.
  std::uint64_t maxMessages() const { return maxMessages_; }
  // Seconds a datagram opener keeps accepting the previous epoch after it rotated.
  double grace() const { return grace_; }
  // The clock reading every rekey decision is made on.
  std::uint64_t now() const { return clock_(); }

 private:
  double interval_;
  std::uint64_t maxMessages_;
  double grace_;
  Clock clock_;
};

}  // namespace qs
