// The pairing prompt with its strikes and cool-downs, and the confirmation prompt with its deadline,
// on virtual time over recording sessions, a recording presenter and the real access log.

#include <gtest/gtest.h>

#include "kit/accesslog/access_event.h"
#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/recording_diagnostic_sink.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;
using NeedsPairing = HostSession::NeedsPairing;
using NeedsConfirmation = HostSession::NeedsConfirmation;
using Ended = HostSession::Ended;
using Kind = RecordingPresenter::Kind;
using Answer = RecordingSession::PairingAnswer;

// Public, so the rows of a table can act on a fixture of their own.
class Prompts : public ::testing::Test {
 public:
  // Each fixture owns a harness with its server already made, so anything that must be set in the
  // services before make() needs a ServerHarness of its own, as the table tests below do.
  Prompts() { harness.make(); }
  // GoogleTest leaves this pure virtual. The empty body makes the class concrete, so a table row
  // can declare a Prompts variable; TEST_F bodies override it as usual.
  void TestBody() override {}

  // Settling lets the server create the session for the accepted connection, so the newest entry
  // of made() is the one returned. Calling back() without it could pick an earlier session.
  std::shared_ptr<RecordingSession> connect() {
    harness.server().accept(harness.idleConnection(), 47801);
    harness.settle();
    return harness.made().back();
  }
  // Derives a repeatable key from the session id: the first eight characters are read as hex and
  // the low byte fills all 32 bytes. An id starting "0000002a" gives 32 bytes of 0x2a. Two
  // sessions get different keys only if that low byte differs, and an id that does not start with
  // a hex digit makes stoul throw.
  static Bytes keyOf(const std::shared_ptr<RecordingSession>& session) {
    return Bytes(32, static_cast<std::uint8_t>(std::stoul(session->id().substr(0, 8), nullptr, 16)));
  }
  NeedsPairing pairingEvent(const std::shared_ptr<RecordingSession>& session, std::string name = "Phone") {
    // The code, the "AB:CD" text and the classic suite are fixed because tests compare them with
    // the prompt, the log lines and the records.
    return NeedsPairing{name, "123456", "AB:CD", CipherSuite::classic, AccessLogDevice{name, keyOf(session)},
                        AccessLogRoute{false, "192.0.2.7:5000"}};
  }
  NeedsConfirmation confirmEvent(const std::shared_ptr<RecordingSession>& session, bool relayed = false,
                                 std::string name = "Phone") {
    // One flag picks both suite and route: relayed means pq1 and no address, direct means classic.
    // The log lines "relay pq1" and "direct classic" in BusyAcrossBothPrompts depend on this
    // coupling.
    return NeedsConfirmation{name, "AB:CD", relayed ? CipherSuite::pq1 : CipherSuite::classic,
                             AccessLogDevice{name, keyOf(session)}, AccessLogRoute{relayed, std::nullopt}};
  }
  // A paired device's session asking for confirmation.
  std::shared_ptr<RecordingSession> askConfirmation(bool relayed = false) {
    auto session = connect();
    // The key comes from the session id, so the peer can be stored only after connecting. It must
    // be stored before an allow is given, since the answer for a device that is not paired is
    // unpaired.
    EXPECT_TRUE(PairedPeers(harness.defaults()).add(keyOf(session), "Phone"));
    raise(session, confirmEvent(session, relayed));
    return session;
  }
  std::shared_ptr<RecordingSession> requestPairing() {
    auto session = connect();
    raise(session, pairingEvent(session));
    return session;
  }
  void raise(const std::shared_ptr<RecordingSession>& session, const ServerSession::Event& event) {
    session->raise(event);
    // The event's effects run through the queue, so callers may look at prompts, answers and
    // records as soon as this returns.
    harness.settle();
  }
  // "event" or "event/reason" of every prompt record, oldest first.
  std::vector<std::string> promptRecords() {
    std::vector<std::string> out;
    for (const auto& record : harness.records()) {
      // rfind with position 0 can match only at the start, so this is a prefix test that drops
      // host and session records.
      if (record.event.rfind("pairing.", 0) != 0 && record.event.rfind("confirm.", 0) != 0) continue;
      std::string text = record.event;
      if (auto it = record.fields.find("reason"); it != record.fields.end()) text += "/" + it->second.text();
      out.push_back(text);
    }
    return out;
  }
  std::uint64_t now() { return harness.main().now(); }
  std::optional<std::chrono::microseconds> cooldownLeft() {
    auto until = server().pairingCooldownUntil();
    if (!until) return std::nullopt;
    // The times are unsigned, so a cool-down already over is reported as 0 instead of wrapping
    // round to a huge value. No cool-down at all is the separate nullopt above.
    return std::chrono::microseconds(*until > now() ? *until - now() : 0);
  }
  HostServer& server() { return harness.server(); }
  RecordingPresenter& presenter() { return harness.presenter(); }

