#pragma once
// Reads org.a11y.Status.IsEnabled (A11yStatus) over one long-lived session-bus connection, for the
// probes that ask every half second: opening a bus connection costs a connect and an authentication
// each time, a read on an open one a single call.
//
// A connection the bus dropped (the bus went away) is closed and the read tried once more on a fresh
// one, opened on the bus the environment names at that moment; a bus that is still absent reads as
// unknown, and the next read tries again. A launcher that is missing or does not answer is no loss of
// the connection: it is kept. Each call waits at most the call time-out. Any thread; reads take turns.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct sd_bus;

namespace qs {

class A11yStatusReader {
 public:
  explicit A11yStatusReader(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1000))
      : callTimeout_(callTimeout) {}
  ~A11yStatusReader();
  A11yStatusReader(const A11yStatusReader&) = delete;
  A11yStatusReader& operator=(const A11yStatusReader&) = delete;

  // Absent when the session bus or the launcher cannot be reached; `error` then says why.
  std::optional<bool> isEnabled(std::string* error = nullptr);

  // Connections opened so far.
  std::uint64_t connectionsOpened() const;

 private:
  const std::chrono::milliseconds callTimeout_;
  mutable std::mutex mutex_;
  sd_bus* bus_ = nullptr;  // guarded by mutex_
  std::uint64_t opened_ = 0;
};

}  // namespace qs
