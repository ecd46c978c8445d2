/*
 * Seals in two phases: a Batch takes counter values, the epoch's key and an idle cipher context
 * under the lock, then encrypts outside it. A single seal is a batch of one. Idle contexts are
 * pooled with the key they were made for, and a batch shares ownership of that key, so advance can
 * install a new epoch while earlier batches finish under theirs.
 */
#include "kit/channel/datagram_sealer.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "kit/crypto/aead.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/session_ciphers.h"

namespace qs {

// One epoch's key with libcrypto contexts keyed for it. A sender borrows a context for the length
// of one batch, so parallel senders each get their own and none is keyed twice in the common case.
struct DatagramSealer::EpochKey {
  explicit EpochKey(SecretBytes epochKey) : key(std::move(epochKey)) {}
  const SecretBytes key;
  std::vector<Aead> idle;  // guarded by the sealer's lock
};

namespace {

Aead::Algorithm algorithmOf(CipherSuite suite) {
  return suite.isHardened() ? Aead::Algorithm::aes256Gcm : Aead::Algorithm::chaCha20Poly1305;
}

}  // namespace

DatagramSealer::DatagramSealer(ByteView key)
    : suite_(CipherSuite::classic),
      limit_(std::numeric_limits<std::uint64_t>::max()),
      current_(std::make_shared<EpochKey>(SecretBytes(key))) {
  // Keys one context ahead for the first batch. A failure only leaves the pool empty, and the
  // batch then tries to create its own.
  if (auto aead = Aead::create(algorithmOf(suite_), key)) current_->idle.push_back(std::move(*aead));
}

DatagramSealer::DatagramSealer(ByteView key, Bytes salt, const RekeyPolicy& policy)
    : suite_(CipherSuite::pq1),
      salt_(std::move(salt)),
      limit_(std::min(policy.maxMessages(), counterLimit48)),
      current_(std::make_shared<EpochKey>(SecretBytes(key))) {
  if (auto aead = Aead::create(algorithmOf(suite_), key)) current_->idle.push_back(std::move(*aead));
}

DatagramSealer::~DatagramSealer() = default;

std::optional<Bytes> DatagramSealer::seal(ByteView plaintext) {
  Bytes out(plaintext.size() + overhead);
  if (!seal(plaintext, out)) return std::nullopt;
  return out;
}

bool DatagramSealer::seal(ByteView plaintext, std::span<std::uint8_t> out) {
  // Checked before a batch is taken, so a buffer of the wrong size uses up no counter value.
  if (out.size() != plaintext.size() + overhead) return false;
  return batch(1).seal(plaintext, out);
}

DatagramSealer::Batch DatagramSealer::batch(std::size_t count) { return Batch(*this, count); }

DatagramSealer::Batch::Batch(DatagramSealer& sealer, std::size_t count) : sealer_(sealer) {
  {
    const std::lock_guard guard(sealer_.lock_);
    const std::uint64_t counter = sealer_.counter_;
    // With limit 1000 and counter 998, a request for 10 gets 2.
    const std::uint64_t available = sealer_.limit_ - std::min(counter, sealer_.limit_);
    remaining_ = static_cast<std::size_t>(std::min<std::uint64_t>(count, available));
    // Leaves the constructor, not just the block: epochKey_ is still null, and the creation below
    // would dereference it.
    if (remaining_ == 0) return;
    sealer_.counter_ = counter + remaining_;
    // The limit keeps a hardened counter below 2^48, so it cannot spill into the epoch bits: epoch
    // 2, counter 5 gives 0x0002000000000005.
    nextSequence_ = sealer_.suite_.isHardened() ? (std::uint64_t{sealer_.epoch_} << 48) | counter : counter;
    epochKey_ = sealer_.current_;
    if (!epochKey_->idle.empty()) {
      aead_.emplace(std::move(epochKey_->idle.back()));
      epochKey_->idle.pop_back();
    }
  }
  // Runs outside the lock, so other senders do not wait while a context is keyed.
  if (!aead_) aead_ = Aead::create(algorithmOf(sealer_.suite_), epochKey_->key);
}

DatagramSealer::Batch::~Batch() {
  if (!aead_) return;
  const std::lock_guard guard(sealer_.lock_);
  // Goes back to the pool of the batch's own epoch, not to current_, whose key may have changed
  // since. The sealer must outlive the batch, whose destructor uses its lock.
  epochKey_->idle.push_back(std::move(*aead_));
}

bool DatagramSealer::Batch::seal(ByteView plaintext, std::span<std::uint8_t> out) {
  if (remaining_ == 0) return false;
  --remaining_;
  // The value is spent before anything can fail, so no later seal can repeat a nonce under this
  // key.
  const std::uint64_t sequence = nextSequence_++;
  if (!aead_ || out.size() != plaintext.size() + overhead) return false;
  const auto nonce = SessionCiphers::nonce(sequence);
  // Skips the nonce's four constant bytes. The sequence fills bytes 0 to 7 and so leaves a
  // plaintext waiting at offset 8 intact for sealing in place.
  std::copy(nonce.begin() + 4, nonce.end(), out.begin());
  return !SessionCiphers::SealFailureForTesting::active() &&
         aead_->seal(nonce, plaintext, {}, out.subspan(sequenceSize));
}

bool DatagramSealer::advance(std::uint16_t target) {
  if (!suite_.isHardened()) return true;
  const std::lock_guard guard(lock_);
  while (epoch_ < target) {
    // Each key comes from the one before it, so epochs cannot be skipped. Key, epoch and counter
    // change only after the derivation succeeds, and the counter may restart at 0 only because the
    // key is new.
    auto next = SessionCiphers::rekeyKey(current_->key, salt_);
    if (!next) return false;
    auto epochKey = std::make_shared<EpochKey>(std::move(*next));
    if (auto aead = Aead::create(algorithmOf(suite_), epochKey->key)) epochKey->idle.push_back(std::move(*aead));
    current_ = std::move(epochKey);
    ++epoch_;
    counter_ = 0;
  }
  return true;
}

std::uint16_t DatagramSealer::epoch() const {
  const std::lock_guard guard(lock_);
  return epoch_;
}

std::uint64_t DatagramSealer::counter() const {
  const std::lock_guard guard(lock_);
  return counter_;
}

}  // namespace qs
