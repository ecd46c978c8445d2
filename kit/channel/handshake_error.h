#pragma once
// The one error enumeration of the handshake and of the session ciphers, and the outcome type of
// the handshake's steps. Plain values.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/base/result.h"

namespace qs {

// The order is part of the interface: callers and the log may use the index.
enum class HandshakeError : std::uint8_t {
  versionMismatch,    // a hello carries a protocol version other than 2
  badSignature,       // a peer's long-term key cannot be read, or its transcript signature fails
  malformed,          // a message fails its checks, a size is wrong, a hardened hello breaks its limits
  rejected,           // raised by no operation of this system
  badCommitment,      // the revealed ephemeral key and nonce do not hash to the hello's commitment
  pairingBitChanged,  // hardened suite: the pairing request of the reveal differs from the hello's
  unsupportedSuite,   // the hardened suite is asked for where it cannot run
  keysExhausted,      // a hardened stream cipher would need a key epoch beyond 65535
};

// The case's name, for diagnostic lines.
constexpr std::string_view handshakeErrorName(HandshakeError error) {
  switch (error) {
    case HandshakeError::versionMismatch: return "versionMismatch";
    case HandshakeError::badSignature: return "badSignature";
    case HandshakeError::malformed: return "malformed";
    case HandshakeError::rejected: return "rejected";
    case HandshakeError::badCommitment: return "badCommitment";
    case HandshakeError::pairingBitChanged: return "pairingBitChanged";
    case HandshakeError::unsupportedSuite: return "unsupportedSuite";
    case HandshakeError::keysExhausted: return "keysExhausted";
  }
  return "unknown";
}

// A step of libcrypto that failed where the protocol itself passes no judgement: a key agreement
// whose result is all zeros (the peer sent a low-order X25519 key), a signature, a digest, a key
// derivation, the random source. These travel as they are rather than as a HandshakeError.
enum class CryptoFailure : std::uint8_t {
  randomSource,
  keyGeneration,
  keyAgreement,
  keyDerivation,
  digest,
  signing,
};

class HandshakeFailure {
 public:
  HandshakeFailure(HandshakeError error) : what_(error) {}  // NOLINT: a failure is either kind
  HandshakeFailure(CryptoFailure failure) : what_(failure) {}  // NOLINT

  // The handshake's own error; absent for a failure of libcrypto.
  std::optional<HandshakeError> error() const {
    if (const auto* e = std::get_if<HandshakeError>(&what_)) return *e;
    return std::nullopt;
  }
  std::optional<CryptoFailure> cryptoFailure() const {
    if (const auto* f = std::get_if<CryptoFailure>(&what_)) return *f;
    return std::nullopt;
  }

  friend bool operator==(const HandshakeFailure&, const HandshakeFailure&) = default;

 private:
  std::variant<HandshakeError, CryptoFailure> what_;
};

// A value of T or the failure that stopped the step. HandshakeResult<void> carries no value.
template <typename T>
class [[nodiscard]] HandshakeResult : public Result<T, HandshakeFailure> {
  using Base = Result<T, HandshakeFailure>;

 public:
  using Base::Base;
  HandshakeResult(HandshakeError error) : Base(HandshakeFailure(error)) {}  // NOLINT
  HandshakeResult(CryptoFailure failure) : Base(HandshakeFailure(failure)) {}  // NOLINT

  template <typename U = T>
    requires std::is_void_v<U>
  static HandshakeResult success() {
    return HandshakeResult(std::monostate{});
  }

  // The handshake's own error; absent on success and for a failure of libcrypto.
  std::optional<HandshakeError> error() const { return this->ok() ? std::nullopt : this->failure().error(); }
  std::optional<CryptoFailure> cryptoFailure() const {
    return this->ok() ? std::nullopt : this->failure().cryptoFailure();
  }
};

}  // namespace qs
