#pragma once
// The self-describing form of a sealed identity as it is stored in an item (all lengths big-endian,
// nothing between the fields):
//
//   "QSSE1" | L1 (2) | key reference (L1) | L2 (2) | ephemeral public key (L2) | L3 (2) | box (L3)
//
// The key reference is the secure element's opaque, machine-bound handle of the key-agreement key
// the blob was sealed to; the ephemeral public key is P-256 in X9.63 uncompressed form (65 bytes);
// the box is the AES-GCM nonce (12), the ciphertext and the tag (16). Bytes after the box are not
// part of the format and are ignored. Reading never aborts on any input.

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "kit/base/bytes.h"

namespace qs {

struct SealedBlob {
  // Marks the format and its version.
  static constexpr std::string_view tag = "QSSE1";
  static constexpr std::size_t maxFieldSize = 0xffff;

  enum class ReadError {
    unknownForm,  // the first five bytes are not the tag (also when there are fewer)
    damaged,      // a length or a field runs past the end
  };

  Bytes keyReference;
  Bytes ephemeralPublicKey;
  Bytes box;

  // Absent when a field is longer than maxFieldSize.
  std::optional<Bytes> encode() const;
  static std::variant<SealedBlob, ReadError> read(ByteView blob);

  friend bool operator==(const SealedBlob&, const SealedBlob&) = default;
};

}  // namespace qs
