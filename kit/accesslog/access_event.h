#pragma once
// The closed set of access-log event names, the field groups every event record is built from, and
// the texts the log window shows for the codes inside records.
//
// The event constructors themselves are operations of the store (AccessLog::sessionStarted and the
// rest, access_log.h), so every writer goes through one place and the log stays readable across
// versions. Everything here is a pure function of its arguments; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kit/accesslog/access_log_device.h"
#include "kit/accesslog/access_log_record.h"
#include "kit/accesslog/access_log_route.h"
#include "kit/base/bytes.h"
#include "kit/trust/device_permissions.h"

namespace qs::AccessEvent {

inline constexpr std::string_view hostStart = "host.start";
inline constexpr std::string_view hostStop = "host.stop";
inline constexpr std::string_view pairingRequested = "pairing.requested";
inline constexpr std::string_view pairingAllowed = "pairing.allowed";
inline constexpr std::string_view pairingDenied = "pairing.denied";
inline constexpr std::string_view pairingTimeout = "pairing.timeout";
inline constexpr std::string_view confirmRequested = "confirm.requested";
inline constexpr std::string_view confirmAllowed = "confirm.allowed";
inline constexpr std::string_view confirmDenied = "confirm.denied";
inline constexpr std::string_view confirmTimeout = "confirm.timeout";
inline constexpr std::string_view sessionStart = "session.start";
inline constexpr std::string_view sessionEnd = "session.end";
inline constexpr std::string_view connectionRefused = "connection.refused";
inline constexpr std::string_view deviceForgotten = "device.forgotten";
inline constexpr std::string_view rightsChanged = "rights.changed";
inline constexpr std::string_view actionRefused = "action.refused";
inline constexpr std::string_view fileTransfer = "file.transfer";
inline constexpr std::string_view settingChanged = "setting.changed";
inline constexpr std::string_view integrityAdopted = "integrity.adopted";
inline constexpr std::string_view integrityFailed = "integrity.failed";
inline constexpr std::string_view integrityReset = "integrity.reset";
inline constexpr std::string_view logRetention = "log.retention";
inline constexpr std::string_view logGap = "log.gap";
inline constexpr std::string_view privacyOn = "privacy.on";
inline constexpr std::string_view privacyOff = "privacy.off";

inline constexpr std::array<std::string_view, 25> all = {
    hostStart,        hostStop,         pairingRequested, pairingAllowed,    pairingDenied,
    pairingTimeout,   confirmRequested, confirmAllowed,   confirmDenied,     confirmTimeout,
    sessionStart,     sessionEnd,       connectionRefused, deviceForgotten,  rightsChanged,
    actionRefused,    fileTransfer,     settingChanged,   integrityAdopted,  integrityFailed,
    integrityReset,   logRetention,     logGap,           privacyOn,         privacyOff};

// Texts from outside are cut to these many user-perceived characters after cleaning.
inline constexpr std::size_t deviceNameLimit = 128;
inline constexpr std::size_t remoteLimit = 80;
inline constexpr std::size_t fileNameLimit = 255;
inline constexpr std::size_t failureLimit = 200;

// What "by" holds for changes made by the person at the computer.
inline constexpr std::string_view localUser = "local-user";

// The text-cleaning rule (kit/base/text_cleaning.h): control and invisible formatting or direction
// characters removed, everything else kept in order.
std::string cleanText(std::string_view text);

// The first 16 bytes of the key's SHA-256 as 32 lowercase hexadecimal digits. The relay
// registration uses the same id. Empty only when libcrypto itself fails.
std::string keyID(ByteView key);

// The granted rights' names in the order control, clipboard, audio, files, privacy, joined by ","
// without spaces; "none" when nothing is granted.
std::string describeRights(const DevicePermissions& rights);

// One map of several; a later map's value wins over an earlier one's for the same name.
AccessLogFields merge(std::initializer_list<AccessLogFields> maps);

// "device" (the cleaned name, at most 128 characters), "fingerprint" and "keyId".
AccessLogFields deviceFields(const AccessLogDevice& device);
// "route" ("relay" or "direct") and, for a direct route with a non-empty address, "remote" (cleaned,
// at most 80 characters; written even when cleaning leaves it empty).
AccessLogFields routeFields(const AccessLogRoute& route);

// ---- Texts for the log window ----

// ", through the relay", ", directly" or ", directly from " + "remote", by the record's "route"
// field; empty without one.
std::string describeRoute(const AccessLogRecord& record);
// ", hardened encryption" for "pq1", ", standard encryption" for "classic", else empty.
std::string describeSuite(const AccessLogRecord& record);
// The owner's words for a reason code of a denial, a session end or a refusal; an unknown code
// stands for itself, a missing one reads "no reason given".
std::string describeEndReason(const std::optional<std::string>& code);
// "59 s", "1 min 1 s", "1 h 2 min".
std::string describeDuration(std::int64_t seconds);
// A setting's title by its key; an unknown key stands for itself, a missing one is "?".
std::string describeSetting(const std::optional<std::string>& key);
// A protected store's name by its key; an unknown key stands for itself, a missing one is
// "stored data".
std::string describeStore(const std::optional<std::string>& key);
// How the privacy screen ended, by the "reason" of "privacy.off"; an unknown value stands for
// itself, a missing one is "?".
std::string describePrivacyEnd(const std::optional<std::string>& cause);

}  // namespace qs::AccessEvent
