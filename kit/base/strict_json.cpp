#include "kit/base/strict_json.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/base/base64.h"

namespace qs {
namespace {

using ValueType = Json::value_t;

// The exact integer a number's text denotes, when it is a whole number that fits int64 (negative)
// or uint64. The lexer has already checked the grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
std::optional<Json> wholeNumber(std::string_view lexeme) {
  std::size_t pos = 0;
  const bool negative = pos < lexeme.size() && lexeme[pos] == '-';
  if (negative) ++pos;
  std::string digits;
  std::int64_t exponent = 0;
  for (; pos < lexeme.size() && lexeme[pos] >= '0' && lexeme[pos] <= '9'; ++pos) digits.push_back(lexeme[pos]);
  if (pos < lexeme.size() && lexeme[pos] == '.') {
    for (++pos; pos < lexeme.size() && lexeme[pos] >= '0' && lexeme[pos] <= '9'; ++pos) {
      digits.push_back(lexeme[pos]);
      --exponent;
    }
  }
  if (pos < lexeme.size() && (lexeme[pos] == 'e' || lexeme[pos] == 'E')) {
    ++pos;
    bool negativeExponent = false;
    if (pos < lexeme.size() && (lexeme[pos] == '+' || lexeme[pos] == '-')) negativeExponent = lexeme[pos++] == '-';
    // Saturates far beyond any digit count a text can hold, so the sum below stays exact enough.
    constexpr std::int64_t cap = 1'000'000'000'000'000;
    std::int64_t e = 0;
    for (; pos < lexeme.size() && lexeme[pos] >= '0' && lexeme[pos] <= '9'; ++pos) {
      e = std::min(cap, e * 10 + (lexeme[pos] - '0'));
    }
    exponent += negativeExponent ? -e : e;
  }
  if (pos != lexeme.size()) return std::nullopt;

  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    if (negative) return Json(std::int64_t{0});
    return Json(std::uint64_t{0});
  }
  const std::size_t last = digits.find_last_not_of('0');
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  const std::string_view significant = std::string_view(digits).substr(first, last - first + 1);
  // With no trailing zero left, a negative exponent always leaves a fraction.
  if (exponent < 0) return std::nullopt;
  if (static_cast<std::int64_t>(significant.size()) + exponent > 20) return std::nullopt;

  constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : significant) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (maxU64 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  for (std::int64_t i = 0; i < exponent; ++i) {
    if (v > maxU64 / 10) return std::nullopt;
    v *= 10;
  }
  if (!negative) return Json(v);
  constexpr std::uint64_t int64MinMagnitude = std::uint64_t{1} << 63;
  if (v > int64MinMagnitude) return std::nullopt;
  if (v == int64MinMagnitude) return Json(std::numeric_limits<std::int64_t>::min());
  return Json(-static_cast<std::int64_t>(v));
}

// Builds the document without recursion and stops at the first container past the depth limit.
class StrictDomBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictDomBuilder(int maxDepth) : maxDepth_(maxDepth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool val) override { return put(Json(val)); }
  bool number_integer(number_integer_t val) override { return put(Json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(Json(val)); }
  bool number_float(number_float_t val, const string_t& s) override {
    if (auto whole = wholeNumber(s)) return put(std::move(*whole));
    return put(Json(val));
  }
  bool string(string_t& val) override { return put(Json(std::move(val))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& val) override {
    key_ = std::move(val);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Json& root() { return root_; }

 private:
  bool open(Json&& container) {
    if (static_cast<int>(stack_.size()) >= maxDepth_) return false;
    Json* slot = place(std::move(container));
    stack_.push_back(slot);
    return true;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  // Only the innermost open container grows, so the pointers on the stack stay valid.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    Json& slot = (*parent)[key_];
    slot = std::move(v);
    return &slot;
  }

  int maxDepth_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

template <typename T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
std::optional<T> readInteger(const Json& v, JsonReadError& error) {
  switch (v.type()) {
    case ValueType::number_unsigned: {
      const std::uint64_t u = *v.get_ptr<const Json::number_unsigned_t*>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
      return static_cast<T>(u);
    }
    case ValueType::number_integer: {
      const std::int64_t s = *v.get_ptr<const Json::number_integer_t*>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          break;
        }
      }
      return static_cast<T>(s);
    }
    case ValueType::number_float:
      error = JsonReadError::notWholeNumber;
      return std::nullopt;
    default:
      error = JsonReadError::wrongType;
      return std::nullopt;
  }
  error = JsonReadError::outOfRange;
  return std::nullopt;
}

std::optional<double> readReal(const Json& v, JsonReadError& error) {
  switch (v.type()) {
    case ValueType::number_unsigned:
      return static_cast<double>(*v.get_ptr<const Json::number_unsigned_t*>());
    case ValueType::number_integer:
      return static_cast<double>(*v.get_ptr<const Json::number_integer_t*>());
    case ValueType::number_float: {
      const double d = *v.get_ptr<const Json::number_float_t*>();
      if (std::isfinite(d)) return d;
      error = JsonReadError::outOfRange;
      return std::nullopt;
    }
    default:
      error = JsonReadError::wrongType;
      return std::nullopt;
  }
}

const char* errorName(JsonReadError e) {
  switch (e) {
    case JsonReadError::missingKey: return "missingKey";
    case JsonReadError::wrongType: return "wrongType";
    case JsonReadError::outOfRange: return "outOfRange";
    case JsonReadError::notWholeNumber: return "notWholeNumber";
    case JsonReadError::badBase64: return "badBase64";
    case JsonReadError::invalidValue: return "invalidValue";
  }
  return "?";
}

// Refuses what dump() would either throw on or silently write as null.
bool dumpable(const Json& value, int maxDepth) {
  std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(*v->get_ptr<const Json::number_float_t*>())) return false;
    if (v->is_structured()) {
      if (depth >= maxDepth) return false;
      for (const Json& child : *v) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

}  // namespace

std::optional<Json> parseJson(ByteView bytes, int maxDepth) {
  // The lexer takes a NUL byte for the end of the input and would ignore whatever follows it; no
  // valid text holds one (inside strings it must be escaped).
  if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) return std::nullopt;
  StrictDomBuilder builder(maxDepth);
  try {
    const bool parsed =
        Json::sax_parse(bytes.begin(), bytes.end(), &builder, Json::input_format_t::json, true, false);
    if (!parsed) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(builder.root());
}

std::optional<Json> parseJson(std::string_view text, int maxDepth) {
  return parseJson(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), maxDepth);
}

std::optional<std::string> dumpJson(const Json& value, const JsonDumpOptions& options) {
  if (!dumpable(value, options.maxDepth)) return std::nullopt;
  std::string text;
  try {
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!options.escapeSlash) return text;
  // A "/" byte can only stand inside a string (never in a number, a literal or a UTF-8 sequence).
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string JsonReadFailure::text() const { return path + ": " + errorName(error); }

std::optional<JsonObjectReader> JsonObjectReader::over(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return JsonObjectReader(std::make_shared<Shared>(), &value, "");
}

std::optional<JsonObjectReader> JsonObjectReader::parse(ByteView bytes, int maxDepth) {
  auto document = parseJson(bytes, maxDepth);
  if (!document || !document->is_object()) return std::nullopt;
  auto shared = std::make_shared<Shared>();
  shared->document = std::move(*document);
  const Json* node = &shared->document;
  return JsonObjectReader(std::move(shared), node, "");
}

std::optional<JsonObjectReader> JsonObjectReader::parse(std::string_view text, int maxDepth) {
  return parse(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), maxDepth);
}

std::string JsonObjectReader::childPath(std::string_view key) const {
  std::string p = path_;
  if (!p.empty()) p.push_back('.');
  p.append(key);
  return p;
}

const Json* JsonObjectReader::member(std::string_view key) const {
  auto it = node_->find(key);
  if (it == node_->end()) return nullptr;
  return &*it;
}

bool JsonObjectReader::has(std::string_view key) const { return member(key) != nullptr; }

std::vector<std::string_view> JsonObjectReader::keys() const {
  std::vector<std::string_view> out;
  out.reserve(node_->size());
  for (const auto& [k, v] : node_->get_ref<const Json::object_t&>()) out.emplace_back(k);
  return out;
}

void JsonObjectReader::fail(std::string_view key, JsonReadError error) {
  if (!shared_->failure) shared_->failure = JsonReadFailure{childPath(key), error};
}

std::string JsonArrayReader::elementPath(std::size_t i) const { return path_ + "[" + std::to_string(i) + "]"; }

void JsonArrayReader::fail(std::size_t i, JsonReadError error) {
  if (!shared_->failure) shared_->failure = JsonReadFailure{elementPath(i), error};
}

// One conversion for object members and array elements alike; a friend of both readers.
struct JsonReaderAccess {
  template <typename T>
  static std::optional<T> convert(const Json& v, const std::shared_ptr<JsonObjectReader::Shared>& shared,
                                  const std::string& path, JsonReadError& error) {
    if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) return *v.get_ptr<const Json::boolean_t*>();
      error = JsonReadError::wrongType;
      return std::nullopt;
    } else if constexpr (isInteger<T>) {
      return readInteger<T>(v, error);
    } else if constexpr (std::is_same_v<T, double>) {
      return readReal(v, error);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) return *v.get_ptr<const Json::string_t*>();
      error = JsonReadError::wrongType;
      return std::nullopt;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!v.is_string()) {
        error = JsonReadError::wrongType;
        return std::nullopt;
      }
      auto decoded = base64Decode(*v.get_ptr<const Json::string_t*>());
      if (!decoded) error = JsonReadError::badBase64;
      return decoded;
    } else if constexpr (std::is_same_v<T, JsonObjectReader>) {
      if (v.is_object()) return JsonObjectReader(shared, &v, path);
      error = JsonReadError::wrongType;
      return std::nullopt;
    } else {
      static_assert(std::is_same_v<T, JsonArrayReader>);
      if (v.is_array()) return JsonArrayReader(shared, &v, path);
      error = JsonReadError::wrongType;
      return std::nullopt;
    }
  }
};

