#pragma once
// What the host server needs of a session. The server holds its sessions only through this
// interface, so its intake, registry and flow routing are tested with recording fakes; the real
// HostSession is adapted in host_session_entry.h.
//
// Threads: start() on the main thread; end(), shareRelay(), the answers and lockScreenSoon() from any
// thread; the two end flags on the main thread once the session's `ended` event arrived there (the
// teardown sets them before it raises the event, and nothing changes them afterwards); everything
// else on the host queue, where the session's own state lives.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/channel/datagram_opener.h"
#include "kit/relay/relay_config.h"
#include "kit/trust/device_permissions.h"
#include "host/confirmation_answer.h"
#include "host/session/direct_flow.h"
#include "host/session/host_session.h"
#include "host/session/session_end_cause.h"

namespace qs {

class ServerSession {
 public:
  using Event = HostSession::Event;
  // Raised on the host queue; must only hand the event on. The session handed along keeps the
  // session alive until the event has been handled.
  using EventCallback = std::function<void(const std::shared_ptr<ServerSession>& session, const Event& event)>;

  virtual ~ServerSession() = default;

  // The session's UUID text, fixed at creation.
  virtual const std::string& id() const = 0;
  virtual void start() = 0;
  virtual void end(std::optional<std::string> message, std::optional<std::string> detail, SessionEndCause cause) = 0;
  virtual void shareRelay(std::optional<RelayConfig> config) = 0;
  // The person's answers at the prompts; ignored by a session that no longer waits for one.
  virtual void pairingAnswered(bool accepted, std::optional<DevicePermissions> permissions) = 0;
  virtual void confirmationAnswered(ConfirmationAnswer answer) = 0;
  // Locks the computer's screen a moment later, also after the session ended.
  virtual void lockScreenSoon() = 0;
  // It had authenticated and ended without a parting text to the device, or by the idle limit.
  virtual bool endedForLocking() const = 0;
  // The privacy screen locked the computer already at the end.
  virtual bool lockedForPrivacy() const = 0;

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
