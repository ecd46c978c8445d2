/*
 * Runs RelayStream against a test relay on the loopback addresses, over plain TCP and over TLS. A
 * test pushes a script that tells the relay how to treat the next connection, creates a stream,
 * starts it and then reads lines or frames from it. The stream's callbacks set local flags, and
 * the test pumps the executor until the flag it waits for is set. Certificates are shared by the
 * suite, while environment, I/O thread and executor belong to a single test.
 */
#include "kit/relay/relay_stream.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

#include "kit/relay/relay_line.h"
#include "kit/relay/relay_route.h"
#include "tests/support/manual_executor.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_relay/io_thread.h"
#include "tests/support/test_relay/test_relay.h"

namespace qs {
namespace {

using Failure = RelayStream::Failure;

// Holds what a connection test needs and turns the callback interface into blocking calls: start
// and readLine return once the callback has run or the pump has given up.
class RelayStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new test::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // System trust reads this variable, so the suite's own CA counts as a trusted root unless a test
  // overrides it.
  void SetUp() override { environment_.set("SSL_CERT_FILE", certificates_->caFile().c_str()); }

  std::shared_ptr<RelayStream> stream(const std::string& host, std::uint16_t port, Relay::Transport transport) {
    return RelayStream::create(executor_.ioExecutor(io_.context()), host, port, transport);
  }

  // Starts the stream and pumps until it reports; nullopt on success.
  std::optional<Failure> start(const std::shared_ptr<RelayStream>& s) {
    bool done = false;
    std::optional<Failure> result;
    s->start([&](std::optional<Failure> failure) {
      done = true;
      result = failure;
    });
    // The callback writes to locals by reference, so this function must not return before it has
    // run. EXPECT is used because gtest's ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(executor_.pumpUntil([&] { return done; }));
    return result;
  }

  std::optional<Json> readLine(const std::shared_ptr<RelayStream>& s) {
    bool done = false;
    std::optional<Json> result;
    Relay::receiveLine(s, [&](std::optional<Json> line) {
      done = true;
      result = std::move(line);
    });
    EXPECT_TRUE(executor_.pumpUntil([&] { return done; }));
    return result;
  }

  // Goes from certificate to fingerprint text to pin through Relay::pin, the same parser that
  // reads configured pins.
  static Relay::Pin pinOf(const std::string& certificate) {
    const auto pin = Relay::pin(test::TestCertificates::fingerprint(certificate));
    EXPECT_TRUE(pin);
    return pin.value_or(Relay::Pin{});
  }

  static test::TestCertificates* certificates_;
  ScopedEnvironment environment_;
  test::IoThread io_;
  ManualExecutor executor_;
};

test::TestCertificates* RelayStreamTest::certificates_ = nullptr;

TEST_F(RelayStreamTest, LineReaderResults) {
  struct Case {
    const char* name;
    std::string write;
    bool parses;
  };
  // The 12 is the JSON around the value: 10 characters of {"nonce":" before it and 2 after it. The
  // body is thus exactly 1024 bytes, the longest line the reader takes, not counting the line
  // feed; the next body is one byte over.
  const std::string body1024 = "{\"nonce\":\"" + std::string(1024 - 12, 'n') + "\"}";
  ASSERT_EQ(body1024.size(), 1024u);
  const std::string body1025 = "{\"nonce\":\"" + std::string(1025 - 12, 'n') + "\"}";
  const Case cases[] = {
      {"1024 bytes then a line feed", body1024 + "\n", true},
      {"1025 bytes", body1025 + "\n", false},
      {"line feed first", "\n", false},
      {"array", "[1,2]\n", false},
      {"bare string", "\"text\"\n", false},
      {"not JSON", "nonce\n", false},
      {"closed in the middle", "{\"nonce\":", false},
      {"empty object", "{}\n", true},
  };
  // A new relay and stream per case, so bytes left over from a rejected line cannot reach the next
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRelay relay("127.0.0.1");
    test::ConnectionScript script;
    // The script has to be queued before the client connects, since it decides what the relay
    // writes first.
    script.firstWrite = c.write;
    script.closeAfterAnswers = true;
    relay.pushScript(script);
    auto s = stream("127.0.0.1", relay.port(), Relay::Transport::plain());
    ASSERT_EQ(start(s), std::nullopt);
    // This text has no line feed, so the reader can finish only when the connection ends.
    // Connection 0 can be closed only after the relay has counted it, hence the wait.
    if (std::string(c.name) == "closed in the middle") {
      ASSERT_TRUE(relay.waitFor([](const test::TestRelay& r) { return r.connectionCount() == 1; }));
      relay.closeConnection(0);
    }
    // An empty object is a valid line; arrays, bare strings and an empty line give nullopt, just
    // as a closed connection does.
    EXPECT_EQ(readLine(s).has_value(), c.parses);
    s->close();
  }
}