  ServerHarness harness;
};

// ---- Pairing

TEST_F(Prompts, StrikesGrowTheCooldownUpToFiveMinutes) {
  // The cool-down doubles from 4 s with each strike: the seventh gives 4 * 64 = 256 s, and the
  // eighth would give 512 s but is held at 300 s. The ninth entry shows that it stays there.
  const std::chrono::seconds expected[] = {4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    SCOPED_TRACE("strike " + std::to_string(n + 1));
    auto session = requestPairing();
    ASSERT_TRUE(presenter().pairingShown());
    EXPECT_EQ(presenter().calls().back().activate, n == 0) << "only a prompt without strikes takes the focus";
    presenter().answerPairing(false);
    harness.settle();
    // The count itself stops at 8: the eighth denial (n = 7) gives 8, and the ninth (n = 8) gives
    // min(9, 8), still 8.
    EXPECT_EQ(server().pairingStrikes(), std::min<std::int64_t>(static_cast<std::int64_t>(n) + 1, 8));
    // An exact comparison works because time here is virtual and has not moved since the answer.
    EXPECT_EQ(cooldownLeft(), expected[n]);

    // One microsecond before the end of the cool-down a request is busy and counts nothing.
    harness.advance(expected[n] - 1us);
    auto early = requestPairing();
    EXPECT_FALSE(presenter().pairingShown());
    EXPECT_EQ(early->pairingAnswers(), (std::vector<Answer>{{false, std::nullopt}}));
    EXPECT_EQ(server().pairingStrikes(), std::min<std::int64_t>(static_cast<std::int64_t>(n) + 1, 8));
    // Both devices go away, so the registry has room for the next round.
    session->raise(Ended{"Pairing rejected", SessionEndCause::error});
    early->raise(Ended{"Pairing rejected", SessionEndCause::error});
    // This last microsecond completes the cool-down, so the next round's request opens a prompt.
    // The waits never exceed 300 s, short of the time after which strikes are forgotten, so the
    // count carries on from round to round.
    harness.advance(1us);
  }
}

// One row: a first device is denied, time passes, and a second device asks. The last two fields
// say whether its prompt opens and whether that prompt takes the focus.
struct PairingCase {
  const char* name;
  std::chrono::seconds wait;  // after one denial
  bool wallClockBack;         // the wall clock is set an hour back meanwhile
  bool opens;
  bool activates;
};

