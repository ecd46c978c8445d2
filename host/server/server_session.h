#pragma once
// What the host server needs of a session. The server holds its sessions only through this
// interface, so its intake, registry and flow routing are tested with recording fakes; the real
// HostSession is adapted in host_session_entry.h.
//
// Threads: start() on the main thread; end() and shareRelay() from any thread; everything else on
// the host queue, where the session's own state lives.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/channel/datagram_opener.h"
#include "kit/relay/relay_config.h"
#include "kit/trust/device_permissions.h"
#include "host/session/direct_flow.h"
#include "host/session/host_session.h"
#include "host/session/session_end_cause.h"

namespace qs {

class ServerSession {
 public:
  using Event = HostSession::Event;
  // Raised on the host queue; must only hand the event on.
  using EventCallback = std::function<void(const std::string& sessionID, const Event& event)>;

  virtual ~ServerSession() = default;

  // The session's UUID text, fixed at creation.
  virtual const std::string& id() const = 0;
  virtual void start() = 0;
  virtual void end(std::optional<std::string> message, std::optional<std::string> detail, SessionEndCause cause) = 0;
  virtual void shareRelay(std::optional<RelayConfig> config) = 0;

  // ---- Host queue ----
  virtual void displaysChanged() = 0;
  virtual void deviceRemoved(std::string_view identityKeyBase64) = 0;
  virtual void rightsChanged(DevicePermissions permissions) = 0;
  // The Base64 key of the device once known.
  virtual std::optional<std::string> peerKey() const = 0;

  // The opener to try a new flow's first datagram with while the session may take a flow (direct,
  // authenticated, not ended); null otherwise.
  virtual std::shared_ptr<DatagramOpener> flowOpener() const = 0;
  // The session takes the flow: cancels the one it had, handles the first datagram's plaintext, then
  // receives the flow's later datagrams through its own opener.
  virtual void adoptFlow(std::shared_ptr<DirectFlow> flow, Bytes firstPlaintext) = 0;
};

}  // namespace qs
