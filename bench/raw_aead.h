/*
 * Keys one libcrypto cipher context for a single direction at construction; each seal or open call
 * then supplies only a fresh nonce, so the key setup is not repeated per datagram.
 */
#pragma once
// The reference the AEAD benchmarks measure against: what a careful caller of libcrypto writes by
// hand, with the algorithm fetched and the context keyed once.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "kit/base/bytes.h"
#include "kit/crypto/aead.h"

namespace qs {

class RawAead {
 public:
  RawAead(Aead::Algorithm algorithm, const Bytes& key, bool encrypt) {
    cipher_ = EVP_CIPHER_fetch(nullptr, algorithm == Aead::Algorithm::chaCha20Poly1305 ? "ChaCha20-Poly1305" : "AES-256-GCM",
                               nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    // The nonce stays null here because it comes with each message.
    EVP_CipherInit_ex2(ctx_, cipher_, key.data(), nullptr, encrypt ? 1 : 0, nullptr);
  }
  ~RawAead() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  // The destructor frees both raw pointers, so a copy would free them twice.
  RawAead(const RawAead&) = delete;
  RawAead& operator=(const RawAead&) = delete;

  // Needs room for n + 16 bytes at out: 100 bytes in give 100 of ciphertext, then the tag at out +
  // 100.
  bool seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    int len = 0;
    return EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1 &&
           EVP_EncryptFinal_ex(ctx_, out + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + n) == 1;
  }

  // Here n counts the tag, so 116 bytes in give 100 out. The tag must be set before the final
  // call, which checks it; out is already written by then, so use it only on true.
  bool open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    int len = 0;
    return EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n - 16)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in + n - 16)) == 1 &&
           EVP_DecryptFinal_ex(ctx_, out + n - 16, &len) == 1;
  }

 private:
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace qs
