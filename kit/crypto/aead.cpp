/*
 * Encrypts and authenticates messages through libcrypto's EVP interface. Creation prepares one
 * context for sealing and one for opening, both already keyed; each message then restarts the
 * matching context with its nonce alone. Within a message the order is nonce, associated data,
 * text, finish, with the tag read after finishing when sealing but supplied before it when
 * opening. Callers must use a fresh nonce for each message sealed under a key, as both algorithms
 * depend on it.
 */
#include "kit/crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "kit/crypto/secret_bytes.h"

namespace qs {
namespace {

const EVP_CIPHER* cipherFor(Aead::Algorithm algorithm) {
  // Both ciphers are looked up on the first call, whichever is asked for, and the results are kept
  // for the life of the process. create() handles a null one.
  static const EVP_CIPHER* chacha = ossl::fetchedCipher("ChaCha20-Poly1305");
  static const EVP_CIPHER* gcm = ossl::fetchedCipher("AES-256-GCM");
  return algorithm == Aead::Algorithm::chaCha20Poly1305 ? chacha : gcm;
}

ossl::CipherCtxPtr keyedContext(const EVP_CIPHER* cipher, ByteView key, bool encrypt) {
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // EVP takes no key length and reads as many bytes as the cipher needs, so the caller must have
  // checked the size. The cipher is set before the nonce length because that control acts on the
  // chosen cipher.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) return nullptr;
  // Both ciphers default to a 12-byte nonce; saying so keeps that true whatever the default.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(Aead::nonceSize), nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

// EVP lengths are int. Larger inputs are refused before the cast, which could otherwise pass on a
// wrong length.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Feeds the associated data; an empty one is skipped, as libcrypto would do nothing with it.
bool addAad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  if (aad.empty()) return true;
  int outLength = 0;
  // A null output tells EVP that the input is associated data, to be authenticated but not
  // encrypted.
  return fitsInt(aad.size()) &&
         EVP_CipherUpdate(ctx, nullptr, &outLength, aad.data(), static_cast<int>(aad.size())) == 1;
}

// Serves both directions. These ciphers work like stream ciphers, so each input byte gives one
// output byte at once; any other output length counts as failure.
bool transform(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  if (in.empty()) return true;
  int outLength = 0;
  return fitsInt(in.size()) &&
         EVP_CipherUpdate(ctx, out, &outLength, in.data(), static_cast<int>(in.size())) == 1 &&
         static_cast<std::size_t>(outLength) == in.size();
}

}  // namespace

Aead::Aead(Algorithm algorithm, ossl::CipherCtxPtr sealCtx, ossl::CipherCtxPtr openCtx)
    : algorithm_(algorithm), sealCtx_(std::move(sealCtx)), openCtx_(std::move(openCtx)) {}

std::optional<Aead> Aead::create(Algorithm algorithm, ByteView key) {
  const EVP_CIPHER* cipher = cipherFor(algorithm);
  if (cipher == nullptr || key.size() != keySize) return std::nullopt;
  // With a context per direction, switching between sealing and opening needs no new key setup.
  auto sealCtx = keyedContext(cipher, key, true);
  auto openCtx = keyedContext(cipher, key, false);
  if (!sealCtx || !openCtx) return std::nullopt;
  return Aead(algorithm, std::move(sealCtx), std::move(openCtx));
}

std::optional<Bytes> Aead::seal(ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + tagSize);
  if (!seal(nonce, plaintext, aad, out)) return std::nullopt;
  return out;
}

bool Aead::seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
  if (nonce.size() != nonceSize || out.size() != plaintext.size() + tagSize) return false;
  EVP_CIPHER_CTX* ctx = sealCtx_.get();
  int finalLength = 0;
  std::uint8_t* tag = out.data() + plaintext.size();
  // The null cipher and key keep those set at creation, so only the nonce changes. Finishing adds
  // no bytes in these modes, hence the check for 0; it computes the tag, which the last call
  // copies behind the ciphertext. For 100 bytes of plaintext `out` has 116, with the tag at offset
  // 100. After a false result the contents of `out` must not be used.
  return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 && addAad(ctx, aad) &&
         transform(ctx, plaintext, out.data()) && EVP_CipherFinal_ex(ctx, tag, &finalLength) == 1 &&
         finalLength == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), tag) == 1;
}

std::optional<Bytes> Aead::open(ByteView nonce, ByteView sealed, ByteView aad) {
  // Checked before the subtraction below, which would wrap for a shorter input.
  if (sealed.size() < tagSize) return std::nullopt;
  Bytes out(sealed.size() - tagSize);
  if (!open(nonce, sealed, aad, out)) return std::nullopt;
  return out;
}

bool Aead::open(ByteView nonce, ByteView sealed, ByteView aad, std::span<std::uint8_t> out) {
  if (nonce.size() != nonceSize || sealed.size() < tagSize || out.size() != sealed.size() - tagSize) {
    secureWipe(out);
    return false;
  }
  EVP_CIPHER_CTX* ctx = openCtx_.get();
  const ByteView ciphertext = sealed.first(sealed.size() - tagSize);
  // SET_TAG wants a writable pointer.
  std::uint8_t tag[tagSize];
  std::copy(sealed.end() - static_cast<std::ptrdiff_t>(tagSize), sealed.end(), tag);
  int finalLength = 0;
  // Decryption writes to `out` before anything is verified; the tag is compared only in the final
  // call, so it has to be set before that.
  const bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 && addAad(ctx, aad) &&
                  transform(ctx, ciphertext, out.data()) &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize), tag) == 1 &&
                  EVP_CipherFinal_ex(ctx, tag, &finalLength) == 1 && finalLength == 0;
  // Removes the unverified plaintext. When opening in place this also destroys the ciphertext, so
  // a failed message cannot be tried again from the same buffer.
  if (!ok) secureWipe(out);
  return ok;
}

}  // namespace qs
