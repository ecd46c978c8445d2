/*
 * Runs both sides of the handshake as plain functions over message structs, keeping what must
 * outlive one message in HostState and ClientState. The calls go clientHello, hostState,
 * clientReveal, hostFinish, verifyHost. Each side rebuilds the transcript from the messages it
 * holds, signs it with its role appended and salts the key derivation with its hash, so peers that
 * saw different bytes get failing signatures and different keys. The suite chosen in hostState
 * decides the transcript layout, the hash and the input secret on both sides. Received frames pass
 * a strict byte scan before the JSON reader sees them.
 */
#include "kit/channel/handshake.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "kit/base/graphemes.h"
#include "kit/base/strict_json.h"
#include "kit/base/utf8.h"
#include "kit/crypto/ed25519.h"
#include "kit/crypto/hash.h"
#include "kit/crypto/hkdf.h"

namespace qs {

namespace Handshake {

namespace {

constexpr std::uint8_t openBrace = 0x7B;
constexpr std::size_t classicTranscriptReserve = 320;
constexpr std::size_t pqTranscriptReserve = 3600;

ByteView asBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The message that is signed: the transcript followed directly by the role text.
Bytes signedMessage(ByteView transcript, std::string_view role) {
  // Both peers sign the same transcript, so the trailing role is all that separates the two
  // messages: a signature made for one role does not verify for the other.
  Bytes message;
  message.reserve(transcript.size() + role.size());
  message.insert(message.end(), transcript.begin(), transcript.end());
  message.insert(message.end(), role.begin(), role.end());
  return message;
}

}  // namespace

// ---- Reading received messages ----

template <typename Message>
std::optional<Message> decode(ByteView frame) {
  // The cheap tests come first. The size cap bounds the scan, whose search for repeated keys grows
  // with the square of their number, and the first byte must be the brace itself, so leading white
  // space is refused.
  if (frame.size() > maxMessageBytes) return std::nullopt;
  if (frame.empty() || frame[0] != openBrace) return std::nullopt;
  if (!isStrictJSONObject(frame)) return std::nullopt;
  auto reader = JsonObjectReader::parse(frame);
  if (!reader) return std::nullopt;
  return Message::read(*reader);
}

// The template's body is visible only in this source, so other sources can link only to the
// instantiations listed here. A new message type needs its own line.
template std::optional<ClientHello> decode<ClientHello>(ByteView);
template std::optional<HostHello> decode<HostHello>(ByteView);
template std::optional<ClientReveal> decode<ClientReveal>(ByteView);
template std::optional<HostProof> decode<HostProof>(ByteView);

namespace {

// One pass over the bytes of a would-be JSON object; see isStrictJSONObject.
class StrictObjectScan {
 public:
  // Keeps a view, not a copy: the bytes must outlive the scanner.
  explicit StrictObjectScan(ByteView bytes) : b_(bytes) {}

