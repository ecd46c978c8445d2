/*
 * Computes SHAKE output with a context that absorbs any number of pieces and is then squeezed
 * once. The free functions run a temporary Shake through the same steps, so the failed_ and
 * squeezed_ checks cover them too. Errors while setting up or absorbing are held back and show up
 * as a failed squeeze.
 */
#include "kit/crypto/shake.h"

#include <openssl/evp.h>

namespace qs {
namespace {

const EVP_MD* shakeDigest(ShakeVariant variant) {
  // Both lookups happen on the first call, whichever variant is asked for, and their results are
  // kept for the process, a null one included.
  static const EVP_MD* md128 = ossl::fetchedDigest("SHAKE-128");
  static const EVP_MD* md256 = ossl::fetchedDigest("SHAKE-256");
  return variant == ShakeVariant::shake128 ? md128 : md256;
}

bool finalXof(EVP_MD_CTX* ctx, std::span<std::uint8_t> out) {
  // EVP_DigestFinalXOF wants a writable pointer even for no output.
  std::uint8_t none = 0;
  return EVP_DigestFinalXOF(ctx, out.empty() ? &none : out.data(), out.size()) == 1;
}

}  // namespace

bool shake(ShakeVariant variant, ByteView input, std::span<std::uint8_t> out) {
  Shake xof(variant);
  xof.absorb(input);
  return xof.squeeze(out);
}

std::optional<Bytes> shake128(ByteView input, std::size_t length) {
  Bytes out(length);
  if (!shake(ShakeVariant::shake128, input, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> shake256(ByteView input, std::size_t length) {
  Bytes out(length);
  if (!shake(ShakeVariant::shake256, input, out)) return std::nullopt;
  return out;
}

Shake::Shake(ShakeVariant variant) : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = shakeDigest(variant);
  failed_ = ctx_ == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1;
}

void Shake::absorb(ByteView data) {
  // Input that arrives after the squeeze is ignored, because the context is already finalised.
  if (failed_ || squeezed_ || data.empty()) return;
  failed_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1;
}

bool Shake::squeeze(std::span<std::uint8_t> out) {
  if (failed_ || squeezed_) return false;
  // Set before the attempt, so a squeeze that fails uses up the instance as well.
  squeezed_ = true;
  return finalXof(ctx_.get(), out);
}

std::optional<Bytes> Shake::squeeze(std::size_t length) {
  Bytes out(length);
  if (!squeeze(std::span<std::uint8_t>(out))) return std::nullopt;
  return out;
}

}  // namespace qs
