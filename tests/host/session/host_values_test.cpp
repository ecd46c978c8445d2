// The small values of the host: the remote address text (checked against Python's ipaddress), the
// confirmation refusal texts, the end causes' labels and the computer's name.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/confirmation_answer.h"
#include "host/endpoint_text.h"
#include "host/host_name.h"
#include "host/session/session_end_cause.h"

namespace qs {
namespace {

// The table covers the forms that change on the way: an IPv4-mapped address becomes plain dotted
// IPv4 without brackets, and a scope such as "%2" is dropped. A single zero group stays written as
// 0, while a longer run shrinks to "::". Ports 0 and 65535 are the ends of the range.
TEST(EndpointText, Examples) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* text;
  };
  const Case cases[] = {
      {"192.168.1.20", 80, "192.168.1.20:80"},
      {"::ffff:192.168.1.20", 80, "192.168.1.20:80"},
      {"::1", 9, "[::1]:9"},
      {"fe80::1%2", 47800, "[fe80::1]:47800"},
      {"2001:db8::", 0, "[2001:db8::]:0"},
      {"2001:db8:0:1:1:1:1:1", 65535, "[2001:db8:0:1:1:1:1:1]:65535"},
      {"0.0.0.0", 1, "0.0.0.0:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endpointText(asio::ip::make_address(c.address), c.port), c.text) << c.address;
  }
}

// This overload takes the host as text. A name passes through unchanged, while an address literal
// gets the same form as above. The scope is dropped even when it names no existing interface, so
// the result does not depend on the machine's network.
TEST(EndpointText, HostAndPortAsAConnectionIsMadeForThem) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* text;
  };
  const Case cases[] = {
      {"relay.example", 4000, "relay.example:4000"},
      {"127.0.0.1", 4000, "127.0.0.1:4000"},
      {"::ffff:10.0.0.1", 443, "10.0.0.1:443"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"fe80::1%eth0", 4000, "[fe80::1]:4000"},
      {"fe80::1%no-such-interface", 4000, "[fe80::1]:4000"},
  };
  for (const Case& c : cases) EXPECT_EQ(endpointText(c.host, c.port), c.text) << c.host;
}

// The socket was never opened, so it has no remote endpoint to ask for; the answer is an absent
// value, not an empty text.
TEST(EndpointText, SocketWithoutRemoteHasNoText) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  EXPECT_EQ(endpointText(socket), std::nullopt);
}

// Random IPv6 addresses (many with runs of zero groups, some IPv4-mapped) against Python's
// ipaddress. inet_ntop writes an address whose first six groups are zero with a dotted tail, a form
// Python does not use: the oracle writes that form itself.
TEST(EndpointText, MatchesPythonIpaddress) {
  // The fixed seed gives the same 400 addresses in each run, so a mismatch can be reproduced.
  std::mt19937 random(18);
  std::vector<std::array<std::uint8_t, 16>> addresses;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    for (int group = 0; group < 8; ++group) {
      const unsigned pick = random() % 4;
      // A quarter of the groups take any 16-bit value, a quarter take 0 to 2, and the rest are
      // zero. Over half of all groups are thus zero, which makes runs to compress, and ties
      // between them, common.
      const unsigned value = pick == 0 ? random() % 0x10000 : pick == 1 ? random() % 3 : 0;
      // Groups are stored high byte first, as address_v6 expects: 0x1234 becomes 0x12, 0x34.
      bytes[2 * group] = static_cast<std::uint8_t>(value >> 8);
      bytes[2 * group + 1] = static_cast<std::uint8_t>(value);
    }
    // Every tenth address becomes IPv4-mapped: ten zero bytes, two of 0xFF, and the last four
    // bytes as drawn.
    if (i % 10 == 0) {
      std::fill(bytes.begin(), bytes.begin() + 10, 0);
      bytes[10] = bytes[11] = 0xFF;
    }
    addresses.push_back(bytes);
  }
  std::ostringstream input;
  for (const auto& bytes : addresses) {
    for (const auto byte : bytes) {
      // Two digits and the terminating null; sixteen bytes make a line of 32 digits, which
      // bytes.fromhex reads back.
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", byte);
      input << hex;
    }
    input << '\n';
  }
  const std::string script = R"(
