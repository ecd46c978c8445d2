// The addresses a direct session tells its device: which interfaces count, in which order, in which
// text form and how many, from fed interface lists and sysfs trees; and the real IPv4 reader against
// iproute2 on this machine.
#include "host/host_addresses.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/wire/known_hosts.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using Interface = HostAddresses::Interface;
using Strings = std::vector<std::string>;

// The loopback and point-to-point values include IFF_UP, so a case using them is dropped for its
// kind and not for being down. An interface that is down has flags 0.
constexpr unsigned up = IFF_UP;
constexpr unsigned loopback = IFF_UP | IFF_LOOPBACK;
constexpr unsigned pointToPoint = IFF_UP | IFF_POINTOPOINT;

// The text goes in unchecked, so a case can feed an unusable one such as 0.1.2.3. An interface
// with several addresses is several entries of the same name.
Interface v4(std::string name, unsigned flags, std::string address) { return Interface{std::move(name), flags, address}; }
// An entry without an IPv4 address (the link itself, or an IPv6 address).
Interface link(std::string name, unsigned flags) { return Interface{std::move(name), flags, std::nullopt}; }

// Feeds the rules a ready-made list, so the outcome does not depend on the machine's own
// interfaces.
TEST(HostIPv4Addresses, FollowTheInterfaceRules) {
  struct Case {
    const char* name;
    // nullopt is a list that could not be read. It gives an empty answer, not an error.
    std::optional<HostAddresses::Snapshot> interfaces;
    Strings expected;
  } cases[] = {
      {"the list cannot be read", std::nullopt, {}},
      {"only loopback and a point-to-point VPN",
       HostAddresses::Snapshot{v4("lo", loopback, "127.0.0.1"), v4("tun0", pointToPoint, "10.8.0.2")},
       {}},
      {"an interface that is down", HostAddresses::Snapshot{v4("eth0", 0, "192.168.1.5")}, {}},
      {"link-local is never told, nor one address twice",
       HostAddresses::Snapshot{v4("eth0", up, "169.254.10.1"), v4("eth0", up, "192.168.1.5"), link("eth0", up),
                               v4("eth0", up, "192.168.1.5")},
       {"192.168.1.5"}},
      {"unusable texts are left out",
       HostAddresses::Snapshot{v4("eth0", up, "0.1.2.3"), v4("eth1", up, "224.0.0.9"), v4("eth2", up, "10.0.0.7")},
       {"10.0.0.7"}},
      {"six usable addresses give the first four in the system's order",
       HostAddresses::Snapshot{v4("eth0", up, "10.0.0.6"), v4("eth0", up, "10.0.0.5"), v4("wlan0", up, "10.0.0.4"),
                               v4("br0", up, "10.0.0.3"), v4("veth1", up, "10.0.0.2"), v4("eth1", up, "10.0.0.1")},
       {"10.0.0.6", "10.0.0.5", "10.0.0.4", "10.0.0.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostAddresses::hostIPv4Addresses(c.interfaces), c.expected);
  }
}

// A sysfs tree in a temporary folder: class/net/<name>/{ifindex,type,address} and, for hardware, a
// device link.
class FakeSysfs {
 public:
  struct Net {
    std::string name;
    // Sets the order of the answer, whatever the order of the interface list.
    int index;
    // In the cases, Ethernet and Wi-Fi adapters carry 1, lo 772 and tun0 65534.
    int type;
    // Written as it stands, so empty or malformed text reaches the reader too.
    std::string address;
    // Whether the entry gets a device link. br0 and veth7 have type 1 and a global address like a
    // real adapter; the missing link is what sets them apart in this tree.
    bool hardware;
  };

  explicit FakeSysfs(const std::vector<Net>& nets) {
    const auto root = std::filesystem::path(folder_.path());
    // The target of the device links has to exist first, or they would dangle. All hardware
    // entries share this one folder.
    std::filesystem::create_directories(root / "devices" / "pci0000:00");
    for (const Net& net : nets) {
      const auto dir = root / "class" / "net" / net.name;
      std::filesystem::create_directories(dir);
      write(dir / "ifindex", std::to_string(net.index));
      write(dir / "type", std::to_string(net.type));
      write(dir / "address", net.address);
      if (net.hardware) std::filesystem::create_directory_symlink(root / "devices" / "pci0000:00", dir / "device");
    }
  }
  std::filesystem::path root() const { return folder_.path(); }

 private:
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // reader opens the file. An empty value leaves just the line break.
  static void write(const std::filesystem::path& file, const std::string& line) { std::ofstream(file) << line << "\n"; }
  TempFolder folder_{"qs-sysfs"};
};

// An address is told only when both sources agree: the interface list must show the name up with
// an IPv4 address, and the tree must show hardware with a usable address.
TEST(HostMACAddresses, FollowTheInterfaceRules) {
  using Net = FakeSysfs::Net;
  struct Case {
    const char* name;
    // The first byte of an address decides two cases: 02 has the locally administered bit (0x02)
    // set, as randomised addresses do, and 01 has the group bit (0x01) set. 3c and 00 have
    // neither.
    std::vector<Net> nets;
    // Matched to the tree by interface name.
    HostAddresses::Snapshot interfaces;
    // In the last case the indexes 2 and 3 share one address, which takes one place of the four,
    // so 4, 5 and 6 still fit and index 10 falls off. Indexes compared as text would put 10 before
    // 2 and fail the case.
    Strings expected;
  } cases[] = {
      {"Ethernet and Wi-Fi with IPv4, in interface-index order",
       {{"wlan0", 3, 1, "00:1b:63:84:45:e6", true}, {"eth0", 2, 1, "3c:22:fb:01:02:03", true}},
       {v4("wlan0", up, "192.168.1.9"), v4("eth0", up, "192.168.1.5")},
       {"3c:22:fb:01:02:03", "00:1b:63:84:45:e6"}},
      {"upper case with hyphens is told with colons in lower case",
       {{"eth0", 2, 1, "00-1B-63-84-45-E6", true}},
       {v4("eth0", up, "192.168.1.5")},
       {"00:1b:63:84:45:e6"}},
      {"a randomised Wi-Fi address is left out",
       {{"wlan0", 3, 1, "02:1b:63:84:45:e6", true}, {"eth0", 2, 1, "3c:22:fb:01:02:03", true}},
       {v4("wlan0", up, "192.168.1.9"), v4("eth0", up, "192.168.1.5")},
       {"3c:22:fb:01:02:03"}},
      {"an adapter that is up without IPv4 is left out",
       {{"eth0", 2, 1, "3c:22:fb:01:02:03", true}},
       {link("eth0", up)},
       {}},
      {"a bridge and a veth with global addresses are left out",
       {{"br0", 4, 1, "3c:22:fb:0a:0b:0c", false}, {"veth7", 5, 1, "3c:22:fb:0d:0e:0f", false},
        {"eth0", 2, 1, "3c:22:fb:01:02:03", true}},
       {v4("br0", up, "10.1.0.1"), v4("veth7", up, "10.2.0.1"), v4("eth0", up, "192.168.1.5")},
       {"3c:22:fb:01:02:03"}},
      {"a USB Ethernet adapter counts",
       {{"enx00e04c680001", 7, 1, "00:e0:4c:68:00:01", true}},
       {v4("enx00e04c680001", up, "192.168.7.2")},
       {"00:e0:4c:68:00:01"}},
      {"loopback, tunnels and interfaces that are down are left out",
       {{"lo", 1, 772, "00:00:00:00:00:00", false}, {"tun0", 6, 65534, "", false},
        {"eth1", 8, 1, "3c:22:fb:01:02:04", true}},
       {v4("lo", loopback, "127.0.0.1"), v4("tun0", pointToPoint, "10.8.0.2"), v4("eth1", 0, "192.168.2.5")},
       {}},
      {"group, broadcast and all-zero addresses are left out",
       {{"eth0", 2, 1, "01:00:5e:00:00:01", true}, {"eth1", 3, 1, "ff:ff:ff:ff:ff:ff", true},
        {"eth2", 4, 1, "00:00:00:00:00:00", true}, {"eth3", 5, 1, "not an address", true}},
       {v4("eth0", up, "10.0.0.1"), v4("eth1", up, "10.0.0.2"), v4("eth2", up, "10.0.0.3"), v4("eth3", up, "10.0.0.4")},
       {}},
      {"one address on two interfaces is told once; at most four",
       {{"eth0", 2, 1, "3c:22:fb:01:02:01", true}, {"eth1", 3, 1, "3c:22:fb:01:02:01", true},
        {"eth2", 4, 1, "3c:22:fb:01:02:02", true}, {"eth3", 5, 1, "3c:22:fb:01:02:03", true},
        {"eth4", 6, 1, "3c:22:fb:01:02:04", true}, {"eth5", 10, 1, "3c:22:fb:01:02:05", true}},
       {v4("eth5", up, "10.0.0.6"), v4("eth4", up, "10.0.0.5"), v4("eth3", up, "10.0.0.4"), v4("eth2", up, "10.0.0.3"),
        v4("eth1", up, "10.0.0.2"), v4("eth0", up, "10.0.0.1")},
       {"3c:22:fb:01:02:01", "3c:22:fb:01:02:02", "3c:22:fb:01:02:03", "3c:22:fb:01:02:04"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so no interface is carried over from the one before.
    FakeSysfs sysfs(c.nets);
    EXPECT_EQ(HostAddresses::hostMACAddresses(c.interfaces, sysfs.root()), c.expected);
  }
}

TEST(HostMACAddresses, NothingWhenTheListOrTheTreeIsMissing) {
  // The tree holds a good adapter, so the empty answer to the first call comes from the missing
  // list alone.
  FakeSysfs sysfs({{"eth0", 2, 1, "3c:22:fb:01:02:03", true}});
  EXPECT_TRUE(HostAddresses::hostMACAddresses(std::nullopt, sysfs.root()).empty());
  EXPECT_TRUE(HostAddresses::hostMACAddresses(HostAddresses::Snapshot{v4("eth0", up, "10.0.0.1")},
                                              "/nonexistent-sysfs")
                  .empty());
}

// nullopt means that no pipe could be opened. A command that does not exist still starts a shell
// and gives empty text, so callers check for both. The exit status is dropped when the pipe
// closes.
std::optional<std::string> commandOutput(const char* command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command, "r"), &::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

// iproute2 reads the same kernel tables through its own code; its answer, put through the same
// rules, must be ours.
TEST(HostIPv4Addresses, TheRealReaderAgreesWithIproute2) {
  const auto text = commandOutput("ip -j -4 addr show 2>/dev/null");
  ASSERT_TRUE(text && !text->empty()) << "iproute2 is missing (scripts/install-deps.sh installs it)";
  // With exceptions off, malformed text becomes a discarded value, which is not an array, so the
  // next line fails the test instead of a throw.
  const auto links = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_TRUE(links.is_array());
  Strings expected;
  for (const auto& linkEntry : links) {
    // An entry without flags gets an empty array, does not count as up and is skipped.
    const auto flags = linkEntry.value("flags", nlohmann::json::array());
    const auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
    if (!has("UP") || has("LOOPBACK") || has("POINTOPOINT")) continue;
    for (const auto& address : linkEntry.value("addr_info", nlohmann::json::array())) {
      if (address.value("family", "") != "inet") continue;
      const std::string local = address.value("local", "");
      // This is the project's own check, so the comparison tests the reading of the interfaces;
      // which texts are usable is pinned by the fixed cases above.
      if (!KnownHosts::isUsable(local)) continue;
      // Keeps the first four different addresses in the order ip lists them, since the comparison
      // below heeds order.
      if (std::find(expected.begin(), expected.end(), local) == expected.end() && expected.size() < 4) {
        expected.push_back(local);
      }
    }
  }
  // Without an argument the function reads this machine's interfaces. With no usable address both
  // sides are empty, and that counts as agreement.
  EXPECT_EQ(HostAddresses::hostIPv4Addresses(), expected);
}

}  // namespace
}  // namespace qs
