/*
 * Adopts relay settings sent by a paired computer and stores them with a record of their origin.
 * RelaySetup holds the rules and works only through RelaySettingsStore, so they apply alike to the
 * store in memory and the one over the preferences. An origin counts only while its server and TLS
 * flag equal the current settings; that is how settings made by a computer are told from those the
 * user typed. AppRelaySettings keeps the access key apart from the other values, behind callbacks,
 * which is why the order of writes matters in adopt.
 */
#include "kit/device/relay_settings.h"

#include "kit/base/base64.h"
#include "kit/base/graphemes.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"
#include "kit/device/host_list_prefs.h"
#include "kit/relay/relay.h"
#include "kit/store/protected_defaults.h"

namespace qs {

namespace RelaySetup {

std::string cleanedHostName(std::string_view name) {
  const std::string cleaned = HostListPrefs::cleanAlias(name);
  // Trimming before the cut keeps leading blanks from using up the 64 characters. The cut counts
  // graphemes, so a character made of several code points is not split.
  const std::string trimmed = trimCodePoints(cleaned, [](char32_t c) { return isWhiteSpace(c); });
  std::string cut = cutToGraphemes(trimmed, maxHostNameLength);
  return cut.empty() ? std::string(fallbackHostName) : cut;
}

std::optional<Origin> currentOrigin(RelaySettingsStore& store) {
  auto origin = store.origin();
  // The access key is not compared, so changing only the key leaves the origin current.
  if (!origin || origin->server != store.server() || origin->tls != store.tls()) return std::nullopt;
  return origin;
}

Outcome apply(const RelayConfig& config, std::string_view hostName, ByteView hostID, bool direct,
              RelaySettingsStore& store) {
  if (!direct) return Outcome::notDirect;
  if (!RelayConfig::isValidServer(config.server) || !RelayConfig::isValidKey(config.key) || hostID.empty()) {
    return Outcome::invalid;
  }
  const std::string id = base64Encode(hostID);
  // A server text that is empty once trimmed, together with an empty key, counts as not set up,
  // whatever the TLS flag says.
  const bool setUp = !Relay::trimmed(store.server()).empty() || !store.accessKey().empty();
  const auto current = currentOrigin(store);
  // Settings without a matching origin are the user's own. This includes a server that a computer
  // set and the user edited later.
  if (setUp && !current) return Outcome::ownEntry;
  // The host name is not compared, so a computer that was merely renamed gives unchanged and its
  // old name stays. Another computer's id does not match and goes on to adopt, replacing what the
  // first one set.
  if (current && current->hostID == id && store.server() == config.server && store.accessKey() == config.key &&
      store.tls() == config.tls) {
    return Outcome::unchanged;
  }
  store.adopt(Origin{cleanedHostName(hostName), id, config.server, config.tls}, config.key, config.tls, config.server);
  return Outcome::saved;
}

void clear(RelaySettingsStore& store) {
  // The origin goes first, so between these separate writes no origin stands beside settings it no
  // longer describes.
  store.setOrigin(std::nullopt);
  store.setAccessKey("");
  store.setTls(false);
  store.setServer("");
}

void dropOrigin(RelaySettingsStore& store, bool always) {
  const auto origin = store.origin();
  // Without `always`, an origin that still matches the server and TLS flag is kept.
  if (origin && (always || origin->server != store.server() || origin->tls != store.tls())) store.setOrigin(std::nullopt);
}

}  // namespace RelaySetup

void MemoryRelaySettings::adopt(const RelaySetup::Origin& origin, const std::string& key, bool tls,
                                const std::string& server) {
  origin_ = origin;
  tls_ = tls;
  server_ = server;
  accessKey_ = key;
}

namespace {

// A missing value and one of another type both give nullopt, so callers need a single fallback for
// the two cases.
std::optional<std::string> textAt(PreferencesStore& defaults, const char* key) {
  const auto value = ProtectedDefaults::object(key, defaults);
  if (!value || !value->asText()) return std::nullopt;
  return *value->asText();
}

std::optional<bool> booleanAt(PreferencesStore& defaults, const char* key) {
  const auto value = ProtectedDefaults::object(key, defaults);
  if (!value || !value->asBoolean()) return std::nullopt;
  return *value->asBoolean();
}

const std::vector<std::string>& originKeys() {
  // These are the keys writeOrigin touches; a key added there belongs here too, because this list
  // names the group for updateKeys.
  static const std::vector<std::string> keys = {AppRelaySettings::setupByIDKey, AppRelaySettings::setupServerKey,
                                                AppRelaySettings::setupTLSKey, AppRelaySettings::setupByKey,
                                                AppRelaySettings::setupRevisionKey};
  return keys;
}

}  // namespace

std::string AppRelaySettings::server() { return textAt(*defaults_, serverKey).value_or(""); }
void AppRelaySettings::setServer(const std::string& server) {
  (void)ProtectedDefaults::set(PreferenceValue::text(server), serverKey, *defaults_);
}
bool AppRelaySettings::tls() { return booleanAt(*defaults_, tlsKey).value_or(false); }
void AppRelaySettings::setTls(bool tls) { (void)ProtectedDefaults::set(PreferenceValue::boolean(tls), tlsKey, *defaults_); }

std::optional<RelaySetup::Origin> AppRelaySettings::origin() {
  const auto by = textAt(*defaults_, setupByKey);
  const auto byID = textAt(*defaults_, setupByIDKey);
  // Name and id are both required. A missing server or TLS flag only falls back to "" or false,
  // and currentOrigin then decides whether the origin matches.
  if (!by || by->empty() || !byID || byID->empty()) return std::nullopt;
  return RelaySetup::Origin{*by, *byID, textAt(*defaults_, setupServerKey).value_or(""),
                            booleanAt(*defaults_, setupTLSKey).value_or(false)};
}

void AppRelaySettings::writeOrigin(const std::optional<RelaySetup::Origin>& origin, PreferencesStore::Values& values) {
  if (origin) {
    values.insert_or_assign(setupByIDKey, PreferenceValue::text(origin->hostID));
    values.insert_or_assign(setupServerKey, PreferenceValue::text(origin->server));
    values.insert_or_assign(setupTLSKey, PreferenceValue::boolean(origin->tls));
    values.insert_or_assign(setupByKey, PreferenceValue::text(origin->hostName));
  } else {
    for (const char* key : {setupByIDKey, setupServerKey, setupTLSKey, setupByKey}) values.erase(key);
  }
  // The revision goes up both when an origin is set and when it is erased, so it stays behind
  // after the other four keys are gone. A stored 7 becomes 8; a missing or non-integer value
  // becomes 1.
  std::int64_t revision = 0;
  if (auto it = values.find(setupRevisionKey); it != values.end() && it->second.asInteger()) revision = *it->second.asInteger();
  values.insert_or_assign(setupRevisionKey, PreferenceValue::integer(revision + 1));
}

void AppRelaySettings::setOrigin(const std::optional<RelaySetup::Origin>& origin) {
  (void)ProtectedDefaults::updateKeys(originKeys(), [&](PreferencesStore::Values& values) { writeOrigin(origin, values); },
                                      *defaults_);
}

void AppRelaySettings::adopt(const RelaySetup::Origin& origin, const std::string& key, bool tls,
                             const std::string& server) {
  std::vector<std::string> keys = originKeys();
  keys.push_back(tlsKey);
  keys.push_back(serverKey);
  (void)ProtectedDefaults::updateKeys(keys,
                                      [&](PreferencesStore::Values& values) {
                                        writeOrigin(origin, values);
                                        values.insert_or_assign(tlsKey, PreferenceValue::boolean(tls));
                                        values.insert_or_assign(serverKey, PreferenceValue::text(server));
                                      },
                                      *defaults_);
  // The key is behind a callback and cannot join the write above. If the process stops in between,
  // the origin already matches the server and TLS flag, so the next apply finds only the key
  // different and adopts again instead of answering ownEntry.
  setAccessKey(key);
}

}  // namespace qs
