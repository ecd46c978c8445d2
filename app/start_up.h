#pragma once
// The application's start task, on the main thread, once the event loop runs: tells the server
// whether a relay was configured, starts it, moves a relay key still kept in the plain preferences
// into the item store, then applies the relay settings as stored. The server starts before any
// relay client exists.

#include <functional>
#include <string>

#include "kit/identity/secret_store.h"
#include "kit/store/preferences_store.h"

namespace qs {

class HostServer;

struct StartUp {
  using ApplyRelay = std::function<void(const std::string& server, const std::string& key, bool tls)>;

  // Returns the relay key it applied, the key field's first text.
  static std::string run(HostServer& server, PreferencesStore& defaults, SecretStore& secrets,
                         const ApplyRelay& applyRelay);

  // The text under "relayServer" (empty when absent or not a text) and the Bool under "relayTLS"
  // (false when absent).
  static std::string relayServer(PreferencesStore& defaults);
  static bool relayTLS(PreferencesStore& defaults);
};

}  // namespace qs
