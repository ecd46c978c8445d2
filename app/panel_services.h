#pragma once
// What the panel and its sections act on: the server, the stores, the login item, and the actions
// that leave the panel (a session's file requests, the file manager, the access-log window, quit).
// Every function left empty gets the application's own behaviour from withDefaults(); tests replace
// single ones. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/login_item.h"
#include "kit/channel/device_identity.h"
#include "kit/identity/secret_store.h"
#include "kit/store/preferences_store.h"

namespace qs {

class HostServer;

struct PanelServices {
  using FileCompletion = std::function<void(std::optional<std::string> problem)>;

  std::shared_ptr<HostServer> server;
  std::shared_ptr<PreferencesStore> defaults;
  std::shared_ptr<SecretStore> secrets;
  // HostServer::applyRelay unless a test watches it.
  std::function<void(const std::string& server, const std::string& key, bool tls)> applyRelay;
  // Switches desktop accessibility on; A11yStatus unless a test replaces it.
  std::function<bool()> grantAccessibility;
  // Whether the desktop is a Wayland session; from the environment unless a test replaces it.
  std::function<bool()> waylandSession;
  // Seconds since 1970 for the key line; the system clock by default.
  std::function<std::int64_t()> nowSeconds;
  std::string locale;  // ICU locale of the key line's date; empty: ICU's default
  std::string zone;    // its time zone; empty: ICU's default
  // True while something of the panel's own (or a prompt) is open, so losing the focus to it
  // does not hide the panel.
  std::function<bool()> keepOpen;
  bool asWindow = false;  // no tray: a normal window

  // The login item; none: the box shows off and a change reports that there is none.
  std::shared_ptr<LoginItem> loginItem;
  // The host's identity for the footer; none: no ID is shown.
  std::shared_ptr<const DeviceIdentity> identity;
  // Opens or brings forward the access-log window; none: the button does nothing.
  std::function<void()> onShowAccessLog;
  // Ends the application in order; none: the button does nothing.
  std::function<void()> onQuit;
  // Offers a file to the session with this id; the completion (any thread) gets the problem text or
  // nothing. By default through the server's session.
  std::function<void(const std::string& sessionID, const std::string& path, FileCompletion completion)> sendFile;
  // Cancels a transfer of the session with this id; by default through the server's session.
  std::function<void(const std::string& sessionID, std::uint32_t transferID)> cancelFile;
  // Shows the file selected in the file manager; FileManager::showItem by default.
  std::function<void(const std::string& path)> revealFile;

  // These services with every empty function filled in.
  PanelServices withDefaults() &&;
};

}  // namespace qs