// Pins both limits that follow a denial, the 4 s cool-down and the 600 s memory of strikes, and
// shows that neither the wait nor the count changes when the wall clock is set back.
TEST_F(Prompts, RequestsAfterADenialTable) {
  const PairingCase cases[] = {
      {"3 s later: busy within the 4 s cool-down", 3s, false, false, false},
      {"5 s later: opens, strikes still counted", 5s, false, true, false},
      {"wall clock an hour back, 3 s later: still busy", 3s, true, false, false},
      {"wall clock an hour back, 5 s later: opens", 5s, true, true, false},
      {"exactly 600 s later: strikes still counted", 600s, false, true, false},
      {"601 s later: strikes forgotten, the prompt takes the focus", 601s, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness fresh;
    // Held by a shared pointer so that the server's clock function and this loop see the same
    // value, and a row can move the clock after the server has been made.
    auto wall = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::hours(490'000));
    fresh.services().wallClock = [wall] { return *wall; };
    auto& server = fresh.make();
    ScopedDiagnosticRecorder log;
    server.accept(fresh.idleConnection(), 47801);
    fresh.settle();
    auto first = fresh.made(0);
    first->raise(pairingEvent(first, "First"));
    fresh.settle();
    fresh.presenter().answerPairing(false);
    fresh.settle();
    // Only the wall clock jumps; the virtual time advanced below is what the cool-down is measured
    // on. A cool-down kept in wall time would still be running in the row that waits 5 s.
    if (c.wallClockBack) *wall -= std::chrono::hours(1);
    fresh.advance(c.wait);

    server.accept(fresh.idleConnection(), 47801);
    fresh.settle();
    auto second = fresh.made(1);
    second->raise(pairingEvent(second, "Second"));
    fresh.settle();
    EXPECT_EQ(fresh.presenter().pairingShown(), c.opens);
    EXPECT_EQ(server.pairing().has_value(), c.opens);
    if (c.opens) {
      // The whole call is compared, so the prompt must belong to the second device and take the
      // focus only in the 601 s row, where no strikes are left.
      EXPECT_EQ(fresh.presenter().calls().back(), (RecordingPresenter::Call{Kind::showPairing, second->id(), c.activates}));
      EXPECT_TRUE(second->pairingAnswers().empty());
    } else {
      // A busy refusal looks to the session just like a denial, false without rights, so the log
      // line below is what tells the two apart.
      EXPECT_EQ(second->pairingAnswers(), (std::vector<Answer>{{false, std::nullopt}}));
      EXPECT_TRUE(log.contains("pairing request from Second refused: another request is open or was just answered"));
    }
    // The second request is still unanswered or was busy, so the count can come only from the
    // first denial: 1 while it is remembered, 0 in the 601 s row.
    EXPECT_EQ(server.pairingStrikes(), c.activates ? 0 : 1);
  }
}

// Follows one answer to every place it must reach: the presenter, the session, the strike count,
// the log and the access records. Closing the window is expected to equal a denial in each of
// them.
TEST_F(Prompts, AnswersRecordAndReachTheSession) {
  struct Case {
    const char* name;
    std::function<void(RecordingPresenter&)> act;
    std::vector<std::string> records;
    Answer told;
    std::int64_t strikes;
    const char* line;
  };
  const DevicePermissions chosen{true, false, false, true, false};
  const Case cases[] = {
      {"allowed with chosen rights", [&](RecordingPresenter& p) { p.answerPairing(true, chosen); },
       {"pairing.requested", "pairing.allowed"}, {true, chosen}, 0, "pairing answered: allow"},
      {"allowed without rights", [](RecordingPresenter& p) { p.answerPairing(true); },
       {"pairing.requested", "pairing.allowed"}, {true, std::nullopt}, 0, "pairing answered: allow"},
      {"denied", [](RecordingPresenter& p) { p.answerPairing(false); },
       {"pairing.requested", "pairing.denied/user"}, {false, std::nullopt}, 1, "pairing answered: deny"},
      {"the window closed", [](RecordingPresenter& p) { p.closePairingWindow(); },
       {"pairing.requested", "pairing.denied/user"}, {false, std::nullopt}, 1, "pairing answered: deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness fresh;
    auto& server = fresh.make();
    ScopedDiagnosticRecorder log;
    server.accept(fresh.idleConnection(), 47801);
    fresh.settle();
    auto session = fresh.made(0);
    session->raise(pairingEvent(session));
    fresh.settle();
    ASSERT_TRUE(server.pairing());
    EXPECT_EQ(server.pairing()->code, "123456");
    // A session whose prompt is open must not be droppable, or the person could be answering for a
    // device already turned out. Once answered it becomes droppable again, as checked below.
    EXPECT_FALSE(server.isDroppable(session->id()));
    c.act(fresh.presenter());
    fresh.settle();

    EXPECT_FALSE(server.pairing());
    EXPECT_TRUE(server.isDroppable(session->id()));
    EXPECT_FALSE(fresh.presenter().pairingShown());
    EXPECT_EQ(session->pairingAnswers(), std::vector<Answer>{c.told});
    EXPECT_EQ(server.pairingStrikes(), c.strikes);
    EXPECT_TRUE(log.contains(c.line));
    std::vector<std::string> records;
    for (const auto& record : fresh.records()) {
      if (record.event.rfind("pairing.", 0) != 0) continue;
      std::string text = record.event;
      if (auto it = record.fields.find("reason"); it != record.fields.end()) text += "/" + it->second.text();
      records.push_back(text);
      EXPECT_EQ(record.fields.at("session").text(), session->id().substr(0, 8));
      EXPECT_EQ(record.fields.at("suite").text(), "classic");
      if (record.event == AccessEvent::pairingAllowed) {
        // When the person allows without choosing rights, the session is told nullopt while the
        // record spells out the standard rights. The fallback here mirrors that difference.
        EXPECT_EQ(record.fields.at("rights").text(),
                  AccessEvent::describeRights(c.told.permissions.value_or(DevicePermissions::standard())));
      } else {
        EXPECT_FALSE(record.fields.count("rights"));
      }
    }
    EXPECT_EQ(records, c.records);
  }
}

// Covers the two ways a prompt can finish before a window close arrives: by an answer, or by the
// end of the session. The late close must add neither a strike nor a record.
TEST_F(Prompts, LateAnswersAndClosesCountNothing) {
  // A close delivered after the answer: no second strike, no second record.
  auto first = requestPairing();
  presenter().answerPairing(false);
  presenter().lateClosePairing();
  harness.settle();
  EXPECT_EQ(server().pairingStrikes(), 1);
  EXPECT_EQ(first->pairingAnswers().size(), 1u);

  // An answer arriving after the device gave up: the prompt closed with the session's end.
  harness.advance(5s);
  // The 5 s just passed outlast the 4 s cool-down of the first strike; without them this request
  // would be refused as busy and no prompt would show.
  auto second = requestPairing();
  ASSERT_TRUE(presenter().pairingShown());
  second->raise(Ended{std::nullopt, SessionEndCause::connectionLost});
  harness.settle();
  EXPECT_FALSE(presenter().pairingShown());
  presenter().lateClosePairing();
  harness.settle();
  // The second strike comes from the device leaving, not from the late close, which would have
  // made it 3.
  EXPECT_EQ(server().pairingStrikes(), 2);
  EXPECT_TRUE(second->pairingAnswers().empty());

  EXPECT_EQ(promptRecords(), (std::vector<std::string>{"pairing.requested", "pairing.denied/user", "pairing.requested",
                                                       "pairing.denied/left"}));
}

// The cause the session ends with chooses the record: a lost connection is a denial with reason
// left, a pairing timeout has its own event. Either way there is one strike and no answer, because
// the session is already over.
TEST_F(Prompts, TheDeviceGivingUpOrTimingOutCountsAStrike) {
  struct Case {
    SessionEndCause cause;
    const char* record;
  };
  for (const Case& c : {Case{SessionEndCause::connectionLost, "pairing.denied/left"},
                        Case{SessionEndCause::pairingTimeout, "pairing.timeout"}}) {
    SCOPED_TRACE(c.record);
    ServerHarness fresh;
    auto& server = fresh.make();
    server.accept(fresh.idleConnection(), 47801);
    fresh.settle();
    auto session = fresh.made(0);
    session->raise(pairingEvent(session));
    fresh.settle();
    // Advancing the time does not end the request here; the recording session ends only when the
    // test raises Ended, so the cause must be raised by hand.
    fresh.advance(c.cause == SessionEndCause::pairingTimeout ? 90s : 2s);
    session->raise(Ended{std::nullopt, c.cause});
    fresh.settle();
    EXPECT_FALSE(server.pairing());
    EXPECT_EQ(fresh.presenter().calls().back().kind, Kind::closePairing);
    EXPECT_EQ(server.pairingStrikes(), 1);
    EXPECT_TRUE(session->pairingAnswers().empty());
    std::vector<std::string> records;
    for (const auto& record : fresh.records()) {
      if (record.event.rfind("pairing.", 0) != 0) continue;
      auto it = record.fields.find("reason");
      records.push_back(record.event + (it == record.fields.end() ? "" : "/" + it->second.text()));
    }
    EXPECT_EQ(records, (std::vector<std::string>{"pairing.requested", c.record}));
  }
}

// ---- Both prompts: one request at a time

TEST_F(Prompts, BusyAcrossBothPrompts) {
  // The server keeps one open request for both kinds of prompt. The test fills that place first
  // with a pairing and then with a confirmation, and each time sends others that must be turned
  // away.
  ScopedDiagnosticRecorder log;
  auto pairing = requestPairing();
  auto paired = askConfirmation();
  EXPECT_EQ(paired->confirmationAnswers(), std::vector<ConfirmationAnswer>{ConfirmationAnswer::busy});
  EXPECT_FALSE(presenter().confirmationShown());
  EXPECT_TRUE(log.contains("confirmation asked by Phone (AB:CD) direct classic while another request is open"));
  EXPECT_TRUE(log.contains("confirmation answered: busy"));
  // Allowing frees the place without a strike, so the confirmation asked next can open.
  presenter().answerPairing(true);
  harness.settle();

  auto asking = askConfirmation(true);
  ASSERT_TRUE(presenter().confirmationShown());
  EXPECT_TRUE(log.contains("confirmation requested by Phone (AB:CD) relay pq1"));
  auto second = askConfirmation();
  EXPECT_EQ(second->confirmationAnswers(), std::vector<ConfirmationAnswer>{ConfirmationAnswer::busy});
  auto unpaired = requestPairing();
  EXPECT_EQ(unpaired->pairingAnswers(), (std::vector<Answer>{{false, std::nullopt}}));
  EXPECT_EQ(server().pairingStrikes(), 0) << "busy counts no strike";
  // The open request is untouched.
  EXPECT_TRUE(presenter().confirmationShown());
  ASSERT_TRUE(server().confirmation());
  EXPECT_EQ(server().confirmation()->id, asking->id());
  EXPECT_TRUE(asking->confirmationAnswers().empty());

  // The two kinds record a busy refusal differently: a pairing writes pairing.requested and then
  // pairing.denied/busy, while a confirmation writes only confirm.denied/busy. That is why
  // confirm.requested appears just once for three confirmations asked.
  EXPECT_EQ(promptRecords(),
            (std::vector<std::string>{"pairing.requested", "confirm.denied/busy", "pairing.allowed", "confirm.requested",
                                      "confirm.denied/busy", "pairing.requested", "pairing.denied/busy"}));
}

// ---- Confirmation

struct ConfirmCase {
  const char* name;
  // Gets both the row's fixture and its session, since some rows act as the person at the prompt
  // and one as the device.
  std::function<void(Prompts&, RecordingSession&)> act;
  std::optional<ConfirmationAnswer> told;  // absent: nothing goes to the session
  // The word expected in the log after "confirmation answered: ". It is set even when told is
  // absent, as with "left".
  const char* label;
  const char* record;
};

// Each way a confirmation can end must leave the same clean state: prompt closed, session
// droppable, one outcome record and no timer waiting. Only the answer, the log word and the record
// differ by row.
TEST_F(Prompts, ConfirmationOutcomesTable) {
  const ConfirmCase cases[] = {
      {"allowed", [](Prompts& t, RecordingSession&) { t.presenter().answerConfirmation(true); },
       ConfirmationAnswer::allow, "allow", "confirm.allowed"},
      {"denied", [](Prompts& t, RecordingSession&) { t.presenter().answerConfirmation(false); },
       ConfirmationAnswer::deny, "deny", "confirm.denied/user"},
      {"the window closed", [](Prompts& t, RecordingSession&) { t.presenter().closeConfirmationWindow(); },
       ConfirmationAnswer::deny, "deny", "confirm.denied/user"},
      {"nobody answers: within 0.25 s of the deadline",
       [](Prompts& t, RecordingSession&) {
         // One microsecond short of the 60 s deadline the prompt must still show. The next 250 ms
         // cross the deadline and take in at least one of the checks made every 0.25 s.
         t.harness.advance(60s - 1us);
         EXPECT_TRUE(t.presenter().confirmationShown());
         t.harness.advance(250ms);
       },
       ConfirmationAnswer::timeout, "timeout", "confirm.timeout"},
      {"allowed at the deadline, before the next check",
       [](Prompts& t, RecordingSession&) {
         // Posted now, so at the deadline it runs before the check posted 0.25 s earlier.
         t.harness.main().postAfter(60s, [&t] { t.presenter().answerConfirmation(true); });
         // The allow arrives at exactly 60 s, when no check has closed the prompt yet. It still
         // becomes a timeout, so the deadline is applied to the answer itself and not only by the
         // periodic check.
         t.harness.advance(60s);
       },
       ConfirmationAnswer::timeout, "timeout", "confirm.timeout"},
      {"allowed after the device was forgotten",
       [](Prompts& t, RecordingSession&) {
         // The peer is removed while the prompt shows, so the allow must be weighed against the
         // pairings as they are when it is given. made(0) is the row's only session.
         ASSERT_TRUE(PairedPeers(t.harness.defaults()).remove(PairedPeers::keyText(keyOf(t.harness.made(0)))));
         t.presenter().answerConfirmation(true);
       },
       ConfirmationAnswer::unpaired, "unpaired", "confirm.denied/unpaired"},
      {"the device disconnects",
       [](Prompts&, RecordingSession& s) { s.raise(Ended{std::nullopt, SessionEndCause::connectionLost}); },
       std::nullopt, "left", "confirm.denied/left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture of its own for each row gives it a new server and access log, so records and
    // prompts of earlier rows cannot leak in.
    Prompts row;
    ScopedDiagnosticRecorder log;
    auto session = row.askConfirmation();
    ASSERT_TRUE(row.presenter().confirmationShown());
    EXPECT_FALSE(row.server().isDroppable(session->id()));
    c.act(row, *session);
    row.harness.settle();

    EXPECT_FALSE(row.presenter().confirmationShown());
    EXPECT_FALSE(row.server().confirmation());
    EXPECT_TRUE(row.server().isDroppable(session->id()));
    EXPECT_EQ(row.presenter().calls().back().kind, Kind::closeConfirmation);
    EXPECT_TRUE(log.contains(std::string("confirmation answered: ") + c.label));
    if (c.told) {
      EXPECT_EQ(session->confirmationAnswers(), std::vector<ConfirmationAnswer>{*c.told});
    } else {
      EXPECT_TRUE(session->confirmationAnswers().empty());
    }
    EXPECT_EQ(row.promptRecords(), (std::vector<std::string>{"confirm.requested", c.record}));
    // The deadline check is gone with the prompt.
    EXPECT_EQ(row.harness.main().pendingCount(), 0u);

    // Whatever still arrives for the finished prompt changes nothing.
    row.presenter().lateCloseConfirmation();
    // Twice the deadline, so a check or timeout left over from the finished prompt would have run
    // by now and shown up in the counts below.
    row.harness.advance(120s);
    EXPECT_EQ(row.promptRecords().size(), 2u);
    // At most one, not exactly one, because the row where the device disconnects never gets an
    // answer.
    EXPECT_LE(session->confirmationAnswers().size(), 1u);
  }
}

TEST_F(Prompts, ConfirmationRecordsCarryTheRequest) {
  auto session = askConfirmation(true);
  presenter().answerConfirmation(true);
  harness.settle();
  const auto records = harness.records();
  // Counted because the checks in the loop would pass unnoticed if no confirmation record existed.
  // The two expected are the request and the allow.
  std::size_t seen = 0;
  for (const auto& record : records) {
    if (record.event.rfind("confirm.", 0) != 0) continue;
    ++seen;
    EXPECT_EQ(record.fields.at("session").text(), session->id().substr(0, 8));
    EXPECT_EQ(record.fields.at("suite").text(), "pq1");
    // Unlike pairing.allowed, an allowed confirmation carries no rights field.
    EXPECT_FALSE(record.fields.count("rights"));
  }
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace qs::test
