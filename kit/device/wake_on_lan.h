#pragma once
// The one rule by which the system reads and writes Ethernet hardware addresses as text, and the
// Wake-on-LAN magic packet a device sends to wake a sleeping computer.
//
// Address text is six groups of one or two hexadecimal digits (either case) separated by ":" or "-",
// mixed or doubled separators allowed. The normalized form is six lower-case pairs joined by ":".
// A usable address is unicast and not all zero or all 0xFF; locally assigned addresses (bit 0x02)
// are not judged here. Pure functions except wake(); any thread.

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/bytes.h"

namespace qs {

// Sends the magic packet; the real one is an IPv4 UDP socket with SO_BROADCAST, tests record.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Opens the socket with broadcasting on; false when that fails (nothing is then sent).
  virtual bool open() = 0;
  // One datagram to the address and port; the number of bytes the system took, or -1.
  virtual std::ptrdiff_t send(ByteView datagram, const in_addr& to, std::uint16_t port) = 0;
  virtual void close() = 0;
};

class UdpBroadcastSender final : public DatagramSender {
 public:
  ~UdpBroadcastSender() override { close(); }
  bool open() override;
  std::ptrdiff_t send(ByteView datagram, const in_addr& to, std::uint16_t port) override;
  void close() override;

 private:
  int fd_ = -1;
};

namespace WakeOnLan {

using MacAddress = std::array<std::uint8_t, 6>;

inline constexpr std::uint16_t port = 9;
inline constexpr std::size_t magicPacketSize = 102;
inline constexpr const char* limitedBroadcast = "255.255.255.255";

std::optional<MacAddress> macBytes(std::string_view text);
// Absent for text that is no address, and for the all-zero, all-0xFF and group addresses.
std::optional<std::string> normalizedMAC(std::string_view text);
std::string formatted(const MacAddress& mac);

// Six 0xFF bytes, then the address sixteen times.
Bytes magicPacket(const MacAddress& mac);

// Where wake() sends: "255.255.255.255" and, for each dotted-quad address, its /24 broadcast written
// with the address's own first three pieces (so "192.168.010.20" gives "192.168.010.255", which
// converts to no address and is skipped). Each target once.
std::vector<std::string> broadcastTargets(const std::vector<std::string>& addresses);

// The packet once to port 9 of every target that inet_pton converts; true when at least one send
// went out whole. False without opening a socket when `mac` is no address text.
bool wake(std::string_view mac, const std::vector<std::string>& addresses, DatagramSender& sender);
bool wake(std::string_view mac, const std::vector<std::string>& addresses);

}  // namespace WakeOnLan
}  // namespace qs