template <typename T>
std::optional<T> JsonObjectReader::value(std::string_view key) {
  const Json* v = member(key);
  if (v == nullptr || v->is_null()) {
    fail(key, JsonReadError::missingKey);
    return std::nullopt;
  }
  JsonReadError error = JsonReadError::wrongType;
  auto out = JsonReaderAccess::convert<T>(*v, shared_, childPath(key), error);
  if (!out) fail(key, error);
  return out;
}

template <typename T>
std::optional<T> JsonObjectReader::valueIfPresent(std::string_view key) {
  const Json* v = member(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return value<T>(key);
}

std::optional<JsonObjectReader> JsonObjectReader::object(std::string_view key) { return value<JsonObjectReader>(key); }

std::optional<JsonArrayReader> JsonObjectReader::array(std::string_view key) { return value<JsonArrayReader>(key); }

template <typename T>
std::optional<T> JsonArrayReader::at(std::size_t i) {
  if (i >= node_->size()) {
    fail(i, JsonReadError::missingKey);
    return std::nullopt;
  }
  JsonReadError error = JsonReadError::wrongType;
  auto out = JsonReaderAccess::convert<T>((*node_)[i], shared_, elementPath(i), error);
  if (!out) fail(i, error);
  return out;
}

template <typename T>
std::optional<std::vector<T>> JsonArrayReader::all() {
  std::vector<T> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    auto v = at<T>(i);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

#define QS_JSON_READ_TYPE(T)                                                         \
  template std::optional<T> JsonObjectReader::value<T>(std::string_view);            \
  template std::optional<T> JsonObjectReader::valueIfPresent<T>(std::string_view);   \
  template std::optional<T> JsonArrayReader::at<T>(std::size_t);                     \
  template std::optional<std::vector<T>> JsonArrayReader::all<T>();

QS_JSON_READ_TYPE(bool)
QS_JSON_READ_TYPE(std::int32_t)
QS_JSON_READ_TYPE(std::int64_t)
QS_JSON_READ_TYPE(std::uint8_t)
QS_JSON_READ_TYPE(std::uint16_t)
QS_JSON_READ_TYPE(std::uint32_t)
QS_JSON_READ_TYPE(std::uint64_t)
QS_JSON_READ_TYPE(double)
QS_JSON_READ_TYPE(std::string)
QS_JSON_READ_TYPE(Bytes)
QS_JSON_READ_TYPE(JsonObjectReader)
QS_JSON_READ_TYPE(JsonArrayReader)

#undef QS_JSON_READ_TYPE

}  // namespace qs
