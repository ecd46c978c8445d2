/*
 * Splits a datagram into sequence and sealed part, decrypts it under the key of the epoch it
 * names, and only then checks its number against that epoch's replay window. The hardened suite
 * holds up to three keyed slots (previous, current, next) that shift by one at each rotation,
 * whether a datagram or catchUp causes it. Public calls that touch the slots take the lock, and
 * the private helpers that change them rely on it being held, since the mutex is not recursive.
 */
#include "kit/channel/datagram_opener.h"

#include <utility>

#include "kit/channel/datagram_sealer.h"
#include "kit/channel/session_ciphers.h"

namespace qs {
namespace {

constexpr std::size_t sequenceSize = DatagramSealer::sequenceSize;
constexpr std::size_t tagSize = DatagramSealer::tagSize;
constexpr std::uint64_t counterMask = (std::uint64_t{1} << 48) - 1;
constexpr unsigned windowSize = 64;

}  // namespace

// With highest at 100, number 103 shifts the window by 3 and sets bit 0, so 100 is now bit 3. A
// late 101 then sets bit 2, and a second 101 finds that bit set and is refused.
bool DatagramOpener::Epoch::accept(std::uint64_t number) {
  if (!any) {
    any = true;
    highest = number;
    window = 1;
    return true;
  }
  if (number > highest) {
    const std::uint64_t ahead = number - highest;
    // Shifting a 64-bit value by 64 or more is undefined, and no remembered number would still be
    // in range, so the window restarts with the new number alone.
    window = ahead >= windowSize ? 1 : (window << ahead) | 1;
    highest = number;
    return true;
  }
  const std::uint64_t behind = highest - number;
  // Also keeps the shift below in range; 63 behind is the oldest number that can still be
  // accepted.
  if (behind >= windowSize) return false;
  const std::uint64_t bit = std::uint64_t{1} << behind;
  if ((window & bit) != 0) return false;
  window |= bit;
  return true;
}

DatagramOpener::Slot DatagramOpener::makeSlot(CipherSuite suite, SecretBytes key) {
  Slot slot;
  // The context is created before the key is moved away in the next statement. If creation fails,
  // the slot stays without a context and openWith refuses everything under it.
  slot.aead = Aead::create(suite.isHardened() ? Aead::Algorithm::aes256Gcm : Aead::Algorithm::chaCha20Poly1305, key);
  slot.epoch.key = std::move(key);
  return slot;
}

DatagramOpener::DatagramOpener(ByteView key)
    : suite_(CipherSuite::classic), policy_(RekeyPolicy::current()), current_(makeSlot(suite_, SecretBytes(key))) {}

DatagramOpener::DatagramOpener(ByteView key, Bytes salt, RekeyPolicy policy)
    : suite_(CipherSuite::pq1),
      salt_(std::move(salt)),
      policy_(std::move(policy)),
      current_(makeSlot(suite_, SecretBytes(key))) {}

bool DatagramOpener::openWith(Slot& slot, ByteView nonce, ByteView sealed, std::span<std::uint8_t> out) {
  return slot.aead && slot.aead->open(nonce, sealed, {}, out);
}

std::optional<Bytes> DatagramOpener::open(ByteView datagram) {
  // Must precede the subtraction, which is unsigned and would wrap for a short datagram.
  if (datagram.size() < DatagramSealer::overhead) return std::nullopt;
  Bytes out(datagram.size() - DatagramSealer::overhead);
  if (!open(datagram, out)) return std::nullopt;
  return out;
}

std::optional<std::size_t> DatagramOpener::open(ByteView datagram, std::span<std::uint8_t> out) {
  if (datagram.size() < sequenceSize) return std::nullopt;
  const ByteView sealed = datagram.subspan(sequenceSize);
  if (sealed.size() < tagSize || out.size() < sealed.size() - tagSize) return std::nullopt;
  std::uint64_t sequence = 0;
  // Big-endian: 00 01 00 00 00 00 00 05 becomes 0x0001000000000005, which the hardened suite reads
  // as epoch 1, counter 5.
  for (std::size_t i = 0; i < sequenceSize; ++i) sequence = (sequence << 8) | datagram[i];
  const std::span<std::uint8_t> plaintext = out.first(sealed.size() - tagSize);

  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> opened =
      suite_.isHardened() ? openHardened(sequence, sealed, plaintext) : openStandard(sequence, sealed, plaintext);
  // A replay decrypts correctly before its window refuses it, so the buffer can hold real
  // plaintext at this point.
  if (!opened) secureWipe(plaintext);
  return opened;
}

std::optional<std::size_t> DatagramOpener::openStandard(std::uint64_t sequence, ByteView sealed,
                                                        std::span<std::uint8_t> out) {
  if (!openWith(current_, SessionCiphers::nonce(sequence), sealed, out)) return std::nullopt;
  if (!current_.epoch.accept(sequence)) return std::nullopt;
  return out.size();
}

std::optional<std::size_t> DatagramOpener::openHardened(std::uint64_t sequence, ByteView sealed,
                                                        std::span<std::uint8_t> out) {
  const auto datagramEpoch = static_cast<std::uint16_t>(sequence >> 48);
  const std::uint64_t counter = sequence & counterMask;
  const auto nonce = SessionCiphers::nonce(sequence);
  // The clock matters only to a held previous epoch and to a rotation; most datagrams need neither.
  const bool needsClock = previous_.has_value() || (epoch_ < lastEpoch && datagramEpoch == epoch_ + 1);
  // The 0 is never used as a time: the only rotation below lies in the next-epoch case, which
  // always sets needsClock.
  const std::uint64_t now = needsClock ? policy_.now() : 0;
  if (needsClock) dropExpiredPrevious(now);

  if (datagramEpoch == epoch_) {
    if (!openWith(current_, nonce, sealed, out) || !current_.epoch.accept(counter)) return std::nullopt;
    return out.size();
  }
  if (epoch_ > 0 && datagramEpoch == epoch_ - 1 && previous_) {
    if (!openWith(*previous_, nonce, sealed, out) || !previous_->epoch.accept(counter)) return std::nullopt;
    return out.size();
  }
  if (epoch_ < lastEpoch && datagramEpoch == epoch_ + 1) {
    // A key derived for a datagram that then fails stays held for the genuine ones of that epoch.
    if (!holdNext() || !openWith(*next_, nonce, sealed, out)) return std::nullopt;
    rotate(now);
    // After the rotation current_ is the slot that just opened this datagram. Its window is still
    // empty, so the number is always accepted and the result needs no check.
    current_.epoch.accept(counter);
    return out.size();
  }
  return std::nullopt;
}

// Derives from the current epoch's key, so it must run before rotate. A held key is reused until
// the rotation clears it, so repeated datagrams claiming the next epoch cost one derivation; a
// failed derivation is tried again on the next call.
bool DatagramOpener::holdNext() {
  if (next_) return true;
  auto key = SessionCiphers::rekeyKey(current_.epoch.key, salt_);
  if (!key) return false;
  ++keyDerivations_;
  next_ = makeSlot(suite_, std::move(*key));
  return true;
}

// Only with the next key held.
void DatagramOpener::rotate(std::uint64_t now) {
  // Replaces any older previous epoch, even one whose grace is still running.
  previous_ = std::move(current_);
  // The grace is in seconds and the clock in microseconds: 2.5 adds 2,500,000.
  previousUntil_ = now + static_cast<std::uint64_t>(policy_.grace() * 1'000'000.0);
  current_ = std::move(*next_);
  // A moved-from optional still has a value, so without the reset holdNext would take the emptied
  // slot for a derived key.
  next_.reset();
  ++epoch_;
}

void DatagramOpener::dropExpiredPrevious(std::uint64_t now) {
  if (previous_ && now >= previousUntil_) previous_.reset();
}

void DatagramOpener::expirePrevious() {
  if (!suite_.isHardened()) return;
  const std::lock_guard guard(lock_);
  dropExpiredPrevious(policy_.now());
}

void DatagramOpener::catchUp(std::uint16_t streamEpoch, std::uint64_t now) {
  if (!suite_.isHardened()) return;
  const std::lock_guard guard(lock_);
  dropExpiredPrevious(now);
  // With streamEpoch 3, an opener at 3 rotates once to 4, one at 1 rotates three times and keeps 3
  // as its previous epoch, and one already at 4 stays.
  while (epoch_ <= streamEpoch && epoch_ < lastEpoch) {
    if (!holdNext()) return;
    rotate(now);
  }
}

std::uint16_t DatagramOpener::epoch() const {
  const std::lock_guard guard(lock_);
  return epoch_;
}

int DatagramOpener::keyDerivations() const {
  const std::lock_guard guard(lock_);
  return keyDerivations_;
}

}  // namespace qs
