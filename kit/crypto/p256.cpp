/*
 * Builds P-256 keys as libcrypto EC objects and derives shared secrets from them. Raw scalars
 * enter through P256PrivateKey::fromRaw(), which generate() also uses: it checks the range,
 * computes the public point and hands both halves to keyFromParams(). Public points, a key's own
 * as well as a peer's, pass through P256PublicKey::fromX963(), so one set of checks covers them
 * all. Each step reports failure as an absent value, and the owning handles release what was made
 * so far.
 */
#include "kit/crypto/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>

namespace qs {
namespace {

// Pushed with a size of 0, which makes the builder measure it with strlen. The builder keeps only
// the pointer until the parameters are built, so the string has to live at least that long.
char groupName[] = "prime256v1";

struct GroupFree { void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); } };
struct PointFree { void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); } };
struct BnCtxFree { void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); } };
struct ParamsFree { void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); } };

using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, ParamsFree>;

// Builds an EC key from parameters; `selection` says whether it is a key pair or a public key.
ossl::PkeyPtr keyFromParams(OSSL_PARAM_BLD* builder, int selection) {
  // Here the builder's values are copied into one block. Until then it only refers to the strings
  // and numbers pushed, so the caller must keep them alive up to this call.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder));
  if (!params) return nullptr;
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Starts out null so that EVP_PKEY_fromdata allocates the key; the handle takes ownership on
  // return.
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    return nullptr;
  }
  return ossl::PkeyPtr(key);
}

// The public point of scalar `d` in X9.63 uncompressed form.
std::optional<P256PublicKey::X963> publicPointOf(const EC_GROUP* group, const BIGNUM* d) {
  // The intermediate numbers depend on the secret scalar, so they come from the secure heap where
  // the application has set one up.
  BnCtxPtr bnCtx(BN_CTX_secure_new());
  PointPtr point(EC_POINT_new(group));
  // The call computes d·G + q·m; null for q and m leaves the generator term alone.
  if (!bnCtx || !point || EC_POINT_mul(group, point.get(), d, nullptr, nullptr, bnCtx.get()) != 1) {
    return std::nullopt;
  }
  P256PublicKey::X963 out{};
  // An uncompressed point takes 1 + 32 + 32 = 65 bytes. The point at infinity would encode as a
  // single byte and fail this comparison.
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), bnCtx.get()) !=
      out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Does no checking of its own: `key` and `x963` have to describe the same point, which fromX963()
// ensures.
P256PublicKey::P256PublicKey(ossl::PkeyPtr key, const X963& x963) : key_(std::move(key)), x963_(x963) {}

std::optional<P256PublicKey> P256PublicKey::fromX963(ByteView x963) {
  // The size test comes first so that an empty view is never indexed. A 33-byte compressed point
  // fails on size, a 65-byte hybrid one (0x06 or 0x07) on its first byte.
  if (x963.size() != x963Size || x963[0] != 0x04) return std::nullopt;
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()) != 1) {
    return std::nullopt;
  }
  ossl::PkeyPtr key = keyFromParams(builder.get(), EVP_PKEY_PUBLIC_KEY);
  if (!key) return std::nullopt;
  // Decoding already refuses points off the curve; the explicit check keeps that from resting on
  // the decoder's habits.
  ossl::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::nullopt;
  X963 copy{};
  std::copy(x963.begin(), x963.end(), copy.begin());
  return P256PublicKey(std::move(key), copy);
}

P256PrivateKey::P256PrivateKey(ossl::PkeyPtr key, P256PublicKey publicKey)
    : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

std::optional<P256PrivateKey> P256PrivateKey::generate(RandomSource& random) {
  // The chance that a uniform draw is out of range is below 2^-32, so 64 draws never all miss
  // unless the source is broken.
  SecretBytes scalar(scalarSize);
  // fromRaw() does not say why it refused, so a libcrypto failure also leads to another draw,
  // while a failing source ends the loop at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!random.fill(scalar.span())) return std::nullopt;
    if (auto key = fromRaw(scalar)) return key;
  }
  return std::nullopt;
}

std::optional<P256PrivateKey> P256PrivateKey::fromRaw(ByteView scalar) {
  if (scalar.size() != scalarSize) return std::nullopt;
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ossl::BnPtr d(BN_secure_new());
  if (!group || !d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    return std::nullopt;
  }
  // Set before the scalar enters any arithmetic, so that BN routines which honour the flag take
  // their constant-time paths.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // Scalars are refused rather than reduced: 0 and n would both give the point at infinity, and
  // n+1 would be a second name for the key of 1. The order belongs to the group and must not be
  // freed.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;

  const auto x963 = publicPointOf(group.get(), d.get());
  if (!x963) return std::nullopt;
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, x963->data(), x963->size()) != 1) {
    return std::nullopt;
  }
  ossl::PkeyPtr key = keyFromParams(builder.get(), EVP_PKEY_KEYPAIR);
  // The public half becomes a key object of its own, so publicKey() can be handed out without
  // touching the private one.
  auto publicKey = P256PublicKey::fromX963(*x963);
  if (!key || !publicKey) return std::nullopt;
  return P256PrivateKey(std::move(key), std::move(*publicKey));
}

std::optional<SecretBytes> P256PrivateKey::rawRepresentation() const {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return std::nullopt;
  // libcrypto allocated this number because `raw` was null; owning it at once means the scalar is
  // cleared on both return paths.
  ossl::BnPtr d(raw);
  SecretBytes out(scalarSize);
  // Padding keeps the length fixed: the scalar 1 comes out as 31 zero bytes and then 0x01, where
  // BN_bn2bin would write one byte.
  if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // The final 1 asks libcrypto to validate the peer key before it is used.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.key_.get(), 1) != 1) {
    return std::nullopt;
  }
  SecretBytes shared(sharedSecretSize);
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != sharedSecretSize) return std::nullopt;
  return shared;
}

}  // namespace qs
