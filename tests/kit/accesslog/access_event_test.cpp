/*
 * Checks that calls on AccessLog for hosts, pairing, sessions, files, privacy and settings end up
 * as the right event name and field map. The fixture opens a store in its own temporary folder
 * with a fixed clock and a manual executor, the test queues its calls, and written() then runs the
 * queue and parses the month file back into records. Tables of cases hold the expected maps, and
 * records are matched to cases by position. The remaining tests call the pure helpers directly:
 * key ids, base64 keys, rights text, merging, cleaning and the list of event names.
 */
#include "kit/accesslog/access_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kit/accesslog/access_log.h"
#include "tests/support/manual_executor.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Key bytes 0x00..0x1F; its fingerprint and key id as Python's hashlib computes them.
const Bytes key = [] {
  // Sized first and then filled by index, so that byte i holds the value i and the last of the 32
  // is 0x1F.
  Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}();
// 32 bytes encode to 44 base64 characters including one padding sign; DeviceFromBase64Key relies
// on that length when it drops the first character.
const std::string keyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string keyFingerprint = "63:0D:CD:29";
const std::string keyIdText = "630dcd2966c4336691125448bbb25b4f";

// Copies key during static initialisation, so it has to stay below key in this file: globals of
// one file are initialised in the order they are written.
const AccessLogDevice pad{"Pad", key};
// The three fields expected wherever a record names this device. They come from the constants
// above and not from AccessEvent::deviceFields, so a wrong hash or format in the tested code
// cannot also slip into the expectation.
const AccessLogFields padFields{
    {"device", "Pad"}, {"fingerprint", keyFingerprint}, {"keyId", keyIdText}};

// A relayed connection has no address, so the records expected for it hold route but no remote
// field.
const AccessLogRoute relayed{true, std::nullopt};
const AccessLogRoute direct{false, std::string("192.168.1.20")};

// "a" repeated, so that cuts are easy to state.
std::string repeated(std::size_t count, const std::string& piece = "a") {
  // The count is in pieces, not bytes, so a piece of several bytes gives a text longer than count
  // bytes.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Several scalars, one character each: thumbs up with a skin tone, and a flag of two regional
// indicators. (Emoji joined by U+200D are not: cleaning removes the joiner.)
const std::string thumbsUp = "\U0001F44D\U0001F3FD";
const std::string flag = "\U0001F1E9\U0001F1EA";

// Allows combinations the two constants above don't cover, such as a relayed route that still has
// an address.
AccessLogRoute route(bool throughRelay, std::optional<std::string> remote) {
  return AccessLogRoute{throughRelay, std::move(remote)};
}

// Works on its own copy of fields, so padFields stays unchanged for the next case. On a shared
// name the entry from more wins.
AccessLogFields with(AccessLogFields fields, const AccessLogFields& more) {
  for (const auto& [name, value] : more) fields.insert_or_assign(name, value);
  return fields;
}

// Records through a real store on a manual queue and reads back what reached the month file.
class AccessEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name does
    // so for tests within one process. The folder is removed first because an earlier process with
    // the same id may have left one behind.
    folder_ = fs::temp_directory_path() /
              ("qs-access-event-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::shared_ptr<AccessLog> open() {
    // The clock stands still at 2025-03-14 09:26:53.589 UTC, which is why written() can name the
    // month file outright. Work goes to executor_, so the test decides when it runs.
    return AccessLog::create(
        folder_, std::nullopt, 12,
        [] { return system_clock::time_point(std::chrono::milliseconds(1741944413589)); },
        executor_);
  }

  std::vector<AccessLogRecord> written() {
    // The queued work has to run before the file is read; without this the records would still be
    // waiting on the manual executor.
    executor_->runReady();
    // This name belongs to the month of the clock in open(), so the two must change together. If
    // the file doesn't exist, no line is read and the callers' size check fails.
    std::ifstream in(folder_ / "access-2025-03.log", std::ios::binary);
    std::vector<AccessLogRecord> records;
    for (std::string line; std::getline(in, line);) {
      auto record = AccessLogRecord::fromLine(line);
      // A line that doesn't parse fails the test with its text and is left out of the result, so
      // the optional is never dereferenced while empty.
      EXPECT_TRUE(record) << line;
      if (record) records.push_back(*record);
    }
    return records;
  }

  fs::path folder_;
  // Shared with the store that open() creates; written() must drive this same executor or nothing
  // would reach the file.
  std::shared_ptr<ManualExecutor> executor_ = std::make_shared<ManualExecutor>();
};

