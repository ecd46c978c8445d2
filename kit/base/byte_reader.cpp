/*
 * Decodes big-endian integers, floats and byte runs from a view. Fixed-width reads go through
 * readBigEndian and runs through view; both compare the request with remaining() before they move
 * offset_, so a failed read consumes nothing.
 */
#include "kit/base/byte_reader.h"

#include <bit>

namespace qs {

std::optional<std::uint64_t> ByteReader::readBigEndian(std::size_t width) {
  if (remaining() < width) return std::nullopt;
  std::uint64_t v = 0;
  // For the bytes 12 34, v goes from 0 to 0x12 and then to 0x1234.
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data_[offset_ + i];
  offset_ += width;
  return v;
}

std::optional<std::uint8_t> ByteReader::u8() {
  auto v = readBigEndian(1);
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::uint16_t> ByteReader::u16() {
  auto v = readBigEndian(2);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> ByteReader::u32() {
  auto v = readBigEndian(4);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> ByteReader::u64() { return readBigEndian(8); }

std::optional<float> ByteReader::f32() {
  auto v = u32();
  if (!v) return std::nullopt;
  return std::bit_cast<float>(*v);
}

std::optional<ByteView> ByteReader::view(std::int64_t n) {
  // Comparing n with what remains, rather than offset_ + n with the size, leaves no sum that could
  // overflow.
  if (n < 0 || static_cast<std::uint64_t>(n) > remaining()) return std::nullopt;
  ByteView out = data_.subspan(offset_, static_cast<std::size_t>(n));
  offset_ += static_cast<std::size_t>(n);
  return out;
}

std::optional<Bytes> ByteReader::bytes(std::int64_t n) {
  auto v = view(n);
  if (!v) return std::nullopt;
  return Bytes(v->begin(), v->end());
}

Bytes ByteReader::rest() {
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(offset_), data_.end());
  offset_ = data_.size();
  return out;
}

}  // namespace qs
