#pragma once
// The addresses a device that reached the host on the local network is told right after it
// authenticated, so that it can find the host again and wake it over the network: at most 4 IPv4
// addresses and at most 4 hardware addresses of wired and wireless interfaces. Neither is cached;
// both read the system afresh at every call, on any thread.
//
// Both read through seams that tests feed: the interface list (what getifaddrs answers) and the
// root of the sysfs tree ("/sys" on a real system).
//
// A hardware address counts only for real Ethernet or Wi-Fi hardware: an interface of type 1 (Wi-Fi
// reports 1 too) with a "device" link. Bridges, veth pairs, bonds, tun/tap and container interfaces
// have no device link, and their addresses wake nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qs {

struct HostAddresses {
  static constexpr std::size_t maxAddresses = 4;

  // One entry of the interface list, in the system's order (an interface appears once per address).
  struct Interface {
    std::string name;
    unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK, IFF_POINTOPOINT, ...
    // The entry's address as numeric text when it is IPv4 and the system could write it; absent for
    // entries of other families, entries without an address and addresses that could not be written.
    std::optional<std::string> ipv4;
  };
  using Snapshot = std::vector<Interface>;

  // The system's interface list now; absent when it cannot be read.
  static std::optional<Snapshot> readInterfaces();

  // The IPv4 addresses of interfaces that are up and neither loopback nor point-to-point, usable as
  // known-host addresses (KnownHosts::isUsable), without repeats, first 4 in the list's order.
  static std::vector<std::string> hostIPv4Addresses(const std::optional<Snapshot>& interfaces);
  // The hardware addresses (lower-case, colon-separated) of Ethernet and Wi-Fi hardware that is up,
  // not loopback and has an IPv4 address, in interface-index order; group, all-zero, all-FF and
  // locally administered (randomised) addresses are left out; without repeats, first 4.
  static std::vector<std::string> hostMACAddresses(const std::optional<Snapshot>& interfaces,
                                                   const std::filesystem::path& sysfsRoot);

  // The same, read from this system.
  static std::vector<std::string> hostIPv4Addresses();
  static std::vector<std::string> hostMACAddresses();
};

}  // namespace qs
