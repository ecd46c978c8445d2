// The address texts a device receives from a host: the IPv4 test and the hardware-address rule never
// fail unsafely, and a normalized hardware address reads back as the same bytes and normalizes to
// itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kit/device/wake_on_lan.h"
#include "kit/wire/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qs::KnownHosts::isUsable(text)) qs::fuzzCheck(qs::KnownHosts::dottedQuad(text).has_value());
  (void)qs::WakeOnLan::broadcastTargets({std::string(text)});
  const auto bytes = qs::WakeOnLan::macBytes(text);
  if (const auto normalized = qs::WakeOnLan::normalizedMAC(text)) {
    qs::fuzzCheck(bytes.has_value() && normalized->size() == 17);
    qs::fuzzCheck(qs::WakeOnLan::macBytes(*normalized) == bytes);
    qs::fuzzCheck(qs::WakeOnLan::normalizedMAC(*normalized) == normalized);
  }
  return 0;
}
