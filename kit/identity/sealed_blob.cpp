/*
 * Writes and reads the three length-prefixed fields of a sealed identity in one fixed order, which
 * both directions must share because the bytes carry no field names.
 */
#include "kit/identity/sealed_blob.h"

#include <algorithm>

#include "kit/base/byte_reader.h"
#include "kit/base/byte_writer.h"

namespace qs {

std::optional<Bytes> SealedBlob::encode() const {
  const ByteView fields[] = {keyReference, ephemeralPublicKey, box};
  // The 6 is three two-byte lengths: fields of 10, 65 and 60 bytes give 5 + 6 + 135 = 146.
  ByteWriter out(tag.size() + 6 + keyReference.size() + ephemeralPublicKey.size() + box.size());
  out.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
  for (const ByteView field : fields) {
    // Must come before the cast, which would turn a length of 65536 into 0.
    if (field.size() > maxFieldSize) return std::nullopt;
    out.u16(static_cast<std::uint16_t>(field.size()));
    out.bytes(field);
  }
  return std::move(out).data();
}

std::variant<SealedBlob, SealedBlob::ReadError> SealedBlob::read(ByteView blob) {
  // The size test comes first because std::equal reads as many blob bytes as the tag has.
  if (blob.size() < tag.size() ||
      !std::equal(tag.begin(), tag.end(), blob.begin(), [](char a, std::uint8_t b) {
        return static_cast<std::uint8_t>(a) == b;
      })) {
    return ReadError::unknownForm;
  }
  ByteReader reader(blob.subspan(tag.size()));
  SealedBlob result;
  for (Bytes* field : {&result.keyReference, &result.ephemeralPublicKey, &result.box}) {
    const auto length = reader.u16();
    if (!length) return ReadError::damaged;
    auto bytes = reader.bytes(*length);
    if (!bytes) return ReadError::damaged;
    *field = std::move(*bytes);
  }
  return result;
}

}  // namespace qs
