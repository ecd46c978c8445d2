#pragma once
// Seals the datagrams of one direction of a session. Every datagram is sealed on its own, because the
// network may lose, repeat or reorder them:
//
//   sequence (8 bytes, big-endian) ‖ ciphertext ‖ tag (16 bytes)      24 bytes more than the plaintext
//
// The nonce is four zero bytes and the sequence. Standard suite: the sequence is the counter and the
// cipher ChaCha20-Poly1305. Hardened suite: the sequence is epoch × 2^48 + counter and the cipher
// AES-256-GCM; the sealer moves to the next epoch (and key) only when the stream cipher of its
// direction has announced the rotation, and one epoch seals at most `limit` datagrams.
//
// Shared by every thread that sends datagrams of the session: one lock guards all of its state and is
// held only to take counter values and a cipher context; the encryption runs outside it, so senders
// seal in parallel. A batch takes the counter values of all its datagrams and one context at once.
// Every counter value is given out once, also when its seal then fails or is never asked for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "kit/base/bytes.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/rekey_policy.h"
#include "kit/crypto/aead.h"

namespace qs {

class DatagramSealer {
  struct EpochKey;

 public:
  static constexpr std::size_t sequenceSize = 8;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t overhead = sequenceSize + tagSize;
  static constexpr std::uint64_t counterLimit48 = (std::uint64_t{1} << 48) - 1;

  // Standard suite over a 32-byte key: counter 0, epoch 0, no limit short of 2^64 − 1.
  explicit DatagramSealer(ByteView key);
  // Hardened suite: epoch 0, the session's rekey salt, at most min(maxMessages, 2^48 − 1) datagrams
  // per epoch.
  DatagramSealer(ByteView key, Bytes salt, const RekeyPolicy& policy);
  ~DatagramSealer();

  DatagramSealer(const DatagramSealer&) = delete;
  DatagramSealer& operator=(const DatagramSealer&) = delete;

  // Consecutive counter values and one borrowed cipher context, for datagrams sealed one after the
  // other by one thread; the context goes back when the batch ends. Holds the epoch it was taken in.
  class Batch {
   public:
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // As DatagramSealer::seal, with the batch's next counter value; false once its values are used up.
    [[nodiscard]] bool seal(ByteView plaintext, std::span<std::uint8_t> out);
    // Counter values not yet used.
    std::size_t remaining() const { return remaining_; }

   private:
    friend class DatagramSealer;
    Batch(DatagramSealer& sealer, std::size_t count);

    DatagramSealer& sealer_;
    std::shared_ptr<EpochKey> epochKey_;
    std::optional<Aead> aead_;
    std::uint64_t nextSequence_ = 0;
    std::size_t remaining_ = 0;
  };

  // A batch of `count` counter values, fewer when the epoch's limit is closer.
  Batch batch(std::size_t count);

  // The sealed datagram, built in one buffer; absent when this epoch has used up its limit or
  // libcrypto fails (a key of the wrong size fails every seal).
  std::optional<Bytes> seal(ByteView plaintext);
  // The same into `out`, which must be exactly plaintext.size() + overhead bytes and may hold the
  // plaintext at offset 8 (sealing in place). False, with `out` unspecified, when no datagram could
  // be sealed.
  [[nodiscard]] bool seal(ByteView plaintext, std::span<std::uint8_t> out);

  // Hardened suite: steps the key forward once per epoch until the sealer stands at `target`, each
  // step starting a fresh counter; an earlier or equal target does nothing. Does nothing under the
  // standard suite. False when libcrypto fails a step (the sealer then stays at the last epoch it
  // reached).
  bool advance(std::uint16_t target);

  std::uint16_t epoch() const;
  // Datagrams sealed in the current epoch.
  std::uint64_t counter() const;
  std::uint64_t limit() const { return limit_; }
  CipherSuite suite() const { return suite_; }

 private:
  const CipherSuite suite_;
  const Bytes salt_;
  const std::uint64_t limit_;

  mutable std::mutex lock_;
  std::shared_ptr<EpochKey> current_;  // guarded by lock_, as is each EpochKey's pool of contexts
  std::uint64_t counter_ = 0;          // guarded by lock_
  std::uint16_t epoch_ = 0;            // guarded by lock_
};

}  // namespace qs
