/*
 * Checks how a session's keys become four ciphers per side, for control messages and datagrams in
 * both directions, and how hardened sessions move them through epochs. Small tests cover key
 * assignment, key sizes and the single rotation; vector tests compare the bytes with a second
 * implementation. A random simulation then sends traffic through a bad network and compares the
 * datagram openers with a simple model. The last test runs sealers and openers on several threads.
 * Control messages must be opened in the order they were sealed, because they carry the rotation
 * to the other side.
 */
#include "kit/channel/session_ciphers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kit/base/hex.h"
#include "kit/base/strict_json.h"
#include "tests/kit/channel/cipher_test_support.h"

namespace qs {
namespace {

using testing::filled;
using testing::rawOpen;
using testing::rawSeal;
using testing::testKeys;
using testing::text;
using testing::VirtualClock;

const CipherSuite standard = CipherSuite::classic;
const CipherSuite hardened = CipherSuite::pq1;
using Side = SessionKeys::Side;

// Reads the first eight bytes as a big-endian number, so the datagram must have at least that
// many.
std::uint64_t sequenceOf(ByteView datagram) {
  std::uint64_t sequence = 0;
  for (std::size_t i = 0; i < 8; ++i) sequence = (sequence << 8) | datagram[i];
  return sequence;
}

// Its stream ciphers make it move-only: a copy would seal under its original's nonces.
static_assert(!std::is_copy_constructible_v<SessionCiphers>);
static_assert(!std::is_copy_assignable_v<SessionCiphers>);
static_assert(std::is_nothrow_move_constructible_v<SessionCiphers>);
static_assert(std::is_nothrow_move_assignable_v<SessionCiphers>);

TEST(SessionCiphers, Nonce) {
  // Twelve bytes: four zeros, then the counter as eight bytes, highest first.
  EXPECT_EQ(hexDigits(SessionCiphers::nonce(1)), "000000000000000000000001");
  EXPECT_EQ(hexDigits(SessionCiphers::nonce(0x0102030405060708)), "000000000102030405060708");
}

// Each cipher faces a raw seal or open with one known key, so a pair of swapped keys fails here. A
// test that only joined the two sides would miss a swap made alike on both.
TEST(SessionCiphers, EachCipherTakesItsKey) {
  // Which key of the handshake each of a side's four ciphers must use.
  struct Case {
    // Pointers to members let one loop body pick the right key for both sides. The device's row is
    // the host's with sealer and opener exchanged.
    Side side;
    const SecretBytes SessionKeys::*sealer;
    const SecretBytes SessionKeys::*opener;
    const SecretBytes SessionKeys::*datagramSealer;
    const SecretBytes SessionKeys::*datagramOpener;
  };
  const Case cases[] = {
      {Side::host, &SessionKeys::hostToClient, &SessionKeys::clientToHost, &SessionKeys::datagramHostToClient,
       &SessionKeys::datagramClientToHost},
      {Side::device, &SessionKeys::clientToHost, &SessionKeys::hostToClient, &SessionKeys::datagramClientToHost,
       &SessionKeys::datagramHostToClient},
  };
  for (const CipherSuite suite : {standard, hardened}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(suite.rawValue()) + (c.side == Side::host ? " host" : " device"));
      const SessionKeys keys = testKeys(suite);
      VirtualClock clock;
      auto side = ciphers(keys, c.side, clock.policy());
      ASSERT_TRUE(side);
      EXPECT_EQ(side->sealer.suite(), suite);
      EXPECT_EQ(side->opener.suite(), suite);
      EXPECT_EQ(side->datagramSealer->suite(), suite);
      EXPECT_EQ(side->datagramOpener->suite(), suite);

      const Bytes plaintext = text("which key");
      // A hardened control message has a flag byte in front of its text, 0 while no rotation is
      // announced. The standard suite and the datagrams have no such byte.
      const Bytes expectedBody = suite.isHardened() ? Bytes{0, 'w', 'h', 'i', 'c', 'h', ' ', 'k', 'e', 'y'} : plaintext;
      EXPECT_EQ(rawOpen(suite, keys.*c.sealer, 0, side->sealer.seal(plaintext).value()), expectedBody);
      const Bytes datagram = *side->datagramSealer->seal(plaintext);
      // The first eight bytes are the sequence in the clear; what follows is the sealed body.
      EXPECT_EQ(rawOpen(suite, keys.*c.datagramSealer, 0, ByteView(datagram).subspan(8)), plaintext);

      const Bytes incoming = suite.isHardened() ? Bytes{0, 'i', 'n'} : text("in");
      EXPECT_EQ(side->opener.open(rawSeal(suite, keys.*c.opener, 0, incoming)).value(), text("in"));
      // Eight zero bytes are sequence 0, the same number that rawSeal gets for its nonce.
      Bytes incomingDatagram(8, 0);
      const Bytes sealed = rawSeal(suite, keys.*c.datagramOpener, 0, text("in"));
      incomingDatagram.insert(incomingDatagram.end(), sealed.begin(), sealed.end());
      EXPECT_EQ(side->datagramOpener->open(incomingDatagram), text("in"));
    }
  }
}

