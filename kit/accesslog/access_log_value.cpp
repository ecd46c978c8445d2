/*
 * Reads the one variant a value holds: the typed getters give nothing for another kind instead of
 * converting, while text() renders whichever kind is held.
 */
#include "kit/accesslog/access_log_value.h"

namespace qs {

std::optional<std::int64_t> AccessLogValue::asInt() const {
  if (const auto* number = std::get_if<std::int64_t>(&value_)) return *number;
  return std::nullopt;
}

std::optional<bool> AccessLogValue::asBool() const {
  if (const auto* flag = std::get_if<bool>(&value_)) return *flag;
  return std::nullopt;
}

// The cases rely on Kind listing its values in the same order as the variant's alternatives.
std::string AccessLogValue::text() const {
  switch (kind()) {
    case Kind::string: return std::get<std::string>(value_);
    case Kind::integer: return std::to_string(std::get<std::int64_t>(value_));
    case Kind::boolean: return std::get<bool>(value_) ? "yes" : "no";
  }
  return {};
}

}  // namespace qs
