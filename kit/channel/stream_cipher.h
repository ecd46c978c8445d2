#pragma once
// One direction of a session's control stream: every control message after the handshake travels as
// one sealed message in its own frame. The nonce is never sent; both ends count messages.
//
//   standard suite: ChaCha20-Poly1305(plaintext) ‖ tag, one key for the whole session
//   hardened suite: AES-256-GCM(flag ‖ plaintext) ‖ tag; flag 1 means "my next message is under the
//                   next key" (HKDF-SHA512 of this key with the session's rekey salt, counter back at 0)
//
// Move-only: two ciphers that share a key and a counter would seal two messages under one nonce
// (keystream and authenticator key used twice), so a cipher is never duplicated by accident; a move
// leaves a cipher behind that fails every seal and open. The linked datagram sealer or opener
// (hardened suite only) is shared. Not safe for concurrent use: each cipher is used by one thread at
// a time (on the host, the host queue). The linked datagram cipher is read and changed only under its
// own lock, and no other lock is held meanwhile.
//
// Failures leave exactly this state behind (and nothing is ever returned from a failed seal):
//   sealed message shorter than the tag        malformed            unchanged
//   tag does not verify, standard suite        authentication       counter moved on by one
//   tag does not verify, hardened suite        authentication       unchanged
//   hardened flag missing or not 0 or 1        malformed            unchanged
//   rotation needed at epoch 65535             keysExhausted        sealing: unchanged;
//                                                                   opening: counter moved on by one
//   libcrypto fails to seal                    sealing              unchanged
//   libcrypto fails to derive the next key     keyDerivation        unchanged
//
// A failed seal released no ciphertext, so its nonce is not spent: keep the cipher as it was before
// the seal (seal in place, or store back what sealed() returns, which is unchanged then). Never keep
// a cipher that advanced past a message the peer did not receive: it would stay one message ahead of
// the peer for good, and every later message would fail to open there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "kit/base/bytes.h"
#include "kit/base/result.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/handshake_error.h"
#include "kit/channel/rekey_policy.h"
#include "kit/channel/session_keys.h"

namespace qs {

class DatagramSealer;
class DatagramOpener;
struct SessionCiphers;

// A failure of libcrypto under a sealed message, which the protocol passes on as it is.
enum class CipherFailure : std::uint8_t {
  authentication,  // the tag does not verify: a forged, damaged or out-of-order message
  sealing,         // libcrypto could not seal
  keyDerivation,   // libcrypto could not derive the next key
};

class CipherError {
 public:
  CipherError(HandshakeError error) : what_(error) {}  // NOLINT: an error is either kind
  CipherError(CipherFailure failure) : what_(failure) {}  // NOLINT

  // The protocol's own error (malformed, keysExhausted); absent for a failure of libcrypto.
  std::optional<HandshakeError> handshakeError() const {
    if (const auto* e = std::get_if<HandshakeError>(&what_)) return *e;
    return std::nullopt;
  }
  std::optional<CipherFailure> cipherFailure() const {
    if (const auto* f = std::get_if<CipherFailure>(&what_)) return *f;
    return std::nullopt;
  }

  friend bool operator==(const CipherError&, const CipherError&) = default;

 private:
  std::variant<HandshakeError, CipherFailure> what_;
};

// The sealed message or the plaintext, or why there is none.
class [[nodiscard]] CipherResult : public Result<Bytes, CipherError> {
 public:
  using Result::Result;
  CipherResult(HandshakeError error) : Result(CipherError(error)) {}  // NOLINT
  CipherResult(CipherFailure failure) : Result(CipherError(failure)) {}  // NOLINT

  // Only on failure.
  const CipherError& error() const { return failure(); }
  // The protocol's own error; absent on success and for a failure of libcrypto.
  std::optional<HandshakeError> handshakeError() const { return ok() ? std::nullopt : error().handshakeError(); }
};

class StreamCipher {
 public:
  static constexpr std::size_t tagSize = 16;
  static constexpr std::uint16_t lastEpoch = 65535;

  // A standard-suite cipher over a 32-byte key: counter 0, epoch 0, no rekeying. A key of another
  // size makes a cipher that fails every seal and every open. Hardened ciphers come from ciphers()
  // (session_ciphers.h), which links them to the session's datagram ciphers.
  explicit StreamCipher(ByteView key);

  StreamCipher(StreamCipher&&) noexcept;
  StreamCipher& operator=(StreamCipher&&) noexcept;
  StreamCipher(const StreamCipher&) = delete;
  StreamCipher& operator=(const StreamCipher&) = delete;
  ~StreamCipher();

  // The sealed message (ciphertext and tag); moves the cipher on.
  CipherResult seal(ByteView plaintext);
  // The plaintext of the next message of this direction; moves the cipher on.
  CipherResult open(ByteView sealed);

  // The take-then-store-back form of seal(), for a cipher kept where it cannot be sealed in place:
  // consumes this cipher and returns the outcome with the cipher to store back in every case.
  struct Sealing;
  Sealing sealed(ByteView plaintext) &&;

  CipherSuite suite() const { return suite_; }
  // Rotations so far.
  std::uint16_t epoch() const { return epoch_; }
  // Messages sealed or opened under the current key; the nonce of the next one.
  std::uint64_t counter() const { return counter_; }

 private:
  friend std::optional<SessionCiphers> ciphers(const SessionKeys& keys, SessionKeys::Side side,
                                               const RekeyPolicy& policy);
  struct Keyed;

  StreamCipher(ByteView key, Bytes salt, RekeyPolicy policy, std::uint64_t since,
               std::shared_ptr<DatagramSealer> datagramSealer, std::shared_ptr<DatagramOpener> datagramOpener);

  static std::unique_ptr<Keyed> keyedFor(CipherSuite suite, ByteView key);
  static bool sealWith(Keyed& keyed, std::uint64_t counter, std::span<std::uint8_t> bodyAndTag);
  static bool openWith(Keyed& keyed, std::uint64_t counter, ByteView sealed, std::span<std::uint8_t> out);

  CipherResult sealStandard(ByteView plaintext);
  CipherResult sealHardened(ByteView plaintext);
  CipherResult openStandard(ByteView sealed);
  CipherResult openHardened(ByteView sealed);
  bool rotationDue(std::uint64_t now) const;

  SecretBytes key_;
  // libcrypto's keyed context for key_; null after a move and for a key libcrypto refuses.
  std::unique_ptr<Keyed> keyed_;
  std::uint64_t counter_ = 0;
  CipherSuite suite_ = CipherSuite::classic;
  std::uint16_t epoch_ = 0;
  Bytes salt_;
  RekeyPolicy policy_ = RekeyPolicy::current();
  std::uint64_t since_ = 0;
  std::shared_ptr<DatagramSealer> datagramSealer_;
  std::shared_ptr<DatagramOpener> datagramOpener_;
};

struct StreamCipher::Sealing {
  CipherResult message;
  StreamCipher next;
};

}  // namespace qs
