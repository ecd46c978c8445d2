/*
 * Checks waking a device over the network, from reading its address to the datagrams that arrive.
 * The text tests cover parsing, and the packet test covers the payload. The wake tests use a
 * sender that records its calls, to see which broadcast addresses are chosen and how failures are
 * reported. The last test uses the real sender between two network namespaces and needs root and
 * the ip tool.
 */
#include "kit/device/wake_on_lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qs {
namespace {

using WakeOnLan::MacAddress;

TEST(WakeOnLanText, Reading) {
  struct Case {
    std::string text;
    std::optional<MacAddress> bytes;
    std::optional<std::string> normalized;
  };
  const MacAddress abc{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0};
  // Colons and hyphens may be mixed and empty parts are skipped, but exactly six parts of one or
  // two hex digits must remain. All zeros, all ones and a group address (lowest bit of the first
  // byte set) are read as bytes yet get no normalised text. In the last case the length is given
  // explicitly so that the NUL stays in the string; cut off there, the final part would be a valid
  // single digit.
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:f0", abc, "aa:bb:cc:dd:ee:f0"},
      {"AA-BB-CC-DD-EE-F0", abc, "aa:bb:cc:dd:ee:f0"},
      {"aA:Bb-cc:dd-EE:f0", abc, "aa:bb:cc:dd:ee:f0"},
      {"aa::bb:cc:dd:ee:f0", abc, "aa:bb:cc:dd:ee:f0"},
      {":aa:bb:cc--dd:ee:f0-", abc, "aa:bb:cc:dd:ee:f0"},
      {"0:1:2:3:4:5", MacAddress{0, 1, 2, 3, 4, 5}, "00:01:02:03:04:05"},
      {"02:00:00:00:00:01", MacAddress{2, 0, 0, 0, 0, 1}, "02:00:00:00:00:01"},
      // Read, but no address to tell or wake.
      {"00:00:00:00:00:00", MacAddress{}, std::nullopt},
      {"ff:ff:ff:ff:ff:ff", MacAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, std::nullopt},
      {"01:00:5e:00:00:fb", MacAddress{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, std::nullopt},
      {"aa:bb:cc:dd:ee", std::nullopt, std::nullopt},
      {"aa:bb:cc:dd:ee:f0:11", std::nullopt, std::nullopt},
      {"aa:bb:cc:dd:ee:f00", std::nullopt, std::nullopt},
      {"aa:bb:cc:dd:ee:g0", std::nullopt, std::nullopt},
      {"aabbccddeef0", std::nullopt, std::nullopt},
      {"aa.bb.cc.dd.ee.f0", std::nullopt, std::nullopt},
      {"aa:bb:cc:dd:ee:+f", std::nullopt, std::nullopt},
      {"aa:bb:cc:dd:ee: f", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::string("aa:bb:cc:dd:ee:f\0", 17), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WakeOnLan::macBytes(c.text), c.bytes);
    EXPECT_EQ(WakeOnLan::normalizedMAC(c.text), c.normalized);
  }
}

TEST(WakeOnLanPacket, SixFFThenSixteenCopies) {
  const MacAddress mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Bytes packet = WakeOnLan::magicPacket(mac);
  // Six bytes of FF and 16 copies of six bytes make 6 + 96 = 102.
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  // Subtracting the six leading bytes lines the index up with the address: byte 6 is its first
  // byte, and byte 101 gives 95 % 6 = 5, its last.
  for (std::size_t i = 6; i < packet.size(); ++i) EXPECT_EQ(packet[i], mac[(i - 6) % 6]) << i;
}

// Takes the place of the socket and records what it is told. Its public fields are set before a
// wake to make opening or sending fail, and read afterwards.
class RecordingSender final : public DatagramSender {
 public:
  bool openWorks = true;
  // Taken off the returned byte count: 1 imitates a partial send, and one more than the packet's
  // size gives -1, the usual sign of an error.
  std::ptrdiff_t shortBy = 0;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> targets;
  Bytes lastPacket;

