// Both sides of the handshake against the vectors that tests/tools/handshake_vectors.py computes
// with an independent implementation (Python `cryptography`).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include "kit/base/hex.h"
#include "kit/base/strict_json.h"
#include "kit/crypto/scripted_random.h"
#include "kit/channel/handshake.h"
#include "tests/kit/channel/handshake_test_support.h"

namespace qs {
namespace {

using handshake_test::describe;

// Reads and parses the document once, on first use, and keeps it until the program ends, which the
// references in VectorCase rely on. Text that does not parse leaves a null value, and the
// is_object check in the first test reports that.
const Json& vectors() {
  static const Json document = [] {
    std::ifstream file(std::string(QS_TEST_VECTORS) + "/handshake.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = parseJson(text.str());
    return parsed ? *parsed : Json();
  }();
  return document;
}

// Bad hex records a failure but still returns, with empty bytes, because a function with a result
// cannot use ASSERT.
Bytes hex(const Json& value) {
  auto bytes = hexDecode(value.get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes();
}

std::string hexOf(ByteView bytes) { return hexDigits(bytes); }

// Joins the parts in the order given. That order matters for the random scripts and for the signed
// bytes below.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One vector case with what both sides need.
struct VectorCase {
  std::string name;
  // Both references point into the static document behind vectors(), so a case can be copied
  // freely without dangling.
  const Json& in;
  const Json& out;
  // Goes by the suite that was agreed, not by the offer: a case where the host declines has
  // offers() true and hardened() false.
  bool hardened() const { return out["suite"] == "pq1"; }
  bool offers() const { return in["offersHardened"].get<bool>(); }
  // True where the offered list is something other than exactly pq1. clientHello takes just a yes
  // or no for the offer, so the client test leaves these cases out; the host test still runs them.
  bool madeByHand() const { return in.contains("suites") && in["suites"] != Json::array({"pq1"}); }

  DeviceIdentity deviceIdentity() const { return *DeviceIdentity::fromRawBytes(hex(in["deviceIdentitySeed"])); }
  DeviceIdentity hostIdentity() const { return *DeviceIdentity::fromRawBytes(hex(in["hostIdentitySeed"])); }

  // The hello as the vector's device sends it.
  ClientHello hello() const {
    ClientHello hello;
    hello.deviceName = out["helloDeviceName"].get<std::string>();
    hello.identityKey = hex(out["deviceIdentityKey"]);
    hello.commitment = hex(out["commitment"]);
    // Without an offer these fields stay unset. The client test compares this hello with the one
    // clientHello builds, so filling them in regardless would break the equality.
    if (offers()) {
      hello.suites = in["suites"].get<std::vector<std::string>>();
      hello.kemKey = hex(out["kemKey"]);
      hello.needsPairing = in["needsPairing"].get<bool>();
    }
    return hello;
  }

  HostHello hostHello() const {
    HostHello host;
    host.hostName = out["hostHelloHostName"].get<std::string>();
    host.identityKey = hex(out["hostIdentityKey"]);
    host.ephemeralKey = hex(out["hostEphemeralKey"]);
    host.nonce = hex(in["hostNonce"]);
    host.udpPort = in["udpPort"].get<std::uint16_t>();
    // Depends on the agreed suite, so a declined offer yields a host hello without suite and
    // ciphertext.
    if (hardened()) {
      host.suite = "pq1";
      host.kemCiphertext = hex(in["kemCiphertext"]);
    }
    return host;
  }

  ClientReveal reveal() const {
    return ClientReveal{hex(out["clientEphemeralKey"]), hex(in["clientNonce"]), in["needsPairing"].get<bool>(),
                        hex(out["clientSignature"])};
  }

  // Shared by the tests of the schedule, the client and the host, so the three ways to the keys
  // are held to the same expected values, including the pairing code and the suite.
  void expectKeys(const SessionKeys& keys) const {
    const Json& k = out["keys"];
    EXPECT_EQ(hexOf(keys.clientToHost), k["clientToHost"]);
    EXPECT_EQ(hexOf(keys.hostToClient), k["hostToClient"]);
    EXPECT_EQ(hexOf(keys.datagramClientToHost), k["datagramClientToHost"]);
    EXPECT_EQ(hexOf(keys.datagramHostToClient), k["datagramHostToClient"]);
    EXPECT_EQ(keys.pairingCode, out["pairingCode"]);
    EXPECT_EQ(keys.suite.rawValue(), out["suite"].get<std::string>());
    EXPECT_EQ(hexOf(keys.rekeySalt), out["rekeySalt"]);
  }
};

std::vector<VectorCase> cases() {
  std::vector<VectorCase> out;
  // vectors() returns a const document, so indexing yields references into it and not temporaries,
  // which lets the case keep them.
  for (const auto& c : vectors()["cases"]) out.push_back({c["name"].get<std::string>(), c["inputs"], c["expected"]});
  return out;
}

TEST(HandshakeVectors, FileIsThereAndUsesOurLabels) {
  ASSERT_TRUE(vectors().is_object());
  EXPECT_EQ(vectors()["classicLabel"], std::string(Handshake::classicTranscriptLabel));
  EXPECT_EQ(vectors()["pqLabel"], std::string(Handshake::pqTranscriptLabel));
  // The other tests loop over the cases and would pass without checking anything if the list were
  // empty.
  EXPECT_GE(vectors()["cases"].size(), 6u);
}

// Checks the building blocks one by one, from commitment to fingerprint, with inputs taken from
// the file. When the two tests of whole sides fail as well, this one shows which stage went wrong.
TEST(HandshakeVectors, TranscriptsAndKeySchedules) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const ClientHello hello = c.hello();
    const HostHello host = c.hostHello();
    const Bytes clientEphemeral = hex(c.out["clientEphemeralKey"]);
    const Bytes clientNonce = hex(c.in["clientNonce"]);

    // The device sends this value in its hello and reveals the key and nonce behind it later.
    EXPECT_EQ(hexOf(*Handshake::commitment(clientEphemeral, clientNonce)), c.out["commitment"]);
    // The classic transcript needs the pairing flag as an argument because a hello without an
    // offer does not carry it.
    const Bytes transcript =
        c.hardened() ? Handshake::pqTranscript(hello, host, clientEphemeral, clientNonce)
                     : Handshake::classicTranscript(hello, host, clientEphemeral, clientNonce,
                                                    c.in["needsPairing"].get<bool>());
    EXPECT_EQ(hexOf(transcript), c.out["transcript"]);
    EXPECT_EQ(transcript.size(), c.out["transcriptLength"].get<std::size_t>());
    if (!c.hardened()) {
      EXPECT_EQ(transcript.size(), 225u);
    }

    const auto hostEphemeral = X25519PrivateKey::fromRaw(hex(c.in["hostEphemeralPrivate"]));
    ASSERT_TRUE(hostEphemeral.has_value());
    // Host private key and client public key: the host's half of the exchange.
    EXPECT_EQ(hexOf(*hostEphemeral->sharedSecret(clientEphemeral)), c.out["x25519Shared"]);
    // The hardened schedule starts from the hybrid secret in the file, so no KEM operation is
    // involved here.
    const auto keys = c.hardened() ? Handshake::derivePQKeys(hex(c.out["hybridSecret"]), transcript)
                                   : Handshake::deriveClassicKeys(*hostEphemeral, clientEphemeral, transcript);
    ASSERT_TRUE(keys.ok());
    c.expectKeys(keys.value());
    if (c.hardened()) {
      EXPECT_EQ(hexOf(keys->rekeySalt), c.out["salt"]);
      EXPECT_EQ(keys->rekeySalt.size(), 64u);
    }

    // The device signs the transcript followed by the word "client". Comparing signatures byte for
    // byte works because signing the same bytes with the same key gives the same result.
    EXPECT_EQ(hexOf(*c.deviceIdentity().sign(concat({transcript, Bytes{'c', 'l', 'i', 'e', 'n', 't'}}))),
              c.out["clientSignature"]);
    EXPECT_EQ(DeviceIdentity::fingerprint(hello.identityKey), c.out["deviceFingerprint"]);
    EXPECT_EQ(DeviceIdentity::fingerprint(host.identityKey), c.out["hostFingerprint"]);
  }
}

// The device side from its random draws: (ML-KEM seed,) ephemeral scalar, nonce.
TEST(HandshakeVectors, ClientSideReproducesTheVectors) {
  for (const auto& c : cases()) {
    if (c.madeByHand()) continue;
    SCOPED_TRACE(c.name);
    Bytes script;
    // Only an offering client generates a KEM key, so only then does the script begin with its
    // seed. A changed order of draws would hand the bytes to the wrong values.
    if (c.offers()) script = hex(c.in["kemSeed"]);
    script = concat({script, hex(c.in["clientEphemeralPrivate"]), hex(c.in["clientNonce"])});
    ScriptedRandom random(script);

    const bool needsPairing = c.in["needsPairing"].get<bool>();
    auto state = Handshake::clientHello(c.deviceIdentity(), c.in["deviceName"].get<std::string>(), c.offers(),
                                        needsPairing, random);
    ASSERT_TRUE(state.ok());
    // Nothing left over proves that the client drew exactly the scripted amount.
    EXPECT_EQ(random.remaining(), 0u);
    EXPECT_EQ(state->hello, c.hello());

    const HostHello host = c.hostHello();
    // Uses the state made from the scripted draws, so the private keys behind the hello and the
    // reveal belong together.
    auto revealed = Handshake::clientReveal(state.value(), host, c.deviceIdentity(), needsPairing);
    ASSERT_TRUE(revealed.ok()) << describe(revealed);
    EXPECT_EQ(hexOf(revealed->transcript), c.out["transcript"]);
    EXPECT_EQ(revealed->reveal, c.reveal());
    c.expectKeys(revealed->keys);
    EXPECT_TRUE(Handshake::verifyHost(hex(c.out["hostSignature"]), host, revealed->transcript).ok());
  }
}

// The host side from its random draws: ephemeral scalar, nonce (and the ML-KEM message, whose
// ciphertext cannot match the vector's; the vector's ciphertext and secret take its place).
TEST(HandshakeVectors, HostSideReproducesTheVectors) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Bytes script = concat({hex(c.in["hostEphemeralPrivate"]), hex(c.in["hostNonce"])});
    // The encapsulation draws these 32 filler bytes. Their value does not matter, as its result is
    // replaced below, but the remaining() check counts them.
    if (c.hardened()) script = concat({script, Bytes(32, 0x5A)});
    ScriptedRandom random(script);

