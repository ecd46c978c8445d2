#include "kit/crypto/openssl_handles.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <map>
#include <mutex>
#include <string>

namespace qs::ossl {

void PkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void PkeyCtxFree::operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
void CipherFree::operator()(EVP_CIPHER* p) const noexcept { EVP_CIPHER_free(p); }
void CipherCtxFree::operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
void MdCtxFree::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
void KdfCtxFree::operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
void MacCtxFree::operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
void BnClearFree::operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }

namespace {

// The fetched objects are deliberately never freed: OpenSSL may already have cleaned up its providers
// when static destructors run, and a handful of algorithm descriptions is not worth that risk.
template <typename T, typename Fetch>
const T* fetchOnce(const char* name, Fetch fetch) {
  static std::mutex mutex;
  static std::map<std::string, T*>* cache = new std::map<std::string, T*>();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache->find(name);
  if (it != cache->end()) return it->second;
  T* fetched = fetch(nullptr, name, nullptr);
  if (fetched != nullptr) cache->emplace(name, fetched);
  return fetched;
}

}  // namespace

const EVP_MD* fetchedDigest(const char* name) { return fetchOnce<EVP_MD>(name, EVP_MD_fetch); }

const EVP_CIPHER* fetchedCipher(const char* name) { return fetchOnce<EVP_CIPHER>(name, EVP_CIPHER_fetch); }

}  // namespace qs::ossl
