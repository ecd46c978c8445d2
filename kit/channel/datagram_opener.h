#pragma once
// Opens the datagrams of one direction of a session (layout: datagram_sealer.h) and refuses replays.
//
// Each key epoch keeps a 64-entry replay window. Standard suite: one epoch, the window runs on the
// whole sequence. Hardened suite: the sequence carries the epoch (top 16 bits) and the counter (low
// 48 bits); besides the current epoch the opener accepts
//   - the previous epoch, for `grace` seconds after it rotated away from it, and
//   - the next epoch: its key is derived on the first datagram that claims it, and the first one
//     that opens under it makes the opener rotate.
// Anything else (two or more epochs ahead, older than the previous one) is refused.
//
// A datagram is authenticated before its number enters a window, so forged input moves no window and
// makes no rotation; the only trace it can leave is a derived next key, kept for the genuine
// datagrams of that epoch. Every refusal is an absent value: short, forged, damaged, replayed, too
// old or of an epoch not accepted.
//
// One lock guards all of the state and is held for a whole opening, decryption included: the server's
// probe of a new flow and the session's receive path may reach one opener from two threads. The
// hardened stream opener of the same direction makes it follow the stream's rotations (catchUp).

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "kit/base/bytes.h"
#include "kit/crypto/aead.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/rekey_policy.h"

namespace qs {

class DatagramOpener {
 public:
  // One epoch's key and replay window: bit i of `window` is set when `highest` − i has been
  // accepted, so the window remembers the 64 numbers up to `highest`. A plain value.
  struct Epoch {
    SecretBytes key;
    std::uint64_t highest = 0;
    std::uint64_t window = 0;
    bool any = false;  // whether anything has been accepted yet

    // True, and remembered, when the number is new and not 64 or more below `highest`.
    bool accept(std::uint64_t number);
  };

  static constexpr std::uint16_t lastEpoch = 65535;

  // Standard suite over a 32-byte key.
  explicit DatagramOpener(ByteView key);
  // Hardened suite: epoch 0 over the key, the session's rekey salt, and the policy's clock and grace.
  DatagramOpener(ByteView key, Bytes salt, RekeyPolicy policy);

  DatagramOpener(const DatagramOpener&) = delete;
  DatagramOpener& operator=(const DatagramOpener&) = delete;

  // The plaintext of a genuine datagram seen for the first time; absent otherwise.
  std::optional<Bytes> open(ByteView datagram);
  // The same into `out`, which must hold at least datagram.size() − 24 bytes: the plaintext's
  // length, or absent, and then no plaintext is left in `out`.
  std::optional<std::size_t> open(ByteView datagram, std::span<std::uint8_t> out);

  // Hardened suite: drops the previous epoch once its grace has run out (the session's 1 s tick).
  void expirePrevious();

  // Called by the hardened stream opener after it opened a rotation announced while the stream stood
  // at `streamEpoch`, with its clock reading: drops an expired previous epoch, then rotates while this
  // opener's epoch is not above `streamEpoch`. An opener that already moved on through a datagram of
  // the new epoch does not rotate again.
  void catchUp(std::uint16_t streamEpoch, std::uint64_t now);

  std::uint16_t epoch() const;
  // Next keys this opener has derived.
  int keyDerivations() const;
  CipherSuite suite() const { return suite_; }

 private:
  // An epoch with libcrypto's context keyed for it.
  struct Slot {
    Epoch epoch;
    std::optional<Aead> aead;
  };

  static Slot makeSlot(CipherSuite suite, SecretBytes key);
  static bool openWith(Slot& slot, ByteView nonce, ByteView sealed, std::span<std::uint8_t> out);

  std::optional<std::size_t> openStandard(std::uint64_t sequence, ByteView sealed, std::span<std::uint8_t> out);
  std::optional<std::size_t> openHardened(std::uint64_t sequence, ByteView sealed, std::span<std::uint8_t> out);
  bool holdNext();
  void rotate(std::uint64_t now);
  void dropExpiredPrevious(std::uint64_t now);

  const CipherSuite suite_;
  const Bytes salt_;
  const RekeyPolicy policy_;

  mutable std::mutex lock_;
  // All below guarded by lock_.
  Slot current_;
  std::uint16_t epoch_ = 0;
  std::optional<Slot> previous_;
  std::uint64_t previousUntil_ = 0;
  std::optional<Slot> next_;
  int keyDerivations_ = 0;
};

}  // namespace qs
