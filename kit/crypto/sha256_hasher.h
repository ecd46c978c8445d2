#pragma once
// Incremental SHA-256 for data that arrives in pieces (files, hash chains). A failure inside
// libcrypto is remembered and reported by finish(). Not safe for concurrent use.

#include <optional>

#include "kit/base/bytes.h"
#include "kit/crypto/hash.h"
#include "kit/crypto/openssl_handles.h"

namespace qs {

class Sha256Hasher {
 public:
  Sha256Hasher();
  // A hasher that continues from the same state, so a digest can be taken while hashing goes on.
  // A copy that libcrypto cannot make reports its failure from finish().
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  Sha256Hasher(Sha256Hasher&&) noexcept = default;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept = default;

  void update(ByteView data);
  // The digest of everything given so far; absent after a libcrypto failure. The hasher then starts
  // over, empty, so it can be reused.
  std::optional<Digest32> finish();

 private:
  void start();

  ossl::MdCtxPtr ctx_;
  bool failed_ = false;
};

}  // namespace qs
