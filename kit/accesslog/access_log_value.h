#pragma once
// One field value of an access-log record: a text, a signed 64-bit integer or a truth value.
// A plain value, usable from any thread.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qs {

class AccessLogValue {
 public:
  enum class Kind { string, integer, boolean };

  // Every text form has its own constructor: without them a string literal would take the
  // pointer-to-bool conversion and silently become `true`.
  AccessLogValue(std::string text) : value_(std::move(text)) {}
  AccessLogValue(std::string_view text) : value_(std::string(text)) {}
  AccessLogValue(const char* text) : value_(std::string(text)) {}

  // Any integer type. Unsigned values above the largest signed 64-bit number are recorded as that
  // number (file sizes are logged that way).
  template <std::integral T>
    requires(!std::same_as<std::remove_cv_t<T>, bool>)
  AccessLogValue(T number) : value_(clampToInt64(number)) {}

  template <typename T>
    requires std::same_as<T, bool>
  AccessLogValue(T flag) : value_(flag) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  std::optional<std::int64_t> asInt() const;
  std::optional<bool> asBool() const;

  // What the log window shows: the text itself, the integer in decimal, or "yes" / "no".
  std::string text() const;

  friend bool operator==(const AccessLogValue&, const AccessLogValue&) = default;

 private:
  template <std::integral T>
  static std::int64_t clampToInt64(T number) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      constexpr auto top = static_cast<T>(std::numeric_limits<std::int64_t>::max());
      return number > top ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(number);
    } else {
      return static_cast<std::int64_t>(number);
    }
  }

  std::variant<std::string, std::int64_t, bool> value_;
};

}  // namespace qs
