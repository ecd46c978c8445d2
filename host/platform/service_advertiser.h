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
};

}  // namespace qs
