/*
 * Reads and writes hardware addresses as text and sends the packet that wakes a computer. wake()
 * parses the address, builds the packet once, opens the sender, goes through the broadcast targets
 * and closes the sender again. The sender is passed in, so the same path serves the UDP socket and
 * any other DatagramSender. The UDP sender owns its descriptor and holds -1 while closed, which
 * lets close() be called repeatedly.
 */
#include "kit/device/wake_on_lan.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "kit/wire/known_hosts.h"

namespace qs {

bool UdpBroadcastSender::open() {
  // A descriptor still held would leak once fd_ is overwritten.
  close();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const int on = 1;
  // The system refuses to send to a broadcast address without this option, so failing to set it
  // counts as failing to open.
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    close();
    return false;
  }
  return true;
}

std::ptrdiff_t UdpBroadcastSender::send(ByteView datagram, const in_addr& to, std::uint16_t port) {
  if (fd_ < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = to;
  return ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address);
}

void UdpBroadcastSender::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace WakeOnLan {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<MacAddress> macBytes(std::string_view text) {
  MacAddress out{};
  std::size_t count = 0;
  std::size_t start = 0;
  // After a trailing separator start equals the size; substr() allows that and gives an empty
  // piece, which is skipped like the one between doubled separators.
  while (start <= text.size()) {
    const std::size_t separator = text.find_first_of(":-", start);
    const std::size_t end = separator == std::string_view::npos ? text.size() : separator;
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      // The count is tested before the write below, so a seventh group is refused instead of
      // running past the array.
      if (count == out.size() || piece.size() > 2) return std::nullopt;
      int value = 0;
      for (char c : piece) {
        const int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        // "1f" gives 1 * 16 + 15 = 31; a single "a" gives 10.
        value = value * 16 + digit;
      }
      out[count++] = static_cast<std::uint8_t>(value);
    }
    if (separator == std::string_view::npos) break;
    start = separator + 1;
  }
  if (count != out.size()) return std::nullopt;
  return out;
}

std::string formatted(const MacAddress& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i != 0) out += ':';
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 0x0F];
  }
  return out;
}

std::optional<std::string> normalizedMAC(std::string_view text) {
  const auto mac = macBytes(text);
  if (!mac) return std::nullopt;
  const MacAddress zero{};
  const MacAddress broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The lowest bit of the first byte marks a group address: a first byte of 01 is refused, 02
  // passes.
  if (*mac == zero || *mac == broadcast || ((*mac)[0] & 0x01) != 0) return std::nullopt;
  return formatted(*mac);
}

Bytes magicPacket(const MacAddress& mac) {
  Bytes packet(6, 0xFF);
  // 6 + 16 * 6 = 102 bytes, so the inserts below need no further allocation.
  packet.reserve(magicPacketSize);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

std::vector<std::string> broadcastTargets(const std::vector<std::string>& addresses) {
  std::set<std::string> targets{limitedBroadcast};
  for (const std::string& address : addresses) {
    if (!KnownHosts::dottedQuad(address)) continue;
    const auto pieces = KnownHosts::dottedPieces(address);
    std::string target;
    for (std::size_t i = 0; i < 3; ++i) {
      target.append(pieces[i]);
      target += '.';
    }
    target += "255";
    targets.insert(std::move(target));
  }
  return {targets.begin(), targets.end()};
}

bool wake(std::string_view mac, const std::vector<std::string>& addresses, DatagramSender& sender) {
  const auto bytes = macBytes(mac);
  if (!bytes) return false;
  const Bytes packet = magicPacket(*bytes);
  if (!sender.open()) return false;
  bool sent = false;
  for (const std::string& target : broadcastTargets(addresses)) {
    in_addr to{};
    if (::inet_pton(AF_INET, target.c_str(), &to) != 1) continue;
    // A failed or short send does not end the loop, since another target may still be reached.
    // True means that a packet left, not that the computer woke.
    if (sender.send(packet, to, port) == static_cast<std::ptrdiff_t>(packet.size())) sent = true;
  }
  sender.close();
  return sent;
}

bool wake(std::string_view mac, const std::vector<std::string>& addresses) {
  UdpBroadcastSender sender;
  return wake(mac, addresses, sender);
}

}  // namespace WakeOnLan
}  // namespace qs
