#pragma once
// What the cipher tests share: a virtual clock for rekey policies, fixed session keys, and the
// bare AEAD of each suite for looking inside sealed bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/crypto/aead.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/rekey_policy.h"
#include "kit/channel/session_keys.h"

namespace qs::testing {

// Microseconds that move only when the test says so; safe to read from any thread.
class VirtualClock {
 public:
  static constexpr std::uint64_t start = 1'000'000'000'000;

  std::uint64_t now() const { return micros_->load(); }
  void advance(std::uint64_t micros) { micros_->fetch_add(micros); }
  void advanceSeconds(double seconds) { advance(static_cast<std::uint64_t>(seconds * 1'000'000.0)); }

  RekeyPolicy::Clock clock() const {
    return [micros = micros_] { return micros->load(); };
  }
  RekeyPolicy policy(double interval = RekeyPolicy::defaultInterval,
                     std::uint64_t maxMessages = RekeyPolicy::defaultMaxMessages,
                     double grace = RekeyPolicy::defaultGrace) const {
    return RekeyPolicy(interval, maxMessages, grace).withClock(clock());
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> micros_ = std::make_shared<std::atomic<std::uint64_t>>(start);
};

inline Bytes filled(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + 7 * i);
  return out;
}

// Four different keys; the hardened suite also gets a 64-byte salt.
inline SessionKeys testKeys(CipherSuite suite, std::uint8_t seed = 1) {
  SessionKeys keys;
  keys.clientToHost = SecretBytes(filled(32, static_cast<std::uint8_t>(seed + 0x10)));
  keys.hostToClient = SecretBytes(filled(32, static_cast<std::uint8_t>(seed + 0x20)));
  keys.datagramClientToHost = SecretBytes(filled(32, static_cast<std::uint8_t>(seed + 0x30)));
  keys.datagramHostToClient = SecretBytes(filled(32, static_cast<std::uint8_t>(seed + 0x40)));
  keys.pairingCode = "123456";
  keys.suite = suite;
  if (suite.isHardened()) keys.rekeySalt = filled(64, static_cast<std::uint8_t>(seed + 0x50));
  return keys;
}

inline Aead::Algorithm algorithmOf(CipherSuite suite) {
  return suite.isHardened() ? Aead::Algorithm::aes256Gcm : Aead::Algorithm::chaCha20Poly1305;
}

// Four zero bytes and the counter big-endian, written out here rather than taken from the code under
// test.
inline Bytes rawNonce(std::uint64_t counter) {
  Bytes nonce(12, 0);
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// Opens `sealed` (ciphertext and tag) under a key and the nonce of a counter, as the bare AEAD.
inline std::optional<Bytes> rawOpen(CipherSuite suite, ByteView key, std::uint64_t counter, ByteView sealed) {
  auto aead = Aead::create(algorithmOf(suite), key);
  if (!aead) return std::nullopt;
  return aead->open(rawNonce(counter), sealed);
}

// Seals as the bare AEAD.
inline Bytes rawSeal(CipherSuite suite, ByteView key, std::uint64_t counter, ByteView plaintext) {
  auto aead = Aead::create(algorithmOf(suite), key);
  return aead ? aead->seal(rawNonce(counter), plaintext).value_or(Bytes{}) : Bytes{};
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace qs::testing