  bool open() override {
    ++opened;
    return openWorks;
  }
  std::ptrdiff_t send(ByteView datagram, const in_addr& to, std::uint16_t port) override {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &to, text, sizeof text);
    // Address and port are joined into one text, so a wrong port shows up in the same comparison
    // as a wrong address.
    targets.push_back(std::string(text) + ":" + std::to_string(port));
    lastPacket.assign(datagram.begin(), datagram.end());
    return static_cast<std::ptrdiff_t>(datagram.size()) - shortBy;
  }
  void close() override { ++closed; }
};

TEST(WakeOnLanWake, TargetsFromAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::string> targets;  // sorted
  };
  const Case cases[] = {
      {"two on one network, IPv6 and a short one",
       {"192.168.1.20", "192.168.1.30", "fe80::1", "10.0.0"},
       {"192.168.1.255:9", "255.255.255.255:9"}},
      {"no addresses", {}, {"255.255.255.255:9"}},
      // Written with a leading zero: the target text does not convert, so nothing aims at 8.x.
      {"leading zeros aim nowhere", {"192.168.010.20"}, {"255.255.255.255:9"}},
      {"two networks", {"10.1.2.3", "172.16.5.6"}, {"10.1.2.255:9", "172.16.5.255:9", "255.255.255.255:9"}},
      {"a plus sign aims nowhere", {"+10.1.2.3"}, {"255.255.255.255:9"}},
      {"not a number", {"10.1.x.3", "10.1.2.300"}, {"255.255.255.255:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSender sender;
    EXPECT_TRUE(WakeOnLan::wake("aa:bb:cc:dd:ee:f0", c.addresses, sender));
    // Sorted because the order of sending is not part of what is checked.
    std::sort(sender.targets.begin(), sender.targets.end());
    EXPECT_EQ(sender.targets, c.targets);
    EXPECT_EQ(sender.lastPacket, WakeOnLan::magicPacket(*WakeOnLan::macBytes("aa:bb:cc:dd:ee:f0")));
    // The sender must be closed exactly once after use, or a real socket would leak.
    EXPECT_EQ(sender.closed, 1);
  }
}

TEST(WakeOnLanWake, Failures) {
  RecordingSender badMac;
  EXPECT_FALSE(WakeOnLan::wake("aa:bb:cc", {"10.0.0.1"}, badMac));
  // The address is checked before the sender is opened, so a bad one touches no network at all.
  EXPECT_EQ(badMac.opened, 0);

  RecordingSender noSocket;
  noSocket.openWorks = false;
  EXPECT_FALSE(WakeOnLan::wake("aa:bb:cc:dd:ee:f0", {"10.0.0.1"}, noSocket));
  EXPECT_TRUE(noSocket.targets.empty());

  RecordingSender shortSend;
  shortSend.shortBy = 1;
  EXPECT_FALSE(WakeOnLan::wake("aa:bb:cc:dd:ee:f0", {"10.0.0.1"}, shortSend));
  // A short send to one target does not stop the next: both are tried, although the result is
  // already false.
  EXPECT_EQ(shortSend.targets.size(), 2u);
  EXPECT_EQ(shortSend.closed, 1);

  RecordingSender failedSend;
  // The packet has 102 bytes, and 102 - 103 is -1.
  failedSend.shortBy = 103;  // -1
  EXPECT_FALSE(WakeOnLan::wake("aa:bb:cc:dd:ee:f0", {}, failedSend));
}

// Two network namespaces made for this test and joined by a veth pair: the real sender runs in one,
// a receiver on port 9 in the other, so nothing leaves the test's own namespaces.
class NamespacePair {
 public:
  // Putting the process id into the names keeps test runs that overlap from taking each other's
  // namespaces.
  NamespacePair()
      : tx_("qs-wol-tx-" + std::to_string(::getpid())), rx_("qs-wol-rx-" + std::to_string(::getpid())) {
    ok_ = run("ip netns add " + tx_) && run("ip netns add " + rx_) &&
          run("ip -n " + tx_ + " link add wt type veth peer name wr netns " + rx_) &&
          run("ip -n " + tx_ + " addr add 192.168.77.1/24 dev wt") && run("ip -n " + tx_ + " link set wt up") &&
          run("ip -n " + tx_ + " link set lo up") && run("ip -n " + tx_ + " route add default dev wt") &&
          run("ip -n " + rx_ + " addr add 192.168.77.2/24 dev wr") && run("ip -n " + rx_ + " link set wr up") &&
          cameUp(tx_, "wt") && cameUp(rx_, "wr");
  }
  // Runs after a failed setup too; deleting a namespace that was not created just fails quietly.
  // Deleting one also removes the veth end inside it.
  ~NamespacePair() {
    run("ip netns del " + tx_);
    run("ip netns del " + rx_);
  }
  bool ok() const { return ok_; }
  const std::string& tx() const { return tx_; }
  const std::string& rx() const { return rx_; }

  // Moves the calling thread into the namespace.
  static bool enter(const std::string& name) {
    // Named namespaces are files in this folder, and setns takes an open descriptor of one. The
    // descriptor can be closed once the switch is made.
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // This affects the calling thread alone, so callers run it in a short-lived thread and the
    // test's main thread stays where it was.
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
  }

 private:
  static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

  // The kernel turns a veth's carrier on in deferred work (up to a second later) and drops what is
  // sent before then, so wait until the link reports itself up.
  static bool cameUp(const std::string& space, const std::string& link) {
    // At most 100 tries with 50 ms between them, about five seconds, and then the setup counts as
    // failed instead of hanging.
    for (int tries = 0; tries < 100; ++tries) {
      // The shell reports the status of the last command in a pipe, so this is true when grep
      // finds the text.
      if (run("ip -n " + space + " -o link show " + link + " | grep -q 'state UP'")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string tx_;
  std::string rx_;
  bool ok_ = false;
};

TEST(WakeOnLanWake, RealSenderReachesBothBroadcastsOnceInATestNamespace) {
  NamespacePair namespaces;
  ASSERT_TRUE(namespaces.ok()) << "could not set up the test's network namespaces (iproute2, root)";

  // Set by the thread below; -1 stands for any failure there. The join comes before the value is
  // read, so no lock is needed.
  int receiver = -1;
  std::thread([&] {
    if (!NamespacePair::enter(namespaces.rx())) return;
    // A socket keeps the namespace it was created in. The main thread can therefore read from it
    // later without entering that namespace.
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks the kernel to deliver each datagram's destination address along with it. Both
    // broadcasts carry the same bytes, so this is the one way to tell them apart.
    const int on = 1;
    ::setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(WakeOnLan::port);
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(receiver);
      receiver = -1;
    }
  }).join();
  ASSERT_GE(receiver, 0);

  bool sent = false;
  std::thread([&] {
    if (!NamespacePair::enter(namespaces.tx())) return;
    // The first two addresses share a network and give a single target. The one with a leading
    // zero and the IPv6 one give none, so two datagrams are expected in all.
    sent = WakeOnLan::wake("02:11:22:33:44:55", {"192.168.77.1", "192.168.77.40", "192.168.077.1", "fe80::1"});
  }).join();
  EXPECT_TRUE(sent);

  std::map<std::string, int> arrivals;
  // Reads until nothing has arrived for 500 ms, not until two datagrams are in, so an unwanted
  // third would be noticed.
  for (;;) {
    pollfd p{receiver, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    std::uint8_t buffer[256];
    // Control messages are read in place through cmsghdr pointers, so the buffer needs that type's
    // alignment.
    alignas(cmsghdr) char control[256];
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(receiver, &message, 0);
    if (got < 0) break;
    EXPECT_EQ(Bytes(buffer, buffer + got), WakeOnLan::magicPacket(*WakeOnLan::macBytes("02:11:22:33:44:55")));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      // Other control messages may be delivered too; only the packet information holds the
      // destination.
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info{};
      // Copied out because the data of a control message need not be aligned for this structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
      ++arrivals[text];
    }
  }
  ::close(receiver);
  // Comparing the whole map checks that both broadcasts arrived, that each came once and that
  // nothing else did.
  EXPECT_EQ(arrivals, (std::map<std::string, int>{{"192.168.77.255", 1}, {"255.255.255.255", 1}}));
}

}  // namespace
}  // namespace qs
