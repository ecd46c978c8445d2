// The host's side: answering the hello, then checking the reveal and proving.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/crypto/scripted_random.h"
#include "kit/channel/handshake.h"
#include "tests/kit/channel/handshake_test_support.h"

namespace qs {

namespace {

using handshake_test::describe;

// The function-local static builds the identity once, on first use, so hellos and signatures in
// one run share a key pair. The seed differs from the one in hostIdentity() because a case below
// puts the host's public key in place of the device's and expects the signature check to fail.
const DeviceIdentity& deviceIdentity() {
  static const DeviceIdentity identity = handshake_test::fixedIdentity(0x11);
  return identity;
}

const DeviceIdentity& hostIdentity() {
  static const DeviceIdentity identity = handshake_test::fixedIdentity(0x22);
  return identity;
}

// Comes to 3 + 75 * 4 = 303 bytes, past the 255 that the hardened suite lets a name have. The
// 4-byte characters mean that a cut at an arbitrary byte could split one.
const std::string kLongHostName = "Mac" + [] {
  std::string s;
  for (int i = 0; i < 75; ++i) s += "\xF0\x9F\x92\xBB";  // 303 bytes in all
  return s;
}();

ClientHello standardHello() {
  auto state = Handshake::clientHello(deviceIdentity(), "Phone");
  EXPECT_TRUE(state.ok());
  return state->hello;
}

// Checks offersHardened() as well: a hello without the offer would be answered with the standard
// suite, and the cases that expect a fallback would then pass without testing it.
ClientHello hardenedHello(bool needsPairing = true) {
  auto state = Handshake::clientHello(deviceIdentity(), "Phone", true, needsPairing);
  EXPECT_TRUE(state.ok());
  EXPECT_TRUE(state->offersHardened());
  return state->hello;
}

// XOR with 1 always changes the value and leaves the size alone, so the change gets past size
// checks. An index outside the buffer makes at() throw, where operator[] would be undefined.
void flipBit(Bytes& bytes, std::size_t index = 0) { bytes.at(index) ^= 0x01; }

TEST(HandshakeHostState, TestsVersionFirstThenSizes) {
  struct Case {
    const char* name;
    std::function<void(ClientHello&)> change;
    std::optional<HandshakeError> expected;
  };
  const Case cases[] = {
      {"valid hello", [](ClientHello&) {}, std::nullopt},
      {"version 3 with wrong sizes",
       [](ClientHello& h) {
         // With version 3, a 5-byte key and no commitment the hello fails both tests, so getting
         // versionMismatch and not malformed shows that the version is judged first.
         h.version = 3;
         h.identityKey.resize(5);
         h.commitment.clear();
       },
       HandshakeError::versionMismatch},
      {"version 1", [](ClientHello& h) { h.version = 1; }, HandshakeError::versionMismatch},
      {"identity key of 31 bytes", [](ClientHello& h) { h.identityKey.pop_back(); }, HandshakeError::malformed},
      {"identity key of 33 bytes", [](ClientHello& h) { h.identityKey.push_back(0); }, HandshakeError::malformed},
      {"commitment of 31 bytes", [](ClientHello& h) { h.commitment.pop_back(); }, HandshakeError::malformed},
      {"empty commitment", [](ClientHello& h) { h.commitment.clear(); }, HandshakeError::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHello hello = standardHello();
    c.change(hello);
    const auto state = Handshake::hostState(hello, hostIdentity(), "Host", 50000, true, false);
    EXPECT_EQ(state.error(), c.expected) << describe(state);
  }
}

TEST(HandshakeHostState, MakesTheEphemeralKeyBeforeAnyTest) {
  ClientHello hello = standardHello();
  hello.version = 3;
  // Holds just the 32 bytes that one ephemeral key takes. The version is wrong, yet nothing
  // remains afterwards, so the key was drawn before the hello was refused.
  ScriptedRandom justTheKey(Bytes(32, 7));
  EXPECT_EQ(Handshake::hostState(hello, hostIdentity(), "Host", 1, true, false, justTheKey).error(),
            HandshakeError::versionMismatch);
  EXPECT_EQ(justTheKey.remaining(), 0u);

  // With no bytes to draw, key generation fails, and that failure comes back although the hello
  // still carries version 3.
  ScriptedRandom nothing(Bytes{});
  EXPECT_EQ(Handshake::hostState(hello, hostIdentity(), "Host", 1, true, false, nothing).cryptoFailure(),
            CryptoFailure::keyGeneration);
}

TEST(HandshakeHostState, StandardAnswer) {
  const ClientHello hello = standardHello();
  // The 48 bytes are 32 for the ephemeral key and 16 for the nonce. As they are all equal, the
  // nonce must come out as sixteen times 0x33, whichever of the two is drawn first.
  ScriptedRandom random(Bytes(48, 0x33));
  auto state = Handshake::hostState(hello, hostIdentity(), kLongHostName, 47801, true, true, random);
  ASSERT_TRUE(state.ok()) << describe(state);
  EXPECT_EQ(state->suite, CipherSuite::classic);
  EXPECT_FALSE(state->kemSecret.has_value());
  const HostHello& sent = state->hello;
  EXPECT_EQ(sent.version, 2);
  EXPECT_EQ(sent.hostName, kLongHostName);  // in full, also when relayed
  EXPECT_EQ(sent.identityKey, hostIdentity().publicKey());
  EXPECT_EQ(sent.ephemeralKey, Bytes(state->ephemeral.publicKey().begin(), state->ephemeral.publicKey().end()));
  EXPECT_EQ(sent.nonce, Bytes(16, 0x33));
  EXPECT_EQ(sent.udpPort, 47801);
  EXPECT_FALSE(sent.suite.has_value());
  EXPECT_FALSE(sent.kemCiphertext.has_value());
}

TEST(HandshakeHostState, ChoosesTheSuite) {
  struct Case {
    const char* name;
    std::function<void(ClientHello&)> change;
    bool hardenedPermitted;
    bool available;
    bool relayed;
    std::optional<HandshakeError> error;
    // Suite and host name are compared only if no error is expected; in the refused cases they are
    // fillers.
    CipherSuite suite;
    std::string hostName;  // as sent
  };
  // The cut keeps "Mac" and 63 of the 75 characters, 3 + 63 * 4 = 255 bytes; a 64th would make
  // 259.
  const std::string cut = Handshake::truncatedName(kLongHostName);
  ASSERT_EQ(cut.size(), 255u);
  const auto none = [](ClientHello&) {};
  // The host name goes out cut in a local hardened answer, empty in a relayed one and in full
  // under the standard suite. An offer that names pq1 but breaks a limit is refused as malformed,
  // not lowered to the standard suite, while a list without pq1 falls back. The limits count only
  // where the hardened suite is permitted: nine names are malformed if it is, and get a standard
  // answer if it is not.
  const Case cases[] = {
      {"hardened offer, local", none, true, true, false, std::nullopt, CipherSuite::pq1, cut},
      {"hardened offer, relayed", none, true, true, true, std::nullopt, CipherSuite::pq1, ""},
      {"hardened offer, not permitted", none, false, true, false, std::nullopt, CipherSuite::classic, kLongHostName},
      {"hardened offer, not available", none, true, false, false, std::nullopt, CipherSuite::classic, kLongHostName},
      {"standard-only hello", [](ClientHello& h) { h.suites.reset(); h.kemKey.reset(); h.needsPairing.reset(); },
       true, true, false, std::nullopt, CipherSuite::classic, kLongHostName},
      {"suites without pq1", [](ClientHello& h) { h.suites = std::vector<std::string>{"pq9"}; }, true, true, false,
       std::nullopt, CipherSuite::classic, kLongHostName},
      {"nine suite names", [](ClientHello& h) { h.suites = std::vector<std::string>(9, "pq1"); }, true, true, false,
       HandshakeError::malformed, CipherSuite::classic, ""},
      {"nine suite names, not permitted", [](ClientHello& h) { h.suites = std::vector<std::string>(9, "pq1"); },
       false, true, false, std::nullopt, CipherSuite::classic, kLongHostName},
      {"no ML-KEM key", [](ClientHello& h) { h.kemKey.reset(); }, true, true, false, HandshakeError::malformed,
       CipherSuite::classic, ""},
      {"no pairing request", [](ClientHello& h) { h.needsPairing.reset(); }, true, true, false,
       HandshakeError::malformed, CipherSuite::classic, ""},
      {"device name of 256 bytes", [](ClientHello& h) { h.deviceName = std::string(256, 'd'); }, true, true, false,
       HandshakeError::malformed, CipherSuite::classic, ""},
      {"ML-KEM key the algorithm refuses", [](ClientHello& h) { h.kemKey = Bytes(1568, 0xFF); }, true, true, false,
       HandshakeError::malformed, CipherSuite::classic, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHello hello = hardenedHello();
    c.change(hello);
    std::optional<CipherSuite::UnavailableForTesting> off;
    // Set up after the hello has been built, so the offer of pq1 is already in it and only the
    // host meets the missing suite. The object is local to the loop body, so it is gone before the
    // next case builds its hello.
    if (!c.available) off.emplace();
    auto state = Handshake::hostState(hello, hostIdentity(), kLongHostName, 1234, c.hardenedPermitted, c.relayed);
    ASSERT_EQ(state.error(), c.error) << describe(state);
    if (!state.ok()) continue;
    EXPECT_EQ(state->suite, c.suite);
    EXPECT_EQ(state->hello.hostName, c.hostName);
    if (c.suite == CipherSuite::pq1) {
      EXPECT_EQ(state->hello.suite, std::optional<std::string>("pq1"));
      ASSERT_TRUE(state->hello.kemCiphertext.has_value());
      EXPECT_EQ(state->hello.kemCiphertext->size(), 1568u);
      ASSERT_TRUE(state->kemSecret.has_value());
      EXPECT_EQ(state->kemSecret->size(), 32u);
    } else {
      EXPECT_FALSE(state->hello.suite.has_value());
      EXPECT_FALSE(state->hello.kemCiphertext.has_value());
      EXPECT_FALSE(state->kemSecret.has_value());
    }
  }
}

// A whole valid exchange up to the reveal; each case then changes one thing before hostFinish.
struct Exchange {
  ClientHello hello;
  Handshake::HostState state;
  ClientReveal reveal;
  Bytes transcript;
};

// Gives the same pairing request to the hello and to the reveal, because the hardened suite
// demands that the two agree. The host permits the hardened suite in both cases, so the client's
// offer decides.
Exchange exchange(bool hardened, bool needsPairing) {
  auto client = Handshake::clientHello(deviceIdentity(), "Phone", hardened, needsPairing);
  EXPECT_TRUE(client.ok());
  auto host = Handshake::hostState(client->hello, hostIdentity(), "Host", 4000, true, false);
  EXPECT_TRUE(host.ok());
  auto revealed = Handshake::clientReveal(client.value(), host->hello, deviceIdentity(), needsPairing);
  EXPECT_TRUE(revealed.ok()) << describe(revealed);
  // Moves the state out of host, so it has to come after clientReveal() has read host->hello.
  return Exchange{client->hello, std::move(host).value(), revealed->reveal, revealed->transcript};
}

// Appends the role's bytes with no separator or length. The client signs with "client" at the end
// and the host with "host", so a signature from one side does not verify as the other's, even over
// the same transcript.
Bytes withRole(const Bytes& transcript, std::string_view role) {
  Bytes message = transcript;
  message.insert(message.end(), role.begin(), role.end());
  return message;
}

TEST(HandshakeHostFinish, OneChangeEndsInTheRightError) {
  using E = HandshakeError;
  struct Case {
    const char* name;
    std::function<void(Exchange&)> change;
    std::optional<E> classic;   // expected under the standard suite
    std::optional<E> hardened;  // expected under the hardened suite
  };
  // The expected errors fix the order of the checks: sizes, commitment, pairing request (hardened
  // only), signature. A flipped nonce bit would spoil the signature too, yet it must give
  // badCommitment. The standard transcript takes the pairing request from the reveal, the hardened
  // one from the hello. Turning only the reveal's request therefore leaves the hardened signature
  // valid, and comparing the two requests is what catches it.
  const Case cases[] = {
      {"nothing changed", [](Exchange&) {}, std::nullopt, std::nullopt},
      {"revealed key of 31 bytes", [](Exchange& x) { x.reveal.ephemeralKey.pop_back(); }, E::malformed, E::malformed},
      {"revealed key of 33 bytes", [](Exchange& x) { x.reveal.ephemeralKey.push_back(1); }, E::malformed,
       E::malformed},
      {"revealed nonce of 15 bytes", [](Exchange& x) { x.reveal.nonce.pop_back(); }, E::malformed, E::malformed},
      {"revealed nonce of 17 bytes", [](Exchange& x) { x.reveal.nonce.push_back(1); }, E::malformed, E::malformed},
      {"one bit of the revealed nonce", [](Exchange& x) { flipBit(x.reveal.nonce, 15); }, E::badCommitment,
       E::badCommitment},
      {"one bit of the revealed key", [](Exchange& x) { flipBit(x.reveal.ephemeralKey, 3); }, E::badCommitment,
       E::badCommitment},
      {"one bit of the commitment", [](Exchange& x) { flipBit(x.hello.commitment, 31); }, E::badCommitment,
       E::badCommitment},
      {"revealed pairing request turned", [](Exchange& x) { x.reveal.needsPairing = !x.reveal.needsPairing; },
       E::badSignature, E::pairingBitChanged},
      {"hello's pairing request turned",
       [](Exchange& x) { x.hello.needsPairing = !x.hello.needsPairing.value_or(false); }, std::nullopt,
       E::pairingBitChanged},
      {"hello without pairing request", [](Exchange& x) { x.hello.needsPairing.reset(); }, std::nullopt,
       E::pairingBitChanged},
      {"pairing request turned in both, after signing",
       [](Exchange& x) {
         // Both copies turn together, say from true to false, so the hardened comparison finds
         // them equal. The signature still covers the old value and fails under either suite.
         x.reveal.needsPairing = !x.reveal.needsPairing;
         x.hello.needsPairing = x.reveal.needsPairing;
       },
       E::badSignature, E::badSignature},
      {"one bit of the signature", [](Exchange& x) { flipBit(x.reveal.signature, 10); }, E::badSignature,
       E::badSignature},
      {"signature of 63 bytes", [](Exchange& x) { x.reveal.signature.pop_back(); }, E::badSignature, E::badSignature},
      {"empty signature", [](Exchange& x) { x.reveal.signature.clear(); }, E::badSignature, E::badSignature},
      {"signature over the transcript and \"host\"",
       [](Exchange& x) { x.reveal.signature = *deviceIdentity().sign(withRole(x.transcript, "host")); },
       E::badSignature, E::badSignature},
      {"one bit of the device's identity key", [](Exchange& x) { flipBit(x.hello.identityKey, 0); }, E::badSignature,
       E::badSignature},
      {"device identity key of 31 bytes", [](Exchange& x) { x.hello.identityKey.pop_back(); }, E::badSignature,
       E::badSignature},
      {"another device's identity key", [](Exchange& x) { x.hello.identityKey = hostIdentity().publicKey(); },
       E::badSignature, E::badSignature},
      {"hello version changed after the answer", [](Exchange& x) { x.hello.version = 3; }, E::badSignature,
       E::badSignature},
      {"one bit of the host nonce kept", [](Exchange& x) { flipBit(x.state.hello.nonce, 7); }, E::badSignature,
       E::badSignature},
      {"the port kept differs", [](Exchange& x) { x.state.hello.udpPort ^= 1; }, E::badSignature, E::badSignature},
      // Names are bound only by the hardened transcript.
      {"device name changed", [](Exchange& x) { x.hello.deviceName += "!"; }, std::nullopt, E::badSignature},
      {"host name kept differs", [](Exchange& x) { x.state.hello.hostName += "!"; }, std::nullopt, E::badSignature},
      {"hardened: one bit of the ciphertext kept",
       [](Exchange& x) {
         // A standard state has no ciphertext, so there the case changes nothing and success is
         // expected.
         if (x.state.hello.kemCiphertext) flipBit(*x.state.hello.kemCiphertext, 100);
       },
       std::nullopt, E::badSignature},
      {"hardened: ML-KEM secret missing", [](Exchange& x) { x.state.kemSecret.reset(); }, std::nullopt,
       E::malformed},
      {"hardened: ML-KEM secret of 31 bytes",
       [](Exchange& x) {
         if (x.state.kemSecret) x.state.kemSecret = SecretBytes(Bytes(31, 1));
       },
       std::nullopt, E::malformed},
  };
  // Each case runs four times, once for each pair of suite and pairing request. Both requests are
  // needed so that the cases that turn the reveal's request do so in either direction.
  for (const bool hardened : {false, true}) {
    for (const bool needsPairing : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (hardened ? " (hardened" : " (standard") +
                     (needsPairing ? ", pairing)" : ")"));
        Exchange x = exchange(hardened, needsPairing);
        ASSERT_EQ(x.state.suite, hardened ? CipherSuite::pq1 : CipherSuite::classic);
        c.change(x);
        const auto finished = Handshake::hostFinish(x.hello, x.state, x.reveal, hostIdentity());
        EXPECT_EQ(finished.error(), hardened ? c.hardened : c.classic) << describe(finished);
        // Protocol errors and failures of the crypto library are reported separately, so a case
        // with no expected error has succeeded only if this one is empty too.
        EXPECT_FALSE(finished.cryptoFailure().has_value());
      }
    }
  }
}

TEST(HandshakeHostFinish, ProvesWithItsOwnSignature) {
  for (const bool hardened : {false, true}) {
    Exchange x = exchange(hardened, true);
    const auto finished = Handshake::hostFinish(x.hello, x.state, x.reveal, hostIdentity());
    ASSERT_TRUE(finished.ok()) << describe(finished);
    const auto hostKey = Ed25519PublicKey::fromRaw(hostIdentity().publicKey());
    // Passing with "host" and failing with "client" shows that the role is part of what is signed,
    // not merely that the key matches.
    EXPECT_TRUE(hostKey->verify(withRole(x.transcript, "host"), finished->signature));
    EXPECT_FALSE(hostKey->verify(withRole(x.transcript, "client"), finished->signature));
    EXPECT_EQ(finished->keys.suite, hardened ? CipherSuite::pq1 : CipherSuite::classic);
    EXPECT_EQ(finished->keys.rekeySalt.size(), hardened ? 64u : 0u);
  }
}

// A device that commits to, reveals and signs a low-order X25519 key: everything checks out until
// the key agreement, whose all-zero result libcrypto refuses. That failure travels as it is.
TEST(HandshakeHostFinish, LowOrderRevealedKeyIsAKeyAgreementFailure) {
  for (const bool hardened : {false, true}) {
    SCOPED_TRACE(hardened ? "hardened" : "standard");
    Exchange x = exchange(hardened, false);
    // Thirty-two zero bytes have the right size. The steps after this depend on each other in
    // order: the commitment covers the new key, the transcript is built from the hello that holds
    // the commitment, and the signature covers the transcript. An old commitment would end in
    // badCommitment and an old signature in badSignature, instead of the failure looked for.
    x.reveal.ephemeralKey = Bytes(32, 0);
    x.hello.commitment = *Handshake::commitment(x.reveal.ephemeralKey, x.reveal.nonce);
    // The final false must equal the pairing request in the reveal, which exchange() was given
    // above. The hardened transcript has no such argument, as it reads the request from the hello.
    const Bytes transcript =
        hardened ? Handshake::pqTranscript(x.hello, x.state.hello, x.reveal.ephemeralKey, x.reveal.nonce)
                 : Handshake::classicTranscript(x.hello, x.state.hello, x.reveal.ephemeralKey, x.reveal.nonce, false);
    x.reveal.signature = *deviceIdentity().sign(withRole(transcript, "client"));
    const auto finished = Handshake::hostFinish(x.hello, x.state, x.reveal, hostIdentity());
    EXPECT_EQ(finished.cryptoFailure(), CryptoFailure::keyAgreement) << describe(finished);
  }
}

TEST(HandshakeHostFinish, HardenedHelloAnsweredWithTheStandardSuiteUsesTheRevealsPairingRequest) {
  // The hello asks for no pairing and the reveal will ask for it, which the hardened suite would
  // refuse as pairingBitChanged. The host below does not permit that suite, so the exchange goes
  // on under the standard one.
  auto client = Handshake::clientHello(deviceIdentity(), "Phone", true, false);
  ASSERT_TRUE(client.ok());
  auto host = Handshake::hostState(client->hello, hostIdentity(), "Host", 4000, false, false);
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(host->suite, CipherSuite::classic);
  // Under the standard suite the hello's request does not bind; only the reveal's counts.
  auto revealed = Handshake::clientReveal(client.value(), host->hello, deviceIdentity(), true);
  ASSERT_TRUE(revealed.ok()) << describe(revealed);
  EXPECT_EQ(revealed->transcript.size(), 225u);
  // The transcript ends with the pairing request: 1 for the reveal's true, although the hello said
  // false.
  EXPECT_EQ(revealed->transcript.back(), 1);
  const auto finished = Handshake::hostFinish(client->hello, host.value(), revealed->reveal, hostIdentity());
  ASSERT_TRUE(finished.ok()) << describe(finished);
  EXPECT_EQ(finished->keys.pairingCode, revealed->keys.pairingCode);
}

}  // namespace
}  // namespace qs