  // Walks the top level as key, colon, value, then a comma or the closing brace, with i_ resting
  // on the next unread byte. Any departure ends the scan with false.
  bool run() {
    if (b_.empty() || b_[0] != '{') return false;
    i_ = 1;
    skipWhitespace();
    if (i_ < b_.size() && b_[i_] == '}') {
      ++i_;
      return onlyWhitespaceLeft();
    }
    std::vector<ByteView> keys;
    for (;;) {
      skipWhitespace();
      // A comma leads back to this test, so a trailing comma as in {"a":1,} is refused.
      if (i_ >= b_.size() || b_[i_] != '"') return false;
      const auto keyEnd = stringEnd(i_);
      if (!keyEnd) return false;
      // Cuts off both quotation marks. In {"version":2} the key opens at 1 and stringEnd gives 10,
      // so the view starts at 2 and is 10 - 1 - 2 = 7 bytes long.
      const ByteView key = b_.subspan(i_ + 1, *keyEnd - i_ - 2);
      if (std::find(key.begin(), key.end(), '\\') != key.end()) return false;
      for (const ByteView seen : keys) {
        if (std::equal(seen.begin(), seen.end(), key.begin(), key.end())) return false;
      }
      keys.push_back(key);
      i_ = *keyEnd;

      skipWhitespace();
      if (i_ >= b_.size() || b_[i_] != ':') return false;
      ++i_;
      skipWhitespace();
      // valueEnd reads the byte at its start without a test, so the end of input has to be caught
      // here.
      if (i_ >= b_.size()) return false;

      const auto valueEnd = this->valueEnd(i_);
      if (!valueEnd) return false;
      // Judges the raw text, before a JSON reader can turn it into a number: 2 passes, while 2.0,
      // 2e0, -2 and "2" do not.
      if (isNumberField(key) && !isShortDigitRun(b_.subspan(i_, *valueEnd - i_))) return false;
      i_ = *valueEnd;

      skipWhitespace();
      if (i_ >= b_.size()) return false;
      if (b_[i_] == ',') {
        ++i_;
        continue;
      }
      if (b_[i_] != '}') return false;
      ++i_;
      // Anything but white space after the closing brace fails, so two objects in one frame, as in
      // {}{}, are refused.
      return onlyWhitespaceLeft();
    }
  }

 private:
  static bool isWhitespace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void skipWhitespace() {
    while (i_ < b_.size() && isWhitespace(b_[i_])) ++i_;
  }

  bool onlyWhitespaceLeft() {
    skipWhitespace();
    return i_ == b_.size();
  }

  // From the opening quotation mark at `start`: the index just after the closing one. A backslash
  // skips itself and the byte after it.
  std::optional<std::size_t> stringEnd(std::size_t start) const {
    // For "a\"b" starting at 0, j goes 1, 2, 4, 5 and the result is 6. A backslash as the last
    // byte moves j past the end, which the loop test catches, so the string counts as unclosed.
    std::size_t j = start + 1;
    while (j < b_.size()) {
      if (b_[j] == '\\') {
        j += 2;
      } else if (b_[j] == '"') {
        return j + 1;
      } else {
        ++j;
      }
    }
    return std::nullopt;
  }

  // The index just after the value that starts at `start`. Nested values are balanced by counting
  // brackets of either kind outside strings; their contents are the JSON reader's to judge.
  std::optional<std::size_t> valueEnd(std::size_t start) const {
    const std::uint8_t first = b_[start];
    if (first == '"') return stringEnd(start);
    if (first == '{' || first == '[') {
      // The first byte read is a bracket, so depth is 1 before it is first tested, and the return
      // at 0 keeps the unsigned count from going below it. In [{"a":"]"}] the bracket inside the
      // string is jumped over, depth runs 1, 2, 1, 0 and the result is 11. The kinds are not
      // matched, so [} also ends here and is left to the reader.
      std::size_t depth = 0;
      std::size_t j = start;
      while (j < b_.size()) {
        const std::uint8_t c = b_[j];
        if (c == '"') {
          const auto end = stringEnd(j);
          if (!end) return std::nullopt;
          j = *end;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          --depth;
        }
        ++j;
        if (depth == 0) return j;
      }
      return std::nullopt;
    }
    // A bare value such as a number or true runs to the next comma, closing brace or white space;
    // its spelling is not judged here.
    std::size_t j = start;
    while (j < b_.size() && b_[j] != ',' && b_[j] != '}' && !isWhitespace(b_[j])) ++j;
    // An empty run means the value is missing, as in {"a":,}.
    if (j == start) return std::nullopt;
    return j;
  }

  static bool isNumberField(ByteView key) {
    constexpr std::string_view version = "version";
    constexpr std::string_view udpPort = "udpPort";
    return std::equal(key.begin(), key.end(), version.begin(), version.end()) ||
           std::equal(key.begin(), key.end(), udpPort.begin(), udpPort.end());
  }

