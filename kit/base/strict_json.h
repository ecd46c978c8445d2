#pragma once
// Strict reading and safe writing of JSON, over nlohmann-json.
//
// Reading: parseJson never throws and refuses deep nesting before it can hurt. Numbers keep their
// exact value: a number whose text denotes a whole number (2, 2.0, 2e0, 20e-1, -0) is stored as an
// integer when it fits a signed or unsigned 64-bit integer, whatever its written form; every other
// number is stored as a double. Integer fields are read only from such whole numbers, so a fraction
// never becomes an integer by rounding (9007199254740993.5 is no integer) and 18446744073709551615
// survives exactly. The sign of a negative zero is not kept.
//
// JsonObjectReader then reads an object's members by key with the rules every message of the system
// shares: a required key that is missing or null fails, members with other names are ignored, a
// boolean is never a number nor a number a boolean, integers are range-checked for their target type,
// a real accepts any finite number, bytes are strict standard Base64 text. Each read returns
// std::optional and the first failure is remembered (with the path of the key) by the reader and
// every reader taken from it, so a decoder may read all its fields and test ok() once.
//
// Selective reading: parseJsonSelected keeps only the members a JsonSelection names and checks the
// rest for syntax without converting or storing it, so unknown members of a peer's message cost no
// memory and cannot fail the text by their values alone (1e400, a 10,000-digit integer); it also
// bounds the number of values it stores.
//
// Writing: dumpJson gives compact text or nothing; it never throws and never writes a stand-in for a
// value it cannot write (an invalid UTF-8 string, a non-finite double).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/base/bytes.h"
#include "kit/base/result.h"

namespace qs {

using Json = nlohmann::json;

// Containers (objects and arrays) nested deeper than this make a text unreadable.
inline constexpr int jsonDefaultMaxDepth = 64;

// One JSON text with nothing but white space around it. Absent for any syntax error, invalid UTF-8,
// an unpaired surrogate escape, a number too large for a double (1e400), or more than maxDepth nested
// containers. A key given twice in one object keeps its last value. A UTF-8 byte order mark at the
// very start is skipped, as JSON readers may.
std::optional<Json> parseJson(std::string_view text, int maxDepth = jsonDefaultMaxDepth);
std::optional<Json> parseJson(ByteView bytes, int maxDepth = jsonDefaultMaxDepth);

// Which parts of a text parseJsonSelected keeps. Of an object it keeps only the members named here,
// each under its own selection; of an array, every element when an element selection is given.
// A container this selection does not look into is kept empty, so a reader still sees its type.
// Scalars are kept as they are. Everything not kept is still checked for syntax.
class JsonSelection {
 public:
  JsonSelection() = default;  // keeps a scalar; keeps a container empty

  // Keeps the member named key (matched by exact text) under the given selection.
  JsonSelection& member(std::string_view key, JsonSelection selection);
  // Keeps every element of an array under the given selection.
  JsonSelection& elements(JsonSelection selection);

  const JsonSelection* memberSelection(std::string_view key) const;
  const JsonSelection* elementSelection() const { return element_.get(); }

