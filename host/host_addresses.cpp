/*
 * Collects the IPv4 and hardware addresses of this computer. One snapshot of the system's
 * interfaces feeds two filters, and the hardware filter joins it by interface name with what sysfs
 * tells about each interface. A failed snapshot gives an empty list rather than an error. Both
 * lists are free of duplicates and end at maxAddresses.
 */
#include "host/host_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "kit/device/wake_on_lan.h"
#include "kit/wire/known_hosts.h"

namespace qs {

namespace {

constexpr const char* defaultSysfsRoot = "/sys";
constexpr int etherType = 1;  // ARPHRD_ETHER; Wi-Fi interfaces report it as well
// Bit in the first byte of a hardware address that marks it as assigned by software: 0x52 has it,
// 0x3c does not.
constexpr std::uint8_t locallyAdministered = 0x02;
constexpr std::size_t numericHostBuffer = 1025;

// Past the limit new entries are dropped silently, so the order of the calls decides which
// addresses are kept.
void addOnce(std::vector<std::string>& into, std::string text) {
  if (into.size() >= HostAddresses::maxAddresses) return;
  if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(std::move(text));
}

// The first line of a small sysfs attribute; absent when it cannot be read.
std::optional<std::string> attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> numberAttribute(const std::filesystem::path& file) {
  const auto text = attribute(file);
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used, 10);
    // The whole text must be a number: "12ab" stops after 2 of 4 characters and is refused. A
    // value out of range throws and also ends as absent.
    if (used != text->size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

struct NetClass {
  long long index;
  std::string name;
};

// The interfaces sysfs lists, by interface index.
std::vector<NetClass> netClass(const std::filesystem::path& sysfsRoot) {
  std::vector<NetClass> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(sysfsRoot / "class" / "net", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const auto index = numberAttribute(entry.path() / "ifindex");
    // An interface whose index cannot be read is kept with 0 and sorts ahead of the real ones,
    // which start at 1.
    out.push_back(NetClass{index.value_or(0), name});
  }
  // Directory order is unspecified; sorting makes the result repeatable, with the name breaking
  // ties.
  std::sort(out.begin(), out.end(), [](const NetClass& a, const NetClass& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  return out;
}

bool isHardware(const std::filesystem::path& folder) {
  std::error_code ec;
  // An absent type compares unequal to etherType. Bridges and similar virtual interfaces have the
  // Ethernet type but no device entry, so they fail the second test.
  return numberAttribute(folder / "type") == etherType && std::filesystem::exists(folder / "device", ec);
}

}  // namespace

std::optional<HostAddresses::Snapshot> HostAddresses::readInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  Snapshot out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    Interface item;
    item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.flags = entry->ifa_flags;
    // The address may be null, and an interface is listed once per address, so a name can occur
    // several times in the snapshot.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      char host[numericHostBuffer];
      if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        item.ipv4 = std::string(host);
      }
    }
    out.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> HostAddresses::hostIPv4Addresses(const std::optional<Snapshot>& interfaces) {
  std::vector<std::string> out;
  if (!interfaces) return out;
  for (const Interface& entry : *interfaces) {
    if (!entry.ipv4) continue;
    // Loopback addresses reach only this computer, and point-to-point links such as tunnels are
    // left out too.
    if ((entry.flags & IFF_UP) == 0 || (entry.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
    if (KnownHosts::isUsable(*entry.ipv4)) addOnce(out, *entry.ipv4);
  }
  return out;
}

std::vector<std::string> HostAddresses::hostMACAddresses(const std::optional<Snapshot>& interfaces,
                                                         const std::filesystem::path& sysfsRoot) {
  std::vector<std::string> out;
  if (!interfaces) return out;
  // Point-to-point interfaces are not excluded here: they have no hardware address to tell anyway.
  std::set<std::string> withIPv4;
  // Only names of running interfaces with an IPv4 address are gathered; the set absorbs repeated
  // names.
  for (const Interface& entry : *interfaces) {
    if (entry.ipv4 && (entry.flags & IFF_UP) != 0 && (entry.flags & IFF_LOOPBACK) == 0) withIPv4.insert(entry.name);
  }
  for (const NetClass& candidate : netClass(sysfsRoot)) {
    if (withIPv4.count(candidate.name) == 0) continue;
    const auto folder = sysfsRoot / "class" / "net" / candidate.name;
    if (!isHardware(folder)) continue;
    const auto text = attribute(folder / "address");
    if (!text) continue;
    const auto normalized = WakeOnLan::normalizedMAC(*text);
    if (!normalized) continue;
    const auto bytes = WakeOnLan::macBytes(*normalized);
    if (!bytes || ((*bytes)[0] & locallyAdministered) != 0) continue;
    addOnce(out, *normalized);
  }
  return out;
}

std::vector<std::string> HostAddresses::hostIPv4Addresses() { return hostIPv4Addresses(readInterfaces()); }

std::vector<std::string> HostAddresses::hostMACAddresses() {
  return hostMACAddresses(readInterfaces(), defaultSysfsRoot);
}

}  // namespace qs