  static bool isShortDigitRun(ByteView value) {
    // Five digits are enough for 65535, the largest 16-bit number. This limits only the length:
    // leading zeros and values up to 99999 pass the scan.
    if (value.empty() || value.size() > 5) return false;
    return std::all_of(value.begin(), value.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; });
  }

  ByteView b_;
  std::size_t i_ = 0;
};

}  // namespace

bool isStrictJSONObject(ByteView bytes) { return StrictObjectScan(bytes).run(); }

// Both peers apply these limits: hostState to the received hello and the name it is about to send,
// checkNegotiatedSuite to the device's own hello and the name it received. A change here therefore
// has to reach both sides.
bool checkPQHello(const ClientHello& hello, std::string_view hostName) {
  if (!hello.suites || hello.suites->size() > maxSuiteNames) return false;
  const auto& suites = *hello.suites;
  if (std::find(suites.begin(), suites.end(), CipherSuite::pq1Raw) == suites.end()) return false;
  for (const auto& name : suites) {
    if (name.empty() || name.size() > maxSuiteNameBytes) return false;
  }
  if (!hello.kemKey || hello.kemKey->size() != kemKeySize) return false;
  // Tests that the field is present, not that it is true; a hello that says false passes.
  if (!hello.needsPairing) return false;
  if (hello.deviceName.size() > maxNameBytes) return false;
  if (hostName.size() > maxNameBytes) return false;
  return true;
}

std::string truncatedName(std::string_view name) { return cutToUtf8Bytes(name, maxNameBytes); }

// ---- Shared pieces ----

std::optional<Bytes> commitment(ByteView ephemeralPublicKey, ByteView nonce) {
  // The two parts are joined without lengths, which is unambiguous only because their sizes are
  // fixed. hostFinish tests both sizes before it calls this.
  Bytes message;
  message.reserve(ephemeralPublicKey.size() + nonce.size());
  message.insert(message.end(), ephemeralPublicKey.begin(), ephemeralPublicKey.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  const auto digest = sha256(message);
  if (!digest) return std::nullopt;
  return Bytes(digest->begin(), digest->end());
}

std::optional<Bytes> randomNonce(RandomSource& random) { return randomBytes(random, nonceSize); }

void appendLengthPrefixed(ByteWriter& out, ByteView bytes) {
  // The length keeps bytes from moving between neighbouring fields: without it "ab" then "c" would
  // read the same as "a" then "bc". A 32-byte key goes out as 00 20 and its bytes. Fields must
  // stay within 65535 bytes, as a length of 65536 would be written as 0.
  out.u16(static_cast<std::uint16_t>(bytes.size()));
  out.bytes(bytes);
}

Bytes classicTranscript(const ClientHello& hello, const HostHello& hostHello, ByteView clientEphemeralKey,
                        ByteView clientNonce, bool needsPairing) {
  // The order and widths below are protocol, and both peers must write them alike. The total is 12
  // for the label, 4 for the versions, four 32-byte fields at 34 each, the host nonce at 18, the
  // device's key and nonce at 34 and 18, 2 for the port and 1 for the pairing bit: 225.
  ByteWriter out(classicTranscriptReserve);
  out.bytes(asBytes(classicTranscriptLabel));
  out.u16(hello.version);
  out.u16(hostHello.version);
  appendLengthPrefixed(out, hello.identityKey);
  appendLengthPrefixed(out, hello.commitment);
  appendLengthPrefixed(out, hostHello.identityKey);
  appendLengthPrefixed(out, hostHello.ephemeralKey);
  appendLengthPrefixed(out, hostHello.nonce);
  appendLengthPrefixed(out, clientEphemeralKey);
  appendLengthPrefixed(out, clientNonce);
  out.u16(hostHello.udpPort);
  out.u8(needsPairing ? 1 : 0);
  return std::move(out).data();
}

Bytes pqTranscript(const ClientHello& hello, const HostHello& hostHello, ByteView clientEphemeralKey,
                   ByteView clientNonce) {
  // Stands in for an absent key or ciphertext below. It is static so that the views taken of it
  // refer to an object that stays alive.
  static const Bytes none;
  ByteWriter out(pqTranscriptReserve);
  out.bytes(asBytes(pqTranscriptLabel));
  out.u16(hello.version);
  out.u16(hostHello.version);
  appendLengthPrefixed(out, hello.identityKey);
  appendLengthPrefixed(out, hello.commitment);
  // The bit comes from the hello, not the reveal. hostFinish and clientReveal both make sure the
  // two agree before they call this.
  out.u8(hello.needsPairing.value_or(false) ? 1 : 0);
  appendLengthPrefixed(out, hostHello.identityKey);
  appendLengthPrefixed(out, hostHello.ephemeralKey);
  appendLengthPrefixed(out, hostHello.nonce);
  appendLengthPrefixed(out, clientEphemeralKey);
  appendLengthPrefixed(out, clientNonce);
  out.u16(hostHello.udpPort);
  appendLengthPrefixed(out, asBytes(hello.deviceName));
  appendLengthPrefixed(out, asBytes(hostHello.hostName));
  // The count marks where the list ends, so an offered name cannot be taken for the chosen suite
  // that follows. A missing list is written as 0, like an empty one.
  const std::size_t suiteCount = hello.suites ? hello.suites->size() : 0;
  out.u16(static_cast<std::uint16_t>(suiteCount));
  if (hello.suites) {
    for (const auto& suite : *hello.suites) appendLengthPrefixed(out, asBytes(suite));
  }
  // An absent suite, key or ciphertext still takes its place as a zero length, so the layout has
  // no optional parts.
  appendLengthPrefixed(out, asBytes(hostHello.suite ? std::string_view(*hostHello.suite) : std::string_view()));
  appendLengthPrefixed(out, hello.kemKey ? ByteView(*hello.kemKey) : ByteView(none));
  appendLengthPrefixed(out, hostHello.kemCiphertext ? ByteView(*hostHello.kemCiphertext) : ByteView(none));
  return std::move(out).data();
}

std::optional<SecretBytes> hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, std::string_view label) {
  return hkdfSha256(inputKeyMaterial, salt, asBytes(label), derivedKeySize);
}

std::optional<SecretBytes> hkdfSHA512(ByteView inputKeyMaterial, ByteView salt, std::string_view label) {
  return hkdfSha512(inputKeyMaterial, salt, asBytes(label), derivedKeySize);
}

namespace {

using Derive = std::optional<SecretBytes> (*)(ByteView, ByteView, std::string_view);

// The five outputs of one key schedule.
HandshakeResult<SessionKeys> deriveKeys(Derive derive, ByteView inputKeyMaterial, ByteView salt,
                                        CipherSuite suite, Bytes rekeySalt) {
  // All five outputs share one secret and one salt, and the label alone makes them differ. Two
  // equal labels would give two equal keys.
  auto clientToHost = derive(inputKeyMaterial, salt, clientToHostLabel);
  auto hostToClient = derive(inputKeyMaterial, salt, hostToClientLabel);
  auto datagramClientToHost = derive(inputKeyMaterial, salt, datagramClientToHostLabel);
  auto datagramHostToClient = derive(inputKeyMaterial, salt, datagramHostToClientLabel);
  const auto sas = derive(inputKeyMaterial, salt, pairingCodeLabel);
  // Tested together before anything is moved, so a caller gets a full set of keys or a failure,
  // never a part.
  if (!clientToHost || !hostToClient || !datagramClientToHost || !datagramHostToClient || !sas) {
    return CryptoFailure::keyDerivation;
  }
  SessionKeys keys;
  keys.clientToHost = std::move(*clientToHost);
  keys.hostToClient = std::move(*hostToClient);
  keys.datagramClientToHost = std::move(*datagramClientToHost);
  keys.datagramHostToClient = std::move(*datagramHostToClient);
  // Only the six digits are stored in the result; the key they come from is dropped at the end of
  // this function.
  keys.pairingCode = pairingCode(*sas);
  keys.suite = suite;
  keys.rekeySalt = std::move(rekeySalt);
  return keys;
}

}  // namespace

HandshakeResult<SessionKeys> deriveClassicKeys(const X25519PrivateKey& ownEphemeral, ByteView peerEphemeralKey,
                                               ByteView transcript) {
  if (peerEphemeralKey.size() != ephemeralKeySize) return HandshakeError::malformed;
  const auto shared = ownEphemeral.sharedSecret(peerEphemeralKey);
  if (!shared) return CryptoFailure::keyAgreement;
  // Salting with the transcript's hash ties the keys and the pairing code to the whole exchange:
  // peers whose transcripts differ derive different ones even from the same shared secret.
  const auto salt = sha256(transcript);
  if (!salt) return CryptoFailure::digest;
  return deriveKeys(&hkdfSHA256, *shared, *salt, CipherSuite::classic, Bytes());
}

HandshakeResult<SessionKeys> derivePQKeys(ByteView hybridSecret, ByteView transcript) {
  const auto salt = sha512(transcript);
  if (!salt) return CryptoFailure::digest;
  return deriveKeys(&hkdfSHA512, hybridSecret, *salt, CipherSuite::pq1, Bytes(salt->begin(), salt->end()));
}

std::string pairingCode(ByteView sas) {
  // The bytes 00 0F 42 41 make 1,000,001, which leaves 1 and gives "000001". Empty input gives
  // "000000".
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < sas.size() && i < 4; ++i) number = (number << 8) | sas[i];
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%06u", static_cast<unsigned>(number % 1'000'000u));
  return std::string(text.data());
}