 private:
  struct Member;
  std::vector<Member> members_;  // sorted by key
  std::shared_ptr<const JsonSelection> element_;
};

struct JsonSelection::Member {
  std::string key;
  JsonSelection selection;
};

enum class JsonParseError {
  invalid,          // not one valid JSON text, or a kept number too large for a double
  tooDeep,          // containers nested deeper than the limit, kept or not
  tooManyElements,  // more kept values (scalars and containers alike) than the limit
};

struct JsonParseLimits {
  int maxDepth = jsonDefaultMaxDepth;
  std::size_t maxElements = std::numeric_limits<std::size_t>::max();
};

// One JSON text with nothing but white space around it, read as parseJson reads it (the same
// grammar, UTF-8 rules, byte order mark and number storage), keeping only what keep selects. A number
// that is not kept is checked for its grammar only, so its size does not matter. Never throws; the
// work is linear in the text's length and the memory bounded by what is kept.
Result<Json, JsonParseError> parseJsonSelected(ByteView bytes, const JsonSelection& keep,
                                               const JsonParseLimits& limits = {});
Result<Json, JsonParseError> parseJsonSelected(std::string_view text, const JsonSelection& keep,
                                               const JsonParseLimits& limits = {});

struct JsonDumpOptions {
  // Writes "/" as "\/" inside strings, the escaping some peers' encoders use; both forms read alike.
  bool escapeSlash = false;
  // Values nested deeper than this are not written.
  int maxDepth = 512;
};

// Compact UTF-8 text (no white space between tokens; non-ASCII characters written as they are).
// Absent when a string or key holds invalid UTF-8, a double is NaN or infinite, or containers nest
// deeper than options.maxDepth.
std::optional<std::string> dumpJson(const Json& value, const JsonDumpOptions& options = {});

enum class JsonReadError {
  missingKey,      // the key is not there, or a required key is null
  wrongType,       // a value of another JSON type (a boolean where a number is due, ...)
  outOfRange,      // an integer beyond the target type's range
  notWholeNumber,  // a number written with a fraction, or beyond the 64-bit integers, where an integer is due
  badBase64,       // a string that is not strict standard Base64 where bytes are due
  invalidValue,    // read well but means nothing to the caller (an unknown raw value)
};

struct JsonReadFailure {
  // Keys from the top object down, joined by "."; array elements as "[i]": "start._0.width", "list[2].id".
  std::string path;
  JsonReadError error = JsonReadError::missingKey;

  // For diagnostic lines: the path, ": ", and the error's name ("list[2].id: missingKey").
  std::string text() const;
};

class JsonArrayReader;
struct JsonReaderAccess;

class JsonObjectReader {
 public:
  // Absent unless the value is an object. The value must outlive the reader and all readers taken
  // from it.
  static std::optional<JsonObjectReader> over(const Json& value);
  // parseJson, then over() its result; the readers keep the parsed document alive.
  static std::optional<JsonObjectReader> parse(std::string_view text, int maxDepth = jsonDefaultMaxDepth);
  static std::optional<JsonObjectReader> parse(ByteView bytes, int maxDepth = jsonDefaultMaxDepth);

  // Required values: absent when the key is missing, null, or its value does not read as asked; the
  // failure is recorded.
  std::optional<bool> boolean(std::string_view key) { return value<bool>(key); }
  std::optional<std::int32_t> int32(std::string_view key) { return value<std::int32_t>(key); }
  std::optional<std::int64_t> int64(std::string_view key) { return value<std::int64_t>(key); }
  std::optional<std::uint8_t> uint8(std::string_view key) { return value<std::uint8_t>(key); }
  std::optional<std::uint16_t> uint16(std::string_view key) { return value<std::uint16_t>(key); }
  std::optional<std::uint32_t> uint32(std::string_view key) { return value<std::uint32_t>(key); }
  std::optional<std::uint64_t> uint64(std::string_view key) { return value<std::uint64_t>(key); }
  std::optional<double> real(std::string_view key) { return value<double>(key); }
  std::optional<std::string> text(std::string_view key) { return value<std::string>(key); }
  std::optional<Bytes> bytes(std::string_view key) { return value<Bytes>(key); }
  std::optional<JsonObjectReader> object(std::string_view key);
  std::optional<JsonArrayReader> array(std::string_view key);

  // Optional values: absent without failure when the key is missing or null; otherwise as above.
  std::optional<bool> optionalBoolean(std::string_view key) { return valueIfPresent<bool>(key); }
  std::optional<std::uint16_t> optionalUint16(std::string_view key) { return valueIfPresent<std::uint16_t>(key); }
  std::optional<std::string> optionalText(std::string_view key) { return valueIfPresent<std::string>(key); }
  std::optional<Bytes> optionalBytes(std::string_view key) { return valueIfPresent<Bytes>(key); }

  // The same reads for any supported type T: bool, std::int32_t, std::int64_t, std::uint8_t,
  // std::uint16_t, std::uint32_t, std::uint64_t, double, std::string, Bytes, JsonObjectReader,
  // JsonArrayReader.
  template <typename T>
  std::optional<T> value(std::string_view key);
  template <typename T>
  std::optional<T> valueIfPresent(std::string_view key);

  // An array whose every element reads as T; the first element that does not fails the whole list.
  template <typename T>
  std::optional<std::vector<T>> list(std::string_view key);
  template <typename T>
  std::optional<std::vector<T>> listIfPresent(std::string_view key);