    const ClientHello hello = c.hello();
    auto state = Handshake::hostState(hello, c.hostIdentity(), c.in["hostName"].get<std::string>(),
                                      c.in["udpPort"].get<std::uint16_t>(), c.in["hostMayUseHardened"].get<bool>(),
                                      c.in["relayed"].get<bool>(), random);
    ASSERT_TRUE(state.ok()) << describe(state);
    EXPECT_EQ(random.remaining(), 0u);
    EXPECT_EQ(state->suite.rawValue(), c.out["suite"].get<std::string>());

    HostHello expected = c.hostHello();
    if (c.hardened()) {
      ASSERT_TRUE(state->hello.kemCiphertext.has_value());
      EXPECT_EQ(state->hello.kemCiphertext->size(), 1568u);
      // Ciphertext and secret have to be replaced together and before hostFinish. With just one of
      // them swapped, the host would hold a secret that does not belong to the ciphertext in its
      // hello.
      state->hello.kemCiphertext = expected.kemCiphertext;
      state->kemSecret = SecretBytes(hex(c.in["kemSharedSecret"]));
    }
    EXPECT_EQ(state->hello, expected);

    auto finished = Handshake::hostFinish(hello, state.value(), c.reveal(), c.hostIdentity());
    ASSERT_TRUE(finished.ok()) << describe(finished);
    c.expectKeys(finished->keys);
    EXPECT_EQ(hexOf(finished->signature), c.out["hostSignature"]);
  }
}

