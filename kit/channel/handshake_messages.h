#pragma once
// The four handshake messages (device hello, host hello, device reveal, host proof) and the pairing
// verdict. Plain values with one field per JSON key.
//
// On the wire each message is one compact JSON object: bytes as standard Base64 with padding, whole
// numbers as numbers, truth values as true/false. An optional field that is absent leaves its key
// out; a missing or null optional key reads as absent. Readers accept the keys in any order and
// ignore keys they do not know. Received frames go through Handshake::decode (handshake.h), which
// runs the size limit and the strict pre-check before read().

#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/wire/wire.h"

namespace qs {

class JsonObjectReader;

// Device to host, first frame. A device of this system sends suites, kemKey and needsPairing all
// together (a hardened offer) or none of them (a standard-only hello).
struct ClientHello {
  std::uint16_t version = Wire::protocolVersion;
  std::string deviceName;
  Bytes identityKey;  // Ed25519 public key, 32 bytes
  Bytes commitment;   // SHA-256 of the ephemeral X25519 public key followed by the nonce
  std::optional<std::vector<std::string>> suites;
  std::optional<Bytes> kemKey;  // ML-KEM-1024 encapsulation key, 1568 bytes
  std::optional<bool> needsPairing;

  // Absent only when a text is not valid UTF-8.
  std::optional<Bytes> encode() const;
  // Absent (with the failure recorded in the reader) when a required key is missing or null, or a
  // value has the wrong type, is not strict Base64 or does not fit its field.
  static std::optional<ClientHello> read(JsonObjectReader& reader);

  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// Host to device, second frame.
struct HostHello {
  std::uint16_t version = Wire::protocolVersion;
  std::string hostName;
  Bytes identityKey;   // Ed25519 public key, 32 bytes
  Bytes ephemeralKey;  // X25519 public key, 32 bytes
  Bytes nonce;         // 16 bytes
  std::uint16_t udpPort = 0;
  std::optional<std::string> suite;    // "pq1" when the host chose the hardened suite
  std::optional<Bytes> kemCiphertext;  // present exactly when suite is

  std::optional<Bytes> encode() const;
  static std::optional<HostHello> read(JsonObjectReader& reader);

  friend bool operator==(const HostHello&, const HostHello&) = default;
};

// Device to host, third frame.
struct ClientReveal {
  Bytes ephemeralKey;  // the committed X25519 public key
  Bytes nonce;         // the committed nonce
  bool needsPairing = false;
  Bytes signature;  // Ed25519 over the transcript followed by "client"

  std::optional<Bytes> encode() const;
  static std::optional<ClientReveal> read(JsonObjectReader& reader);

  friend bool operator==(const ClientReveal&, const ClientReveal&) = default;
};

// Host to device, fourth frame.
struct HostProof {
  Bytes signature;  // Ed25519 over the transcript followed by "host"

  std::optional<Bytes> encode() const;
  static std::optional<HostProof> read(JsonObjectReader& reader);

  friend bool operator==(const HostProof&, const HostProof&) = default;
};

// The host's answer after the handshake. On the wire it is one sealed control message whose
// plaintext is the bare raw text, not JSON.
class PairingVerdict {
 public:
  enum Value : std::uint8_t { accepted, rejected };

  static constexpr std::string_view acceptedRaw = "accepted";
  static constexpr std::string_view rejectedRaw = "rejected";

  constexpr PairingVerdict(Value value) : value_(value) {}

  // Exactly the two texts; anything else is absent.
  static constexpr std::optional<PairingVerdict> fromRaw(std::string_view raw) {
    if (raw == acceptedRaw) return PairingVerdict(accepted);
    if (raw == rejectedRaw) return PairingVerdict(rejected);
    return std::nullopt;
  }

  constexpr std::string_view rawValue() const { return value_ == accepted ? acceptedRaw : rejectedRaw; }
  constexpr operator Value() const { return value_; }

 private:
  Value value_;
};

}  // namespace qs

template <>
struct std::hash<qs::PairingVerdict> {
  std::size_t operator()(qs::PairingVerdict verdict) const noexcept {
    return std::hash<std::string_view>{}(verdict.rawValue());
  }
};
