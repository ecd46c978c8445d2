#pragma once
// Owning handles for the libcrypto objects the crypto layer keeps. Only the layer's own sources use
// them; its public headers expose nothing of OpenSSL but these opaque types.

#include <openssl/types.h>

#include <memory>

namespace qs::ossl {

struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept; };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept; };
struct CipherFree { void operator()(EVP_CIPHER* p) const noexcept; };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const noexcept; };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const noexcept; };
struct KdfCtxFree { void operator()(EVP_KDF_CTX* p) const noexcept; };
struct MacCtxFree { void operator()(EVP_MAC_CTX* p) const noexcept; };
struct BnClearFree { void operator()(BIGNUM* p) const noexcept; };

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// Algorithms fetched once per process and kept for its lifetime, because an implicit fetch on every
// call costs more than hashing a short message. Null when the default provider lacks the algorithm.
const EVP_MD* fetchedDigest(const char* name);
const EVP_CIPHER* fetchedCipher(const char* name);

}  // namespace qs::ossl
