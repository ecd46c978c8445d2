#pragma once
// DNS-SD announcements through the Avahi daemon (avahi-client over the system D-Bus).
//
// Each announcement runs its own AvahiThreadedPoll; the client is made with AVAHI_CLIENT_NO_FAIL, so
// a daemon that is missing now, restarts or starts later gets the registration when it comes. The
// name is cut to DNS-SD's 63-byte label at a character boundary; a name taken on the network is
// registered again under avahi_alternative_service_name() ("Name #2"). Every change of state is
// reported: registered (with the name in use), or not registered with avahi_strerror's text of the
// cause ("Daemon not running" while no daemon is reachable).

#include <memory>
#include <string>
#include <string_view>

#include "host/platform/service_advertiser.h"

namespace qs {

class AvahiAdvertiser final : public ServiceAdvertiser {
 public:
  // The longest service name DNS-SD allows, in bytes.
  static constexpr std::size_t maxNameBytes = 63;

  std::unique_ptr<Advertisement> advertise(std::string_view name, std::uint16_t port, Failure failed) override;
  std::unique_ptr<Advertisement> announce(std::string_view name, std::uint16_t port, StateChange changed) override;

  // The name as announced: whole characters, at most maxNameBytes bytes.
  static std::string serviceName(std::string_view name);
};

}  // namespace qs
