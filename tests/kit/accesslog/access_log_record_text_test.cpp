/*
 * Checks the English texts shown for log records, and the reading of a record's time. One table
 * pairs events and fields with the exact sentence from AccessLogRecordText::what(); further tables
 * check the phrases of AccessEvent for reasons, durations, settings, stores, routes and suites on
 * their own. Much of it is about fallbacks, where a field is missing, has the wrong kind or holds
 * an unknown code. The last test turns time texts back into moments.
 */
#include "kit/accesslog/access_log_record_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/accesslog/access_event.h"

namespace qs {
namespace {

// Number, time and prev are fixed because no text compared here depends on them. The fields go
// through the constructor, which drops invalid names, so a case with a name such as key_id would
// in fact test a missing field.
AccessLogRecord make(std::string event, AccessLogFields fields) {
  return AccessLogRecord(7, "2025-03-14T09:26:53.589Z", std::move(event), std::move(fields),
                         std::string(AccessLogRecord::genesis));
}

// Several events appear with their fields and again without them. A part without a value drops
// out, like the version of host.start, or turns into a filler, like the question mark of
// rights.changed.
TEST(AccessLogRecordTextTest, SentenceOfEachEvent) {
  struct Case {
    std::string event;
    // The kind of a value counts, not only its text. A seconds field of "60" is text and reads as
    // 0 s, and a locked field of "yes" does not say that the computer was locked, which takes the
    // boolean true.
    AccessLogFields fields;
    std::string sentence;
  };
  // A file transfer has two fallbacks: without a direction it reads as sent, and without a result
  // it reads as not done, with the word failed when no reason is given. Size and hash are left out
  // when the record lacks them.
  const std::vector<Case> cases{
      {"host.start", {{"version", "1.4"}, {"os", "linux"}}, "Quillspan Host started (version 1.4)"},
      {"host.start", {}, "Quillspan Host started"},
      {"host.stop", {}, "Quillspan Host was quit"},
      {"pairing.requested", {{"route", "relay"}, {"suite", "pq1"}},
       "Asked to pair, through the relay, hardened encryption"},
      {"pairing.requested", {{"route", "direct"}, {"remote", "10.0.0.2"}, {"suite", "classic"}},
       "Asked to pair, directly from 10.0.0.2, standard encryption"},
      {"pairing.requested", {{"suite", "pq2"}}, "Asked to pair"},
      {"pairing.allowed", {{"rights", "control,files"}},
       "Pairing allowed with the rights: control,files"},
      {"pairing.allowed", {}, "Pairing allowed"},
      {"pairing.denied", {{"reason", "user"}}, "Pairing denied (denied at the computer)"},
      {"pairing.denied", {}, "Pairing denied (no reason given)"},
      {"pairing.timeout", {}, "Pairing request ran out without an answer"},
      {"confirm.requested", {{"route", "direct"}, {"suite", "classic"}},
       "Asked for the connection to be confirmed, directly, standard encryption"},
      {"confirm.allowed", {}, "Connection confirmed at the computer"},
      {"confirm.denied", {{"reason", "busy"}},
       "Connection not confirmed (another request was open or had just been answered)"},
      {"confirm.timeout", {}, "Connection not confirmed within the time"},
      {"session.start",
       {{"route", "relay"}, {"suite", "pq1"}, {"rights", "control,clipboard,audio"}},
       "Session started, through the relay, hardened encryption; rights: control,clipboard,audio"},
      {"session.start", {}, "Session started"},
      {"session.end", {{"seconds", 3725}, {"reason", "idle-timeout"}},
       "Session ended after 1 h 2 min (no input for the set time)"},
      {"session.end", {{"seconds", "60"}}, "Session ended after 0 s (no reason given)"},
      {"connection.refused", {{"reason", "downgrade"}, {"route", "relay"}},
       "Connection refused: the device used hardened encryption before and now asked for "
       "standard, through the relay"},
      {"device.forgotten", {}, "Device removed on this computer"},
      {"rights.changed", {{"rights", "none"}}, "Rights changed to: none"},
      {"rights.changed", {}, "Rights changed to: ?"},
      {"action.refused", {{"right", "files"}}, "Tried to use files without the right to"},
      {"action.refused", {}, "Tried to use something without the right to"},
      {"file.transfer",
       {{"direction", "incoming"},
        {"name", "report.pdf"},
        {"size", 2048},
        {"result", "completed"},
        {"sha256", "00ab"}},
       "File received: \u201Creport.pdf\u201D (2048 bytes), SHA-256 00ab"},
      {"file.transfer", {{"name", "a.txt"}, {"result", "completed"}},
       "File sent: \u201Ca.txt\u201D"},
      {"file.transfer",
       {{"direction", "outgoing"},
        {"name", "a.txt"},
        {"size", 5},
        {"result", "failed"},
        {"reason", "disk full"}},
       "File not sent: \u201Ca.txt\u201D (5 bytes): disk full"},
      {"file.transfer", {{"direction", "incoming"}},
       "File not received: \u201C?\u201D: failed"},
      {"setting.changed", {{"name", "lockOnEnd"}, {"value", "on"}},
       "Setting changed: Lock when a session ends \u2192 on"},
      {"setting.changed", {{"name", "custom"}}, "Setting changed: custom \u2192 ?"},
      {"integrity.adopted", {{"store", "settings"}},
       "Protection of the security settings switched on: what was stored was taken over"},
      {"integrity.failed",
       {{"store", "accessLog"}, {"reason", "the note of the last record is missing"}},
       "The last lines of the access log were changed outside Quillspan and are not used (the "
       "note of the last record is missing)"},
      {"integrity.failed", {}, "The stored data were changed outside Quillspan and are not used"},
      {"integrity.reset", {{"store", "pairings"}},
       "The paired devices and their rights were started afresh"},
      {"log.retention", {{"removed", 2}, {"through", "2024-02"}, {"months", 12}},
       "Old log files deleted: 2 (months up to 2024-02)"},
      {"log.retention", {}, "Old log files deleted: ? (months up to ?)"},
      {"privacy.on", {}, "Privacy screen switched on (this computer's displays covered)"},
      {"privacy.off", {{"reason", "local-key"}, {"locked", true}},
       "Privacy screen switched off (with the key press at this computer); the computer was "
       "locked"},
      {"privacy.off", {{"locked", "yes"}}, "Privacy screen switched off (?)"},
      {"privacy.off", {{"reason", "session-end"}, {"locked", false}},
       "Privacy screen switched off (because the session ended)"},
      {"log.gap", {{"lost", 3}}, "3 records could not be written and are missing here"},
      {"log.gap", {}, "Some records could not be written and are missing here"},
      {"custom.event", {{"a", 1}}, "custom.event"},
  };
  for (const auto& c : cases) {
    // An event without a sentence of its own, such as custom.event, is shown by its name alone,
    // without its fields.
    EXPECT_EQ(AccessLogRecordText::what(make(c.event, c.fields)), c.sentence) << c.event;
  }
}

TEST(AccessLogRecordTextTest, EndReasonTexts) {
  // Missing and unknown reasons differ: nullopt gives a fixed phrase, while a code without a text
  // comes back unchanged, so the reader still sees it. The empty code counts as unknown and gives
  // an empty text.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "no reason given"},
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
      {"something-new", "something-new"},
      {"", ""},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(AccessEvent::describeEndReason(code), text) << code.value_or("(missing)");
  }
}

TEST(AccessLogRecordTextTest, DurationTexts) {
  // From one hour on the seconds are cut off, not rounded: 3725 is 1 h, 2 min and 5 s and gives 1
  // h 2 min. Zero parts stay, as in 1 min 0 s. Hours do not turn into days, so 90061, which is 25
  // times 3600 plus 61, gives 25 h 1 min.
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "0 s"},          {59, "59 s"},          {60, "1 min 0 s"},
      {61, "1 min 1 s"},   {3599, "59 min 59 s"}, {3600, "1 h 0 min"},
      {3725, "1 h 2 min"}, {90061, "25 h 1 min"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(AccessEvent::describeDuration(seconds), text) << seconds;
  }
}