std::string fingerprint(ByteView key) {
  const auto digest = sha256(key);
  // Empty text is the only sign of a failed digest; a result is otherwise 11 characters, which
  // with the terminator fill the 12-byte buffer.
  if (!digest) return std::string();
  std::array<char, 12> text{};
  std::snprintf(text.data(), text.size(), "%02X:%02X:%02X:%02X", (*digest)[0], (*digest)[1], (*digest)[2],
                (*digest)[3]);
  return std::string(text.data());
}

namespace {

// The hardened schedule's input: the X25519 secret followed by the ML-KEM secret, in a buffer that
// is wiped when it goes, on every path.
HandshakeResult<SessionKeys> deriveHybrid(const X25519PrivateKey& ownEphemeral, ByteView peerEphemeralKey,
                                          ByteView kemSecret, ByteView transcript) {
  if (peerEphemeralKey.size() != ephemeralKeySize) return HandshakeError::malformed;
  const auto shared = ownEphemeral.sharedSecret(peerEphemeralKey);
  if (!shared) return CryptoFailure::keyAgreement;
  SecretBytes hybrid(hybridSecretSize);
  // The two secrets must fill the 64 bytes exactly. This has to come before the copies, which do
  // not check the room they write into.
  if (shared->size() + kemSecret.size() != hybrid.size()) return HandshakeError::malformed;
  std::copy(shared->view().begin(), shared->view().end(), hybrid.data());
  std::copy(kemSecret.begin(), kemSecret.end(), hybrid.data() + shared->size());
  return derivePQKeys(hybrid, transcript);
}

}  // namespace

