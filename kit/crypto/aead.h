#pragma once
// ChaCha20-Poly1305 and AES-256-GCM with a 32-byte key, 12-byte nonce and 16-byte tag. An Aead is
// made once per key and reused for every message under that key: the cipher is fetched and the key
// schedule computed once, and each seal or open only sets the nonce. The sealed form is the
// ciphertext followed by the tag.
//
// Not safe for concurrent use: each direction of a channel owns its own Aead. Open never releases
// plaintext of a message whose tag does not verify.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kit/base/bytes.h"
#include "kit/crypto/openssl_handles.h"

namespace qs {

class Aead {
 public:
  enum class Algorithm { chaCha20Poly1305, aes256Gcm };

  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;

  // Absent when the key is not 32 bytes or libcrypto fails.
  static std::optional<Aead> create(Algorithm algorithm, ByteView key);

  Aead(Aead&&) noexcept = default;
  Aead& operator=(Aead&&) noexcept = default;

  Algorithm algorithm() const { return algorithm_; }

  // Ciphertext and tag; absent when the nonce is not 12 bytes or libcrypto fails.
  std::optional<Bytes> seal(ByteView nonce, ByteView plaintext, ByteView aad = {});
  // The same into `out`, which must be exactly plaintext.size() + tagSize bytes; its first
  // plaintext.size() bytes may be the plaintext itself (sealing in place).
  [[nodiscard]] bool seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);

  // The plaintext; absent when the nonce is not 12 bytes, `sealed` is shorter than the tag, or the
  // tag does not verify.
  std::optional<Bytes> open(ByteView nonce, ByteView sealed, ByteView aad = {});
  // The same into `out`, which must be exactly sealed.size() - tagSize bytes and may be the start of
  // `sealed` (opening in place). On failure `out` is zeroed.
  [[nodiscard]] bool open(ByteView nonce, ByteView sealed, ByteView aad, std::span<std::uint8_t> out);

 private:
  Aead(Algorithm algorithm, ossl::CipherCtxPtr sealCtx, ossl::CipherCtxPtr openCtx);

  Algorithm algorithm_;
  ossl::CipherCtxPtr sealCtx_;
  ossl::CipherCtxPtr openCtx_;
};

}  // namespace qs
