/*
 * Streams data through one digest context. Once failed_ is set, update() does nothing and finish()
 * returns no digest, until start() has initialised the context again.
 */
#include "kit/crypto/sha256_hasher.h"

#include <openssl/evp.h>

namespace qs {

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) { start(); }

Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) : ctx_(EVP_MD_CTX_new()) {
  // Takes over an earlier failure of `other`, in which case the copy is not attempted.
  failed_ = other.failed_ || ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1;
}

void Sha256Hasher::start() {
  static const EVP_MD* md = ossl::fetchedDigest("SHA2-256");
  failed_ = ctx_ == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1;
}

void Sha256Hasher::update(ByteView data) {
  if (failed_ || data.empty()) return;
  failed_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1;
}

std::optional<Digest32> Sha256Hasher::finish() {
  Digest32 out{};
  unsigned int length = 0;
  const bool ok = !failed_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) == 1 && length == out.size();
  // A finalised context takes no more data, so it is initialised again even after a failure. `ok`
  // is settled beforehand because start() overwrites failed_.
  start();
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace qs