  // A value read as T and mapped by fromRaw (T -> std::optional<R>), for enumerations by raw value;
  // a raw value that fromRaw refuses records invalidValue.
  template <typename T, typename F>
  auto enumerated(std::string_view key, F fromRaw) -> decltype(fromRaw(std::declval<T>()));

  // An array of objects, each read by decode (JsonObjectReader& -> std::optional<R>); the first
  // element that is no object or that decode refuses fails the list (invalidValue when decode refused
  // without recording a failure of its own).
  template <typename F>
  auto objects(std::string_view key, F decode)
      -> std::optional<std::vector<typename decltype(decode(std::declval<JsonObjectReader&>()))::value_type>>;

  // True when the key is there, also with a null value.
  bool has(std::string_view key) const;
  // The member names in the object's stored (sorted) order; views into the document.
  std::vector<std::string_view> keys() const;
  const Json& json() const { return *node_; }

  // Records a failure of the key's value found by the caller (the first failure is kept).
  void fail(std::string_view key, JsonReadError error);
  // True while no read through this reader or any reader sharing its document has failed.
  bool ok() const { return !shared_->failure.has_value(); }
  const std::optional<JsonReadFailure>& failure() const { return shared_->failure; }

 private:
  friend class JsonArrayReader;
  friend struct JsonReaderAccess;
  struct Shared {
    Json document;  // empty when reading a value owned by the caller
    std::optional<JsonReadFailure> failure;
  };

  JsonObjectReader(std::shared_ptr<Shared> shared, const Json* node, std::string path)
      : shared_(std::move(shared)), node_(node), path_(std::move(path)) {}
  std::string childPath(std::string_view key) const;
  const Json* member(std::string_view key) const;

  std::shared_ptr<Shared> shared_;
  const Json* node_;
  std::string path_;
};

class JsonArrayReader {
 public:
  std::size_t size() const { return node_->size(); }
  // The element at index i read as T (the types of JsonObjectReader::value); an index past the end
  // is missingKey.
  template <typename T>
  std::optional<T> at(std::size_t i);
  // Every element read as T.
  template <typename T>
  std::optional<std::vector<T>> all();

  const Json& json() const { return *node_; }
  void fail(std::size_t i, JsonReadError error);
  bool ok() const { return !shared_->failure.has_value(); }
  const std::optional<JsonReadFailure>& failure() const { return shared_->failure; }

 private:
  friend class JsonObjectReader;
  friend struct JsonReaderAccess;
  JsonArrayReader(std::shared_ptr<JsonObjectReader::Shared> shared, const Json* node, std::string path)
      : shared_(std::move(shared)), node_(node), path_(std::move(path)) {}
  std::string elementPath(std::size_t i) const;

  std::shared_ptr<JsonObjectReader::Shared> shared_;
  const Json* node_;
  std::string path_;
};

template <typename T>
std::optional<std::vector<T>> JsonObjectReader::list(std::string_view key) {
  auto a = array(key);
  if (!a) return std::nullopt;
  return a->template all<T>();
}

template <typename T>
std::optional<std::vector<T>> JsonObjectReader::listIfPresent(std::string_view key) {
  auto a = valueIfPresent<JsonArrayReader>(key);
  if (!a) return std::nullopt;
  return a->template all<T>();
}

template <typename T, typename F>
auto JsonObjectReader::enumerated(std::string_view key, F fromRaw) -> decltype(fromRaw(std::declval<T>())) {
  auto raw = value<T>(key);
  if (!raw) return std::nullopt;
  auto mapped = fromRaw(*raw);
  if (!mapped) fail(key, JsonReadError::invalidValue);
  return mapped;
}

template <typename F>
auto JsonObjectReader::objects(std::string_view key, F decode)
    -> std::optional<std::vector<typename decltype(decode(std::declval<JsonObjectReader&>()))::value_type>> {
  using R = typename decltype(decode(std::declval<JsonObjectReader&>()))::value_type;
  auto a = array(key);
  if (!a) return std::nullopt;
  std::vector<R> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto element = a->template at<JsonObjectReader>(i);
    if (!element) return std::nullopt;
    auto decoded = decode(*element);
    if (!decoded) {
      a->fail(i, JsonReadError::invalidValue);
      return std::nullopt;
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace qs