TEST_F(AccessEventTest, EachConstructorWritesItsEventAndFields) {
  // One call on the log, with the event and the complete field map it must produce. Maps are
  // compared whole, so an unexpected extra field fails just as a missing one does.
  struct Case {
    std::string name;
    std::function<void(AccessLog&)> record;
    std::string event;
    AccessLogFields fields;
  };
  // The leading zero byte and the high bytes show that the hex text keeps two lower-case digits
  // for each byte: 00ab10ff.
  const Bytes digest{0x00, 0xab, 0x10, 0xff};
  const auto viewOnly = DevicePermissions::viewOnly();
  // The flags stand in the order control, clipboard, audio, files, privacy, so the second and
  // fourth give "clipboard,files".
  const auto clipboardAndFiles = DevicePermissions{false, true, false, true, false};

  const std::vector<Case> cases{
      {"host start with the settings snapshot",
       [](AccessLog& log) {
         // The settings are merged into the same flat map as version and os, which is why the next
         // case can override both of those through it.
         log.hostStarted("1.4", "linux", {{"hardened", true}, {"idleMinutes", 30}});
       },
       "host.start",
       {{"version", "1.4"}, {"os", "linux"}, {"hardened", true}, {"idleMinutes", 30}}},
      {"host start extras override version and os",
       [](AccessLog& log) { log.hostStarted("1.4", "linux", {{"version", "?"}, {"os", "mac"}}); },
       "host.start",
       {{"version", "?"}, {"os", "mac"}}},
      {"host stop", [](AccessLog& log) { log.hostStopped(); }, "host.stop", {}},
      {"pairing requested over the relay, no rights or reason",
       [](AccessLog& log) {
         // An absent right or reason leaves its field out altogether; it is not written as an
         // empty text.
         log.prompt(AccessEvent::pairingRequested, "1A2B3C4D", pad, relayed, CipherSuite::pq1,
                    std::nullopt, std::nullopt);
       },
       "pairing.requested",
       with(padFields, {{"route", "relay"}, {"session", "1A2B3C4D"}, {"suite", "pq1"}})},
      {"pairing allowed with rights",
       [&](AccessLog& log) {
         log.prompt(AccessEvent::pairingAllowed, "1A2B3C4D", pad, direct, CipherSuite::classic,
                    clipboardAndFiles, std::nullopt);
       },
       "pairing.allowed",
       with(padFields, {{"route", "direct"},
                        {"remote", "192.168.1.20"},
                        {"session", "1A2B3C4D"},
                        {"suite", "classic"},
                        {"rights", "clipboard,files"}})},
      {"confirm denied keeps the reason as passed",
       [](AccessLog& log) {
         log.prompt(AccessEvent::confirmDenied, "S", pad, relayed, CipherSuite::classic,
                    std::nullopt, std::string("unpaired"));
       },
       "confirm.denied",
       with(padFields,
            {{"route", "relay"}, {"session", "S"}, {"suite", "classic"}, {"reason", "unpaired"}})},
      {"session start",
       [](AccessLog& log) {
         log.sessionStarted("1A2B3C4D", pad, direct, CipherSuite::pq1,
                            DevicePermissions::standard());
       },
       "session.start",
       with(padFields, {{"route", "direct"},
                        {"remote", "192.168.1.20"},
                        {"session", "1A2B3C4D"},
                        {"suite", "pq1"},
                        {"rights", "control,clipboard,audio"}})},
      {"session end with negative seconds records zero",
       [](AccessLog& log) {
         // A negative length is raised to 0, and the seconds field is still written.
         log.sessionEnded("S", pad, relayed, CipherSuite::pq1, -5, "idle-timeout");
       },
       "session.end",
       with(padFields, {{"route", "relay"},
                        {"session", "S"},
                        {"suite", "pq1"},
                        {"seconds", 0},
                        {"reason", "idle-timeout"}})},
      {"session end with its length",
       [](AccessLog& log) {
         log.sessionEnded("S", pad, relayed, CipherSuite::classic, 3725, "device");
       },
       "session.end",
       with(padFields, {{"route", "relay"},
                        {"session", "S"},
                        {"suite", "classic"},
                        {"seconds", 3725},
                        {"reason", "device"}})},
      {"connection refused without a device still has the route",
       [](AccessLog& log) {
         // Without a device the name, fingerprint and key id are all left out, and without a suite
         // that field is too; route, reason and session remain.
         log.connectionRefused("unknown-device-relay", "S", std::nullopt, relayed, std::nullopt);
       },
       "connection.refused",
       {{"route", "relay"}, {"reason", "unknown-device-relay"}, {"session", "S"}}},
      {"connection refused with device and suite",
       [](AccessLog& log) {
         log.connectionRefused("downgrade", "S", pad, direct, CipherSuite::classic);
       },
       "connection.refused",
       with(padFields, {{"route", "direct"},
                        {"remote", "192.168.1.20"},
                        {"reason", "downgrade"},
                        {"session", "S"},
                        {"suite", "classic"}})},
      {"device forgotten", [](AccessLog& log) { log.deviceForgotten(pad); }, "device.forgotten",
       with(padFields, {{"by", "local-user"}})},
      {"rights changed to nothing",
       [&](AccessLog& log) { log.rightsChanged(pad, viewOnly); },
       "rights.changed",
       with(padFields, {{"rights", "none"}, {"by", "local-user"}})},
      {"action refused",
       [](AccessLog& log) { log.actionRefused("S", pad, DeviceRight::files); },
       "action.refused",
       with(padFields, {{"session", "S"}, {"right", "files"}})},
      {"file received and completed with a digest",
       [&](AccessLog& log) {
         // The true marks the file as incoming, and the absent last argument, the failure reason,
         // is what makes the result "completed".
         log.fileTransfer("S", pad, true, "report.pdf", 2048, digest, std::nullopt);
       },
       "file.transfer",
       with(padFields, {{"session", "S"},
                        {"direction", "incoming"},
                        {"name", "report.pdf"},
                        {"size", 2048},
                        {"result", "completed"},
                        {"sha256", "00ab10ff"}})},
      {"file sent and completed without a digest",
       [](AccessLog& log) {
         log.fileTransfer("S", pad, false, "a.txt", 1, std::nullopt, std::nullopt);
       },
       "file.transfer",
       with(padFields, {{"session", "S"},
                        {"direction", "outgoing"},
                        {"name", "a.txt"},
                        {"size", 1},
                        {"result", "completed"}})},
      {"failed transfer has a cleaned reason and never a digest",
       [&](AccessLog& log) {
         // A reason makes the result "failed" and drops the digest even though one is passed.
         // Cleaning comes before the cut to 200 characters: "diskfull" is 8, which leaves room for
         // 192 of the 300 letters. Cutting first would leave only 198.
         log.fileTransfer("S", pad, false, "a.txt", 5, digest,
                          std::string("disk\nfull\u202E") + repeated(300));
       },
       "file.transfer",
       with(padFields, {{"session", "S"},
                        {"direction", "outgoing"},
                        {"name", "a.txt"},
                        {"size", 5},
                        {"result", "failed"},
                        {"reason", "diskfull" + repeated(192)}})},
      {"file name cleaned and cut to 255, size capped at the largest signed number",
       [](AccessLog& log) {
         // The zero-width space goes before the cut, so all 255 characters left are n. UINT64_MAX
         // doesn't fit the signed number a field holds and is written as INT64_MAX instead of
         // turning negative.
         log.fileTransfer("S", pad, true, "\u200B" + repeated(300, "n"), UINT64_MAX, std::nullopt,
                          std::nullopt);
       },
       "file.transfer",
       with(padFields, {{"session", "S"},
                        {"direction", "incoming"},
                        {"name", repeated(255, "n")},
                        {"size", INT64_MAX},
                        {"result", "completed"}})},
      {"privacy on",
       [](AccessLog& log) { log.privacyScreen(true, "S", pad, std::nullopt, false); },
       "privacy.on",
       with(padFields, {{"session", "S"}})},
      {"privacy off with a cause",
       [](AccessLog& log) {
         // The cause becomes the reason text "local-key". The locked flag is written for "off"
         // even when false, as the next case shows, but not for "on".
         log.privacyScreen(false, "S", pad, PrivacyScreen::OffCause::localKey, true);
       },
       "privacy.off",
       with(padFields, {{"session", "S"}, {"reason", "local-key"}, {"locked", true}})},
      {"privacy off without a cause has session and locked only",
       [](AccessLog& log) { log.privacyScreen(false, "S", pad, std::nullopt, false); },
       "privacy.off",
       with(padFields, {{"session", "S"}, {"locked", false}})},
      {"setting changed has no device",
       [](AccessLog& log) { log.settingChanged("lockOnEnd", "on"); },
       "setting.changed",
       {{"name", "lockOnEnd"}, {"value", "on"}, {"by", "local-user"}}},
      {"integrity failed with a reason",
       [](AccessLog& log) {
         // The event name is passed in by the caller, and the record names a store instead of a
         // device.
         log.integrity(AccessEvent::integrityFailed, "pairings", std::string("changed"));
       },
       "integrity.failed",
       {{"store", "pairings"}, {"reason", "changed"}}},
      {"integrity adopted without a reason",
       [](AccessLog& log) { log.integrity(AccessEvent::integrityAdopted, "settings", std::nullopt); },
       "integrity.adopted",
       {{"store", "settings"}}},
  };

  // All cases go through one store, so the records must come back in the order of the table.
  auto log = open();
  for (const auto& c : cases) c.record(*log);
  const auto records = written();
  // Stops the test here on a mismatch, since the loop indexes records by case. It also shows that
  // opening the store added no record of its own.
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(records[i].event, cases[i].event);
    EXPECT_EQ(records[i].fields, cases[i].fields);
  }
}

