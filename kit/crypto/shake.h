#pragma once
// SHAKE-128 and SHAKE-256 extendable-output functions. OpenSSL 3.0 can squeeze a context only once,
// so output is produced in one piece of the requested length; a caller that needs more asks again
// for a longer output, of which the earlier one is a prefix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kit/base/bytes.h"
#include "kit/crypto/openssl_handles.h"

namespace qs {

enum class ShakeVariant { shake128, shake256 };

// The first out.size() bytes of the XOF of `input`; false only when libcrypto fails.
[[nodiscard]] bool shake(ShakeVariant variant, ByteView input, std::span<std::uint8_t> out);
std::optional<Bytes> shake128(ByteView input, std::size_t length);
std::optional<Bytes> shake256(ByteView input, std::size_t length);

// Absorbs input in pieces, then squeezes once. Not safe for concurrent use.
class Shake {
 public:
  explicit Shake(ShakeVariant variant);

  void absorb(ByteView data);
  // Fills `out`; false after a libcrypto failure or when this instance was already squeezed.
  [[nodiscard]] bool squeeze(std::span<std::uint8_t> out);
  std::optional<Bytes> squeeze(std::size_t length);

 private:
  ossl::MdCtxPtr ctx_;
  bool failed_ = false;
  bool squeezed_ = false;
};

}  // namespace qs
