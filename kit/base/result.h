#pragma once
// A value of T or the failure E that stopped an operation; Result<void, E> carries no value. The
// handshake, the ciphers and the identity vault build their result types on it, adding accessors
// for their own failures.

#include <type_traits>
#include <utility>
#include <variant>

namespace qs {

template <typename T, typename E>
class [[nodiscard]] Result {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  template <typename U = T>
    requires(!std::is_void_v<U>)
  Result(Stored value) : outcome_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E failure) : outcome_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return outcome_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U& value() & { return std::get<0>(outcome_); }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  const U& value() const& { return std::get<0>(outcome_); }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U&& value() && { return std::get<0>(std::move(outcome_)); }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U* operator->() { return &std::get<0>(outcome_); }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  const U* operator->() const { return &std::get<0>(outcome_); }

  // Only on failure.
  const E& failure() const { return std::get<1>(outcome_); }

 protected:
  // The success of a Result<void, E>.
  explicit Result(std::monostate) : outcome_(std::in_place_index<0>) {}

 private:
  std::variant<Stored, E> outcome_;
};

}  // namespace qs
