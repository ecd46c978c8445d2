// The admission of a device over real loopback connections: suite rule, pairing and confirmation
// gates, their texts, access records, events and delays, direct and relayed; for a device let in,
// what the stores hold afterwards and the first messages of the authenticated start.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "kit/base/base64.h"
#include "kit/store/security_settings.h"
#include "kit/trust/confirm_gate.h"
#include "kit/trust/suite_refusal.h"
#include "tests/host/session/session_harness.h"
#include "tests/support/test_device/test_device.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;
using test::TestDevice;

// Plays each table row as one admission: it prepares the host's stores, lets a test device connect
// directly or through a relay it plays itself, and runs the device's side of the handshake while
// the test body drives the host. The body then gives the row's answer to the open prompt and moves
// virtual time up to the expected end. Settings and pairings must be in place before the
// connection, real I/O must arrive before the clock moves, and the device must be joined before
// its outcome is read. Rows that let the device in go on to check the stores and the first
// messages.
enum class Suite { standard, hardened, hardenedUnavailable };
// All values but unpaired put the key among the paired peers. marked also adds it to the marks,
// and pairedAskingToPair makes the device ask for pairing although the host already knows it.
enum class Known { unpaired, paired, marked, pairedAskingToPair };
enum class Route { direct, relayed };
// none and pairingSilent both make no call on the session. They differ in the wait afterwards:
// pairingSilent skips the wait for frames and goes straight to the clock.
enum class Answer { none, pairingYes, pairingYesViewOnly, pairingNo, pairingSilent, allow, deny, left, busy, confirmSilent, allowAfterUnpairing };

// Differs from the "Test Phone" the device gives as its name, so the store shows whether an
// admission replaced the name or kept it.
constexpr std::string_view storedName = "Stored Phone";
constexpr std::string_view relayGreeting = "{\"incoming\":\"session\"}\n";

