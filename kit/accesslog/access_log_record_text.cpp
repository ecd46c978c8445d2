/*
 * Turns an access record into text for people and its time into a moment. what() picks a sentence
 * by the event name and fills it from the record's fields through fieldText, while who() names the
 * device or this computer. A missing field never makes a sentence fail: its clause is dropped or a
 * fallback takes its place. date() parses the time text strictly and returns nothing for a form it
 * does not know. No state is shared, so the functions can be called in any order.
 */
#include "kit/accesslog/access_log_record_text.h"

#include <cstdint>

#include "kit/accesslog/access_event.h"

namespace qs::AccessLogRecordText {
namespace {

// Stands for the device in who() when the record has no "device" field.
constexpr std::string_view thisComputer = "This computer";

// The sentences are joined from these pieces with nothing put between them, so a piece carries its
// own leading or trailing space. Where one ends inside an open bracket, the code that uses it adds
// the closing one.
constexpr std::string_view hostStarted = "Quillspan Host started";
constexpr std::string_view hostStartedVersion = " (version ";
constexpr std::string_view hostStopped = "Quillspan Host was quit";
constexpr std::string_view pairingAsked = "Asked to pair";
constexpr std::string_view pairingAllowed = "Pairing allowed";
constexpr std::string_view pairingAllowedRights = " with the rights: ";
// The bracket opened here is closed in sentenceOf, after the reason.
constexpr std::string_view pairingDenied = "Pairing denied (";
constexpr std::string_view pairingTimedOut = "Pairing request ran out without an answer";
constexpr std::string_view confirmAsked = "Asked for the connection to be confirmed";
constexpr std::string_view confirmAllowed = "Connection confirmed at the computer";
constexpr std::string_view confirmDenied = "Connection not confirmed (";
constexpr std::string_view confirmTimedOut = "Connection not confirmed within the time";
constexpr std::string_view sessionStarted = "Session started";
constexpr std::string_view sessionStartedRights = "; rights: ";
constexpr std::string_view sessionEnded = "Session ended after ";
constexpr std::string_view connectionRefused = "Connection refused: ";
constexpr std::string_view deviceForgotten = "Device removed on this computer";
constexpr std::string_view rightsChanged = "Rights changed to: ";
constexpr std::string_view actionRefusedStart = "Tried to use ";
constexpr std::string_view actionRefusedEnd = " without the right to";
constexpr std::string_view somethingRight = "something";
constexpr std::string_view settingChanged = "Setting changed: ";
// A right arrow with a space on each side, between the setting and its new value.
constexpr std::string_view settingArrow = " \u2192 ";
constexpr std::string_view integrityAdoptedStart = "Protection of the ";
constexpr std::string_view integrityAdoptedEnd = " switched on: what was stored was taken over";
constexpr std::string_view integrityFailedStart = "The ";
constexpr std::string_view integrityFailedEnd = " were changed outside Quillspan and are not used";
constexpr std::string_view integrityResetStart = "The ";
constexpr std::string_view integrityResetEnd = " were started afresh";
constexpr std::string_view retentionStart = "Old log files deleted: ";
constexpr std::string_view retentionMonths = " (months up to ";
constexpr std::string_view privacyOn = "Privacy screen switched on (this computer's displays covered)";
constexpr std::string_view privacyOff = "Privacy screen switched off (";
constexpr std::string_view privacyLocked = "; the computer was locked";
// Takes the place of the number when the record does not say how many were lost, giving "Some
// records could not be written".
constexpr std::string_view gapSome = "Some";
constexpr std::string_view gapEnd = " records could not be written and are missing here";

constexpr std::string_view fileReceived = "received";
constexpr std::string_view fileSent = "sent";
constexpr std::string_view fileDone = "File ";
constexpr std::string_view fileNotDone = "File not ";
// Typographic quotation marks around the file name; the name itself goes in unchanged.
constexpr std::string_view fileNameOpen = ": \u201C";
constexpr std::string_view fileNameClose = "\u201D";
constexpr std::string_view fileSizeOpen = " (";
constexpr std::string_view fileSizeClose = " bytes)";
constexpr std::string_view fileDigest = ", SHA-256 ";
constexpr std::string_view fileFailedDefault = "failed";

constexpr std::string_view unknown = "?";

// Only an absent text gets the fallback; a text that is present but empty is kept.
std::string orElse(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? *text : std::string(fallback);
}

std::string inBrackets(const std::string& text) { return " (" + text + ")"; }

// An incoming, completed transfer of a.txt with size 1200 reads: File received: “a.txt” (1200
// bytes), followed by the digest if there is one. Without a size or digest that part is left out,
// but a missing name shows as "?".
std::string fileSentence(const AccessLogRecord& record) {
  // Any direction but "incoming" counts as sent, a missing one included, since an absent optional
  // never equals a text.
  const std::string verb(fieldText(record, "direction") == "incoming" ? fileReceived : fileSent);
  const auto size = fieldText(record, "size");
  const std::string namePart = std::string(fileNameOpen) + orElse(fieldText(record, "name"), unknown) +
                               std::string(fileNameClose) +
                               (size ? std::string(fileSizeOpen) + *size + std::string(fileSizeClose)
                                     : std::string());
  // Any other result, or none, is told as a failure with its reason.
  if (fieldText(record, "result") == "completed") {
    const auto digest = fieldText(record, "sha256");
    return std::string(fileDone) + verb + namePart +
           (digest ? std::string(fileDigest) + *digest : std::string());
  }
  return std::string(fileNotDone) + verb + namePart + ": " +
         orElse(fieldText(record, "reason"), fileFailedDefault);
}

// An absent reason is passed on as absent, so the wording for that case is chosen by
// describeEndReason and not here.
std::string reasonText(const AccessLogRecord& record) {
  return AccessEvent::describeEndReason(fieldText(record, "reason"));
}

std::string storeText(const AccessLogRecord& record) {
  return AccessEvent::describeStore(fieldText(record, "store"));
}

// Compares the event with each known name and returns at the first match. An event without a
// branch falls through to the end and shows its raw name, so a new event needs its branch here to
// get a sentence.
std::string sentenceOf(const AccessLogRecord& record) {
  namespace Event = AccessEvent;
  // A view into the record, which outlives this call.
  const std::string_view event = record.event;
  // These three keep the branches short; route and suite are worked out only in the branches that
  // call them.
  const auto field = [&](std::string_view name) { return fieldText(record, name); };
  const auto route = [&] { return AccessEvent::describeRoute(record); };
  const auto suite = [&] { return AccessEvent::describeSuite(record); };

  if (event == Event::hostStart) {
    const auto version = field("version");
    return std::string(hostStarted) +
           (version ? std::string(hostStartedVersion) + *version + ")" : std::string());
  }
  if (event == Event::hostStop) return std::string(hostStopped);
  if (event == Event::pairingRequested) return std::string(pairingAsked) + route() + suite();
  if (event == Event::pairingAllowed) {
    // The rights clause appears only if the record carries them.
    const auto rights = field("rights");
    return std::string(pairingAllowed) +
           (rights ? std::string(pairingAllowedRights) + *rights : std::string());
  }
  if (event == Event::pairingDenied) return std::string(pairingDenied) + reasonText(record) + ")";
  if (event == Event::pairingTimeout) return std::string(pairingTimedOut);
  if (event == Event::confirmRequested) return std::string(confirmAsked) + route() + suite();
  if (event == Event::confirmAllowed) return std::string(confirmAllowed);
  if (event == Event::confirmDenied) return std::string(confirmDenied) + reasonText(record) + ")";
  if (event == Event::confirmTimeout) return std::string(confirmTimedOut);
  if (event == Event::sessionStart) {
    const auto rights = field("rights");
    return std::string(sessionStarted) + route() + suite() +
           (rights ? std::string(sessionStartedRights) + *rights : std::string());
  }
  if (event == Event::sessionEnd) {
    // Read as an integer and not through fieldText, because describeDuration is given a number. A
    // missing field, or a value that yields no integer, counts as 0 seconds.
    const auto seconds = record.fields.find("seconds");
    const std::int64_t length =
        seconds == record.fields.end() ? 0 : seconds->second.asInt().value_or(0);
    return std::string(sessionEnded) + AccessEvent::describeDuration(length) +
           inBrackets(reasonText(record));
  }
  if (event == Event::connectionRefused) {
    return std::string(connectionRefused) + reasonText(record) + route();
  }
  if (event == Event::deviceForgotten) return std::string(deviceForgotten);
  // The sentence ends in the rights, so a missing field shows as "?" and does not leave it hanging
  // after the colon.
  if (event == Event::rightsChanged) return std::string(rightsChanged) + orElse(field("rights"), unknown);
  if (event == Event::actionRefused) {
    return std::string(actionRefusedStart) + orElse(field("right"), somethingRight) +
           std::string(actionRefusedEnd);
  }
  if (event == Event::fileTransfer) return fileSentence(record);
  if (event == Event::settingChanged) {
    return std::string(settingChanged) + AccessEvent::describeSetting(field("name")) +
           std::string(settingArrow) + orElse(field("value"), unknown);
  }
  if (event == Event::integrityAdopted) {
    return std::string(integrityAdoptedStart) + storeText(record) + std::string(integrityAdoptedEnd);
  }
  if (event == Event::integrityFailed) {
    // This reason is shown as recorded, without describeEndReason, and its brackets are dropped
    // along with it when absent.
    const auto reason = field("reason");
    return std::string(integrityFailedStart) + storeText(record) + std::string(integrityFailedEnd) +
           (reason ? inBrackets(*reason) : std::string());
  }
  if (event == Event::integrityReset) {
    return std::string(integrityResetStart) + storeText(record) + std::string(integrityResetEnd);
  }
  if (event == Event::logRetention) {
    // Both values can be missing independently: with 3 removed and no last month it reads "Old log
    // files deleted: 3 (months up to ?)".
    return std::string(retentionStart) + orElse(field("removed"), unknown) +
           std::string(retentionMonths) + orElse(field("through"), unknown) + ")";
  }
  if (event == Event::privacyOn) return std::string(privacyOn);
  if (event == Event::privacyOff) {
    const auto locked = record.fields.find("locked");
    // Only a boolean true adds the remark about locking; a missing field or a value that yields no
    // boolean counts as not locked.
    const bool wasLocked =
        locked != record.fields.end() && locked->second.asBool().value_or(false);
    return std::string(privacyOff) + AccessEvent::describePrivacyEnd(field("reason")) + ")" +
           (wasLocked ? std::string(privacyLocked) : std::string());
  }
  if (event == Event::logGap) return orElse(field("lost"), gapSome) + std::string(gapEnd);
  // Keeps a record with an unknown event visible in place of an empty sentence.
  return record.event;
}

// Reads exactly `count` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Makes a short text fail here instead of being read past its end, which date() relies on for
  // its own checks.
  if (at + count > text.size()) return std::nullopt;
  // An int is wide enough because the callers ask for four digits at most.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Looks only in the fields map, so the record's own time, event and prev are not found by name.
// The value comes back as text whatever its kind.
std::optional<std::string> fieldText(const AccessLogRecord& record, std::string_view name) {
  // The map compares std::string keys, so the view is copied into one for the lookup.
  const auto found = record.fields.find(std::string(name));
  if (found == record.fields.end()) return std::nullopt;
  return found->second.text();
}

std::string what(const AccessLogRecord& record) { return sentenceOf(record); }

// A fingerprint is shown only beside a device name; without "device" the record counts as this
// computer's, even if a fingerprint is present.
std::string who(const AccessLogRecord& record) {
  const auto device = fieldText(record, "device");
  if (!device) return std::string(thisComputer);
  const auto fingerprint = fieldText(record, "fingerprint");
  return fingerprint ? *device + inBrackets(*fingerprint) : *device;
}

std::optional<Moment> date(const AccessLogRecord& record) {
  return date(record.time);
}

std::optional<Moment> date(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDThh:mm:ss.f+ then Z or a +hh:mm / -hh:mm offset.
  const auto year = digits(text, 0, 4);
  const auto monthNumber = digits(text, 5, 2);
  const auto dayNumber = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  // The digit checks come first: once the seconds at 17 and 18 are read, the text has at least 19
  // characters and the separators can be indexed. Position 19 needs the size check just before it.
  if (!year || !monthNumber || !dayNumber || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.size() < 20 || text[19] != '.') {
    return std::nullopt;
  }
  const year_month_day day{std::chrono::year(*year), std::chrono::month(*monthNumber),
                           std::chrono::day(*dayNumber)};
  // ok() refuses days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
  // refused too.
  if (!day.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t at = 20;
  int milliseconds = 0;
  int fractionDigits = 0;
  // Digits after the third are counted and skipped, which cuts to the millisecond and does not
  // round: .9999 gives 999.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++fractionDigits) {
    if (fractionDigits < 3) milliseconds = milliseconds * 10 + (text[at] - '0');
  }
  // A point must be followed by at least one digit.
  if (fractionDigits == 0) return std::nullopt;
  // Fills up a short fraction: .5 was read as 5 and becomes 500.
  for (int i = fractionDigits; i < 3; ++i) milliseconds *= 10;

  int offsetMinutes = 0;
  const std::string_view zone = text.substr(at);
  // Only an uppercase Z stands for UTC; anything else must be a six-character offset such as
  // +02:00, with nothing after it.
  if (zone != "Z") {
    const auto offsetHours = digits(zone, 1, 2);
    const auto offsetRest = digits(zone, 4, 2);
    // The size is tested first, so the characters of an empty or short zone are never indexed.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !offsetHours || !offsetRest || *offsetHours > 23 || *offsetRest > 59) {
      return std::nullopt;
    }
    offsetMinutes = (*offsetHours * 60 + *offsetRest) * (zone[0] == '-' ? -1 : 1);
  }
  // The offset is subtracted because local time runs ahead of UTC by it:
  // 2024-03-01T01:30:00.5+02:00 has offset 120 and becomes 2024-02-29T23:30:00.500 UTC.
  return Moment(sys_days(day)) + hours(*hour) + minutes(*minute) + seconds(*second) +
         std::chrono::milliseconds(milliseconds) - minutes(offsetMinutes);
}

}  // namespace qs::AccessLogRecordText