// ---- Host side ----

HandshakeResult<HostState> hostState(const ClientHello& client, const DeviceIdentity& identity,
                                     std::string_view hostName, std::uint16_t udpPort, bool hardened,
                                     bool relayed, RandomSource& random) {
  // Made before anything is tested, so every hello costs the same.
  auto ephemeral = X25519PrivateKey::generate(random);
  if (!ephemeral) return CryptoFailure::keyGeneration;

  // The sizes settled here are the ones the fixed layout of the standard transcript counts on.
  if (client.version != Wire::protocolVersion) return HandshakeError::versionMismatch;
  if (client.identityKey.size() != identityKeySize) return HandshakeError::malformed;
  if (client.commitment.size() != commitmentSize) return HandshakeError::malformed;

  auto nonce = randomNonce(random);
  if (!nonce) return CryptoFailure::randomSource;

  HostHello hello;
  hello.version = Wire::protocolVersion;
  // Names travel in JSON, which holds only valid UTF-8; repairing here keeps what is sent and what
  // is signed the same bytes.
  hello.hostName = toValidUtf8(hostName);
  hello.identityKey = identity.publicKey();
  hello.ephemeralKey = Bytes(ephemeral->publicKey().begin(), ephemeral->publicKey().end());
  hello.nonce = std::move(*nonce);
  hello.udpPort = udpPort;

  const bool offersPQ1 =
      client.suites && std::find(client.suites->begin(), client.suites->end(), CipherSuite::pq1Raw) !=
                           client.suites->end();
  // The standard suite is chosen when any of the three is missing. hello.suite stays unset, which
  // checkNegotiatedSuite on the device reads as the standard suite.
  if (!hardened || !CipherSuite::hardenedAvailable() || !offersPQ1) {
    return HostState{std::move(hello), CipherSuite::classic, std::move(*ephemeral), std::nullopt};
  }

  std::string name = relayed ? std::string() : truncatedName(hostName);
  // From here a faulty offer is refused, not answered with the standard suite: a hello that lists
  // pq1 with a kemKey of the wrong size ends as malformed.
  if (!checkPQHello(client, name) || !client.kemKey) return HandshakeError::malformed;
  auto encapsulation = HybridKEM::encapsulate(*client.kemKey, random);
  if (!encapsulation) return encapsulation.failure();

  // Replaces the full name set above with the one that was checked. The hello must not change
  // after this, because hostFinish builds the transcript from it.
  hello.hostName = std::move(name);
  hello.suite = std::string(CipherSuite::pq1Raw);
  hello.kemCiphertext = std::move(encapsulation->ciphertext);
  // The ciphertext leaves in the hello, while the secret it carries stays in the state until
  // hostFinish mixes it into the keys.
  return HostState{std::move(hello), CipherSuite::pq1, std::move(*ephemeral),
                   std::move(encapsulation->sharedSecret)};
}

