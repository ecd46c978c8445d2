#pragma once
// Big-endian writer behind every binary layout of the protocol. Floats travel as their IEEE-754
// single-precision bit patterns. A plain value: copying a writer copies its bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kit/base/bytes.h"

namespace qs {

class ByteWriter {
 public:
  ByteWriter() = default;
  // Reserves room up front so encoders that know their final size allocate once.
  explicit ByteWriter(std::size_t capacity) { data_.reserve(capacity); }

  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void f32(float v);
  void bytes(ByteView b) {
    // Grows first and then copies into bytes that exist: g++ 12 cannot follow vector::insert's
    // reallocation of a range and reports a copy past the new buffer (-Wstringop-overflow) that
    // never happens.
    if (b.empty()) return;
    const std::size_t at = data_.size();
    data_.resize(at + b.size());
    std::memcpy(data_.data() + at, b.data(), b.size());
  }

  const Bytes& data() const& { return data_; }
  Bytes data() && { return std::move(data_); }

 private:
  Bytes data_;
};

}  // namespace qs