// The relay's greeting and the device's first frame arrive in one write: the line reader must leave
// the frame in the stream, also when TLS has already decrypted it.
TEST_F(RelayStreamTest, BytesAfterTheLineStayForFraming) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::optional<test::CertificatePair> pair;
    if (tls) pair = certificates_->localhost();
    test::TestRelay relay("127.0.0.1", pair);
    test::ConnectionScript script;
    // The second string needs its length of 7 because it starts with zero bytes, where a plain
    // literal would end. It is a frame: a four-byte length, high byte first, with the value 3,
    // then "abc".
    script.firstWrite = std::string("{\"hello\":\"relay\"}\n") + std::string("\0\0\0\3abc", 7);
    relay.pushScript(script);
    auto s = stream("127.0.0.1", relay.port(), tls ? Relay::Transport::systemTrust() : Relay::Transport::plain());
    ASSERT_EQ(start(s), std::nullopt);
    const auto greeting = readLine(s);
    ASSERT_TRUE(greeting);
    EXPECT_EQ((*greeting)["hello"], "relay");

    // The framed connection reads from the same stream object, so it may start only when the line
    // reader is done. Had that reader taken bytes past the line feed, the length would be lost and
    // this receive would not complete.
    auto framed = FramedConnection::create(std::static_pointer_cast<FramedConnection::Stream>(s));
    bool received = false;
    framed->receive(100, [&](std::error_code ec, Bytes payload) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(payload, (Bytes{'a', 'b', 'c'}));
      received = true;
    });
    ASSERT_TRUE(executor_.pumpUntil([&] { return received; }));

    // The host's answer and a frame after it reach the relay in order.
    s->send(Relay::acceptMessage(Relay::Token{}), nullptr);
    // Waiting for the frame's completion too: a write still queued when the test ends would keep the
    // stream and the framed connection holding each other.
    bool frameSent = false;
    framed->send(Bytes{'x', 'y'}, [&](std::error_code ec) {
      EXPECT_FALSE(ec);
      frameSent = true;
    });
    // Six bytes are the four-byte length and "xy". The accept line is not among them, as the relay
    // keeps lines apart from the raw bytes that follow.
    ASSERT_TRUE(executor_.pumpUntil([&] { return frameSent && relay.connection(0).raw.size() == 6; }));
    EXPECT_EQ(relay.connection(0).lines.at(0), "{\"role\":\"accept\",\"token\":\"00000000000000000000000000000000\"}");
    EXPECT_EQ(relay.connection(0).raw, std::string("\0\0\0\2xy", 6));
    s->close();
  }
}

