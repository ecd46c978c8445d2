#include "kit/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "kit/crypto/openssl_handles.h"

namespace qs {
namespace {

EVP_MAC* hmacAlgorithm() {
  // Kept for the life of the process, like the fetched digests.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

std::optional<Digest32> hmacSha256(ByteView key, ByteView message) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return std::nullopt;
  ossl::MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return std::nullopt;
  char digestName[] = "SHA2-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // A non-null key pointer even for an empty key: HMAC takes a zero-length key, a null one means
  // "keep the previous key".
  static const unsigned char emptyKey = 0;
  const unsigned char* keyData = key.empty() ? &emptyKey : key.data();
  if (EVP_MAC_init(ctx.get(), keyData, key.size(), params) != 1) return std::nullopt;
  if (!message.empty() && EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1) return std::nullopt;
  Digest32 out{};
  std::size_t length = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) return std::nullopt;
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qs