TEST_F(AccessEventTest, DeviceAndRouteTextsAreCleanedAndCut) {
  struct Case {
    std::string name;
    AccessLogDevice device;
    AccessLogRoute route;
    std::string expectedDevice;
    std::optional<std::string> expectedRemote;
  };
  // Limits count visible characters after cleaning. In the first case 127 letters and the emoji
  // make 128, so the emoji stays whole and every b is dropped. In the last, "fe80::1%eth0" is 12
  // characters, leaving 68 nines up to 80. An address that is empty from the start gives no remote
  // field, while one that only becomes empty through cleaning gives an empty one.
  const std::vector<Case> cases{
      {"override and zero-width space removed, cut to 128 with the emoji whole",
       {"\u202E\u200B" + repeated(127) + thumbsUp + repeated(170, "b"), key},
       direct,
       repeated(127) + thumbsUp,
       "192.168.1.20"},
      {"a name of removed scalars only is empty", {"\u200B\n\t\u2029", key}, relayed, "", std::nullopt},
      {"relayed route never has a remote", pad, route(true, "10.0.0.1"), "Pad", std::nullopt},
      {"direct route with an empty address has no remote", pad, route(false, ""), "Pad",
       std::nullopt},
      {"direct route without an address has no remote", pad, route(false, std::nullopt), "Pad",
       std::nullopt},
      {"an address cleaned to nothing is still written", pad, route(false, "\u200B"), "Pad", ""},
      {"address cut to 80 and kept on one line",
       pad,
       route(false, "fe80::1%eth0\n" + repeated(100, "9")),
       "Pad",
       "fe80::1%eth0" + repeated(68, "9")},
  };
  auto log = open();
  // The empty rights don't matter here: only device, route and remote are compared below.
  for (const auto& c : cases) log->sessionStarted("S", c.device, c.route, CipherSuite::pq1, {});
  const auto records = written();
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& fields = records[i].fields;
    EXPECT_EQ(fields.at("device"), AccessLogValue(cases[i].expectedDevice));
    EXPECT_EQ(fields.at("route"), AccessLogValue(cases[i].route.relayed ? "relay" : "direct"));
    if (cases[i].expectedRemote) {
      // Has to stop the test when the field is absent, because at() on the next line would throw.
      ASSERT_TRUE(fields.count("remote"));
      EXPECT_EQ(fields.at("remote"), AccessLogValue(*cases[i].expectedRemote));
    } else {
      EXPECT_FALSE(fields.count("remote"));
    }
  }
}

