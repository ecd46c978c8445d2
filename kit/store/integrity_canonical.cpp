/*
 * Encodes preference values as bytes in one fixed form. A value starts with a tag byte, texts,
 * byte strings and containers carry a four-byte count, and numbers are big-endian. bytes() and
 * groupBytes() create the buffer, and appendValue() recurses through lists and maps, appending to
 * that same buffer. The order of items is part of the result.
 */
#include "kit/store/integrity_canonical.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace qs {

namespace IntegrityCanonical {

namespace {

// These tags are part of the encoding: they must stay distinct, and changing one changes the bytes
// of all values of its kind.
constexpr std::uint8_t absentTag = 'N';
constexpr std::uint8_t textTag = 'S';
constexpr std::uint8_t booleanTag = 'B';
constexpr std::uint8_t realTag = 'F';
constexpr std::uint8_t integerTag = 'I';
constexpr std::uint8_t bytesTag = 'X';
constexpr std::uint8_t listTag = 'A';
constexpr std::uint8_t mapTag = 'D';

// The highest byte goes first: 258 at width 4 uses shifts 24, 16, 8 and 0 and gives 00 00 01 02.
// The shift is signed so that the loop can end below zero.
void appendBig(std::uint64_t v, int width, Bytes& out) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void appendCount(std::size_t count, Bytes& out) {
  constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
  // A count beyond 32 bits is held at the maximum instead of wrapping to a small number.
  appendBig(std::min(count, most), 4, out);
}

}  // namespace

void appendString(std::string_view text, Bytes& out) {
  // The length in front keeps neighbours apart: "ab" then "c" differs from "a" then "bc".
  appendCount(text.size(), out);
  out.insert(out.end(), text.begin(), text.end());
}

void appendValue(const PreferenceValue* value, Bytes& out) {
  // An absent value is a lone 'N', distinct from empty text, which is 'S' and four zero bytes.
  if (value == nullptr) {
    out.push_back(absentTag);
    return;
  }
  switch (value->kind()) {
    case PreferenceValue::Kind::text:
      out.push_back(textTag);
      appendString(*value->asText(), out);
      return;
    case PreferenceValue::Kind::boolean:
      out.push_back(booleanTag);
      out.push_back(*value->asBoolean() ? 0x01 : 0x00);
      return;
    case PreferenceValue::Kind::real:
      out.push_back(realTag);
      // The bit pattern is written, so 0.0 and -0.0 encode differently although they compare
      // equal.
      appendBig(std::bit_cast<std::uint64_t>(*value->asReal()), 8, out);
      return;
    case PreferenceValue::Kind::integer:
      out.push_back(integerTag);
      // The cast keeps two's complement: -1 becomes eight FF bytes.
      appendBig(static_cast<std::uint64_t>(*value->asInteger()), 8, out);
      return;
    case PreferenceValue::Kind::bytes:
      out.push_back(bytesTag);
      appendCount(value->asBytes()->size(), out);
      out.insert(out.end(), value->asBytes()->begin(), value->asBytes()->end());
      return;
    case PreferenceValue::Kind::list:
      out.push_back(listTag);
      appendCount(value->asList()->size(), out);
      for (const auto& item : *value->asList()) appendValue(&item, out);
      return;
    case PreferenceValue::Kind::map: {
      out.push_back(mapTag);
      const auto& entries = *value->asMap();
      appendCount(entries.size(), out);
      // std::map walks std::string keys in unsigned byte order (char_traits<char> compares as
      // unsigned char), which is bytesLess.
      for (const auto& [key, item] : entries) {
        appendString(key, out);
        appendValue(&item, out);
      }
      return;
    }
  }
}

Bytes bytes(const PreferenceValue* value) {
  Bytes out;
  appendValue(value, out);
  return out;
}

// Keys are taken in the order given, duplicates included, so callers must pass the same order to
// get the same bytes. A key without a value still writes its name and the absent tag.
Bytes groupBytes(const std::vector<std::string>& keys, const PreferencesStore::Values& values) {
  Bytes out;
  appendCount(keys.size(), out);
  for (const auto& key : keys) {
    appendString(key, out);
    auto found = values.find(key);
    appendValue(found == values.end() ? nullptr : &found->second, out);
  }
  return out;
}

Bytes groupBytes(const std::vector<std::string>& keys, PreferencesStore& defaults) {
  return groupBytes(keys, defaults.snapshot());
}

// Plain char may be signed, which would put byte E9 before 'z' (7A); the casts make it sort after.
bool bytesLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace IntegrityCanonical

}  // namespace qs
