#pragma once
// The two cipher suites a connection can run in, as the whole system carries them around (sessions,
// prompts, the access log, the panel). The raw value is what travels in the handshake messages.
// A plain value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qs {

class CipherSuite {
 public:
  enum Value : std::uint8_t {
    // X25519, HKDF-SHA256, ChaCha20-Poly1305, no rekeying.
    classic,
    // X25519 + ML-KEM-1024, HKDF-SHA512, AES-256-GCM, periodic rekeying.
    pq1,
  };

  static constexpr std::string_view classicRaw = "classic";
  static constexpr std::string_view pq1Raw = "pq1";
  static constexpr std::string_view classicTitle = "Standard: X25519, ChaCha20-Poly1305";
  static constexpr std::string_view pq1Title = "Hardened: X25519 + ML-KEM-1024, AES-256-GCM";

  constexpr CipherSuite(Value value) : value_(value) {}

  // Exactly the two raw values, byte for byte and case-sensitive; anything else is absent.
  static constexpr std::optional<CipherSuite> fromRaw(std::string_view raw) {
    if (raw == classicRaw) return CipherSuite(classic);
    if (raw == pq1Raw) return CipherSuite(pq1);
    return std::nullopt;
  }

  static constexpr std::array<Value, 2> allCases = {classic, pq1};

  constexpr std::string_view rawValue() const { return value_ == pq1 ? pq1Raw : classicRaw; }
  constexpr std::string_view title() const { return value_ == pq1 ? pq1Title : classicTitle; }
  constexpr bool isHardened() const { return value_ == pq1; }
  constexpr operator Value() const { return value_; }

  // Whether this host can run the hardened suite. Our ML-KEM-1024 needs nothing from the operating
  // system, so the answer is true unless a test has switched it off for the moment. Read afresh on
  // every call, never cached.
  static bool hardenedAvailable();

  // While an object of this type lives, hardenedAvailable() answers false in the whole process, so
  // tests can reach the "not available" paths (unsupportedSuite, the client's standard-only
  // fallback). For test code only. It is deliberately not a stored setting: anything persistent
  // that turned the hardened suite off would be a downgrade lever.
  class UnavailableForTesting {
   public:
    UnavailableForTesting();
    ~UnavailableForTesting();
    UnavailableForTesting(const UnavailableForTesting&) = delete;
    UnavailableForTesting& operator=(const UnavailableForTesting&) = delete;
  };

 private:
  Value value_;
};

}  // namespace qs

template <>
struct std::hash<qs::CipherSuite> {
  std::size_t operator()(qs::CipherSuite suite) const noexcept {
    return std::hash<std::string_view>{}(suite.rawValue());
  }
};
