#pragma once
// Announcing the control listener on the local network by DNS-SD ("_quillspan._tcp").

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qs {

class ServiceAdvertiser {
 public:
  static constexpr std::string_view serviceType = "_quillspan._tcp";

  // Withdraws the announcement when destroyed.
  class Advertisement {
   public:
    virtual ~Advertisement() = default;
  };
  // The reason an announcement failed or stopped (the daemon is gone, the name collided for good),
  // on any thread.
  using Failure = std::function<void(const std::string& reason)>;

  virtual ~ServiceAdvertiser() = default;
  // Announces `name` on `port` in the default domain with no TXT record. Null with `failed` called
  // when it cannot start at all.
  virtual std::unique_ptr<Advertisement> advertise(std::string_view name, std::uint16_t port, Failure failed) = 0;

  // The announcement's state as it changes: registered under `name` (after a collision not the one
  // asked for), or not registered for `reason`.
  struct State {
    bool registered = false;
    std::string name;
    std::string reason;
  };
  using StateChange = std::function<void(const State&)>;
  // advertise() with every change of state reported, on any thread. A backend that cannot tell
  // when its registration completes reports it as registered once the announcement started.
  virtual std::unique_ptr<Advertisement> announce(std::string_view name, std::uint16_t port, StateChange changed) {
    auto handle = advertise(name, port, [changed](const std::string& reason) { changed(State{false, {}, reason}); });
    if (handle) changed(State{true, std::string(name), {}});
    return handle;
  }
};

}  // namespace qs
