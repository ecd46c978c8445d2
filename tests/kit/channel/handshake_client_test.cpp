// The device's side: the hello with its commitment, reading the host's suite, revealing, and
// checking the host's proof.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/crypto/scripted_random.h"
#include "kit/channel/handshake.h"
#include "tests/kit/channel/handshake_test_support.h"

namespace qs {

namespace {

using handshake_test::describe;

// Built on first use and kept for the whole run, so the tests in this program share one device key
// and can compare against it at any time.
const DeviceIdentity& deviceIdentity() {
  static const DeviceIdentity identity = handshake_test::fixedIdentity(0x44);
  return identity;
}

const DeviceIdentity& hostIdentity() {
  static const DeviceIdentity identity = handshake_test::fixedIdentity(0x55);
  return identity;
}

// 75 characters of 4 bytes each. The length is above the 255 bytes allowed in a hardened hello,
// and 255 is no multiple of 4, so a cut at exactly 255 would split a character.
const std::string kLongName = [] {
  std::string s;
  for (int i = 0; i < 75; ++i) s += "\xF0\x9F\x98\x80";  // 300 bytes
  return s;
}();

// Changes the lowest bit of one byte, the smallest change there is. An index past the end throws
// instead of writing out of bounds.
void flipBit(Bytes& bytes, std::size_t index = 0) { bytes.at(index) ^= 0x01; }

TEST(HandshakeClientHello, StandardOnlyHelloCarriesTheNameInFull) {
  // The 48 scripted bytes cover 32 for the ephemeral key and 16 for the nonce, which is why the
  // nonce can be predicted below.
  ScriptedRandom random(Bytes(48, 0x66));
  auto state = Handshake::clientHello(deviceIdentity(), kLongName, random);
  ASSERT_TRUE(state.ok());
  const ClientHello& hello = state->hello;
  EXPECT_EQ(hello.version, 2);
  EXPECT_EQ(hello.deviceName, kLongName);
  EXPECT_EQ(hello.identityKey, deviceIdentity().publicKey());
  const Bytes ephemeral(state->ephemeral.publicKey().begin(), state->ephemeral.publicKey().end());
  EXPECT_EQ(state->nonce, Bytes(16, 0x66));
  // The hello sends only the commitment. The key and nonce behind it stay in the client state
  // until the reveal, so the state must be kept between the two calls.
  EXPECT_EQ(hello.commitment, Handshake::commitment(ephemeral, state->nonce));
  // A standard hello leaves out the three hardened fields altogether. Absent is not the same as
  // false: a missing pairing request says nothing about pairing.
  EXPECT_FALSE(hello.suites.has_value());
  EXPECT_FALSE(hello.kemKey.has_value());
  EXPECT_FALSE(hello.needsPairing.has_value());
  EXPECT_FALSE(state->offersHardened());
}

TEST(HandshakeClientHello, OffersTheHardenedSuiteOnlyWhenAskedAndAble) {
  struct Case {
    const char* name;
    bool asked;
    bool available;
    bool needsPairing;
  };
  const Case cases[] = {
      {"asked, pairing", true, true, true},
      {"asked, no pairing", true, true, false},
      {"not asked", false, true, true},
      {"asked where the hardened suite cannot run", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard switches the hardened suite off while it lives. Being declared inside the loop, it
    // is gone before the next case, which then sees the suite available again.
    std::optional<CipherSuite::UnavailableForTesting> off;
    if (!c.available) off.emplace();
    auto state = Handshake::clientHello(deviceIdentity(), kLongName, c.asked, c.needsPairing);
    ASSERT_TRUE(state.ok()) << describe(state);
    const ClientHello& hello = state->hello;
    if (c.asked && c.available) {
      EXPECT_TRUE(state->offersHardened());
      EXPECT_EQ(hello.deviceName, Handshake::truncatedName(kLongName));
      // 63 whole characters make 252 bytes. A 64th would need 256, one more than the limit, so the
      // cut falls back to the last full character.
      EXPECT_EQ(hello.deviceName.size(), 252u);
      EXPECT_EQ(hello.suites, std::optional<std::vector<std::string>>({"pq1"}));
      ASSERT_TRUE(hello.kemKey.has_value());
      // The hello must carry the public half of the very key kept in the state, or the host's
      // ciphertext could not be opened later.
      EXPECT_EQ(*hello.kemKey, state->kem->publicKey());
      EXPECT_EQ(hello.kemKey->size(), 1568u);
      EXPECT_EQ(hello.needsPairing, std::optional<bool>(c.needsPairing));
      EXPECT_TRUE(Handshake::checkPQHello(hello, "Host"));
    } else {
      EXPECT_FALSE(state->offersHardened());
      EXPECT_EQ(hello.deviceName, kLongName);
      EXPECT_FALSE(hello.suites.has_value());
      EXPECT_FALSE(hello.kemKey.has_value());
      EXPECT_FALSE(hello.needsPairing.has_value());
    }
  }
}

TEST(HandshakeClientHello, FailingRandomSourceIsReportedNotHidden) {
  ScriptedRandom empty(Bytes{});
  EXPECT_TRUE(Handshake::clientHello(deviceIdentity(), "Phone", empty).cryptoFailure().has_value());
  // 40 bytes are enough for the 32-byte key but leave only 8 of the 16 for the nonce. The failure
  // comes on the second draw, and a half-filled nonce must not get through.
  ScriptedRandom tooShortForTheNonce(Bytes(32 + 8, 1));
  EXPECT_EQ(Handshake::clientHello(deviceIdentity(), "Phone", tooShortForTheNonce).cryptoFailure(),
            CryptoFailure::randomSource);
  ScriptedRandom tooShortForMlKem(Bytes(10, 1));
  EXPECT_TRUE(Handshake::clientHello(deviceIdentity(), "Phone", true, true, tooShortForMlKem).cryptoFailure());
}

// A host hello that fits the state, to be changed by each case.
HostHello answer(const Handshake::ClientState& state, bool hardened) {
  // The host answers the actual hello, so keys and ciphertext fit this state. The flag says only
  // that the host is willing: without an offer from the device the answer is still a standard one.
  // The rest of the host's state is dropped here.
  auto host = Handshake::hostState(state.hello, hostIdentity(), "Host", 9000, hardened, false);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(host.ok()) << describe(host);
  return host->hello;
}

TEST(HandshakeCheckNegotiatedSuite, ReadsOnlyAnswersThatMakeSense) {
  using E = HandshakeError;
  // Each case takes a genuine answer and alters it, so a refusal can be put down to that change.
  // The suite column is read only when no error is expected; in the failing rows it is a filler.
  struct Case {
    const char* name;
    bool offer;
    bool hostHardened;
    std::function<void(HostHello&)> change;
    std::optional<E> error;
    CipherSuite suite;
  };
  const auto none = [](HostHello&) {};
  const Case cases[] = {
      {"standard answer to a standard hello", false, true, none, std::nullopt, CipherSuite::classic},
      {"standard answer to a hardened offer", true, false, none, std::nullopt, CipherSuite::classic},
      {"hardened answer", true, true, none, std::nullopt, CipherSuite::pq1},
      {"pq1 answered to a standard hello", false, true,
       [](HostHello& h) {
         // The ciphertext is added with a valid length, so the one thing wrong is that the device
         // never offered this suite.
         h.suite = "pq1";
         h.kemCiphertext = Bytes(1568, 1);
       },
       E::malformed, CipherSuite::classic},
      {"another suite name", true, true, [](HostHello& h) { h.suite = "pq2"; }, E::malformed, CipherSuite::classic},
      {"suite name in upper case", true, true, [](HostHello& h) { h.suite = "PQ1"; }, E::malformed,
       CipherSuite::classic},
      {"\"classic\" written out", true, true, [](HostHello& h) { h.suite = "classic"; }, E::malformed,
       CipherSuite::classic},
      {"ciphertext of 1567 bytes", true, true, [](HostHello& h) { h.kemCiphertext->pop_back(); }, E::malformed,
       CipherSuite::classic},
      {"ciphertext of 1569 bytes", true, true, [](HostHello& h) { h.kemCiphertext->push_back(0); }, E::malformed,
       CipherSuite::classic},
      {"ciphertext missing", true, true, [](HostHello& h) { h.kemCiphertext.reset(); }, E::malformed,
       CipherSuite::classic},
      {"host name of 256 bytes", true, true, [](HostHello& h) { h.hostName = std::string(256, 'h'); }, E::malformed,
       CipherSuite::classic},
      {"host name of 255 bytes", true, true, [](HostHello& h) { h.hostName = std::string(255, 'h'); }, std::nullopt,
       CipherSuite::pq1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = Handshake::clientHello(deviceIdentity(), "Phone", c.offer, true);
    ASSERT_TRUE(state.ok());
    HostHello host = answer(state.value(), c.hostHardened);
    c.change(host);
    const auto suite = Handshake::checkNegotiatedSuite(host, state.value());
    // Stops the test on a mismatch, so the value below is read only from a result that agrees with
    // the expected outcome.
    ASSERT_EQ(suite.error(), c.error) << describe(suite);
    if (suite.ok()) {
      EXPECT_EQ(suite.value(), c.suite);
    }
  }
}

TEST(HandshakeClientReveal, OneChangeEndsInTheRightError) {
  using E = HandshakeError;
  // The rows with several faults fix the order of the checks: the version is judged first, and its
  // error hides all others. The rows with one fault show that each check works by itself.
  struct Case {
    const char* name;
    bool offer;
    std::function<void(HostHello&)> change;
    bool pairingAtReveal;  // the hello always asks for pairing
    std::optional<E> error;
  };
  const auto none = [](HostHello&) {};
  const Case cases[] = {
      {"standard, valid", false, none, true, std::nullopt},
      {"hardened, valid", true, none, true, std::nullopt},
      {"version 3 before anything else",
       true,
       [](HostHello& h) {
         // The nonce and the suite are broken too. If either were looked at first, the result
         // would be malformed and the user would not learn that the versions differ.
         h.version = 3;
         h.nonce.pop_back();
         h.suite = "bogus";
       },
       true, E::versionMismatch},
      {"host identity key of 31 bytes", true, [](HostHello& h) { h.identityKey.pop_back(); }, true, E::malformed},
      {"host ephemeral key of 33 bytes", true, [](HostHello& h) { h.ephemeralKey.push_back(0); }, true,
       E::malformed},
      {"host nonce of 15 bytes", true, [](HostHello& h) { h.nonce.pop_back(); }, true, E::malformed},
      {"host nonce of 15 bytes and an unknown suite", true,
       [](HostHello& h) {
         h.nonce.pop_back();
         h.suite = "bogus";
       },
       true, E::malformed},
      {"unknown suite", true, [](HostHello& h) { h.suite = "bogus"; }, true, E::malformed},
      // Under the standard suite the reveal's own request is what counts.
      {"standard: pairing request differs from the hello's", false, none, false, std::nullopt},
      {"hardened answer: pairing request differs from the hello's", true, none, false, E::pairingBitChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hello is asked for pairing in both suites, but only a hardened one carries the request.
    // Under the standard suite there is thus nothing in it that the reveal could contradict.
    auto state = Handshake::clientHello(deviceIdentity(), "Phone", c.offer, true);
    ASSERT_TRUE(state.ok());
    HostHello host = answer(state.value(), true);
    c.change(host);
    const auto revealed = Handshake::clientReveal(state.value(), host, deviceIdentity(), c.pairingAtReveal);
    EXPECT_EQ(revealed.error(), c.error) << describe(revealed);
    if (revealed.ok()) {
      EXPECT_EQ(revealed->reveal.needsPairing, c.pairingAtReveal);
      // The reveal must give out the nonce that the commitment was made with, since a fresh one
      // would not match what the host already holds.
      EXPECT_EQ(revealed->reveal.nonce, state->nonce);
    }
  }
}

TEST(HandshakeClientReveal, RefusedCiphertextIsMalformed) {
  auto state = Handshake::clientHello(deviceIdentity(), "Phone", true, false);
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(state->offersHardened());
  const HostHello host = answer(state.value(), true);
  int calls = 0;
  // Swaps in a private key with the same public half whose decapsulation counts its calls and
  // returns nothing. The hello and the host's answer stay valid, so the refusal can come only from
  // this step.
  state->kem = std::make_shared<const HybridKEM::PrivateKey>(state->kem->publicKey(), [&](ByteView) {
    ++calls;
    return std::optional<SecretBytes>();
  });
  EXPECT_EQ(Handshake::clientReveal(state.value(), host, deviceIdentity(), false).error(), HandshakeError::malformed);
  // Exactly one call proves that the reveal got as far as the ciphertext and was not turned away
  // by an earlier check, which would give the same error.
  EXPECT_EQ(calls, 1);
}

TEST(HandshakeClientReveal, LowOrderHostKeyIsAKeyAgreementFailure) {
  for (const bool hardened : {false, true}) {
    SCOPED_TRACE(hardened ? "hardened" : "standard");
    auto state = Handshake::clientHello(deviceIdentity(), "Phone", hardened, true);
    ASSERT_TRUE(state.ok());
    HostHello host = answer(state.value(), true);
    // The key keeps its 32 bytes, so the length check passes and the failure arises in the key
    // agreement itself. It is reported as a crypto failure, apart from the handshake errors for
    // malformed input. Both suites run through this, as both use the host's ephemeral key.
    host.ephemeralKey = Bytes(32, 0);
    EXPECT_EQ(Handshake::clientReveal(state.value(), host, deviceIdentity(), true).cryptoFailure(),
              CryptoFailure::keyAgreement);
  }
}

TEST(HandshakeVerifyHost, AcceptsOnlyTheHostsSignatureOverTranscriptAndHost) {
  auto state = Handshake::clientHello(deviceIdentity(), "Phone", true, true);
  ASSERT_TRUE(state.ok());
  auto host = Handshake::hostState(state->hello, hostIdentity(), "Host", 9000, true, false);
  ASSERT_TRUE(host.ok());
  auto revealed = Handshake::clientReveal(state.value(), host->hello, deviceIdentity(), true);
  ASSERT_TRUE(revealed.ok());
  // A reference into the reveal's result, which must stay alive for as long as the cases point to
  // it.
  const Bytes& transcript = revealed->transcript;
  const auto finished = Handshake::hostFinish(state->hello, host.value(), revealed->reveal, hostIdentity());
  ASSERT_TRUE(finished.ok()) << describe(finished);

  // Rebuilds the signed message by hand: the transcript, then the role as plain bytes with no
  // separator. The role keeps a signature made for one side from counting as the other side's
  // proof.
  const auto signedWith = [&](std::string_view role) {
    Bytes message = transcript;
    message.insert(message.end(), role.begin(), role.end());
    return *hostIdentity().sign(message);
  };
  Bytes otherTranscript = transcript;
  // Byte 40 lies inside the transcript, past its first 32 bytes. Verification must cover the whole
  // of it, not just a prefix.
  flipBit(otherTranscript, 40);
  HostHello shortKey = host->hello;
  shortKey.identityKey.pop_back();
  HostHello otherKey = host->hello;
  // A well-formed key of the right length that belongs to someone else, so the refusal comes from
  // the signature and not from the length check.
  otherKey.identityKey = deviceIdentity().publicKey();
  Bytes flipped = finished->signature;
  // Index 63 is the last byte of the 64-byte signature.
  flipBit(flipped, 63);

  // The hello and transcript are held as pointers to the locals above, which therefore have to
  // outlive the table. The signature is a copy.
  struct Case {
    const char* name;
    Bytes signature;
    const HostHello* hello;
    const Bytes* transcript;
    bool holds;
  };
  const Case cases[] = {
      {"the proof", finished->signature, &host->hello, &transcript, true},
      {"signed over transcript and \"host\" by hand", signedWith("host"), &host->hello, &transcript, true},
      {"signed over transcript and \"client\"", signedWith("client"), &host->hello, &transcript, false},
      {"one bit of the signature", flipped, &host->hello, &transcript, false},
      {"another transcript", finished->signature, &host->hello, &otherTranscript, false},
      {"host identity key of 31 bytes", finished->signature, &shortKey, &transcript, false},
      {"another identity key", finished->signature, &otherKey, &transcript, false},
      {"empty signature", Bytes{}, &host->hello, &transcript, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = Handshake::verifyHost(c.signature, *c.hello, *c.transcript);
    if (c.holds) {
      EXPECT_TRUE(verified.ok()) << describe(verified);
    } else {
      // A short key, a wrong key and an empty signature all end in the same error, so the caller
      // has one failure to handle.
      EXPECT_EQ(verified.error(), HandshakeError::badSignature);
    }
  }
}

}  // namespace
}  // namespace qs
