#pragma once
// What the handshake tests share: readable failures and fixed identities.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "kit/channel/device_identity.h"
#include "kit/channel/handshake.h"

namespace qs {

inline void PrintTo(HandshakeError error, std::ostream* os) { *os << handshakeErrorName(error); }

namespace handshake_test {

// Why a step failed, for assertion messages.
template <typename T>
std::string describe(const HandshakeResult<T>& result) {
  if (result.ok()) return "ok";
  if (result.error()) return std::string(handshakeErrorName(*result.error()));
  return "crypto failure " + std::to_string(static_cast<int>(*result.cryptoFailure()));
}

// An identity whose private key is 32 copies of one byte, so runs are reproducible.
inline DeviceIdentity fixedIdentity(std::uint8_t fill) {
  return *DeviceIdentity::fromRawBytes(Bytes(32, fill));
}

}  // namespace handshake_test
}  // namespace qs
