#pragma once
// Reading a fuzzer's bytes as a script of choices, and failing loudly on a broken property.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/base/bytes.h"

namespace qs {

// A property that must hold for every input; libFuzzer reports the abort with the input.
inline void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// Takes bytes from the front of the input; past the end, bytes read as 0 and views are empty.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  ByteView bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    const ByteView out(data_ + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace qs