TEST(SessionCiphers, RefusesKeysOfTheWrongSize) {
  for (const CipherSuite suite : {standard, hardened}) {
    // Spoils one of the four keys at a time. Either side uses all four, so both must refuse
    // whichever key is short.
    for (SecretBytes SessionKeys::*key : {&SessionKeys::clientToHost, &SessionKeys::hostToClient,
                                          &SessionKeys::datagramClientToHost, &SessionKeys::datagramHostToClient}) {
      SessionKeys keys = testKeys(suite);
      keys.*key = SecretBytes(filled(16, 1));
      EXPECT_FALSE(ciphers(keys, Side::host));
      EXPECT_FALSE(ciphers(keys, Side::device));
    }
  }
}

// The flagged control message may come after a datagram of the new epoch already moved the opener
// on: the stream opener's catch-up must not rotate it a second time.
TEST(SessionCiphers, TheStreamAndTheDatagramsMoveTheOpenerOnOnce) {
  for (const bool datagramFirst : {false, true}) {
    SCOPED_TRACE(datagramFirst ? "datagram first" : "control message first");
    VirtualClock clock;
    const SessionKeys keys = testKeys(hardened);
    // With a limit of four messages, the fourth control message announces the rotation, and
    // sealing it takes the host's datagram sealer to epoch 1 as well.
    auto host = *ciphers(keys, Side::host, clock.policy(RekeyPolicy::defaultInterval, 4));
    auto device = *ciphers(keys, Side::device, clock.policy(RekeyPolicy::defaultInterval, 4));
    std::vector<Bytes> control;
    for (int i = 0; i < 4; ++i) control.push_back(host.sealer.seal(text("c")).value());
    ASSERT_EQ(host.datagramSealer->epoch(), 1);
    // The host has left epoch 0 by now, so a separate sealer with the original key makes the old
    // datagram.
    const Bytes oldDatagram = *DatagramSealer(keys.datagramHostToClient, keys.rekeySalt, clock.policy()).seal(text("old"));
    const Bytes newDatagram = *host.datagramSealer->seal(text("new"));

    if (datagramFirst) {
      EXPECT_EQ(device.datagramOpener->open(newDatagram), text("new"));
    }
    for (const Bytes& message : control) ASSERT_TRUE(device.opener.open(message));
    if (!datagramFirst) {
      EXPECT_EQ(device.datagramOpener->open(newDatagram), text("new"));
    }

    EXPECT_EQ(device.opener.epoch(), 1);
    EXPECT_EQ(device.datagramOpener->epoch(), 1);
    // One derivation means one rotation. A second one, by the message that came later, would have
    // raised this count and the epoch to 2.
    EXPECT_EQ(device.datagramOpener->keyDerivations(), 1);
    // The clock has not moved since the rotation, so the grace cannot have run out.
    EXPECT_EQ(device.datagramOpener->open(oldDatagram), text("old")) << "epoch 0 is the previous one, in its grace";
  }
}

// ---------------------------------------------------------------------------------------------
// Known answers from a second implementation (tests/tools/ciphers_vectors.py).

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing key and bad hex both record a failure that names the key, then give empty bytes so
// that the caller can go on.
Bytes hexBytes(JsonObjectReader& reader, std::string_view key) {
  const auto textValue = reader.text(key);
  const auto bytes = textValue ? hexDecode(*textValue) : std::nullopt;
  EXPECT_TRUE(bytes) << key;
  return bytes.value_or(Bytes{});
}

TEST(SessionCiphersVectors, NoncesAndTheRekeyStep) {
  auto vectors = JsonObjectReader::parse(readFile(std::string(QS_TEST_VECTORS) + "/ciphers_vectors.json"));
  ASSERT_TRUE(vectors);
  auto nonces = vectors->array("nonces");
  ASSERT_TRUE(nonces);
  for (std::size_t i = 0; i < nonces->size(); ++i) {
    auto entry = nonces->at<JsonObjectReader>(i);
    ASSERT_TRUE(entry);
    const auto counter = entry->uint64("counter");
    ASSERT_TRUE(counter);
    EXPECT_EQ(hexDigits(SessionCiphers::nonce(*counter)), entry->text("nonce").value_or("")) << *counter;
  }
  auto rekey = vectors->object("rekey");
  ASSERT_TRUE(rekey);
  SecretBytes key(hexBytes(*rekey, "key"));
  const Bytes salt = hexBytes(*rekey, "salt");
  const auto chain = rekey->list<std::string>("chain");
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 3u);
  // Each step's result is the next step's key while the salt stays the same, so an error in the
  // first step carries through the chain.
  for (const std::string& expected : *chain) {
    key = *SessionCiphers::rekeyKey(key, salt);
    EXPECT_EQ(hexDigits(key), expected);
  }
}

