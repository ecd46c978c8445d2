/*
 * Seals and opens the messages of one direction, each under a nonce made from a counter that is
 * not sent, so both ends must handle messages in the same order. A hardened message starts with a
 * flag byte inside the encryption: 0 keeps the key, 1 makes the opener change keys after this
 * message. Both ends then derive the next key from key_ and salt_, restart counter_, raise epoch_
 * and notify the linked datagram cipher.
 */
#include "kit/channel/stream_cipher.h"

#include <utility>

#include "kit/crypto/aead.h"
#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/channel/session_ciphers.h"

namespace qs {
namespace {

constexpr std::uint8_t keepKeyFlag = 0;
constexpr std::uint8_t nextKeyFlag = 1;

}  // namespace

struct StreamCipher::Keyed {
  explicit Keyed(Aead keyedAead) : aead(std::move(keyedAead)) {}
  Aead aead;
};

// Defaulted here, where Keyed is complete, because destroying a unique_ptr needs the full type.
StreamCipher::StreamCipher(StreamCipher&&) noexcept = default;
StreamCipher& StreamCipher::operator=(StreamCipher&&) noexcept = default;
StreamCipher::~StreamCipher() = default;

StreamCipher::StreamCipher(ByteView key) : key_(key), keyed_(keyedFor(CipherSuite::classic, key)) {}

StreamCipher::StreamCipher(ByteView key, Bytes salt, RekeyPolicy policy, std::uint64_t since,
                           std::shared_ptr<DatagramSealer> datagramSealer,
                           std::shared_ptr<DatagramOpener> datagramOpener)
    : key_(key),
      keyed_(keyedFor(CipherSuite::pq1, key)),
      suite_(CipherSuite::pq1),
      salt_(std::move(salt)),
      policy_(std::move(policy)),
      since_(since),
      datagramSealer_(std::move(datagramSealer)),
      datagramOpener_(std::move(datagramOpener)) {}

// A refused key gives null. The constructors store that and seal() and open() then fail; the rekey
// steps test for it before they change any state.
std::unique_ptr<StreamCipher::Keyed> StreamCipher::keyedFor(CipherSuite suite, ByteView key) {
  auto aead = Aead::create(suite.isHardened() ? Aead::Algorithm::aes256Gcm : Aead::Algorithm::chaCha20Poly1305, key);
  if (!aead) return nullptr;
  return std::make_unique<Keyed>(std::move(*aead));
}

// The body is the first bodyAndTag.size() − 16 bytes; it is sealed in place.
bool StreamCipher::sealWith(Keyed& keyed, std::uint64_t counter, std::span<std::uint8_t> bodyAndTag) {
  if (SessionCiphers::SealFailureForTesting::active()) return false;
  const auto nonce = SessionCiphers::nonce(counter);
  return keyed.aead.seal(nonce, bodyAndTag.first(bodyAndTag.size() - tagSize), {}, bodyAndTag);
}

bool StreamCipher::openWith(Keyed& keyed, std::uint64_t counter, ByteView sealed, std::span<std::uint8_t> out) {
  const auto nonce = SessionCiphers::nonce(counter);
  return keyed.aead.open(nonce, sealed, {}, out);
}

CipherResult StreamCipher::seal(ByteView plaintext) {
  // A moved-from cipher, or one over a key libcrypto refused, has nothing to seal with.
  if (!keyed_) return CipherFailure::sealing;
  return suite_.isHardened() ? sealHardened(plaintext) : sealStandard(plaintext);
}

CipherResult StreamCipher::open(ByteView sealed) {
  // Anything shorter than the tag would make the size subtraction further down wrap around.
  // Exactly 16 bytes passes: an empty message under the standard suite, but malformed under the
  // hardened one, which needs its flag byte.
  if (sealed.size() < tagSize) return HandshakeError::malformed;
  if (!keyed_) return CipherFailure::authentication;
  return suite_.isHardened() ? openHardened(sealed) : openStandard(sealed);
}

// Sealing comes before the move, so the cipher handed back already has the advanced counter. This
// object is left without a key and refuses further use.
StreamCipher::Sealing StreamCipher::sealed(ByteView plaintext) && {
  CipherResult message = seal(plaintext);
  return Sealing{std::move(message), std::move(*this)};
}

CipherResult StreamCipher::sealStandard(ByteView plaintext) {
  Bytes out;
  out.reserve(plaintext.size() + tagSize);
  out.assign(plaintext.begin(), plaintext.end());
  out.resize(plaintext.size() + tagSize);
  // A failed seal releases no ciphertext, so its nonce is not spent: the peer never saw a message
  // under it and expects the next one there.
  if (!sealWith(*keyed_, counter_, out)) return CipherFailure::sealing;
  ++counter_;
  return out;
}

bool StreamCipher::rotationDue(std::uint64_t now) const {
  const std::uint64_t maxMessages = policy_.maxMessages();
  // Counts the message about to be sealed: with a limit of 4, counters 0 to 2 keep the key and
  // counter 3, the fourth message, announces the next one.
  if (counter_ + 1 >= maxMessages) return true;
  // A reading earlier than since_ counts as no time passed; the unsigned subtraction would
  // otherwise wrap to a huge interval.
  const std::uint64_t elapsed = now >= since_ ? now - since_ : 0;
  if (static_cast<double>(elapsed) / 1'000'000.0 >= policy_.interval()) return true;
  // Rotate before the datagrams of this direction run out of their epoch's allowance.
  return datagramSealer_ && datagramSealer_->counter() >= maxMessages - maxMessages / 4;
}

CipherResult StreamCipher::sealHardened(ByteView plaintext) {
  const std::uint64_t now = policy_.now();
  const bool rotate = rotationDue(now);
  if (rotate && epoch_ == lastEpoch) return HandshakeError::keysExhausted;

  // The next key is ready before anything is sealed, so a failure here changes nothing.
  std::optional<SecretBytes> nextKey;
  std::unique_ptr<Keyed> nextKeyed;
  if (rotate) {
    nextKey = SessionCiphers::rekeyKey(key_, salt_);
    if (!nextKey) return CipherFailure::keyDerivation;
    nextKeyed = keyedFor(suite_, *nextKey);
    if (!nextKeyed) return CipherFailure::keyDerivation;
  }

  Bytes out;
  out.reserve(1 + plaintext.size() + tagSize);
  out.push_back(rotate ? nextKeyFlag : keepKeyFlag);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(1 + plaintext.size() + tagSize);
  // The announcing message still goes out under the old key, since the opener learns of the change
  // by opening it.
  if (!sealWith(*keyed_, counter_, out)) return CipherFailure::sealing;
  ++counter_;

  if (rotate) {
    key_ = std::move(*nextKey);
    keyed_ = std::move(nextKeyed);
    // Restarting at zero repeats no nonce under one key, because the key has just changed.
    counter_ = 0;
    ++epoch_;
    since_ = now;
    if (datagramSealer_) datagramSealer_->advance(epoch_);
  }
  return out;
}

CipherResult StreamCipher::openStandard(ByteView sealed) {
  const std::uint64_t counter = counter_;
  // The sender counted this message whether or not it reaches us intact.
  ++counter_;
  Bytes out(sealed.size() - tagSize);
  if (!openWith(*keyed_, counter, sealed, out)) return CipherFailure::authentication;
  return out;
}

CipherResult StreamCipher::openHardened(ByteView sealed) {
  Bytes body(sealed.size() - tagSize);
  // Unlike openStandard(), a failure here leaves counter_ alone: if the message at counter 5
  // fails, the next one is tried at 5 again.
  if (!openWith(*keyed_, counter_, sealed, body)) return CipherFailure::authentication;
  if (body.empty() || (body[0] != keepKeyFlag && body[0] != nextKeyFlag)) return HandshakeError::malformed;
  const bool rotate = body[0] == nextKeyFlag;

  std::optional<SecretBytes> nextKey;
  std::unique_ptr<Keyed> nextKeyed;
  // The last epoch has no successor to derive; that case is answered below, once the message has
  // been counted.
  if (rotate && epoch_ < lastEpoch) {
    nextKey = SessionCiphers::rekeyKey(key_, salt_);
    if (!nextKey) return CipherFailure::keyDerivation;
    nextKeyed = keyedFor(suite_, *nextKey);
    if (!nextKeyed) return CipherFailure::keyDerivation;
  }

  ++counter_;
  if (rotate) {
    if (epoch_ == lastEpoch) return HandshakeError::keysExhausted;
    const std::uint16_t oldEpoch = epoch_;
    const std::uint64_t now = policy_.now();
    key_ = std::move(*nextKey);
    keyed_ = std::move(nextKeyed);
    counter_ = 0;
    ++epoch_;
    since_ = now;
    // Takes the epoch just left, whereas the sealer's advance() takes the new one.
    if (datagramOpener_) datagramOpener_->catchUp(oldEpoch, now);
  }
  // Drops the flag, so the caller gets exactly the plaintext given to seal().
  body.erase(body.begin());
  return body;
}

}  // namespace qs
