/*
 * Computes SHA-2 and SHA-3 digests in one call through libcrypto. Each public function looks up
 * its algorithm on first use, keeps the pointer in a function-local static, and passes it to one
 * shared template that checks the sizes and hashes.
 */
#include "kit/crypto/hash.h"

#include <openssl/evp.h>

#include "kit/crypto/openssl_handles.h"

namespace qs {
namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> digest(const EVP_MD* md, ByteView message) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // The size is checked before hashing because EVP_Digest writes the algorithm's full digest
  // length into out, whatever N is.
  if (md == nullptr || static_cast<std::size_t>(EVP_MD_get_size(md)) != N) return std::nullopt;
  if (EVP_Digest(message.data(), message.size(), out.data(), &length, md, nullptr) != 1 || length != N) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<Digest32> sha256(ByteView message) {
  static const EVP_MD* md = ossl::fetchedDigest("SHA2-256");
  return digest<32>(md, message);
}

std::optional<Digest64> sha512(ByteView message) {
  static const EVP_MD* md = ossl::fetchedDigest("SHA2-512");
  return digest<64>(md, message);
}

std::optional<Digest32> sha3_256(ByteView message) {
  static const EVP_MD* md = ossl::fetchedDigest("SHA3-256");
  return digest<32>(md, message);
}

std::optional<Digest64> sha3_512(ByteView message) {
  static const EVP_MD* md = ossl::fetchedDigest("SHA3-512");
  return digest<64>(md, message);
}

}  // namespace qs
