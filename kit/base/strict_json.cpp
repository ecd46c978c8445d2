/*
 * Parses JSON text under limits, writes it back and reads typed values out of it. parseJson feeds
 * the events of nlohmann's lexer to StrictDomBuilder, while parseJsonSelected scans the text
 * itself and stores just the parts a JsonSelection names; both use wholeNumber to recover exact
 * integers from number text. The object and array readers then walk a document and convert its
 * values through JsonReaderAccess. Readers derived from one another share a block in which the
 * first failure is kept with its path. dumpJson checks depth and finiteness before it serialises.
 */
#include "kit/base/strict_json.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kit/base/base64.h"
#include "kit/base/utf8.h"

namespace qs {
namespace {

using ValueType = Json::value_t;

// The exact integer a number's text denotes, when it is a whole number that fits int64 (negative)
// or uint64. The lexer has already checked the grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
std::optional<Json> wholeNumber(std::string_view lexeme) {
  // Integer and fraction digits are gathered in one string, and the decimal point becomes a
  // negative power of ten. 12.50e1 gives the digits 1250 with exponent -2 + 1 = -1; dropping the
  // trailing zero raises that to 0 and leaves 125.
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
      // e is at most cap before the multiplication, so the product stays near 10^16, well inside
      // int64.
      e = std::min(cap, e * 10 + (lexeme[pos] - '0'));
    }
    exponent += negativeExponent ? -e : e;
  }
  // Unread text means the lexeme is outside the number grammar, so no value is claimed for it.
  if (pos != lexeme.size()) return std::nullopt;

  const std::size_t first = digits.find_first_not_of('0');
  // Zero in any spelling, such as 0.00 or 0e5, has no significant digit and ends here. Minus zero
  // becomes a signed integer 0: the type stays signed, the sign itself is lost.
  if (first == std::string::npos) {
    if (negative) return Json(std::int64_t{0});
    return Json(std::uint64_t{0});
  }
  const std::size_t last = digits.find_last_not_of('0');
  // Each trailing zero cut from the digits is added to the exponent, which leaves the value
  // unchanged: 1500 becomes 15 with exponent 2.
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  const std::string_view significant = std::string_view(digits).substr(first, last - first + 1);
  // With no trailing zero left, a negative exponent always leaves a fraction.
  if (exponent < 0) return std::nullopt;
  // The largest uint64 has 20 digits, so a longer result cannot fit. This also bounds the
  // multiplying loop below, which would otherwise run a billion times for a text like
  // 1e1000000000.
  if (static_cast<std::int64_t>(significant.size()) + exponent > 20) return std::nullopt;

  constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : significant) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Asks whether v * 10 + d would pass the maximum without computing it. The maximum ends in
    // ...1615, so v = 1844674407370955161 is accepted with d = 5 and refused with d = 6.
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
  // 2^63 does not exist as a positive int64, so the minimum is returned directly and not through
  // the cast and negation below.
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
    // The lexer reports numbers with a fraction or an exponent here, and integers too long for 64
    // bits. 1.0 and 2e3 are stored as integers, while 0.5 keeps the double the lexer computed.
    if (auto whole = wholeNumber(s)) return put(std::move(*whole));
    return put(Json(val));
  }
  bool string(string_t& val) override { return put(Json(std::move(val))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& val) override {
    // The name waits here until the event of its value arrives. place() uses it at once, before
    // the keys of a nested object can overwrite it.
    key_ = std::move(val);
    return true;
  }
  bool end_object() override {
    // The object already sits inside its parent, so closing it means no more than forgetting the
    // pointer; the parent is innermost again.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false ends the parse, and sax_parse passes that on to parseJson as its result.
    return false;
  }

  Json& root() { return root_; }

 private:
  bool open(Json&& container) {
    // The depth is the number of containers already open. With a limit of 1 a top-level array is
    // accepted and an array inside it refused; scalars never count.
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
    // A repeated name finds the slot of the earlier member, so the last value wins.
    Json& slot = (*parent)[key_];
    slot = std::move(v);
    return &slot;
  }

  int maxDepth_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// A number's value as parseJson stores it: an exact integer when its text denotes a whole number
// that fits 64 bits, else the nearest double; absent beyond a double's range.
std::optional<Json> numberValue(std::string_view lexeme) {
  // Whole numbers are tried first because a double cannot hold every integer above 2^53:
  // 9007199254740993 would come back as 9007199254740992.
  if (auto whole = wholeNumber(lexeme)) return whole;
  // The text is always read with "." as the decimal point, whatever the process's locale says.
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  // strtod_l reads up to a NUL, and the lexeme is a view that may end in the middle of a larger
  // text.
  const std::string nulTerminated(lexeme);
  const double d = strtod_l(nulTerminated.c_str(), nullptr, cLocale);
  // 1e400 turns into infinity and is refused. A number too small for a double is rounded towards
  // zero and accepted.
  if (!std::isfinite(d)) return std::nullopt;
  return Json(d);
}

// The reader behind parseJsonSelected: one pass over the text without recursion. A value goes to a
// slot when it is kept, and is only checked when it is not (slot == nullptr).
class SelectiveParser {
 public:
  SelectiveParser(std::string_view text, const JsonParseLimits& limits) : text_(text), limits_(limits) {}

  // slot and selection describe the value about to be read. The outer loop reads it, and the inner
  // loop then consumes closing brackets until a comma leads to the next value. For [1,{"a":2}] the
  // outer loop runs for the array with no value finished, for 1, for the object and for 2; after 2
  // the inner loop takes both closers, finds the stack empty and returns root.
  Result<Json, JsonParseError> run(const JsonSelection& keep) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text_.substr(0, byteOrderMark.size()) == byteOrderMark) pos_ = byteOrderMark.size();
    Json root;
    Json* slot = &root;
    const JsonSelection* selection = &keep;
    for (;;) {
      // A value, for slot under selection.
      skipWhiteSpace();
      if (atEnd()) return JsonParseError::invalid;
      const char c = text_[pos_];
      // Stays true for a scalar or an empty container, which are complete after this step. A
      // container with content has its first child read before anything can follow it.
      bool closed = true;
      if (c == '{' || c == '[') {
        // The limit also holds for skipped containers, since they take a frame too. Raising a
        // negative limit to 0 keeps the cast from turning it into a huge one.
        if (stack_.size() >= static_cast<std::size_t>(std::max(limits_.maxDepth, 0))) {
          return JsonParseError::tooDeep;
        }
        const bool object = c == '{';
        if (slot != nullptr) {
          if (!countElement()) return JsonParseError::tooManyElements;
          *slot = object ? Json::object() : Json::array();
        }
        // A skipped container is pushed as well, with null pointers, so that its brackets and
        // separators are checked like those of a kept one.
        stack_.push_back(Frame{slot, slot != nullptr ? selection : nullptr, object});
        ++pos_;
        skipWhiteSpace();
        // The empty container is settled here because enterChild expects a child to follow. After
        // a comma that expectation stands, which is why [1,] and {"a":1,} are refused.
        if (!atEnd() && text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          stack_.pop_back();
        } else {
          closed = false;
        }
      } else if (auto failure = scalar(slot)) {
        return *failure;
      }
      if (!closed) {
        if (!enterChild(stack_.back(), slot, selection)) return JsonParseError::invalid;
        continue;
      }
      // After a value: close what ends here, then move on to the next member or element.
      for (;;) {
        skipWhiteSpace();
        if (stack_.empty()) {
          // The root value is complete, and just white space may follow it: {} {} is refused.
          if (!atEnd()) return JsonParseError::invalid;
          return root;
        }
        if (atEnd()) return JsonParseError::invalid;
        // Refers into stack_, so it must not be used after the pop below or after a new frame is
        // pushed.
        const Frame& top = stack_.back();
        const char next = text_[pos_++];
        if (next == ',') {
          if (!enterChild(top, slot, selection)) return JsonParseError::invalid;
          break;
        }
        // The closer has to match the kind of its opener, so [1} fails.
        if (next != (top.object ? '}' : ']')) return JsonParseError::invalid;
        stack_.pop_back();
      }
    }
  }

 private:
  // One open container. Both pointers are set or both are null, which lets enterChild test node
  // alone before it follows selection.
  struct Frame {
    Json* node;                      // nullptr while skipping
    const JsonSelection* selection;  // of node; nullptr while skipping
    bool object;
  };

  bool atEnd() const { return pos_ >= text_.size(); }

  void skipWhiteSpace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Counts before the value is stored: a limit of 3 takes three values and fails on the fourth.
  // Containers and scalars count alike, and skipped values do not count.
  bool countElement() { return ++elements_ <= limits_.maxElements; }

  // Positions slot and selection for the next member (after its key and colon) or element of top.
  // Only the innermost open container grows, so the pointers on the stack stay valid.
  bool enterChild(const Frame& top, Json*& slot, const JsonSelection*& selection) {
    // Null is the default outcome: a child of a skipped container, or one that nothing selects, is
    // then checked without being stored.
    slot = nullptr;
    selection = nullptr;
    if (!top.object) {
      if (top.node != nullptr && top.selection->elementSelection() != nullptr) {
        // The null is a placeholder that gives the element an address; the next round of run()
        // overwrites it. An array whose elements are not selected stays empty.
        top.node->push_back(nullptr);
        slot = &top.node->back();
        selection = top.selection->elementSelection();
      }
      return true;
    }
    skipWhiteSpace();
    // string() appends to its target, so the previous name has to go first.
    key_.clear();
    if (!string(top.node != nullptr ? &key_ : nullptr)) return false;
    skipWhiteSpace();
    if (atEnd() || text_[pos_] != ':') return false;
    ++pos_;
    if (top.node != nullptr) {
      selection = top.selection->memberSelection(key_);
      // An unselected name never enters the object. A repeated one gets the same slot again, so
      // the last value wins, though each occurrence counts towards the element limit.
      if (selection != nullptr) slot = &(*top.node)[key_];
    }
    return true;
  }

  // Reads one string, number or literal at pos_. The result is the failure, so an empty optional
  // means success, the reverse of the bool helpers around it.
  std::optional<JsonParseError> scalar(Json* slot) {
    const char c = text_[pos_];
    if (c == '"') {
      std::string value;
      if (!string(slot != nullptr ? &value : nullptr)) return JsonParseError::invalid;
      return store(slot, Json(std::move(value)));
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos_;
      if (!number()) return JsonParseError::invalid;
      // A skipped number has to satisfy the grammar and nothing more: 1e999 passes here, but is
      // refused when it is to be kept.
      if (slot == nullptr) return std::nullopt;
      auto value = numberValue(text_.substr(start, pos_ - start));
      if (!value) return JsonParseError::invalid;
      return store(slot, std::move(*value));
    }
    if (consume("true")) return store(slot, Json(true));
    if (consume("false")) return store(slot, Json(false));
    if (consume("null")) return store(slot, Json(nullptr));
    return JsonParseError::invalid;
  }

  // Compares a prefix only and leaves pos_ alone on a mismatch. In truex the word matches, and
  // run() then refuses the x, where it wants a comma, a closer or the end.
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<JsonParseError> store(Json* slot, Json&& value) {
    if (slot == nullptr) return std::nullopt;
    if (!countElement()) return JsonParseError::tooManyElements;
    *slot = std::move(value);
    return std::nullopt;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const auto digit = [this] { return !atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    const auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++pos_;
      return true;
    };
    // scalar() calls this with pos_ on a minus or a digit, so the first character can be read
    // without a check.
    if (text_[pos_] == '-') ++pos_;
    if (atEnd()) return false;
    // A leading zero stands alone. For 012 the number ends after the 0, and run() refuses the 1
    // that follows.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<std::uint32_t> hexQuad() {
    // pos_ is never past the end here, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      // Makes room for four more bits: 00E9 passes through 0, 0 and 0xE to 0xE9.
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // A string at pos_, its text appended to out when out is given. Refuses raw control characters,
  // ill-formed UTF-8, unknown escapes and unpaired surrogate escapes.
  bool string(std::string* out) {
    if (atEnd() || text_[pos_] != '"') return false;
    ++pos_;
    for (;;) {
      if (atEnd()) return false;
      // Unsigned, because on a platform with signed char the bytes from 0x80 up would be negative
      // and pass for control characters in the test below.
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      if (b < 0x80) {
        // A run of plain ASCII is appended in one piece. It stops before any byte that needs
        // handling of its own, and the outer loop looks at that byte again.
        const std::size_t start = pos_;
        while (!atEnd()) {
          const auto a = static_cast<unsigned char>(text_[pos_]);
          if (a >= 0x80 || a < 0x20 || a == '"' || a == '\\') break;
          ++pos_;
        }
        if (out != nullptr) out->append(text_.substr(start, pos_ - start));
        continue;
      }
      const Utf8Step step = decodeUtf8At(text_, pos_);
      if (!step.valid) return false;
      if (out != nullptr) out->append(text_.substr(pos_, step.length));
      pos_ += step.length;
    }
  }

  bool escape(std::string* out) {
    if (atEnd()) return false;
    const char e = text_[pos_++];
    char32_t c = 0;
    switch (e) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        auto unit = hexQuad();
        if (!unit) return false;
        // The second half of a surrogate pair cannot stand first; it is taken below, right after
        // its first half.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;
        c = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return false;
          pos_ += 2;
          auto low = hexQuad();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          c = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        break;
      }
      default:
        return false;
    }
    if (out != nullptr) appendUtf8(*out, c);
    return true;
  }

  std::string_view text_;
  JsonParseLimits limits_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
  std::vector<Frame> stack_;
  std::string key_;  // the current member name of a kept object, reused
};

