#pragma once
// The authenticated key agreement that opens every connection, both sides of it, and what they
// share: the strict reading of received messages, the two transcripts both peers sign, the two key
// schedules, the six-digit pairing code and the key fingerprint.
//
//   device                                   host
//   ClientHello (commitment = SHA-256(ephemeral X25519 public key || nonce))  ->
//                 <-  HostHello (identity, ephemeral key, nonce, port; ML-KEM ciphertext if hardened)
//   ClientReveal (ephemeral key, nonce, signature over transcript || "client")  ->
//                 <-  HostProof (signature over transcript || "host")
//
// The commitment fixes the device's ephemeral key and nonce before it sees the host's.
// Every function here depends only on its arguments and keeps no state: any thread. Randomness
// (ephemeral keys, nonces, ML-KEM seeds and messages) comes from the RandomSource passed in, so a
// test can replay a handshake byte for byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/byte_writer.h"
#include "kit/base/bytes.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/crypto/x25519.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/handshake_error.h"
#include "kit/channel/handshake_messages.h"
#include "kit/channel/hybrid_kem.h"
#include "kit/channel/session_keys.h"

namespace qs {

namespace Handshake {

// Received handshake frames larger than this are refused before any parsing.
inline constexpr std::size_t maxMessageBytes = 4095;

inline constexpr std::size_t identityKeySize = 32;
inline constexpr std::size_t ephemeralKeySize = 32;
inline constexpr std::size_t commitmentSize = 32;
inline constexpr std::size_t nonceSize = 16;
inline constexpr std::size_t kemKeySize = HybridKEM::publicKeySize;
inline constexpr std::size_t kemCiphertextSize = HybridKEM::ciphertextSize;
inline constexpr std::size_t hybridSecretSize = 64;
inline constexpr std::size_t derivedKeySize = 32;

// Limits of a hello that offers the hardened suite.
inline constexpr std::size_t maxNameBytes = 255;
inline constexpr std::size_t maxSuiteNames = 8;
inline constexpr std::size_t maxSuiteNameBytes = 32;

// The transcript labels. They are protocol: both peers must use exactly these bytes, forever.
inline constexpr std::string_view classicTranscriptLabel = "QSHandshake2";      // 12 bytes
inline constexpr std::string_view pqTranscriptLabel = "QSHandshake2-pq1";       // 16 bytes
static_assert(classicTranscriptLabel.size() == 12 && pqTranscriptLabel.size() == 16);

// What each side appends to the transcript before signing it.
inline constexpr std::string_view clientRole = "client";
inline constexpr std::string_view hostRole = "host";

// HKDF info labels of the key schedules.
inline constexpr std::string_view clientToHostLabel = "c2s";
inline constexpr std::string_view hostToClientLabel = "s2c";
inline constexpr std::string_view datagramClientToHostLabel = "udp c2s";
inline constexpr std::string_view datagramHostToClientLabel = "udp s2c";
inline constexpr std::string_view pairingCodeLabel = "sas";

// ---- Reading received messages ----

// One received frame as Message (ClientHello, HostHello, ClientReveal or HostProof), or absent,
// which always means HandshakeError::malformed: a frame over 4095 bytes, one that does not start
// with "{", one the pre-check refuses, or one the JSON reader cannot read as Message.
template <typename Message>
std::optional<Message> decode(ByteView frame);

// The strict pre-check: one JSON object whose top-level keys are unescaped and unique, whose
// "version" and "udpPort" values are 1 to 5 ASCII digits, with nothing but white space after it.
// Nested values are skipped whole and left to the JSON reader.
bool isStrictJSONObject(ByteView bytes);

// True when the hello may be answered with the hardened suite: suites present with at most 8 names
// of 1 to 32 bytes including "pq1", a 1568-byte kemKey, needsPairing present, and both the device
// name and the given host name under 256 bytes. Tested in that order.
bool checkPQHello(const ClientHello& hello, std::string_view hostName);

// A name as a hardened hello carries it: at most 255 UTF-8 bytes, cut before the first whole
// user-perceived character that would pass them. Shorter names come back unchanged (invalid UTF-8
// is first repaired, so the result is always valid).
std::string truncatedName(std::string_view name);

// ---- Shared pieces ----

// SHA-256 of the 32 ephemeral public key bytes followed by the 16 nonce bytes; absent only when
// libcrypto fails.
std::optional<Bytes> commitment(ByteView ephemeralPublicKey, ByteView nonce);

// 16 bytes from `random`; absent when it fails.
std::optional<Bytes> randomNonce(RandomSource& random = SystemRandom::shared());

// Two bytes of big-endian length (the byte count cut to 16 bits), then the bytes.
void appendLengthPrefixed(ByteWriter& out, ByteView bytes);

// The standard transcript: always 225 bytes. The pairing request is the reveal's.
Bytes classicTranscript(const ClientHello& hello, const HostHello& hostHello, ByteView clientEphemeralKey,
                        ByteView clientNonce, bool needsPairing);

// The hardened transcript: names, suites, ML-KEM key and ciphertext included.
Bytes pqTranscript(const ClientHello& hello, const HostHello& hostHello, ByteView clientEphemeralKey,
                   ByteView clientNonce);

// Standard key schedule: X25519 of the own ephemeral key and the peer's 32 bytes (malformed for any
// other size; a low-order peer key is CryptoFailure::keyAgreement), salt SHA-256(transcript),
// HKDF-SHA256 per label.
HandshakeResult<SessionKeys> deriveClassicKeys(const X25519PrivateKey& ownEphemeral, ByteView peerEphemeralKey,
                                               ByteView transcript);

// Hardened key schedule over the 64-byte hybrid secret (X25519 secret || ML-KEM secret): salt
// SHA-512(transcript), which is also the rekey salt, HKDF-SHA512 per label.
HandshakeResult<SessionKeys> derivePQKeys(ByteView hybridSecret, ByteView transcript);

// One 32-byte output of each schedule; absent only when libcrypto fails.
std::optional<SecretBytes> hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, std::string_view label);
std::optional<SecretBytes> hkdfSHA512(ByteView inputKeyMaterial, ByteView salt, std::string_view label);

// Six decimal digits: the first four bytes of the "sas" key (all of them when fewer) as a big-endian
// number, modulo 1,000,000, with leading zeros.
std::string pairingCode(ByteView sas);

// The first four bytes of SHA-256(key) as upper-case hexadecimal pairs joined by ":" (11 characters).
std::string fingerprint(ByteView key);

// ---- Host side ----

// Kept by the host session from sending the host hello until the reveal arrives; used once.
struct HostState {
  HostHello hello;  // exactly as sent
  CipherSuite suite = CipherSuite::classic;
  X25519PrivateKey ephemeral;
  std::optional<SecretBytes> kemSecret;  // present exactly under the hardened suite
};

// Answers a device's hello: the state's hello is what the host sends. `hardened` is whether the
// hardened suite may be chosen at all; a relayed hardened answer carries an empty host name.
HandshakeResult<HostState> hostState(const ClientHello& client, const DeviceIdentity& identity,
                                     std::string_view hostName, std::uint16_t udpPort, bool hardened,
                                     bool relayed, RandomSource& random = SystemRandom::shared());

struct HostFinished {
  SessionKeys keys;
  Bytes signature;  // sent as HostProof::signature
};

// Checks the reveal against the hello's commitment, the pairing request (hardened suite) and the
// device's signature, derives the keys and signs the transcript.
HandshakeResult<HostFinished> hostFinish(const ClientHello& client, const HostState& state,
                                         const ClientReveal& reveal, const DeviceIdentity& identity);

// ---- Client side ----

// Kept by the device from its hello until it has revealed; used once.
struct ClientState {
  ClientHello hello;  // exactly as sent
  X25519PrivateKey ephemeral;
  Bytes nonce;
  std::shared_ptr<const HybridKEM::PrivateKey> kem;  // present exactly when the hello offers pq1

