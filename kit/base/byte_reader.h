#pragma once
// Big-endian reader over a byte view (which may be a slice of a larger buffer). A read past the end
// is absent and leaves the position unchanged, so a parser can stop at the first absent field.
// Integer reads copy nothing; bytes() and rest() copy out. Never aborts on any input.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/base/bytes.h"

namespace qs {

class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // The bit pattern as it is: infinities and NaNs are the caller's to refuse.
  std::optional<float> f32();
  // Absent when n is negative or fewer than n bytes remain; n = 0 is an empty buffer, also at the end.
  std::optional<Bytes> bytes(std::int64_t n);
  // A view of the next n bytes without copying; absent as for bytes().
  std::optional<ByteView> view(std::int64_t n);
  // Every remaining byte; afterwards nothing remains.
  Bytes rest();

  std::size_t remaining() const { return data_.size() - offset_; }
  std::size_t offset() const { return offset_; }

 private:
  std::optional<std::uint64_t> readBigEndian(std::size_t width);

  ByteView data_;
  std::size_t offset_ = 0;
};

}  // namespace qs
