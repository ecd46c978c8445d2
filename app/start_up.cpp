/*
 * Reads the stored relay preferences afresh at each use and passes them, with the key from the
 * item store, to the caller's callback.
 */
#include "app/start_up.h"

#include "app/host_panel.h"
#include "host/server/host_server.h"

namespace qs {

std::string StartUp::relayServer(PreferencesStore& defaults) {
  const auto value = defaults.object(HostPanel::relayServerKey);
  return value && value->asText() ? *value->asText() : std::string();
}

bool StartUp::relayTLS(PreferencesStore& defaults) {
  const auto value = defaults.object(HostPanel::relayTLSKey);
  return value && value->asBoolean() && *value->asBoolean();
}

std::string StartUp::run(HostServer& server, PreferencesStore& defaults, SecretStore& secrets,
                         const ApplyRelay& applyRelay) {
  // Only emptiness counts: a text of blanks counts as configured.
  server.setRelayConfiguredAtStart(!relayServer(defaults).empty());
  server.start();
  // Must come before the read below: a key still in the preferences would otherwise be missing
  // from what is applied and returned.
  secrets.migrate(SecretStore::relayKey, defaults);
  std::string key = secrets.get(SecretStore::relayKey);
  applyRelay(relayServer(defaults), key, relayTLS(defaults));
  return key;
}

}  // namespace qs