  bool offersHardened() const { return kem != nullptr; }
};

// A standard-only hello with the name in full. Fails only when the random source or libcrypto does.
HandshakeResult<ClientState> clientHello(const DeviceIdentity& identity, std::string_view deviceName,
                                         RandomSource& random = SystemRandom::shared());

// A hello that offers the hardened suite when asked to and able to: then the name is cut to 255
// bytes and suites ["pq1"], kemKey and needsPairing are sent. Where the hardened suite cannot run it
// quietly falls back to the standard-only hello.
HandshakeResult<ClientState> clientHello(const DeviceIdentity& identity, std::string_view deviceName,
                                         bool hardened, bool needsPairing,
                                         RandomSource& random = SystemRandom::shared());

// The suite the host chose, or malformed when its answer makes no sense for this hello.
HandshakeResult<CipherSuite> checkNegotiatedSuite(const HostHello& host, const ClientState& state);

struct ClientRevealed {
  ClientReveal reveal;
  SessionKeys keys;
  Bytes transcript;  // kept until the host's proof is verified
};

HandshakeResult<ClientRevealed> clientReveal(const ClientState& state, const HostHello& host,
                                             const DeviceIdentity& identity, bool needsPairing);

// Succeeds when the proof's signature verifies under the host hello's identity key over the
// transcript followed by "host"; badSignature otherwise.
HandshakeResult<void> verifyHost(ByteView signature, const HostHello& host, ByteView transcript);

}  // namespace Handshake

}  // namespace qs
