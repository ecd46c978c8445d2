#pragma once
// Why the identity vault or its sealing could not do what was asked. `cancelled` is kept apart from
// `failed` so that a caller can tell the owner's refusal from damage or a missing facility.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/base/result.h"

namespace qs {

struct IdentityVaultError {
  enum class Kind {
    unavailable,  // the owner cannot be asked on this machine; `text` says why
    failed,       // `text` says what went wrong
    cancelled,    // the owner cancelled or failed the authentication
  };

  Kind kind = Kind::failed;
  std::string text;

  static IdentityVaultError unavailable(std::string_view reason) { return {Kind::unavailable, std::string(reason)}; }
  static IdentityVaultError failed(std::string_view text) { return {Kind::failed, std::string(text)}; }
  static IdentityVaultError cancelled() { return {Kind::cancelled, {}}; }

  friend bool operator==(const IdentityVaultError&, const IdentityVaultError&) = default;
};

// A value of T or the vault error that stopped the operation. VaultResult<void> carries no value.
template <typename T>
class [[nodiscard]] VaultResult : public Result<T, IdentityVaultError> {
  using Base = Result<T, IdentityVaultError>;

 public:
  using Base::Base;

  template <typename U = T>
    requires std::is_void_v<U>
  static VaultResult success() {
    return VaultResult(std::monostate{});
  }

  // Only on failure.
  const IdentityVaultError& error() const { return this->failure(); }
};

}  // namespace qs