TEST(AccessLogRecordTextTest, SettingStoreAndPrivacyEndTexts) {
  using Table = std::vector<std::pair<std::optional<std::string>, std::string>>;
  // An unknown setting is shown by its key, and a missing key gives a question mark.
  const Table settings{
      {"requireHardened", "Require hardened encryption"},
      {"shareRelay", "Share remote access with paired devices"},
      {"lockOnEnd", "Lock when a session ends"},
      {"idleMinutes", "End session after minutes without input"},
      {"confirmConnections", "Confirm every connection at this computer"},
      {"relay", "Remote access (relay)"},
      {"logRetentionMonths", "Keep the access log for months"},
      {"other", "other"},
      {std::nullopt, "?"},
  };
  for (const auto& [key, text] : settings) EXPECT_EQ(AccessEvent::describeSetting(key), text);

  // A missing store gets a phrase instead of a question mark, because it is the subject of a
  // sentence: integrity.failed without fields begins "The stored data were changed". The phrases
  // carry no article, as the sentence supplies it.
  const Table stores{
      {"pairings", "paired devices and their rights"},
      {"settings", "security settings"},
      {"relayOrigin", "relay settings handed over by a computer"},
      {"accessLog", "last lines of the access log"},
      {"other", "other"},
      {std::nullopt, "stored data"},
  };
  for (const auto& [key, text] : stores) EXPECT_EQ(AccessEvent::describeStore(key), text);

  // Each phrase has to fit in the parentheses after "Privacy screen switched off".
  const Table privacyEnds{
      {"device", "by the device"},
      {"local-key", "with the key press at this computer"},
      {"right-removed", "because the right was taken away here"},
      {"session-end", "because the session ended"},
      {"uncoverable-screen", "because a screen that cannot be darkened was connected"},
      {"not-darkened", "because the screens could not be darkened"},
      {"other", "other"},
      {std::nullopt, "?"},
  };
  for (const auto& [cause, text] : privacyEnds) {
    EXPECT_EQ(AccessEvent::describePrivacyEnd(cause), text);
  }
}