TEST_F(RelayStreamTest, CertificateChecks) {
  // listen is where the relay binds and host is what the client connects to and checks the
  // certificate against. With trustCa false the client gets an empty CA file. An expected value of
  // nullopt means that the handshake succeeds.
  struct Case {
    const char* name;
    std::string listen;
    const test::CertificatePair* serverCertificate;
    std::string host;
    Relay::Transport transport;
    bool trustCa;
    std::optional<Failure> expected;
  };
  // The cases keep pointers to these, so they must be references into the suite's certificates and
  // not local copies.
  const auto& good = certificates_->localhost();
  const auto& other = certificates_->otherHost();
  const auto& self = certificates_->selfSigned();
  // With system trust both the issuing CA and the name or address must fit. With a pin neither
  // trust in the CA nor a CA signature is needed: a matching self-signed certificate passes with
  // an empty CA file, while the mismatch case fails although its CA is trusted and its address is
  // right.
  const Case cases[] = {
      {"system, name", "127.0.0.1", &good, "localhost", Relay::Transport::systemTrust(), true, std::nullopt},
      {"system, IPv4 literal", "127.0.0.1", &good, "127.0.0.1", Relay::Transport::systemTrust(), true, std::nullopt},
      {"system, IPv6 literal", "::1", &good, "::1", Relay::Transport::systemTrust(), true, std::nullopt},
      {"system, wrong name", "127.0.0.1", &other, "localhost", Relay::Transport::systemTrust(), true, Failure::tls},
      {"system, wrong address", "127.0.0.1", &other, "127.0.0.1", Relay::Transport::systemTrust(), true, Failure::tls},
      {"system, unknown CA", "127.0.0.1", &good, "localhost", Relay::Transport::systemTrust(), false, Failure::tls},
      {"system, self-signed", "127.0.0.1", &self, "localhost", Relay::Transport::systemTrust(), true, Failure::tls},
      {"pinned, matching self-signed", "127.0.0.1", &self, "localhost", Relay::Transport::pinnedTo(pinOf(self.certificate)), false, std::nullopt},
      {"pinned, CA-signed with its own pin", "::1", &good, "::1", Relay::Transport::pinnedTo(pinOf(good.certificate)), false, std::nullopt},
      {"pinned, mismatch", "127.0.0.1", &good, "127.0.0.1", Relay::Transport::pinnedTo(pinOf(self.certificate)), true, Failure::tls},
  };
  // An empty folder and an empty file stand in for the machine's certificates, so the outcome does
  // not depend on what is installed there.
  TempFolder empty("qs-relay-noca");
  const std::string noCa = empty.path() + "/none.pem";
  std::ofstream(noCa).close();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env;
    if (!c.trustCa) env.set("SSL_CERT_FILE", noCa.c_str());
    // Set in every case: OpenSSL looks in a certificate directory as well as in the file, and the
    // machine's own directory must not take part.
    env.set("SSL_CERT_DIR", empty.path().c_str());
    test::TestRelay relay(c.listen, *c.serverCertificate);
    auto s = stream(c.host, relay.port(), c.transport);
    EXPECT_EQ(start(s), c.expected);
    // A finished handshake is followed by real data, which shows that the stream is usable and not
    // just reported as open.
    if (!c.expected) {
      const auto line = readLine(s);
      ASSERT_TRUE(line);
      EXPECT_EQ((*line)["nonce"], "relay-nonce-1");
      EXPECT_EQ(s->remoteAddress(), c.listen);
    }
    s->close();
  }
}

TEST_F(RelayStreamTest, ClosedPortAndPlainPeerAreUnreachable) {
  std::uint16_t closedPort;
  {
    // The relay picks a port and is destroyed at the end of the block, which leaves a port number
    // nobody is listening on.
    test::TestRelay gone("127.0.0.1");
    closedPort = gone.port();
  }
  EXPECT_EQ(start(stream("127.0.0.1", closedPort, Relay::Transport::plain())), Failure::unreachable);
  // A relay that closes during the TLS handshake is unreachable, not a certificate problem.
  test::TestRelay relay("127.0.0.1");
  test::ConnectionScript script;
  // The TCP connection itself succeeds here; the peer goes away before it has shown a certificate,
  // so there is nothing to judge as a TLS failure.
  script.opening = test::ConnectionScript::Opening::closeAtOnce;
  relay.pushScript(script);
  EXPECT_EQ(start(stream("127.0.0.1", relay.port(), Relay::Transport::systemTrust())), Failure::unreachable);
}

TEST_F(RelayStreamTest, RelayConnectionsGetTheUserTimeout) {
  test::TestRelay relay("127.0.0.1");
  auto s = stream("127.0.0.1", relay.port(), Relay::Transport::plain());
  ASSERT_EQ(start(s), std::nullopt);
  unsigned value = 0;
  socklen_t size = sizeof value;
  // Asks the kernel through the native handle, so the test sees the option in force on the
  // connected socket and not just a setting stored in the stream.
  ASSERT_EQ(::getsockopt(s->socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &size), 0);
  EXPECT_EQ(value, RelayStream::userTimeoutMillis);
  int noDelay = 0;
  // getsockopt writes the length it returned into size, so it is set anew before the second call.
  size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(s->socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  // This option is a flag, so a value other than zero counts as on.
  EXPECT_NE(noDelay, 0);
  s->close();
}

}  // namespace
}  // namespace qs