// Each side seals its list of control messages and datagrams with a still clock; the bytes must be
// the oracle's, and the other side must open every one of them in order.
TEST(SessionCiphersVectors, SealedControlMessagesAndDatagrams) {
  auto vectors = JsonObjectReader::parse(readFile(std::string(QS_TEST_VECTORS) + "/ciphers_vectors.json"));
  ASSERT_TRUE(vectors);
  auto sessions = vectors->array("sessions");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  for (std::size_t s = 0; s < sessions->size(); ++s) {
    auto session = sessions->at<JsonObjectReader>(s);
    ASSERT_TRUE(session);
    SCOPED_TRACE(session->text("name").value_or("?"));
    SessionKeys keys;
    keys.suite = CipherSuite::fromRaw(session->text("suite").value_or("")).value_or(CipherSuite::classic);
    keys.clientToHost = SecretBytes(hexBytes(*session, "clientToHost"));
    keys.hostToClient = SecretBytes(hexBytes(*session, "hostToClient"));
    keys.datagramClientToHost = SecretBytes(hexBytes(*session, "datagramClientToHost"));
    keys.datagramHostToClient = SecretBytes(hexBytes(*session, "datagramHostToClient"));
    keys.rekeySalt = hexBytes(*session, "rekeySalt");
    VirtualClock clock;
    // The limit comes from the file, so rotations fall on the same messages as in the oracle's
    // run.
    const RekeyPolicy policy = clock.policy(RekeyPolicy::defaultInterval, session->uint64("maxMessages").value_or(0));
    auto host = *ciphers(keys, Side::host, policy);
    auto device = *ciphers(keys, Side::device, policy);

    // One direction runs to its end before the other begins. They do not disturb each other, as
    // they use different keys and ciphers.
    for (const auto& [sideName, sender, receiver] :
         {std::tuple{"host", &host, &device}, std::tuple{"device", &device, &host}}) {
      SCOPED_TRACE(sideName);
      auto ops = session->array(sideName);
      ASSERT_TRUE(ops);
      for (std::size_t i = 0; i < ops->size(); ++i) {
        SCOPED_TRACE(i);
        auto op = ops->at<JsonObjectReader>(i);
        ASSERT_TRUE(op);
        const Bytes plaintext = hexBytes(*op, "plaintext");
        // An entry without this field is a datagram that the sealer must refuse.
        const auto expected = op->optionalText("sealed");
        if (op->text("op") == "control") {
          const auto sealed = sender->sealer.seal(plaintext);
          ASSERT_TRUE(sealed);
          ASSERT_TRUE(expected);
          EXPECT_EQ(hexDigits(sealed.value()), *expected);
          // Opened at once, so the receiver follows a rotation before the next entry is sealed.
          EXPECT_EQ(receiver->opener.open(sealed.value()).value(), plaintext);
        } else {
          const auto sealed = sender->datagramSealer->seal(plaintext);
          // Sealer and oracle must agree on refusing, not just on the bytes. After an agreed
          // refusal there is nothing to compare.
          ASSERT_EQ(sealed.has_value(), expected.has_value());
          if (!sealed) continue;
          EXPECT_EQ(hexDigits(*sealed), *expected);
          EXPECT_EQ(receiver->datagramOpener->open(*sealed), plaintext);
        }
      }
    }
    EXPECT_TRUE(vectors->ok()) << vectors->failure()->text();
  }
}

