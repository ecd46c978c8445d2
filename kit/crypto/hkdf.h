#pragma once
// HKDF (RFC 5869), extract and expand in one call.

#include <cstddef>
#include <optional>

#include "kit/base/bytes.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {

enum class HkdfHash { sha256, sha512 };

// `length` bytes of output keying material. Absent when `length` is 0 or more than 255 hash lengths
// (8160 bytes for SHA-256, 16320 for SHA-512), or when libcrypto fails. An empty salt means the
// hash-length string of zeros, as the RFC says.
std::optional<SecretBytes> hkdf(HkdfHash hash, ByteView inputKeyMaterial, ByteView salt, ByteView info,
                                std::size_t length);
std::optional<SecretBytes> hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);
std::optional<SecretBytes> hkdfSha512(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

}  // namespace qs
