// The strict JSON reader on arbitrary bytes: parsing never fails unsafely, every parsed value can be
// written back and reads back equal, and every typed read of every member is safe and consistent.
// The selective reader accepts every text the full reader accepts and keeps what it selects as the
// full reader reads it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/base/base64.h"
#include "kit/base/graphemes.h"
#include "kit/base/strict_json.h"
#include "kit/base/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void readEveryWay(qs::JsonObjectReader reader, int depth);

void readMember(qs::JsonObjectReader& r, std::string_view key, int depth) {
  const auto u64 = r.uint64(key);
  const auto i64 = r.int64(key);
  if (u64 && i64) check(static_cast<std::uint64_t>(*i64) == *u64);
  if (auto u16 = r.uint16(key)) check(u64 && *u64 == *u16);
  if (auto u8 = r.uint8(key)) check(u64 && *u64 == *u8);
  if (auto i32 = r.int32(key)) check(i64 && *i64 == *i32);
  (void)r.uint32(key);
  if (auto real = r.real(key)) check(std::isfinite(*real));
  if (auto flag = r.boolean(key)) check(!u64 && !i64);
  if (auto text = r.text(key)) {
    check(qs::isValidUtf8(*text));
    const std::string cut = qs::cutToUtf8Bytes(*text, 7);
    check(cut.size() <= 7 && qs::isValidUtf8(cut));
    check(qs::graphemeCount(qs::cutToGraphemes(*text, 3)) <= 3);
    // Strict Base64 has exactly one text per byte string.
    if (auto bytes = r.bytes(key)) check(qs::base64Encode(*bytes) == *text);
  }
  (void)r.optionalText(key);
  (void)r.list<std::string>(key);
  (void)r.list<std::uint32_t>(key);
  if (depth < 4) {
    if (auto inner = r.object(key)) readEveryWay(*inner, depth + 1);
    (void)r.objects(key, [&](qs::JsonObjectReader& element) -> std::optional<int> {
      readEveryWay(element, depth + 1);
      return 0;
    });
  }
}

void readEveryWay(qs::JsonObjectReader reader, int depth) {
  for (std::string_view key : reader.keys()) readMember(reader, key, depth);
  readMember(reader, "_0", depth);
  readMember(reader, "id", depth);
}

// Keeps "_0" and "id" of an object and every element of an array, each as a scalar.
const qs::JsonSelection& selection() {
  static const qs::JsonSelection keep =
      qs::JsonSelection().member("_0", {}).member("id", {}).elements(qs::JsonSelection());
  return keep;
}

// A scalar is kept as it is; a container the selection does not look into is kept empty.
void checkKept(const qs::Json& full, const qs::Json& kept) {
  if (full.is_object()) {
    check(kept.is_object() && kept.empty());
  } else if (full.is_array()) {
    check(kept.is_array() && kept.empty());
  } else {
    check(kept == full);
  }
}

void compareSelected(qs::ByteView bytes, const qs::Json& full) {
  const auto selected = qs::parseJsonSelected(bytes, selection());
  check(selected.ok());
  const qs::Json& kept = selected.value();
  if (full.is_object()) {
    check(kept.is_object());
    for (const char* key : {"_0", "id"}) {
      check(full.contains(key) == kept.contains(key));
      if (full.contains(key)) checkKept(full.at(key), kept.at(key));
    }
    check(kept.size() <= 2);
  } else if (full.is_array()) {
    check(kept.is_array() && kept.size() == full.size());
    for (std::size_t i = 0; i < full.size(); ++i) checkKept(full.at(i), kept.at(i));
  } else {
    check(kept == full);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qs::ByteView bytes(data, size);
  const auto parsed = qs::parseJson(bytes);
  if (parsed) {
    compareSelected(bytes, *parsed);
    const auto text = qs::dumpJson(*parsed);
    check(text.has_value());
    const auto again = qs::parseJson(*text);
    check(again.has_value() && *again == *parsed);
    const auto slashed = qs::dumpJson(*parsed, {.escapeSlash = true});
    check(slashed.has_value() && qs::parseJson(*slashed) == parsed);
  }
  if (auto reader = qs::JsonObjectReader::parse(bytes)) {
    check(parsed && parsed->is_object());
    readEveryWay(*reader, 0);
  }
  return 0;
}