// The steps run from the reveal's shape to its commitment, its pairing bit and its signature; only
// then are keys derived and the host's own signature made. A reveal that fails a check gets
// neither.
HandshakeResult<HostFinished> hostFinish(const ClientHello& client, const HostState& state,
                                         const ClientReveal& reveal, const DeviceIdentity& identity) {
  if (reveal.ephemeralKey.size() != ephemeralKeySize || reveal.nonce.size() != nonceSize) {
    return HandshakeError::malformed;
  }
  const auto committed = commitment(reveal.ephemeralKey, reveal.nonce);
  if (!committed) return CryptoFailure::digest;
  // A reveal that does not hash to the value in the hello is refused, so the device cannot pick
  // another key or nonce after seeing the host's.
  if (*committed != client.commitment) return HandshakeError::badCommitment;

  Bytes transcript;
  if (state.suite == CipherSuite::pq1) {
    // The hardened transcript holds the hello's bit, so without this test a reveal with a
    // different bit would still verify.
    if (!client.needsPairing || *client.needsPairing != reveal.needsPairing) {
      return HandshakeError::pairingBitChanged;
    }
    transcript = pqTranscript(client, state.hello, reveal.ephemeralKey, reveal.nonce);
  } else {
    // Here the reveal's own bit is written into the transcript, so a bit changed on the way makes
    // the signature fail.
    transcript = classicTranscript(client, state.hello, reveal.ephemeralKey, reveal.nonce, reveal.needsPairing);
  }

  const auto deviceKey = Ed25519PublicKey::fromRaw(client.identityKey);
  if (!deviceKey) return HandshakeError::badSignature;
  // Shows that the sender holds the private key of the identity its hello named. Whether that
  // identity is known or paired is not decided here.
  if (!deviceKey->verify(signedMessage(transcript, clientRole), reveal.signature)) {
    return HandshakeError::badSignature;
  }

  auto keys = [&]() -> HandshakeResult<SessionKeys> {
    if (state.suite != CipherSuite::pq1) return deriveClassicKeys(state.ephemeral, reveal.ephemeralKey, transcript);
    if (!state.kemSecret) return HandshakeError::malformed;
    return deriveHybrid(state.ephemeral, reveal.ephemeralKey, *state.kemSecret, transcript);
  }();
  if (!keys) return keys.failure();

  auto signature = identity.sign(signedMessage(transcript, hostRole));
  if (!signature) return CryptoFailure::signing;
  return HostFinished{std::move(keys).value(), std::move(*signature)};
}

