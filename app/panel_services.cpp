/*
 * Fills the actions the panel was not given with ones that work on the real server, desktop and
 * file manager. The server's actions hold it weakly and look it up on each call, so they neither
 * keep it alive nor fail once it is gone.
 */
#include "app/panel_services.h"

#include <chrono>

#include "app/file_manager.h"
#include "app/panel_items.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "platform/linux/a11y_status.h"
#include "platform/linux/x11_host_permissions.h"

namespace qs {

namespace {

// The real session behind the server's handle; null for any other kind of session.
std::shared_ptr<HostSession> hostSession(const std::weak_ptr<HostServer>& weak, const std::string& sessionID) {
  auto server = weak.lock();
  if (!server) return nullptr;
  // The cast gives null for a null handle as well as for another kind of session, so one check
  // covers both.
  auto entry = std::dynamic_pointer_cast<HostSessionEntry>(server->session(sessionID));
  return entry ? entry->session() : nullptr;
}

}  // namespace

// Set the server before this call, as the defaults capture it here. keepOpen, onShowAccessLog and
// onQuit get no default and can still be empty afterwards.
PanelServices PanelServices::withDefaults() && {
  const std::weak_ptr<HostServer> weak(server);
  if (!applyRelay) {
    applyRelay = [weak](const std::string& relay, const std::string& key, bool tls) {
      if (auto s = weak.lock()) s->applyRelay(relay, key, tls);
    };
  }
  if (!grantAccessibility) grantAccessibility = [] { return A11yStatus::setEnabled(true); };
  if (!waylandSession) waylandSession = [] { return X11HostPermissions::isWaylandSession(); };
  if (!nowSeconds) {
    nowSeconds = [] {
      return static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    };
  }
  if (!sendFile) {
    sendFile = [weak](const std::string& sessionID, const std::string& path, FileCompletion completion) {
      if (auto session = hostSession(weak, sessionID)) {
        session->sendFile(path, std::move(completion));
      } else {
        // The session went away between the check and the call.
        completion(std::string(DeviceTexts::noDevice));
      }
    };
  }
  if (!cancelFile) {
    cancelFile = [weak](const std::string& sessionID, std::uint32_t transferID) {
      if (auto session = hostSession(weak, sessionID)) session->cancelFile(transferID);
    };
  }
  if (!revealFile) revealFile = [](const std::string& path) { FileManager::showItem(path); };
  return std::move(*this);
}

}  // namespace qs