TEST(AccessEventFunctionsTest, KeyIdAndFingerprintOfKnownKeys) {
  // The id is the first 16 bytes of the key's SHA-256 as 32 lower-case hex digits.
  EXPECT_EQ(AccessEvent::keyID(key), keyIdText);
  EXPECT_EQ(AccessEvent::keyID(Bytes(32, 0xff)), "af9613760f72635fbdb44a5a0a63c39f");
  // An empty key is accepted and gives the start of the well-known SHA-256 of no input.
  EXPECT_EQ(AccessEvent::keyID(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb924");
  // The fingerprint is the first four bytes of the same digest in upper case with colons: af961376
  // becomes AF:96:13:76.
  EXPECT_EQ(AccessEvent::deviceFields(AccessLogDevice{"x", Bytes(32, 0xff)}).at("fingerprint"),
            AccessLogValue("AF:96:13:76"));
}

TEST(AccessEventFunctionsTest, DeviceFromBase64Key) {
  EXPECT_EQ(AccessLogDevice::fromBase64Key("Pad", keyBase64), pad);
  EXPECT_FALSE(AccessLogDevice::fromBase64Key("Pad", "not base64!"));
  // Dropping one character leaves 43, no longer a multiple of four, so no device comes back even
  // though each character is valid base64.
  EXPECT_FALSE(AccessLogDevice::fromBase64Key("Pad", keyBase64.substr(1)));
}

TEST(AccessEventFunctionsTest, DescribeRights) {
  struct Case {
    DevicePermissions rights;
    std::string text;
  };
  // The text follows the order of the flags, joined by commas without spaces; with no flag set it
  // is "none" and not an empty text.
  const std::vector<Case> cases{
      {DevicePermissions::viewOnly(), "none"},
      {{false, true, false, true, false}, "clipboard,files"},
      {DevicePermissions::standard(), "control,clipboard,audio"},
      {{true, true, true, true, true}, "control,clipboard,audio,files,privacy"},
      {{false, false, false, false, true}, "privacy"},
  };
  for (const auto& c : cases) EXPECT_EQ(AccessEvent::describeRights(c.rights), c.text);
}

TEST(AccessEventFunctionsTest, MergeLetsLaterMapsWin) {
  // Here a goes from 1 to "z" by the last map, b from "x" to true by the third, and c is added.
  // The empty map in between changes nothing, and a later value may have another type.
  EXPECT_EQ(AccessEvent::merge({{{"a", 1}, {"b", "x"}}, {}, {{"b", true}, {"c", 3}}, {{"a", "z"}}}),
            (AccessLogFields{{"a", "z"}, {"b", true}, {"c", 3}}));
  EXPECT_EQ(AccessEvent::merge({}), AccessLogFields{});
}

TEST(AccessEventFunctionsTest, CleaningForwardsToTheOneRule) {
  EXPECT_EQ(AccessEvent::cleanText("Pa\u202Ed\u200B\r\n\u00AD\uFEFF!"), "Pad!");
  EXPECT_EQ(AccessEvent::cleanText("\u2028\u2029"), "");
  // The removed zero-width space doesn't count towards the limit: three letters and the flag, two
  // scalars but one character, make 4, and the b is cut.
  EXPECT_EQ(AccessLog::clean("\u200B" + repeated(3) + flag + "b", 4), repeated(3) + flag);
  // A limit of 0 gives an empty text, not part of the flag.
  EXPECT_EQ(AccessLog::clean(flag, 0), "");
  EXPECT_EQ(AccessLog::clean("", 10), "");
}

// The names records carry, byte for byte: the log window and every earlier log read them back, so
// a changed byte would split one event into two across versions. Listed in the order of `all`.
TEST(AccessEventFunctionsTest, EventNames) {
  const std::vector<std::pair<std::string_view, std::string>> names = {
      {AccessEvent::hostStart, "host.start"},
      {AccessEvent::hostStop, "host.stop"},
      {AccessEvent::pairingRequested, "pairing.requested"},
      {AccessEvent::pairingAllowed, "pairing.allowed"},
      {AccessEvent::pairingDenied, "pairing.denied"},
      {AccessEvent::pairingTimeout, "pairing.timeout"},
      {AccessEvent::confirmRequested, "confirm.requested"},
      {AccessEvent::confirmAllowed, "confirm.allowed"},
      {AccessEvent::confirmDenied, "confirm.denied"},
      {AccessEvent::confirmTimeout, "confirm.timeout"},
      {AccessEvent::sessionStart, "session.start"},
      {AccessEvent::sessionEnd, "session.end"},
      {AccessEvent::connectionRefused, "connection.refused"},
      {AccessEvent::deviceForgotten, "device.forgotten"},
      {AccessEvent::rightsChanged, "rights.changed"},
      {AccessEvent::actionRefused, "action.refused"},
      {AccessEvent::fileTransfer, "file.transfer"},
      {AccessEvent::settingChanged, "setting.changed"},
      {AccessEvent::integrityAdopted, "integrity.adopted"},
      {AccessEvent::integrityFailed, "integrity.failed"},
      {AccessEvent::integrityReset, "integrity.reset"},
      {AccessEvent::logRetention, "log.retention"},
      {AccessEvent::logGap, "log.gap"},
      {AccessEvent::privacyOn, "privacy.on"},
      {AccessEvent::privacyOff, "privacy.off"},
  };
  // Must hold before the loop indexes both lists. It also fails when an event is added to all
  // without a row here.
  ASSERT_EQ(AccessEvent::all.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].second);
    // The constant and its place in all are checked separately, so two swapped entries in the list
    // fail even when every constant is right.
    EXPECT_EQ(names[i].first, names[i].second);
    EXPECT_EQ(AccessEvent::all[i], names[i].second);
  }
}

}  // namespace
}  // namespace qs