// ---- Client side ----

namespace {

// The two clientHello overloads meet here, and whether kem is null decides between a standard and
// a hardened offer. Only the commitment to the ephemeral key and nonce goes out now; the values
// wait in ClientState for clientReveal.
HandshakeResult<ClientState> standardStart(const DeviceIdentity& identity, std::string_view deviceName,
                                           std::shared_ptr<const HybridKEM::PrivateKey> kem, bool needsPairing,
                                           RandomSource& random) {
  auto ephemeral = X25519PrivateKey::generate(random);
  if (!ephemeral) return CryptoFailure::keyGeneration;
  auto nonce = randomNonce(random);
  if (!nonce) return CryptoFailure::randomSource;
  auto committed = commitment(ephemeral->publicKey(), *nonce);
  if (!committed) return CryptoFailure::digest;

  ClientHello hello;
  hello.version = Wire::protocolVersion;
  hello.identityKey = identity.publicKey();
  hello.commitment = std::move(*committed);
  if (kem) {
    // The four fields are set together because checkPQHello demands them together. Cutting the
    // name keeps it within the limit that the host tests, and needsPairing is stored even when
    // false, since an absent one is refused.
    hello.deviceName = truncatedName(deviceName);
    hello.suites = std::vector<std::string>{std::string(CipherSuite::pq1Raw)};
    hello.kemKey = kem->publicKey();
    hello.needsPairing = needsPairing;
  } else {
    hello.deviceName = toValidUtf8(deviceName);
  }
  return ClientState{std::move(hello), std::move(*ephemeral), std::move(*nonce), std::move(kem)};
}

}  // namespace

HandshakeResult<ClientState> clientHello(const DeviceIdentity& identity, std::string_view deviceName,
                                         RandomSource& random) {
  // Without an ML-KEM key the false is never read: the pairing request of a standard handshake
  // travels only in the reveal.
  return standardStart(identity, deviceName, nullptr, false, random);
}

HandshakeResult<ClientState> clientHello(const DeviceIdentity& identity, std::string_view deviceName,
                                         bool hardened, bool needsPairing, RandomSource& random) {
  std::shared_ptr<const HybridKEM::PrivateKey> kem;
  if (hardened) {
    // This draws on random before the ephemeral key and nonce do, so a replayed source must supply
    // its bytes in that order.
    auto generated = HybridKEM::PrivateKey::generate(random);
    if (generated) {
      // Only unsupportedSuite leads on with kem still null, and so to a standard hello. Other
      // failures, such as one of the random source, end the attempt.
      kem = std::move(generated).value();
    } else if (generated.error() != HandshakeError::unsupportedSuite) {
      return generated.failure();
    }
  }
  return standardStart(identity, deviceName, std::move(kem), needsPairing, random);
}

