#pragma once
// The suite rule: after the handshake, whether a device that negotiated the standard suite must be
// refused, and the texts of the refusal. A device that once came in with the hardened suite is
// refused whenever it comes with the standard one (a downgrade), whatever the settings say; otherwise
// the standard suite is refused only while the host requires the hardened one.
//
// The device recognises a refusal by the beginning of the text it is sent (the Wire headlines
// below), so those beginnings never change. Plain values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/channel/cipher_suite.h"

namespace qs {

namespace Wire {
inline constexpr std::string_view downgradeRefusedPrefix = "This device previously used hardened encryption";
inline constexpr std::string_view hardenedRequiredPrefix = "This computer requires hardened encryption";
inline constexpr std::string_view hardenedUnavailablePrefix = "This computer cannot use hardened encryption";
}  // namespace Wire

class SuiteRefusal {
 public:
  enum Value : std::uint8_t {
    downgrade,    // the device used the hardened suite here before and now negotiated the standard one
    required,     // the host requires the hardened suite, can run it, and the device did not take it
    unavailable,  // the host requires the hardened suite but cannot run it
  };

  static constexpr std::array<Value, 3> allCases = {downgrade, required, unavailable};

  constexpr SuiteRefusal(Value value) : value_(value) {}  // NOLINT: a case is a refusal

  // First match wins: the hardened suite is never refused; a device marked hardened is refused as a
  // downgrade; without the option nothing is refused; with it, required or unavailable after what
  // this host can run.
  static std::optional<SuiteRefusal> check(CipherSuite suite, bool peerUsedHardened, bool requireHardened,
                                           bool hardenedAvailable);

  // The device side's reading of an error text from the host: the case whose headline the text
  // begins with, tried in case order; absent for any other text.
  static std::optional<SuiteRefusal> fromMessageFromHost(std::string_view message);

  // "downgrade", "required" or "unavailable"; exactly those, case-sensitive.
  static std::optional<SuiteRefusal> fromRaw(std::string_view raw);
  std::string_view rawValue() const;

  // The headline (a Wire constant) that begins messageForDevice().
  std::string_view headline() const;
  // The error text sent to the refused device, telling it what to change.
  std::string messageForDevice() const;
  // The description of the refused-session event on the host, for a device of the given name.
  std::string messageOnHost(std::string_view device) const;

  constexpr operator Value() const { return value_; }  // NOLINT: switch over the cases

 private:
  Value value_;
};

}  // namespace qs
