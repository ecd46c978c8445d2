/*
 * Builds the fields of each access-log event and turns the codes stored in records back into
 * readable text. The AccessLog operations at the end gather device, route and event-specific
 * fields into maps, merge them and hand the result to log, which queues the record for writing.
 * The describe functions work the other way, from a record or a code to a phrase. Codes are what
 * is stored and texts are only looked up for display, so a text can be reworded without touching
 * existing records, while a changed code loses its text in old ones.
 */
#include "kit/accesslog/access_event.h"

#include <algorithm>
#include <utility>

#include "kit/accesslog/access_log.h"
#include "kit/accesslog/access_log_record_text.h"
#include "kit/base/hex.h"
#include "kit/base/text_cleaning.h"
#include "kit/crypto/hash.h"
#include "kit/channel/device_identity.h"

namespace qs {

// These three names also exist as constants in AccessLog, which writes those events itself. The
// build stops if the two spellings ever drift apart.
static_assert(AccessEvent::logGap == AccessLog::gapEvent);
static_assert(AccessEvent::logRetention == AccessLog::retentionEvent);
static_assert(AccessEvent::integrityFailed == AccessLog::integrityFailedEvent);

namespace {

constexpr std::size_t keyIDBytes = 16;

constexpr std::string_view routeRelay = "relay";
constexpr std::string_view routeDirect = "direct";
constexpr std::string_view directionIncoming = "incoming";
constexpr std::string_view directionOutgoing = "outgoing";
constexpr std::string_view resultCompleted = "completed";
constexpr std::string_view resultFailed = "failed";
constexpr std::string_view noRights = "none";

// A lookup table of codes and the texts shown for them.
struct CodeText {
  // Both views point at string literals, so the tables need no storage of their own for the text.
  std::string_view code;
  std::string_view text;
};

// Three outcomes: no code gives `missing`, a listed code gives its text, and an unlisted code is
// returned unchanged. A record with a code this table lacks therefore still shows something
// specific.
template <std::size_t N>
std::string lookUp(const std::array<CodeText, N>& table, const std::optional<std::string>& code,
                   std::string_view missing) {
  if (!code) return std::string(missing);
  const auto found = std::find_if(table.begin(), table.end(),
                                  [&](const CodeText& entry) { return entry.code == *code; });
  return found == table.end() ? *code : std::string(found->text);
}

// The codes of SessionEndCause's label() have to match the entries here letter for letter. "error"
// has no entry, so it is shown as it stands. The array size is spelled out: one too small does not
// compile, and one too large leaves entries with an empty code that an empty reason would match.
constexpr std::array<CodeText, 18> endReasonTexts{{
    {"user", "denied at the computer"},
    {"busy", "another request was open or had just been answered"},
    {"left", "the device went away"},
    {"unpaired", "the device is no longer paired"},
    {"device", "ended by the device"},
    {"connection-lost", "the connection was lost"},
    {"disconnected-here", "disconnected at the computer"},
    {"taken-over", "another device took over"},
    {"device-forgotten", "the device was removed"},
    {"idle-timeout", "no input for the set time"},
    {"host-quit", "Quillspan Host was quit"},
    {"keys-used-up", "the session keys were used up"},
    {"not-reading", "the device stopped reading what this computer sent"},
    {"unknown-device-relay", "a device that is not paired came through the relay"},
    {"downgrade", "the device used hardened encryption before and now asked for standard"},
    {"hardened-required", "hardened encryption is required and the device did not offer it"},
    {"hardened-unavailable", "hardened encryption is required but this computer cannot use it"},
    {"pairing-bit", "the device changed its pairing request in the middle of the handshake"},
}};
constexpr std::string_view noReasonGiven = "no reason given";

// Keyed by the "reason" that privacyScreen writes when the screen goes off.
constexpr std::array<CodeText, 6> privacyEndTexts{{
    {"device", "by the device"},
    {"local-key", "with the key press at this computer"},
    {"right-removed", "because the right was taken away here"},
    {"session-end", "because the session ended"},
    {"uncoverable-screen", "because a screen that cannot be darkened was connected"},
    {"not-darkened", "because the screens could not be darkened"},
}};

// Keyed by the "name" field of a "setting.changed" record.
constexpr std::array<CodeText, 7> settingTexts{{
    {"requireHardened", "Require hardened encryption"},
    {"shareRelay", "Share remote access with paired devices"},
    {"lockOnEnd", "Lock when a session ends"},
    {"idleMinutes", "End session after minutes without input"},
    {"confirmConnections", "Confirm every connection at this computer"},
    {"relay", "Remote access (relay)"},
    {"logRetentionMonths", "Keep the access log for months"},
}};

// Keyed by the "store" field that integrity writes.
constexpr std::array<CodeText, 4> storeTexts{{
    {"pairings", "paired devices and their rights"},
    {"settings", "security settings"},
    {"relayOrigin", "relay settings handed over by a computer"},
    {"accessLog", "last lines of the access log"},
}};
constexpr std::string_view unknownStore = "stored data";
constexpr std::string_view unknown = "?";

// The route and suite phrases start with a comma because they are meant to follow other text on
// the same line.
constexpr std::string_view routeThroughRelay = ", through the relay";
constexpr std::string_view routeDirectly = ", directly";
constexpr std::string_view routeDirectlyFrom = ", directly from ";
constexpr std::string_view suiteHardened = ", hardened encryption";
constexpr std::string_view suiteStandard = ", standard encryption";

}  // namespace

// ---- AccessEvent ----

std::string AccessEvent::cleanText(std::string_view text) { return qs::cleanText(text); }

std::string AccessEvent::keyID(ByteView key) {
  const auto digest = sha256(key);
  // An empty id means the hash failed, not that the key was empty; an empty key still has a
  // digest.
  if (!digest) return {};
  return hexDigits(ByteView(digest->data(), keyIDBytes));
}

std::string AccessEvent::describeRights(const DevicePermissions& rights) {
  std::string text;
  // The order comes from allDeviceRights and not from how the rights were granted, so equal sets
  // give equal text, such as "control,files".
  for (const DeviceRight right : allDeviceRights) {
    if (!rights.allows(right)) continue;
    if (!text.empty()) text += ',';
    text += rawValue(right);
  }
  return text.empty() ? std::string(noRights) : text;
}

// The elements of an initializer_list are const, so the values are copied out of it even where a
// caller moved a map in.
AccessLogFields AccessEvent::merge(std::initializer_list<AccessLogFields> maps) {
  AccessLogFields merged;
  for (const auto& map : maps) {
    for (const auto& [name, value] : map) merged.insert_or_assign(name, value);
  }
  return merged;
}

AccessLogFields AccessEvent::deviceFields(const AccessLogDevice& device) {
  // The name comes from the device and is cleaned and cut. Fingerprint and key id are both
  // computed from the identity key, so they still identify a device whose name has changed.
  return {{"device", AccessLog::clean(device.name, deviceNameLimit)},
          {"fingerprint", DeviceIdentity::fingerprint(device.identityKey)},
          {"keyId", keyID(device.identityKey)}};
}

AccessLogFields AccessEvent::routeFields(const AccessLogRoute& route) {
  AccessLogFields fields{{"route", route.relayed ? routeRelay : routeDirect}};
  // An address given together with a relayed route is left out of the record.
  if (!route.relayed && route.remote && !route.remote->empty()) {
    fields.emplace("remote", AccessLog::clean(*route.remote, remoteLimit));
  }
  return fields;
}

std::string AccessEvent::describeRoute(const AccessLogRecord& record) {
  const auto route = record.fields.find("route");
  if (route == record.fields.end()) return {};
  const std::string* text = route->second.asString();
  // Anything but the text "relay" counts as direct, including a "route" that is not text. The
  // address is added only if the record has one.
  if (text && *text == routeRelay) return std::string(routeThroughRelay);
  if (const auto remote = AccessLogRecordText::fieldText(record, "remote")) {
    return std::string(routeDirectlyFrom) + *remote;
  }
  return std::string(routeDirectly);
}

std::string AccessEvent::describeSuite(const AccessLogRecord& record) {
  const auto suite = AccessLogRecordText::fieldText(record, "suite");
  // A missing suite equals neither name and falls through to the empty result, as an unknown one
  // does.
  if (suite == CipherSuite::pq1Raw) return std::string(suiteHardened);
  if (suite == CipherSuite::classicRaw) return std::string(suiteStandard);
  return {};
}

std::string AccessEvent::describeEndReason(const std::optional<std::string>& code) {
  return lookUp(endReasonTexts, code, noReasonGiven);
}

// Shows two units at most and drops the rest without rounding: 3725 s is 1 h with 125 s left, so
// "1 h 2 min". Hours do not roll over into days; 90000 s reads "25 h 0 min".
std::string AccessEvent::describeDuration(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::string AccessEvent::describeSetting(const std::optional<std::string>& key) {
  return lookUp(settingTexts, key, unknown);
}

std::string AccessEvent::describeStore(const std::optional<std::string>& key) {
  return lookUp(storeTexts, key, unknownStore);
}

std::string AccessEvent::describePrivacyEnd(const std::optional<std::string>& cause) {
  return lookUp(privacyEndTexts, cause, unknown);
}

// ---- The store's event constructors ----

std::string AccessLog::clean(std::string_view text, std::size_t limit) {
  // Cleaning and cutting happen in one place for device names, remote addresses, file names and
  // failure texts, the values that may hold arbitrary characters.
  return cleanAndCut(text, limit);
}

void AccessLog::hostStarted(std::string_view version, std::string_view os,
                            const AccessLogFields& settings) {
  // The settings come last in the merge, so a setting named "version" or "os" would replace the
  // value given here.
  log(AccessEvent::hostStart, AccessEvent::merge({{{"version", version}, {"os", os}}, settings}));
}

// log only queues the record. A caller about to quit has to flush afterwards to wait until it has
// been handled.
void AccessLog::hostStopped() { log(AccessEvent::hostStop, {}); }

// The caller chooses the event name, so one function serves the different steps of a prompt.
// Rights and reason are left out of the record when absent, not written as empty values.
void AccessLog::prompt(std::string_view event, std::string_view session,
                       const AccessLogDevice& device, const AccessLogRoute& route,
                       CipherSuite suite, const std::optional<DevicePermissions>& rights,
                       const std::optional<std::string>& reason) {
  AccessLogFields own{{"session", session}, {"suite", suite.rawValue()}};
  if (rights) own.emplace("rights", AccessEvent::describeRights(*rights));
  if (reason) own.emplace("reason", *reason);
  // The three maps share no field name, so their order in the merge does not matter here; a new
  // field has to keep it that way.
  log(event, AccessEvent::merge({AccessEvent::deviceFields(device), AccessEvent::routeFields(route),
                                 std::move(own)}));
}

// Writes the complete set of rights in force at the start, so the record can be read without
// looking up earlier changes.
void AccessLog::sessionStarted(std::string_view session, const AccessLogDevice& device,
                               const AccessLogRoute& route, CipherSuite suite,
                               const DevicePermissions& rights) {
  log(AccessEvent::sessionStart,
      AccessEvent::merge({AccessEvent::deviceFields(device), AccessEvent::routeFields(route),
                          {{"session", session},
                           {"suite", suite.rawValue()},
                           {"rights", AccessEvent::describeRights(rights)}}}));
}

void AccessLog::sessionEnded(std::string_view session, const AccessLogDevice& device,
                             const AccessLogRoute& route, CipherSuite suite, std::int64_t seconds,
                             std::string_view reason) {
  log(AccessEvent::sessionEnd,
      AccessEvent::merge({AccessEvent::deviceFields(device), AccessEvent::routeFields(route),
                          {{"session", session},
                           {"suite", suite.rawValue()},
                           {"seconds", std::max<std::int64_t>(seconds, 0)},
                           {"reason", reason}}}));
}

// A refusal can come before the device is known or a suite is settled. Those fields are then
// missing from the record, while reason, session and route are present in each one.
void AccessLog::connectionRefused(std::string_view reason, std::string_view session,
                                  const std::optional<AccessLogDevice>& device,
                                  const AccessLogRoute& route, std::optional<CipherSuite> suite) {
  AccessLogFields own{{"reason", reason}, {"session", session}};
  if (suite) own.emplace("suite", suite->rawValue());
  log(AccessEvent::connectionRefused,
      AccessEvent::merge({device ? AccessEvent::deviceFields(*device) : AccessLogFields{},
                          AccessEvent::routeFields(route), std::move(own)}));
}

void AccessLog::deviceForgotten(const AccessLogDevice& device) {
  log(AccessEvent::deviceForgotten,
      AccessEvent::merge({AccessEvent::deviceFields(device), {{"by", AccessEvent::localUser}}}));
}

// The record holds the whole list passed in, not the difference from an earlier one.
void AccessLog::rightsChanged(const AccessLogDevice& device, const DevicePermissions& rights) {
  log(AccessEvent::rightsChanged,
      AccessEvent::merge({AccessEvent::deviceFields(device),
                          {{"rights", AccessEvent::describeRights(rights)},
                           {"by", AccessEvent::localUser}}}));
}

// Names the single right the refused action needed; "rights" in other records is the full granted
// list.
void AccessLog::actionRefused(std::string_view session, const AccessLogDevice& device,
                              DeviceRight right) {
  log(AccessEvent::actionRefused,
      AccessEvent::merge({AccessEvent::deviceFields(device),
                          {{"session", session}, {"right", rawValue(right)}}}));
}

void AccessLog::fileTransfer(std::string_view session, const AccessLogDevice& device,
                             bool incoming, std::string_view name, std::uint64_t size,
                             const std::optional<Bytes>& sha256,
                             const std::optional<std::string>& failure) {
  // The result depends only on whether a failure text is given. A failed transfer records the
  // reason and ignores any hash passed in; a completed one records the hash if there is one and
  // otherwise has no "sha256" field.
  AccessLogFields own{{"session", session},
                      {"direction", incoming ? directionIncoming : directionOutgoing},
                      {"name", clean(name, AccessEvent::fileNameLimit)},
                      {"size", size},
                      {"result", failure ? resultFailed : resultCompleted}};
  if (failure) {
    own.emplace("reason", clean(*failure, AccessEvent::failureLimit));
  } else if (sha256) {
    own.emplace("sha256", hexDigits(*sha256));
  }
  log(AccessEvent::fileTransfer,
      AccessEvent::merge({AccessEvent::deviceFields(device), std::move(own)}));
}

void AccessLog::privacyScreen(bool on, std::string_view session, const AccessLogDevice& device,
                              std::optional<PrivacyScreen::OffCause> cause, bool locked) {
  // Cause and locked have meaning only for switching off and are ignored here.
  if (on) {
    log(AccessEvent::privacyOn,
        AccessEvent::merge({AccessEvent::deviceFields(device), {{"session", session}}}));
    return;
  }
  // "locked" is written even when false, so its absence never has to be interpreted; "reason"
  // appears only with a known cause.
  AccessLogFields own{{"session", session}, {"locked", locked}};
  if (cause) own.emplace("reason", PrivacyScreen::rawValue(*cause));
  log(AccessEvent::privacyOff,
      AccessEvent::merge({AccessEvent::deviceFields(device), std::move(own)}));
}

void AccessLog::settingChanged(std::string_view name, std::string_view value) {
  // Name and value are stored as given. describeSetting later finds the title by this name, so it
  // has to be the setting's key and not its title.
  log(AccessEvent::settingChanged,
      {{"name", name}, {"value", value}, {"by", AccessEvent::localUser}});
}

// `store` is a key from storeTexts, and describeStore shows an unlisted key as it is.
void AccessLog::integrity(std::string_view event, std::string_view store,
                          const std::optional<std::string>& reason) {
  AccessLogFields fields{{"store", store}};
  if (reason) fields.emplace("reason", *reason);
  log(event, std::move(fields));
}

}  // namespace qs