HandshakeResult<CipherSuite> checkNegotiatedSuite(const HostHello& host, const ClientState& state) {
  // No suite in the answer means the standard one, which a host may choose even when pq1 was
  // offered.
  if (!host.suite) return CipherSuite(CipherSuite::classic);
  // The hardened suite is accepted only if this device offered it and the answer brings a
  // ciphertext of the right size. A name other than "pq1" is malformed.
  if (*host.suite == CipherSuite::pq1Raw && state.kem && host.kemCiphertext &&
      host.kemCiphertext->size() == kemCiphertextSize && checkPQHello(state.hello, host.hostName)) {
    return CipherSuite(CipherSuite::pq1);
  }
  return HandshakeError::malformed;
}

HandshakeResult<ClientRevealed> clientReveal(const ClientState& state, const HostHello& host,
                                             const DeviceIdentity& identity, bool needsPairing) {
  if (host.version != Wire::protocolVersion) return HandshakeError::versionMismatch;
  if (host.identityKey.size() != identityKeySize || host.ephemeralKey.size() != ephemeralKeySize ||
      host.nonce.size() != nonceSize) {
    return HandshakeError::malformed;
  }
  const auto suite = checkNegotiatedSuite(host, state);
  if (!suite) return suite.failure();

  const Bytes ownEphemeral(state.ephemeral.publicKey().begin(), state.ephemeral.publicKey().end());
  // Declared outside the lambda because each branch fills it differently, while the signature and
  // the returned result both need it afterwards.
  Bytes transcript;
  auto keys = [&]() -> HandshakeResult<SessionKeys> {
    if (suite.value() != CipherSuite::pq1) {
      transcript = classicTranscript(state.hello, host, ownEphemeral, state.nonce, needsPairing);
      return deriveClassicKeys(state.ephemeral, host.ephemeralKey, transcript);
    }
    if (!state.kem || !host.kemCiphertext) return HandshakeError::malformed;
    // The caller must pass the same pairing request it gave to clientHello, because the hello
    // already sent carries it.
    if (!state.hello.needsPairing || *state.hello.needsPairing != needsPairing) {
      return HandshakeError::pairingBitChanged;
    }
    transcript = pqTranscript(state.hello, host, ownEphemeral, state.nonce);
    // Under the ML-KEM standard an altered ciphertext of the right size yields an unrelated
    // secret, not an error. The change shows when signatures are checked, since the transcript
    // contains the ciphertext.
    const auto kemSecret = state.kem->decapsulate(*host.kemCiphertext);
    if (!kemSecret) return HandshakeError::malformed;
    return deriveHybrid(state.ephemeral, host.ephemeralKey, kemSecret.value(), transcript);
  }();
  if (!keys) return keys.failure();

  auto signature = identity.sign(signedMessage(transcript, clientRole));
  if (!signature) return CryptoFailure::signing;
  ClientReveal reveal{ownEphemeral, state.nonce, needsPairing, std::move(*signature)};
  // The host has not yet proved its identity at this point. The transcript is handed back so that
  // the caller can run verifyHost on the HostProof before relying on these keys.
  return ClientRevealed{std::move(reveal), std::move(keys).value(), std::move(transcript)};
}

// The key comes from the host's own hello, so success shows only that the host holds that
// identity's private key. Comparing the identity with an expected one is left to the caller.
HandshakeResult<void> verifyHost(ByteView signature, const HostHello& host, ByteView transcript) {
  const auto hostKey = Ed25519PublicKey::fromRaw(host.identityKey);
  if (!hostKey) return HandshakeError::badSignature;
  if (!hostKey->verify(signedMessage(transcript, hostRole), signature)) return HandshakeError::badSignature;
  return HandshakeResult<void>::success();
}

}  // namespace Handshake

}  // namespace qs