TEST(AccessLogRecordTextTest, RouteAndSuiteTexts) {
  struct Case {
    AccessLogFields fields;
    std::string route;
    std::string suite;
  };
  // Each text brings its own leading comma, so it can be appended to a sentence, and is empty when
  // there is nothing to say. The other route values tried here, even the boolean true, read as
  // direct. With the relay the remote is not named, and a remote without a route gives nothing.
  // Suite codes match by exact case, so PQ1 gives no text though pq1 does.
  const std::vector<Case> cases{
      {{{"route", "relay"}, {"remote", "10.0.0.2"}, {"suite", "pq1"}},
       ", through the relay",
       ", hardened encryption"},
      {{{"route", "direct"}, {"remote", "10.0.0.2"}, {"suite", "classic"}},
       ", directly from 10.0.0.2",
       ", standard encryption"},
      {{{"route", "direct"}, {"remote", ""}}, ", directly from ", ""},
      {{{"route", "elsewhere"}, {"suite", "PQ1"}}, ", directly", ""},
      {{{"route", true}, {"suite", 1}}, ", directly", ""},
      {{{"remote", "10.0.0.2"}}, "", ""},
  };
  for (const auto& c : cases) {
    const auto record = make("session.start", c.fields);
    EXPECT_EQ(AccessEvent::describeRoute(record), c.route);
    EXPECT_EQ(AccessEvent::describeSuite(record), c.suite);
  }
}

