#pragma once
// A byte buffer for keys and other secrets: its contents are overwritten with zeros (in a way the
// compiler may not drop) whenever the buffer is released, by destruction, assignment or a move.
// It never reallocates, so no stale copy of the secret is left behind on the heap.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/base/bytes.h"

namespace qs {

// Overwrites the bytes with zeros; the compiler may not remove the writes.
void secureWipe(std::span<std::uint8_t> bytes) noexcept;

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  ByteView view() const noexcept { return {data_, size_}; }
  operator ByteView() const noexcept { return view(); }  // NOLINT: a secret is read where bytes are

  // Wipes and empties the buffer.
  void clear() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qs