TEST(HandshakeVectors, PairingCodesAndFingerprints) {
  struct Code {
    Bytes sas;
    const char* code;
  };
  // The first four bytes are read as a big-endian number, and its last six decimal digits are
  // kept, padded with zeros. 0x000F4240 is 1,000,000 and gives 000000; 0xFFFFFFFF is 4,294,967,295
  // and gives 967295; 0x12345678 is 305,419,896 and gives 419896.
  const Code codes[] = {
      {{0x00, 0x0F, 0x42, 0x40}, "000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
      {{0x12, 0x34, 0x56, 0x78}, "419896"},
      {{0x12, 0x34, 0x56, 0x78, 0xFF}, "419896"},  // only the first four bytes count
      {{0x01}, "000001"},                          // fewer bytes: all of them
      {{}, "000000"},
  };
  for (const auto& c : codes) EXPECT_EQ(Handshake::pairingCode(c.sas), c.code) << hexOf(c.sas);

  for (const auto& v : vectors()["pairingCodes"]) {
    EXPECT_EQ(Handshake::pairingCode(hex(v["sas"])), v["code"]) << v["sas"];
  }
  for (const auto& v : vectors()["fingerprints"]) {
    EXPECT_EQ(Handshake::fingerprint(hex(v["key"])), v["fingerprint"]) << v["key"];
  }
}

// The committed vectors must be what the oracle computes from its fixed inputs today.
TEST(HandshakeVectors, OracleStillProducesTheCommittedFile) {
  // The quotes keep paths with spaces in one piece, and 2>&1 puts the script's error output beside
  // its normal output.
  const std::string command = std::string("python3 \"") + QS_TEST_TOOLS + "/handshake_vectors.py\" --check \"" +
                              QS_TEST_VECTORS + "/handshake.json\" 2>&1";
  const int status = std::system(command.c_str());
  // system() gives -1 if no child could be started, and a shell exits with 127 if it does not find
  // the command. Both mean the oracle did not run, so the test is skipped, not failed.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 is not available";
  // 77 is the exit code treated as a missing Python package. Other nonzero codes count as a
  // difference.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the cryptography package with ML-KEM is not available";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "tests/vectors/handshake.json differs from tests/tools/handshake_vectors.py";
}

}  // namespace
}  // namespace qs