TEST(SessionCiphersVectors, OracleStillAgrees) {
  const std::string command = std::string("python3 \"") + QS_TEST_TOOLS + "/ciphers_vectors.py\" --check \"" +
                              QS_TEST_VECTORS + "/ciphers_vectors.json\"";
  const int status = std::system(command.c_str());
  // A command that did not run is no disagreement, so a failed start, exit code 127 and exit code
  // 77 skip the test.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 is not available";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the cryptography package is not available";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------------------------
// Both sides of a session over a network that loses, repeats and reorders datagrams and carries
// forgeries, with control messages in between.

// What an opener must do with each genuine datagram, kept as sets rather than bit windows.
class ExpectedOpener {
 public:
  // Seconds become microseconds, the unit of the clock: 0.02 gives 20,000.
  ExpectedOpener(bool isHardened, double grace)
      : hardened_(isHardened), graceMicros_(static_cast<std::uint64_t>(grace * 1'000'000.0)) {}

  enum class Verdict { current, previous, next, replayOrTooOld, epochNotAccepted };

  // Decides without changing anything, so it can be asked before the real opener is tried. The
  // standard suite stays in epoch 0 and goes through the first branch.
  Verdict judge(std::uint16_t epoch, std::uint64_t number, std::uint64_t now) const {
    // Strictly less, so with a grace of 0 the previous epoch is closed at the very moment of the
    // rotation.
    const bool previousKept = previousUntil_ && now < *previousUntil_;
    if (epoch == epoch_) return accepts(epoch, number) ? Verdict::current : Verdict::replayOrTooOld;
    if (hardened_ && epoch_ > 0 && epoch == epoch_ - 1 && previousKept) {
      return accepts(epoch, number) ? Verdict::previous : Verdict::replayOrTooOld;
    }
    // No number check is needed, because nothing of the next epoch has been opened yet. The last
    // of the 16-bit epochs has no successor.
    if (hardened_ && epoch_ < 65535 && epoch == epoch_ + 1) return Verdict::next;
    return Verdict::epochNotAccepted;
  }

  // To be called only for datagrams that opened. One from the next epoch moves the model on first,
  // as it does the real opener; a refused one must leave no trace here.
  void opened(std::uint16_t epoch, std::uint64_t number, std::uint64_t now) {
    if (epoch == epoch_ + 1) rotate(now);
    auto& seen = seen_[epoch];
    seen.numbers.insert(number);
    if (!seen.highest || number > *seen.highest) seen.highest = number;
  }

  // streamEpoch is the epoch in which the announcing message was sealed, so the model must end up
  // one above it. With streamEpoch 3, a model at 3 goes to 4, while one that a datagram already
  // took to 4 stays there.
  void streamRotated(std::uint16_t streamEpoch, std::uint64_t now) {
    while (epoch_ <= streamEpoch) rotate(now);
  }

  std::uint16_t epoch() const { return epoch_; }

 private:
  struct Seen {
    std::optional<std::uint64_t> highest;
    std::set<std::uint64_t> numbers;
  };

  // An epoch from which nothing was opened accepts whatever number comes first.
  bool accepts(std::uint16_t epoch, std::uint64_t number) const {
    const auto found = seen_.find(epoch);
    if (found == seen_.end() || !found->second.highest) return true;
    const Seen& seen = found->second;
    if (seen.numbers.count(number) != 0) return false;
    // The window covers the highest number and the 63 below it. With 100 as the highest, 37 is
    // still accepted and 36 is too old.
    return number > *seen.highest || *seen.highest - number < 64;
  }

  // Setting a new deadline also gives up the epoch before the previous one, since judge() looks
  // back by one at most.
  void rotate(std::uint64_t now) {
    previousUntil_ = now + graceMicros_;
    ++epoch_;
  }

  bool hardened_;
  std::uint64_t graceMicros_;
  std::uint16_t epoch_ = 0;
  std::optional<std::uint64_t> previousUntil_;
  std::map<std::uint16_t, Seen> seen_;
};

struct Scenario {
  const char* name;
  CipherSuite suite;
  // A high limit leaves the rotations to the interval, and a long interval leaves them to the
  // limit.
  std::uint64_t maxMessages;
  double interval;
  double grace;
  double loss;       // a datagram taken off the network is never delivered
  double duplicate;  // a delivered datagram stays on the network for another delivery
  double forgery;    // a step delivers forged input instead
  // Seeds the random choices and also the session keys.
  std::uint32_t seed;
  int steps;
};

// Runs two complete sides against each other, with a twin of each receiver and a model for each
// direction. The twins see the genuine traffic but no forgeries, so a receiver that differs from
// its twin was changed by a forgery. The directions hold pointers to the ciphers in this object,
// so it has to stay where it was built.
class TwoSidedSession {
 public:
  explicit TwoSidedSession(const Scenario& scenario)
      : scenario_(scenario),
        keys_(testKeys(scenario.suite, static_cast<std::uint8_t>(scenario.seed))),
        policy_(clock_.policy(scenario.interval, scenario.maxMessages, scenario.grace)),
        host_(*ciphers(keys_, Side::host, policy_)),
        device_(*ciphers(keys_, Side::device, policy_)),
        hostTwin_(*ciphers(keys_, Side::host, policy_)),
        deviceTwin_(*ciphers(keys_, Side::device, policy_)),
        random_(scenario.seed),
        directions_{Direction{"host to device", &host_, &device_, &deviceTwin_, ExpectedOpener(hardened(), scenario.grace)},
                    Direction{"device to host", &device_, &host_, &hostTwin_, ExpectedOpener(hardened(), scenario.grace)}} {}

  void run() {
    for (int step = 0; step < scenario_.steps; ++step) {
      // An ASSERT inside a helper leaves just that helper. Without this check the run would go on
      // from a broken state.
      if (::testing::Test::HasFatalFailure()) return;
      Direction& d = directions_[pick(2)];
      if (chance(scenario_.forgery)) {
        deliverForgery(d);
        continue;
      }
      // Out of eight draws, one moves the clock by up to 3,999 microseconds, one sends and one
      // delivers a control message, two send a datagram and three deliver one.
      switch (pick(8)) {
        case 0: clock_.advance(pick(4'000)); break;
        case 1: sendControl(d); break;
        case 2: deliverControl(d); break;
        case 3:
        case 4: sendDatagram(d); break;
        default: deliverDatagram(d); break;
      }
      // Settles after steps 500, 1000 and so on, so a lasting disagreement shows up near its
      // cause.
      if (step % 500 == 499) settle();
    }
    settle();
  }

  struct Counts {
    int opened = 0;
    int throughPrevious = 0;
    int throughNext = 0;
    int refusedEpochs = 0;
    int refusedReplays = 0;
    int forgeries = 0;
  };
  const Counts& counts() const { return counts_; }
  // Both sealers start in epoch 0, so their epochs add up to the number of rotations.
  int rotations() const { return host_.sealer.epoch() + device_.sealer.epoch(); }

 private:
  struct Pending {
    Bytes sealed;
    Bytes plaintext;
    // Used for control messages; datagrams leave this and the next field at their defaults.
    bool announcesRotation = false;
    std::uint16_t epochBefore = 0;
  };
  struct Direction {
    const char* name;
    SessionCiphers* sender;
    SessionCiphers* receiver;
    SessionCiphers* twin;  // gets everything genuine and nothing forged
    ExpectedOpener expected;
    // Control messages leave in the order they came, so a queue will do. Datagrams can be taken
    // from the middle, hence the vector.
    std::deque<Pending> control{};
    std::vector<Pending> datagrams{};
    int sent = 0;
  };

  bool hardened() const { return scenario_.suite.isHardened(); }
  // The distribution includes its upper bound, so below must be at least 1. Callers that pass a
  // size check for empty first.
  std::uint64_t pick(std::uint64_t below) { return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(random_); }
  // The draw is below 1, so a probability of 0 never happens.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  // Kind, direction and running number make each text unique, so a mix-up of two messages cannot
  // pass as success. Up to 39 bytes of padding vary the length.
  Bytes plaintextFor(Direction& d, char kind) {
    Bytes plaintext = text(std::string(1, kind) + " " + d.name + " #" + std::to_string(d.sent++));
    plaintext.resize(plaintext.size() + pick(40), static_cast<std::uint8_t>(d.sent));
    return plaintext;
  }

  void sendControl(Direction& d) {
    // Notes the epoch before sealing, because sealing is what may rotate. A different epoch
    // afterwards means that this message carries the announcement.
    Pending message{Bytes{}, plaintextFor(d, 'c'), false, d.sender->sealer.epoch()};
    const auto sealed = d.sender->sealer.seal(message.plaintext);
    ASSERT_TRUE(sealed) << d.name;
    message.sealed = sealed.value();
    message.announcesRotation = d.sender->sealer.epoch() != message.epochBefore;
    d.control.push_back(std::move(message));
  }

  void deliverControl(Direction& d) {
    if (d.control.empty()) return;
    const Pending message = std::move(d.control.front());
    d.control.pop_front();
    EXPECT_EQ(d.receiver->opener.open(message.sealed).value(), message.plaintext) << d.name;
    // The twin has to open it as well, or its stream would fall behind and the later comparisons
    // would mean nothing.
    EXPECT_EQ(d.twin->opener.open(message.sealed).value(), message.plaintext) << d.name;
    if (message.announcesRotation) {
      // The model learns of the rotation at the same clock reading as the openers, so its grace
      // ends when theirs does.
      d.expected.streamRotated(message.epochBefore, clock_.now());
      EXPECT_EQ(d.receiver->opener.epoch(), message.epochBefore + 1);
    }
  }

  void sendDatagram(Direction& d) {
    Pending datagram{Bytes{}, plaintextFor(d, 'd')};
    // A refusal drops the text. The next control message is what moves a used-up epoch on.
    auto sealed = d.sender->datagramSealer->seal(datagram.plaintext);
    if (!sealed) {
      // Only an epoch that used up its allowance refuses to seal.
      EXPECT_TRUE(hardened() && d.sender->datagramSealer->counter() >= scenario_.maxMessages) << d.name;
      return;
    }
    datagram.sealed = std::move(*sealed);
    d.datagrams.push_back(std::move(datagram));
  }

  void deliverDatagram(Direction& d) {
    if (d.datagrams.empty()) return;
    // Mostly one of the oldest few (reordering), now and then any of them (a straggler overtaken
    // by newer datagrams).
    const std::size_t index = chance(0.9) ? pick(std::min<std::size_t>(d.datagrams.size(), 6)) : pick(d.datagrams.size());
    // A copy, because the erase below would invalidate a reference into the vector.
    const Pending datagram = d.datagrams[index];
    // Drawn apart from the loss, so a copy that stays can still arrive in a later step after this
    // delivery is lost.
    const bool stays = chance(scenario_.duplicate);
    if (!stays) d.datagrams.erase(d.datagrams.begin() + static_cast<std::ptrdiff_t>(index));
    if (chance(scenario_.loss)) return;
    open(d, datagram);
  }

  void open(Direction& d, const Pending& datagram) {
    const std::uint64_t sequence = sequenceOf(datagram.sealed);
    // In the hardened suite the upper 16 bits are the epoch and the lower 48 the number:
    // 0x0002000000000007 is number 7 of epoch 2. The standard suite uses the whole value as the
    // number.
    const auto epoch = hardened() ? static_cast<std::uint16_t>(sequence >> 48) : std::uint16_t{0};
    const std::uint64_t number = hardened() ? sequence & ((std::uint64_t{1} << 48) - 1) : sequence;
    const std::uint64_t now = clock_.now();
    // Asked before the real opener runs and recorded only after it, so the verdict rests on what
    // was known when the datagram arrived.
    const auto verdict = d.expected.judge(epoch, number, now);
    const bool mustOpen = verdict == ExpectedOpener::Verdict::current ||
                          verdict == ExpectedOpener::Verdict::previous || verdict == ExpectedOpener::Verdict::next;

    const auto opened = d.receiver->datagramOpener->open(datagram.sealed);
    const auto openedByTwin = d.twin->datagramOpener->open(datagram.sealed);
    EXPECT_EQ(opened.has_value(), mustOpen) << d.name << ": epoch " << epoch << " number " << number
                                            << ", opener at " << d.expected.epoch();
    // Agreement in refusals counts too: a forgery that marked a number as seen or moved the window
    // would show here.
    EXPECT_EQ(opened, openedByTwin) << d.name;
    if (opened) {
      EXPECT_EQ(*opened, datagram.plaintext) << d.name;
    }
    // Counts the refusal and leaves the model alone, as a refused datagram must not change the
    // opener either.
    if (!mustOpen) {
      (verdict == ExpectedOpener::Verdict::epochNotAccepted ? counts_.refusedEpochs : counts_.refusedReplays)++;
      return;
    }
    d.expected.opened(epoch, number, now);
    ++counts_.opened;
    if (verdict == ExpectedOpener::Verdict::previous) ++counts_.throughPrevious;
    if (verdict == ExpectedOpener::Verdict::next) ++counts_.throughNext;
    EXPECT_EQ(d.receiver->datagramOpener->epoch(), d.expected.epoch()) << d.name;
  }

  void deliverForgery(Direction& d) {
    ++counts_.forgeries;
    Bytes forged;
    // The fifth kind, a forged control message, is drawn for hardened sessions only.
    switch (pick(hardened() ? 5 : 4)) {
      case 0:
        forged.resize(pick(64));
        for (auto& b : forged) b = static_cast<std::uint8_t>(pick(256));
        break;
      case 1:
      case 2:
        if (d.datagrams.empty()) return;
        // Damages a copy; the genuine datagram stays on the network and must still open later.
        forged = d.datagrams[pick(d.datagrams.size())].sealed;
        if (pick(2) == 0) {
          // XOR with a single set bit is certain to change the byte. The other branch cuts off at
          // least one byte.
          forged[pick(forged.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        } else {
          forged.resize(pick(forged.size()));
        }
        break;
      case 3: {
        // A stranger's datagram that claims the receiver's next epoch (or, standard, any number).
        const std::uint16_t epoch = d.receiver->datagramOpener->epoch();
        const std::uint64_t sequence =
            hardened() ? (std::uint64_t{static_cast<std::uint16_t>(epoch + pick(2))} << 48) | pick(100) : pick(1'000);
        forged.resize(8);
        for (int i = 0; i < 8; ++i) forged[static_cast<std::size_t>(7 - i)] = static_cast<std::uint8_t>(sequence >> (8 * i));
        // Properly sealed with a plausible sequence but under a foreign key, so nothing except the
        // key gives it away.
        const Bytes body = rawSeal(scenario_.suite, filled(32, 0xee), sequence, text("stranger"));
        forged.insert(forged.end(), body.begin(), body.end());
        break;
      }
      default: {
        // A forged control message: the hardened stream opener refuses it and stays where it was.
        // (A standard stream counts every message, forged or not, and its session ends on the
        // first that fails, so there is nothing to go on with.)
        forged = filled(20 + pick(20), static_cast<std::uint8_t>(pick(256)));
        EXPECT_FALSE(d.receiver->opener.open(forged)) << d.name;
        return;
      }
    }
    // A datagram that claims the next epoch makes the opener try that key, but a failed try must
    // not move it there.
    const std::uint16_t epochBefore = d.receiver->datagramOpener->epoch();
    EXPECT_FALSE(d.receiver->datagramOpener->open(forged)) << d.name;
    EXPECT_EQ(d.receiver->datagramOpener->epoch(), epochBefore) << d.name;
  }

  // Everything sent on the control streams arrives: the epochs of both ends must agree again, and a
  // fresh datagram each way must open.
  void settle() {
    // Sealing a control message also rotates an epoch whose allowance is used up, which is why the
    // fresh datagrams below must seal.
    for (Direction& d : directions_) sendControl(d);
    for (Direction& d : directions_) {
      while (!d.control.empty()) deliverControl(d);
    }
    for (Direction& d : directions_) {
      SCOPED_TRACE(d.name);
      EXPECT_EQ(d.receiver->opener.epoch(), d.sender->sealer.epoch());
      EXPECT_EQ(d.twin->opener.epoch(), d.sender->sealer.epoch());
      EXPECT_EQ(d.receiver->datagramOpener->epoch(), d.sender->datagramSealer->epoch());
      EXPECT_EQ(d.twin->datagramOpener->epoch(), d.sender->datagramSealer->epoch());
      // The model has to agree with the sender as well, or its later verdicts would be worthless.
      EXPECT_EQ(d.expected.epoch(), d.sender->datagramSealer->epoch());
      Pending fresh{Bytes{}, plaintextFor(d, 'f')};
      auto sealed = d.sender->datagramSealer->seal(fresh.plaintext);
      ASSERT_TRUE(sealed);
      fresh.sealed = std::move(*sealed);
      const int openedBefore = counts_.opened;
      open(d, fresh);
      // The count rises only if the model expected the datagram to open, and open() itself checks
      // the receiver and the twin.
      EXPECT_EQ(counts_.opened, openedBefore + 1);
    }
  }

  // Members are built in this order: the policy needs the scenario and the clock, the ciphers need
  // keys and policy, and the directions point to the ciphers.
  const Scenario scenario_;
  VirtualClock clock_;
  const SessionKeys keys_;
  const RekeyPolicy policy_;
  SessionCiphers host_;
  SessionCiphers device_;
  SessionCiphers hostTwin_;
  SessionCiphers deviceTwin_;
  std::mt19937_64 random_;
  Direction directions_[2];
  Counts counts_;
};

TEST(SessionCiphersTwoSided, EpochsAgreeAndGenuineDatagramsOpen) {
  // The fixed seeds make a run repeatable, although the distributions may yield other numbers with
  // another standard library. An interval of 0.01 is 10,000 microseconds, so a few clock steps are
  // enough for a rotation by time.
  const Scenario scenarios[] = {
      {"standard, clean network", standard, 4, 590, 2, 0, 0, 0, 1, 3000},
      {"standard, lossy network with forgeries", standard, 4, 590, 2, 0.2, 0.3, 0.1, 2, 3000},
      {"hardened, rotations by count", hardened, 8, 590, 0.02, 0.1, 0.2, 0.1, 3, 6000},
      {"hardened, rotations by time", hardened, std::uint64_t{1} << 30, 0.01, 0.005, 0.2, 0.2, 0.1, 4, 6000},
      {"hardened, no grace", hardened, 6, 0.01, 0, 0.3, 0.3, 0.15, 5, 6000},
      {"hardened, long grace", hardened, 4, 0.01, 30, 0.2, 0.3, 0.1, 6, 6000},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    TwoSidedSession session(scenario);
    session.run();
    const auto& counts = session.counts();
    std::printf("%-42s rotations %4d, opened %5d (previous epoch %4d, next epoch %4d), refused: epoch %4d, "
                "replay or too old %4d; forgeries %4d\n",
                scenario.name, session.rotations(), counts.opened, counts.throughPrevious, counts.throughNext,
                counts.refusedEpochs, counts.refusedReplays, counts.forgeries);
    // The scenario reached the paths it is about.
    EXPECT_GT(counts.opened, 400);
    // These lower bounds guard against a scenario that passes because the behaviour it is named
    // after did not occur.
    if (scenario.duplicate > 0) {
      EXPECT_GT(counts.refusedReplays, 0);
    }
    if (scenario.suite.isHardened()) {
      EXPECT_GT(session.rotations(), 20);
      EXPECT_GT(counts.throughNext, 0);
      // Without a grace the model refuses the previous epoch at once, so there is nothing to
      // expect.
      if (scenario.grace > 0) {
        EXPECT_GT(counts.throughPrevious, 0);
      }
      EXPECT_GT(counts.refusedEpochs, 0);
    }
  }
}

// One side of a hardened session used the way the host uses it: control messages sealed on one
// thread (rotating by count and by datagram use) while two threads send datagrams; on the other side
// one thread opens control messages and two open datagrams while the tick drops old keys.
TEST(SessionCiphersThreads, SendersAndReceiversRunInParallel) {
  VirtualClock clock;
  const SessionKeys keys = testKeys(hardened);
  const RekeyPolicy policy = clock.policy(0.01, 64, 0.001);
  auto host = *ciphers(keys, Side::host, policy);
  auto device = *ciphers(keys, Side::device, policy);

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Bytes> control;
  std::deque<Bytes> datagrams;
  std::atomic<int> sendersLeft{3};
  constexpr int controlMessages = 300;
  constexpr int datagramsPerSender = 1500;

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < controlMessages; ++i) {
      // Sealed outside the lock, so it really overlaps with the datagram senders. One thread does
      // all the control sealing, which keeps the queue in sealing order.
      const auto sealed = host.sealer.seal(text("control " + std::to_string(i)));
      if (!sealed) {
        ADD_FAILURE() << "control message " << i << " not sealed";
        break;
      }
      // A millisecond per message against an interval of ten: 300 messages rotate about 30 times,
      // well above the 10 demanded at the end.
      clock.advance(1'000);
      const std::lock_guard guard(lock);
      control.push_back(sealed.value());
      changed.notify_all();
    }
    --sendersLeft;
    changed.notify_all();
  });
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      for (int i = 0; i < datagramsPerSender; ++i) {
        auto sealed = host.datagramSealer->seal(text("datagram"));
        if (!sealed) continue;  // the epoch's allowance is used up until the next control message
        const std::lock_guard guard(lock);
        datagrams.push_back(std::move(*sealed));
        changed.notify_all();
      }
      --sendersLeft;
      changed.notify_all();
    });
  }

  int openedControl = 0;
  threads.emplace_back([&] {
    for (;;) {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return !control.empty() || sendersLeft == 0; });
      if (control.empty()) return;
      const Bytes message = std::move(control.front());
      control.pop_front();
      // The lock guards the queue and not the ciphers; opening while holding it would put the
      // receivers in single file.
      guard.unlock();
      // The number in the text proves the order, as this one thread opens the messages one after
      // another.
      EXPECT_EQ(device.opener.open(message).value(), text("control " + std::to_string(openedControl)));
      ++openedControl;
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (;;) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return !datagrams.empty() || sendersLeft == 0; });
        if (datagrams.empty()) return;
        const Bytes datagram = std::move(datagrams.front());
        datagrams.pop_front();
        guard.unlock();
        const auto opened = device.datagramOpener->open(datagram);
        // A refusal is no failure here: the datagram may have waited until its epoch was gone. One
        // that opens must carry the right text.
        if (opened) {
          EXPECT_EQ(*opened, text("datagram"));
        }
        // Drops the old key if its grace is over, possibly while the other thread is opening a
        // datagram.
        device.datagramOpener->expirePrevious();
      }
    });
  }
  // After the joins the counters and both sides can be read without a lock.
  for (auto& t : threads) t.join();

  EXPECT_EQ(openedControl, controlMessages);
  EXPECT_EQ(device.opener.epoch(), host.sealer.epoch());
  EXPECT_EQ(device.datagramOpener->epoch(), host.datagramSealer->epoch());
  EXPECT_GT(host.sealer.epoch(), 10);
  // How many datagrams came in time depends on the scheduling; afterwards the two ends are in step.
  ASSERT_TRUE(device.opener.open(host.sealer.seal(text("last")).value()));
  // Sealed after the last control message was sealed and opened, so an allowance used up by the
  // senders has been renewed and the device already knows the epoch.
  const auto last = host.datagramSealer->seal(text("last datagram"));
  ASSERT_TRUE(last);
  EXPECT_EQ(device.datagramOpener->open(*last), text("last datagram"));
}

}  // namespace
}  // namespace qs