TEST(AccessLogRecordTextTest, WhoAndFieldText) {
  // The device name decides. With it the fingerprint is added in parentheses, while a fingerprint
  // alone is ignored and the record is put down to this computer.
  EXPECT_EQ(AccessLogRecordText::who(make("x", {{"device", "Pad"}, {"fingerprint", "63:0D:CD:29"}})),
            "Pad (63:0D:CD:29)");
  EXPECT_EQ(AccessLogRecordText::who(make("x", {{"device", "Pad"}})), "Pad");
  EXPECT_EQ(AccessLogRecordText::who(make("x", {{"fingerprint", "63:0D:CD:29"}})), "This computer");
  EXPECT_EQ(AccessLogRecordText::who(make("x", {})), "This computer");

  const auto record = make("x", {{"text", "a b"}, {"number", -12}, {"yes", true}, {"no", false}});
  EXPECT_EQ(AccessLogRecordText::fieldText(record, "text"), "a b");
  EXPECT_EQ(AccessLogRecordText::fieldText(record, "number"), "-12");
  EXPECT_EQ(AccessLogRecordText::fieldText(record, "yes"), "yes");
  EXPECT_EQ(AccessLogRecordText::fieldText(record, "no"), "no");
  // Returning nullopt rather than an empty text lets a caller tell a missing field from an empty
  // one and choose its own fallback.
  EXPECT_EQ(AccessLogRecordText::fieldText(record, "missing"), std::nullopt);
}

TEST(AccessLogRecordTextTest, DateOfTimeTexts) {
  using Moment = AccessLogRecordText::Moment;
  const auto at = [](std::int64_t ms) { return Moment(std::chrono::milliseconds(ms)); };
  struct Case {
    std::string text;
    // An empty moment means that the text has to be refused as a whole, not read in part.
    std::optional<Moment> moment;
  };
  // The fraction is required but its length is free: .5 means 500 ms, and digits after the third
  // are cut, so .589123 gives 589. The offset is subtracted to reach UTC: 10:26:53 at +01:00 and
  // 08:56:53 at -00:30 are both 09:26:53. It needs its colon, the date has to exist in the
  // calendar, hour 24 is refused, and nothing may follow the zone.
  const std::vector<Case> cases{
      {"2025-03-14T09:26:53.589Z", at(1741944413589)},
      {"1970-01-01T00:00:00.000Z", at(0)},
      {"1969-12-31T23:59:59.999Z", at(-1)},
      {"2024-02-29T00:00:00.000Z", at(1709164800000)},
      {"2025-03-14T09:26:53.5Z", at(1741944413500)},
      {"2025-03-14T09:26:53.589123Z", at(1741944413589)},
      {"2025-03-14T10:26:53.589+01:00", at(1741944413589)},
      {"2025-03-14T08:56:53.589-00:30", at(1741944413589)},
      {"2025-03-14T09:26:53Z", std::nullopt},
      {"2025-03-14T09:26:53.Z", std::nullopt},
      {"2025-02-29T00:00:00.000Z", std::nullopt},
      {"2025-13-01T00:00:00.000Z", std::nullopt},
      {"2025-03-14T24:00:00.000Z", std::nullopt},
      {"2025-03-14 09:26:53.589Z", std::nullopt},
      {"2025-03-14T09:26:53.589", std::nullopt},
      {"2025-03-14T09:26:53.589+0100", std::nullopt},
      {"2025-03-14T09:26:53.589Zx", std::nullopt},
      {"9999-12-31T23:59:59.999Z", at(253402300799999)},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  // The case in the year 9999 needs a Moment with enough range: a signed 64-bit count of
  // nanoseconds since 1970 ends in 2262.
  for (const auto& c : cases) EXPECT_EQ(AccessLogRecordText::date(c.text), c.moment) << c.text;

  // date() has to undo AccessLogRecord::timestamp() to the millisecond, before 1970 as well. The
  // last two values fall on the leap days of 2000 and 2400, the latter 123 ms after midnight.
  for (const std::int64_t ms : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{951782400000},
                                std::int64_t{13574563200123}}) {
    EXPECT_EQ(AccessLogRecordText::date(AccessLogRecord::timestamp(ms)), at(ms)) << ms;
  }
}

}  // namespace
}  // namespace qs
