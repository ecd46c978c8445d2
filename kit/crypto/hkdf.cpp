/*
 * Derives secret bytes with libcrypto's HKDF. The two named wrappers fix the hash and call hkdf,
 * which bounds the length, builds a parameter list pointing at the caller's buffers and its own
 * locals, and runs one derivation in a fresh context.
 */
#include "kit/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <vector>

#include "kit/crypto/openssl_handles.h"

namespace qs {
namespace {

EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// OSSL_PARAM wants non-const pointers; libcrypto only reads these.
void* readOnly(ByteView bytes) {
  // An empty view may hold a null pointer, so it gets the address of this static byte instead; the
  // size passed with it is 0.
  static unsigned char empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

std::optional<SecretBytes> hkdf(HkdfHash hash, ByteView inputKeyMaterial, ByteView salt, ByteView info,
                                std::size_t length) {
  const std::size_t hashLength = hash == HkdfHash::sha256 ? 32 : 64;
  // HKDF numbers its output blocks with a single byte, so 255 blocks is the limit: 8161 bytes with
  // SHA-256 would need a 256th.
  if (length == 0 || length > 255 * hashLength) return std::nullopt;
  EVP_KDF* kdf = hkdfAlgorithm();
  if (kdf == nullptr) return std::nullopt;
  ossl::KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return std::nullopt;

  // The parameters keep pointers, not copies, so these arrays and mode must stay alive until
  // EVP_KDF_derive returns.
  char sha256Name[] = "SHA2-256";
  char sha512Name[] = "SHA2-512";
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                    hash == HkdfHash::sha256 ? sha256Name : sha512Name, 0));
  params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode));
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, readOnly(inputKeyMaterial),
                                                     inputKeyMaterial.size()));
  // Without a salt parameter HKDF uses the zero string, which is what an empty salt means.
  if (!salt.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, readOnly(salt), salt.size()));
  }
  if (!info.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, readOnly(info), info.size()));
  }
  // libcrypto gets no element count and stops reading at this end marker, so it must come last.
  params.push_back(OSSL_PARAM_construct_end());

  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) return std::nullopt;
  return out;
}

std::optional<SecretBytes> hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
  return hkdf(HkdfHash::sha256, inputKeyMaterial, salt, info, length);
}

std::optional<SecretBytes> hkdfSha512(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
  return hkdf(HkdfHash::sha512, inputKeyMaterial, salt, info, length);
}

}  // namespace qs