import ipaddress, sys
for line in sys.stdin.read().split():
    a = ipaddress.IPv6Address(bytes.fromhex(line))
    raw = a.packed
    if a.ipv4_mapped is not None:
        print(str(a.ipv4_mapped) + ":443")
    elif raw[:12] == bytes(12) and raw[12:14] != bytes(2):
        print("[::" + str(ipaddress.IPv4Address(raw[12:])) + "]:443")
    else:
        print("[" + a.compressed + "]:443")
)";
  // popen gives a pipe in one direction only, so the input goes through a file and the pipe
  // carries the answers. Both files are closed before the script starts, which flushes them.
  const std::string inputPath = ::testing::TempDir() + "endpoint_input.txt";
  const std::string scriptPath = ::testing::TempDir() + "endpoint_oracle.py";
  std::FILE* file = std::fopen(inputPath.c_str(), "w");
  std::fputs(input.str().c_str(), file);
  std::fclose(file);
  file = std::fopen(scriptPath.c_str(), "w");
  std::fputs(script.c_str(), file);
  std::fclose(file);
  std::FILE* pipe = ::popen(("python3 " + scriptPath + " < " + inputPath).c_str(), "r");
  if (!pipe) GTEST_SKIP() << "python3 is not available";
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // popen starts a shell, which exits with a nonzero status when it cannot find python3, so a
  // missing interpreter shows up here and skips the test.
  if (::pclose(pipe) != 0 || output.empty()) GTEST_SKIP() << "python3 could not run the oracle";
  std::istringstream lines(output);
  // The script prints one line per address in input order, so lines and addresses pair up. If
  // lines run out, expected stays empty and the comparison fails.
  for (const auto& bytes : addresses) {
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(endpointText(asio::ip::address_v6(bytes), 443), expected);
  }
}

TEST(ConfirmationAnswer, RefusalTexts) {
  const std::string prefix = "The connection was not confirmed on the computer";
  const std::string denied = prefix + ": it was denied there.";
  EXPECT_EQ(confirmRefusalText(ConfirmationAnswer::timeout),
            prefix + ": nobody answered there in time. Try again when somebody is at the computer.");
  EXPECT_EQ(confirmRefusalText(ConfirmationAnswer::busy), prefix + ": another request was open there. Try again in a moment.");
  EXPECT_EQ(confirmRefusalText(ConfirmationAnswer::unpaired), prefix + ": this device is no longer paired there.");
  // These answers have no text of their own and share the denied one, even allow, which is not a
  // refusal.
  for (const auto answer : {ConfirmationAnswer::deny, ConfirmationAnswer::left, ConfirmationAnswer::allow}) {
    EXPECT_EQ(confirmRefusalText(answer), denied) << caseName(answer);
  }
}

TEST(SessionEndCause, Labels) {
  EXPECT_EQ(label(SessionEndCause::connectionLost), "connection-lost");
  EXPECT_EQ(label(SessionEndCause::disconnectedHere), "disconnected-here");
  EXPECT_EQ(label(SessionEndCause::keysUsedUp), "keys-used-up");
  EXPECT_EQ(label(SessionEndCause::notReading), "not-reading");
  // Unlike the causes above, this one is labelled with the general "error".
  EXPECT_EQ(label(SessionEndCause::pairingTimeout), "error");
}

TEST(HostName, PrettyHostnameOfMachineInfo) {
  // The outer quotes go and each escaped quote inside becomes a plain one, without ending the
  // value early.
  EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=\"Ann's \\\"Laptop\\\"\"\nCHASSIS=laptop\n"), "Ann's \"Laptop\"");
  EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=Box"), "Box");
  // A missing key gives an empty name, not an error.
  EXPECT_EQ(prettyHostName("CHASSIS=desktop\n"), "");
  // Without the file another source must supply the name; it depends on the computer, so only its
  // presence is checked.
  EXPECT_FALSE(localHostName("/nonexistent/machine-info").empty());
}

}  // namespace
}  // namespace qs