// std::is_integral_v holds for bool too, which convert treats as a type of its own.
template <typename T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
std::optional<T> readInteger(const Json& v, JsonReadError& error) {
  // Goes by the stored type. The parsers have already turned 3.0 into an integer, so a number
  // still held as a double is reported as notWholeNumber, even 1e30, which is whole but beyond 64
  // bits. Each break below leads to outOfRange after the switch.
  switch (v.type()) {
    case ValueType::number_unsigned: {
      const std::uint64_t u = *v.get_ptr<const Json::number_unsigned_t*>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
      return static_cast<T>(u);
    }
    case ValueType::number_integer: {
      const std::int64_t s = *v.get_ptr<const Json::number_integer_t*>();
      if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested on its own because -1 cast to unsigned is 2^64 - 1, which a uint64_t
        // target would accept.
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
      // Integers are accepted as reals; above 2^53 the conversion may round to a neighbouring
      // value.
      return static_cast<double>(*v.get_ptr<const Json::number_unsigned_t*>());
    case ValueType::number_integer:
      return static_cast<double>(*v.get_ptr<const Json::number_integer_t*>());
    case ValueType::number_float: {
      const double d = *v.get_ptr<const Json::number_float_t*>();
      // over() takes documents built in code, and those can hold an infinity or a NaN.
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
  // A work list in place of recursion, so deep nesting costs heap and not call stack. The number
  // beside each value is how many containers surround it, starting at 0 for the root.
  std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Copied out, since the pop destroys the entry.
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(*v->get_ptr<const Json::number_float_t*>())) return false;
    if (v->is_structured()) {
      // Counts as the parsers do: with a limit of 1 the root may be a container, but one inside it
      // is refused.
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
    // The two flags at the end of the call demand that the whole input is consumed and that
    // comments are errors.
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

JsonSelection& JsonSelection::member(std::string_view key, JsonSelection selection) {
  // members_ stays sorted by key with one entry for each, which this search and the one in
  // memberSelection rely on. Naming a key again replaces its selection.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->selection = std::move(selection);
  } else {
    members_.insert(it, Member{std::string(key), std::move(selection)});
  }
  return *this;
}

JsonSelection& JsonSelection::elements(JsonSelection selection) {
  // Held through a pointer, since a selection cannot contain another of its own type by value.
  element_ = std::make_shared<const JsonSelection>(std::move(selection));
  return *this;
}

const JsonSelection* JsonSelection::memberSelection(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) return nullptr;
  // Points into members_, so it holds until the selection is next changed or destroyed.
  return &it->selection;
}

Result<Json, JsonParseError> parseJsonSelected(ByteView bytes, const JsonSelection& keep,
                                               const JsonParseLimits& limits) {
  return parseJsonSelected(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), keep,
                           limits);
}

Result<Json, JsonParseError> parseJsonSelected(std::string_view text, const JsonSelection& keep,
                                               const JsonParseLimits& limits) {
  try {
    return SelectiveParser(text, limits).run(keep);
  } catch (const std::exception&) {
    // Only allocation can throw here; a text too large to hold is no text this reader takes.
    return JsonParseError::invalid;
  }
}

std::optional<std::string> dumpJson(const Json& value, const JsonDumpOptions& options) {
  if (!dumpable(value, options.maxDepth)) return std::nullopt;
  std::string text;
  try {
    // An indent of -1 gives the compact form, and the false leaves non-ASCII text unescaped. The
    // strict handler throws on ill-formed UTF-8, which the catch turns into an absent result.
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!options.escapeSlash) return text;
  // A "/" byte can only stand inside a string (never in a number, a literal or a UTF-8 sequence).
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    // "a/b" becomes "a\/b", which a JSON parser reads as the same string.
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string JsonReadFailure::text() const { return path + ": " + errorName(error); }

std::optional<JsonObjectReader> JsonObjectReader::over(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Only the address is passed on, so the caller's document must outlive this reader and those
  // derived from it.
  return JsonObjectReader(std::make_shared<Shared>(), &value, "");
}

std::optional<JsonObjectReader> JsonObjectReader::parse(ByteView bytes, int maxDepth) {
  auto document = parseJson(bytes, maxDepth);
  if (!document || !document->is_object()) return std::nullopt;
  auto shared = std::make_shared<Shared>();
  shared->document = std::move(*document);
  // Taken after the document has moved into the shared block, where the readers keep it alive, and
  // before shared itself is moved away in the call below.
  const Json* node = &shared->document;
  return JsonObjectReader(std::move(shared), node, "");
}

std::optional<JsonObjectReader> JsonObjectReader::parse(std::string_view text, int maxDepth) {
  return parse(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), maxDepth);
}

std::string JsonObjectReader::childPath(std::string_view key) const {
  std::string p = path_;
  // The root has an empty path, so its member net is just "net", and port inside that is
  // "net.port".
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
  // The views point at the names inside the document and last no longer than it does.
  for (const auto& [k, v] : node_->get_ref<const Json::object_t&>()) out.emplace_back(k);
  return out;
}

void JsonObjectReader::fail(std::string_view key, JsonReadError error) {
  // Later failures are ignored. Child readers hold the same block, so what is kept is the first
  // failure among all of them, in the order of the reads.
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
    // T selects the branch at compile time, and the branch then checks the JSON type at run time.
    // Nothing is recorded here: a mismatch sets error, and the caller, which knows the key or
    // index, passes it to fail().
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
      // The child gets the shared block and its own full path, so a failure further down is
      // reported as, say, net.ports[1].
      if (v.is_object()) return JsonObjectReader(shared, &v, path);
      error = JsonReadError::wrongType;
      return std::nullopt;
    } else {
      // The last branch takes whatever is left, so an unsupported T stops the build here.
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
  // An explicit null is treated like a member that is not there.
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
  // An absent result has two meanings. A missing or null member records no failure, while one of
  // the wrong type or range does, through value(); the recorded failure tells them apart.
  const Json* v = member(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return value<T>(key);
}

std::optional<JsonObjectReader> JsonObjectReader::object(std::string_view key) { return value<JsonObjectReader>(key); }

std::optional<JsonArrayReader> JsonObjectReader::array(std::string_view key) { return value<JsonArrayReader>(key); }

template <typename T>
std::optional<T> JsonArrayReader::at(std::size_t i) {
  // An index past the end counts as a missing key. A null element is not treated as missing,
  // unlike a null member: it reaches convert and is reported as wrongType.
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
    // One bad element drops the whole result, and at() has already recorded its index. An empty
    // array gives an empty vector, not an absent one.
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// The templates are defined in this source file, so other sources can link only against the types
// instantiated here. A new type needs a line in the list below and, unless it is an integer, a
// branch in convert.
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