// The table fills the fields by position, so a new or moved field must be matched in every row.
// The text fields are plain pointers, and what they point to has to outlive the table.
struct Row {
  const char* name;
  Suite suite;
  Known known;
  Route route;
  bool confirm;
  bool requireHardened;
  Answer answer;
  // Expected.
  const char* prompt;         // "pairing", "confirmation" or ""
  const char* verdict;        // nullptr: none
  const char* errorText;      // the error message after the verdict; nullptr: none
  const char* endMessage;     // nullptr: the session stays
  // Compared only when endMessage is set; rows whose session stays carry E here without it being
  // read.
  SessionEndCause cause;
  const char* record;         // "event/reason" of the refusal record; nullptr: none
  // Set for the suite rule's refusals only. A device refused over the relay for want of pairing
  // leaves an access record but no such event.
  bool refusedEvent;
  std::chrono::milliseconds endDelay;  // from the answer (or the proof) to the end
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name instead
// of dumping the struct's bytes.
void PrintTo(const Row& value, std::ostream* out) { *out << value.name; }


std::string notConfirmed(std::string_view reason) { return std::string(Wire::notConfirmedPrefix) + std::string(reason); }

// The table keeps c_str() pointers into this string and the ones below. They must therefore stay
// constant and be defined above the table, since objects in one source file are initialized in
// order of definition.
const std::string deniedText = notConfirmed(": it was denied there.");
const std::string timeoutText = notConfirmed(": nobody answered there in time. Try again when somebody is at the computer.");
const std::string busyText = notConfirmed(": another request was open there. Try again in a moment.");
const std::string unpairedText = notConfirmed(": this device is no longer paired there.");
// The suite texts come from SuiteRefusal itself, so the rows check that the right refusal reaches
// the device, not how it is worded.
const std::string downgradeText = SuiteRefusal(SuiteRefusal::downgrade).messageForDevice();
const std::string requiredText = SuiteRefusal(SuiteRefusal::required).messageForDevice();
const std::string unavailableText = SuiteRefusal(SuiteRefusal::unavailable).messageForDevice();

constexpr auto E = SessionEndCause::error;
constexpr auto P = SessionEndCause::pairingTimeout;

const Row rows[] = {
    // Pairing gate (direct).
    {"UnpairedAcceptedAtPrompt", Suite::standard, Known::unpaired, Route::direct, false, false, Answer::pairingYes,
     "pairing", "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    {"UnpairedAcceptedViewOnly", Suite::hardened, Known::unpaired, Route::direct, false, false,
     Answer::pairingYesViewOnly, "pairing", "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    {"UnpairedDeclined", Suite::standard, Known::unpaired, Route::direct, false, false, Answer::pairingNo, "pairing",
     "rejected", nullptr, "Pairing rejected", E, nullptr, false, 300ms},
    {"UnpairedUnanswered", Suite::standard, Known::unpaired, Route::direct, false, false, Answer::pairingSilent,
     "pairing", nullptr, nullptr, "Pairing timed out", P, nullptr, false, 90s},
    {"HardenedUnpairedAccepted", Suite::hardened, Known::unpaired, Route::direct, false, false, Answer::pairingYes,
     "pairing", "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    {"PairedAskingToPairIsPrompted", Suite::hardened, Known::pairedAskingToPair, Route::direct, false, false,
     Answer::pairingYes, "pairing", "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    // Paired devices.
    {"PairedWithoutConfirmation", Suite::standard, Known::paired, Route::direct, false, false, Answer::none, "",
     "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    {"ConfirmationAllowed", Suite::standard, Known::paired, Route::direct, true, false, Answer::allow, "confirmation",
     "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    {"ConfirmationDenied", Suite::hardened, Known::paired, Route::direct, true, false, Answer::deny, "confirmation",
     "rejected", deniedText.c_str(), "Connection not confirmed at the computer (deny)", E, nullptr, false, 300ms},
    {"ConfirmationLeft", Suite::standard, Known::paired, Route::direct, true, false, Answer::left, "confirmation",
     "rejected", deniedText.c_str(), "Connection not confirmed at the computer (left)", E, nullptr, false, 300ms},
    {"ConfirmationBusy", Suite::standard, Known::paired, Route::direct, true, false, Answer::busy, "confirmation",
     "rejected", busyText.c_str(), "Connection not confirmed at the computer (busy)", E, nullptr, false, 300ms},
    {"ConfirmationUnanswered", Suite::standard, Known::paired, Route::direct, true, false, Answer::confirmSilent,
     "confirmation", "rejected", timeoutText.c_str(), "Connection not confirmed at the computer (timeout)", E, nullptr,
     false, 300ms},
    {"AllowAfterUnpairing", Suite::standard, Known::paired, Route::direct, true, false, Answer::allowAfterUnpairing,
     "confirmation", "rejected", unpairedText.c_str(), "Connection not confirmed at the computer (unpaired)", E,
     "confirm.denied/unpaired", false, 300ms},
    // Suite rule.
    {"MarkedDeviceOnStandardIsDowngrade", Suite::standard, Known::marked, Route::direct, false, false, Answer::none, "",
     "rejected", downgradeText.c_str(), "Refused: standard encryption", E, "connection.refused/downgrade", true, 300ms},
    {"MarkedDeviceOnHardenedIsAdmitted", Suite::hardened, Known::marked, Route::direct, false, false, Answer::none, "",
     "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    {"StandardWhenHardenedRequired", Suite::standard, Known::paired, Route::direct, false, true, Answer::none, "",
     "rejected", requiredText.c_str(), "Refused: standard encryption", E, "connection.refused/hardened-required", true,
     300ms},
    {"HardenedRequiredAndOffered", Suite::hardened, Known::paired, Route::direct, false, true, Answer::none, "",
     "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    {"HardenedRequiredButUnavailable", Suite::hardenedUnavailable, Known::paired, Route::direct, false, true,
     Answer::none, "", "rejected", unavailableText.c_str(), "Refused: standard encryption", E,
     "connection.refused/hardened-unavailable", true, 300ms},
    // Relayed.
    {"RelayedUnpairedRefused", Suite::standard, Known::unpaired, Route::relayed, false, false, Answer::none, "",
     "rejected", nullptr, "Unpaired device refused over the relay", E, "connection.refused/unknown-device-relay", false,
     300ms},
    {"RelayedAskingToPairRefused", Suite::hardened, Known::pairedAskingToPair, Route::relayed, false, false,
     Answer::none, "", "rejected", nullptr, "Unpaired device refused over the relay", E,
     "connection.refused/unknown-device-relay", false, 300ms},
    {"RelayedPairedAdmitted", Suite::hardened, Known::paired, Route::relayed, false, false, Answer::none, "",
     "accepted", nullptr, nullptr, E, nullptr, false, 0ms},
    {"RelayedConfirmationDenied", Suite::standard, Known::paired, Route::relayed, true, false, Answer::deny,
     "confirmation", "rejected", deniedText.c_str(), "Connection not confirmed at the computer (deny)", E, nullptr,
     false, 300ms},
    {"RelayedDowngradeRefused", Suite::standard, Known::marked, Route::relayed, false, false, Answer::none, "",
     "rejected", downgradeText.c_str(), "Refused: standard encryption", E, "connection.refused/downgrade", true, 300ms},
};

class Admission : public ::testing::TestWithParam<Row> {};

// The relay's end of a relayed session: its line, then the host's preamble, which must be the
// accept line for the route's token.
bool playRelay(TestDevice& device) {
  // The host connects to the listening device, so the connection is accepted before the greeting
  // can go out, and the greeting goes out before the host's line is awaited.
  if (!device.acceptRelayed() || !device.sendRaw(relayGreeting)) return false;
  const auto preamble = device.receiveLine();
  return preamble && preamble->find("\"role\":\"accept\"") != std::string::npos;
}

TEST_P(Admission, FollowsTheGates) {
  const Row& row = GetParam();
  // Declared before the harness, so it is in place before any session exists and, as locals are
  // destroyed in reverse order, stays until the harness is gone.
  std::optional<CipherSuite::UnavailableForTesting> unavailable;
  if (row.suite == Suite::hardenedUnavailable) unavailable.emplace();

  SessionHarness harness;
  SecuritySettings settings(harness.stores().defaults);
  // Both settings are written in every row, also when false, so no row depends on their defaults.
  ASSERT_TRUE(settings.setConfirmConnections(row.confirm));
  ASSERT_TRUE(settings.setRequireHardened(row.requireHardened));

  TestDevice device(*DeviceIdentity::fresh());
  const Bytes key = device.identity().publicKey();
  if (row.known != Known::unpaired) {
    ASSERT_TRUE(harness.peers().add(key, storedName));
  }
  if (row.known == Known::marked) {
    ASSERT_TRUE(harness.marks().add(key));
  }

  TestDevice::Options options;
  // A hardenedUnavailable row still offers the hardened suite; that the connection ends up on the
  // classic one is due to the host's side.
  options.hardened = row.suite != Suite::standard;
  // An unpaired device does not ask, and is prompted for all the same because the host does not
  // know its key.
  options.needsPairing = row.known == Known::pairedAskingToPair;
  TestDevice::Outcome outcome;
  // Starts as true so that direct rows, which never call playRelay, pass both the handshake
  // condition and the later assertion.
  bool relayed = true;
  bool handshook = false;
  if (row.route == Route::direct) {
    ASSERT_TRUE(device.connect(harness.port()));
    ASSERT_TRUE(harness.acceptDirect());
  } else {
    // The roles are turned round here: the device listens and the host connects out, so the port
    // must exist before the host is told of it. Zero means that listening failed.
    const std::uint16_t relayPort = device.listenAsRelay();
    ASSERT_NE(relayPort, 0);
    harness.acceptRelayed(relayPort);
  }
  device.run([&](TestDevice& d) {
    if (row.route == Route::relayed) relayed = playRelay(d);
    handshook = relayed && d.handshake(options, outcome);
    d.readUntilClosed(outcome);
  });
  const auto held = harness.session();
  auto& session = *held;
  // The second condition ends the wait when the device gives up early, so a failed handshake shows
  // in the checks below instead of using up the pump's time.
  ASSERT_TRUE(harness.pumpUntil([&] { return session.handshakeDone() || device.finished(); }));
  ASSERT_TRUE(relayed);
  harness.main().runReady();

  // The gate.
  EXPECT_EQ(harness.eventsOf<HostSession::NeedsPairing>().size(), std::string_view(row.prompt) == "pairing" ? 1u : 0u);
  // The string_view makes this a comparison of text; comparing the const char* with a literal
  // would compare addresses.
  EXPECT_EQ(harness.eventsOf<HostSession::NeedsConfirmation>().size(),
            std::string_view(row.prompt) == "confirmation" ? 1u : 0u);
  EXPECT_EQ(harness.eventsOf<HostSession::Refused>().size(), row.refusedEvent ? 1u : 0u);
  if (const auto prompts = harness.eventsOf<HostSession::NeedsPairing>(); !prompts.empty()) {
    EXPECT_EQ(prompts[0].name, "Test Phone");
    EXPECT_EQ(prompts[0].device.identityKey, key);
    // Holds without looking at the row's route, because no relayed row expects a pairing prompt.
    EXPECT_EQ(prompts[0].route.relayed, false);
    // rfind with position 0 tests for a prefix. The device's port changes from run to run, so only
    // the address is fixed, and a missing remote becomes "" and fails.
    EXPECT_EQ(prompts[0].route.remote.value_or("").rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(prompts[0].fingerprint, DeviceIdentity::fingerprint(key));
  }

  switch (row.answer) {
    case Answer::none: break;
    // With nullopt no rights are chosen, and the checks at the end expect the standard ones with
    // nothing stored for the key.
    case Answer::pairingYes: session.pairingAnswered(true, std::nullopt); break;
    case Answer::pairingYesViewOnly: session.pairingAnswered(true, DevicePermissions::viewOnly()); break;
    case Answer::pairingNo: session.pairingAnswered(false, std::nullopt); break;
    case Answer::allow: session.confirmationAnswered(ConfirmationAnswer::allow); break;
    case Answer::deny: session.confirmationAnswered(ConfirmationAnswer::deny); break;
    case Answer::left: session.confirmationAnswered(ConfirmationAnswer::left); break;
    case Answer::busy: session.confirmationAnswered(ConfirmationAnswer::busy); break;
    case Answer::allowAfterUnpairing:
      // The pairing goes away while the prompt is open, so the allow that follows has to be judged
      // by the peers as they are now, not as they were when the question was asked.
      ASSERT_TRUE(harness.peers().remove(PairedPeers::keyText(key)));
      session.confirmationAnswered(ConfirmationAnswer::allow);
      break;
    case Answer::pairingSilent: break;
    case Answer::confirmSilent:
      // One microsecond before the limit the question is still open, and the next one closes it.
      // The row's 300 ms to the end are counted from there.
      harness.advance(HostSession::confirmationLimit - 1us);
      EXPECT_TRUE(session.awaitingConfirmation());
      harness.advance(1us);
      break;
  }
  harness.queue().runReady();
  if (row.answer != Answer::pairingSilent) {
    // The sends are real I/O: let them reach the device before virtual time moves on.
    // A device let in also receives the first messages of the authenticated start.
    const bool letIn = row.verdict && std::string_view(row.verdict) == "accepted";
    // Status, permissions, capabilities and host info make four; a direct route adds the addresses
    // and the MAC.
    const int firstMessages = row.route == Route::direct ? 6 : 4;
    // Two frames precede the verdict. A denied confirmation thus waits for 2 + 1 + 1 = 4 frames, a
    // direct admission for 2 + 1 + 6 = 9 and a relayed one for 2 + 1 + 4 = 7.
    const int expected = 2 + (row.verdict ? 1 : 0) + (row.errorText ? 1 : 0) + (letIn ? firstMessages : 0);
    ASSERT_TRUE(harness.pumpUntil([&] { return device.framesReceived() >= expected; }));
  }

  if (row.endMessage) {
    // Not a moment early, and exactly on time.
    harness.advance(row.endDelay - 1ms);
    harness.main().runReady();
    EXPECT_FALSE(session.ended());
    harness.advance(1ms);
    // The closing travels over the real connection, so the device notices it only while the
    // harness pumps, however far virtual time has moved.
    ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
    EXPECT_TRUE(session.ended());
    const auto ends = harness.eventsOf<HostSession::Ended>();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].message.value_or("<none>"), row.endMessage);
    EXPECT_EQ(ends[0].cause, row.cause);
    EXPECT_FALSE(session.endedForLocking());
  } else {
    EXPECT_TRUE(session.authenticated());
    EXPECT_FALSE(session.ended());
    // A session that stays has to be ended by hand; otherwise the device would go on reading and
    // the join below would not return.
    session.end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
    ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  }
  // The device's function writes handshook and outcome by reference, so they are read only after
  // this point.
  device.join();

  EXPECT_TRUE(handshook);
  EXPECT_TRUE(outcome.proofVerified);
  // Only a plain hardened row reaches pq1. The line after it checks that host and device agree on
  // the suite.
  EXPECT_EQ(outcome.suite, row.suite == Suite::hardened ? CipherSuite::pq1 : CipherSuite::classic);
  EXPECT_EQ(session.suite(), outcome.suite);
  EXPECT_EQ(outcome.verdict.value_or("<none>"), row.verdict ? row.verdict : "<none>");
  std::vector<std::string> errors;
  for (const auto& message : outcome.messages) {
    if (const auto* error = message.as<ControlMessage::Error>()) errors.push_back(error->value);
  }
  if (row.errorText) {
    // Comparing whole lists also catches a second error message, not just a wrong text.
    EXPECT_EQ(errors, std::vector<std::string>{row.errorText});
  } else {
    EXPECT_TRUE(errors.empty());
  }
  EXPECT_TRUE(outcome.closed);

  // The session's access records: at most the one refusal of this table.
  std::vector<std::string> written;
  for (const auto& record : harness.records()) {
    if (record.event == "connection.refused" || record.event == "confirm.denied") {
      // Joined in the form of the row's record, such as "confirm.denied/unpaired". Confirmations
      // that were denied, left, busy or unanswered expect none of these records.
      written.push_back(record.event + "/" + record.fields.at("reason").text());
      EXPECT_EQ(record.fields.at("session").text(), session.shortID());
      EXPECT_EQ(record.fields.at("route").text(), row.route == Route::relayed ? "relay" : "direct");
      // A relayed session has no remote address to record, so the field must be absent, not empty.
      EXPECT_EQ(record.fields.count("remote"), row.route == Route::relayed ? 0u : 1u);
    }
  }
  if (row.record) {
    EXPECT_EQ(written, std::vector<std::string>{row.record});
  } else {
    EXPECT_TRUE(written.empty());
  }

  // The null check comes first because a string_view must not be built from a null pointer.
  if (!row.verdict || std::string_view(row.verdict) != "accepted") return;
  // What the stores hold for a device let in: a fresh pairing and a device let in without a prompt
  // store the current name, a confirmation leaves the stored one; the hardened suite marks.
  const std::string keyText = PairedPeers::keyText(key);
  const DevicePermissions rights =
      row.answer == Answer::pairingYesViewOnly ? DevicePermissions::viewOnly() : DevicePermissions::standard();
  // Only an allowed confirmation keeps "Stored Phone". A paired device let in without a prompt had
  // that name too, and now has "Test Phone".
  EXPECT_EQ(harness.peers().name(key), std::optional<std::string>(row.answer == Answer::allow ? std::string(storedName)
                                                                                               : "Test Phone"));
  // A mark is never expected to vanish, and an admission on the standard suite must not add one.
  EXPECT_EQ(harness.marks().contains(key), row.suite == Suite::hardened || row.known == Known::marked);
  EXPECT_EQ(PeerPermissions(harness.stores().defaults).permissions(keyText), rights);
  // permissions() answers with the standard rights when the key has no entry, so the count is what
  // shows that only a view-only pairing stored something.
  EXPECT_EQ(PeerPermissions(harness.stores().defaults).stored().count(keyText),
            row.answer == Answer::pairingYesViewOnly ? 1u : 0u);

  // The first messages, in order; the address messages only on a direct route.
  std::vector<ControlMessage> expectedMessages{
      ControlMessage::HostStatus{true, true},
      ControlMessage::Permissions{rights.control, rights.clipboard, rights.audio, rights.files},
      ControlMessage::HostCaps{{"displays", "clipImage", "privacyScreen"}}};
  if (row.route == Route::direct) {
    expectedMessages.push_back(ControlMessage::HostAddresses{{std::string(test::harnessIPv4)}});
    expectedMessages.push_back(ControlMessage::HostMac{{std::string(test::harnessMAC)}});
  }
  // Host info comes last on both routes, so it is added after the optional address messages.
  expectedMessages.push_back(ControlMessage::HostInfo{"linux", std::string(test::harnessKeyboard)});
  EXPECT_EQ(outcome.messages, expectedMessages);

  const auto authenticated = harness.eventsOf<HostSession::Authenticated>();
  ASSERT_EQ(authenticated.size(), 1u);
  EXPECT_EQ(authenticated[0].key, keyText);
  EXPECT_EQ(authenticated[0].suite, outcome.suite);
}

// The row's name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, Admission, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qs
