/*
 * Runs RelayClient against a test relay on the loopback address, over plain and TLS connections.
 * configure starts a connection; the relay sends a nonce, the client answers with a signed
 * registration line, and an ok makes it ready to receive announced sessions. Status texts and
 * announced sessions arrive through two callbacks into the fixture's lists, so a test pumps the
 * executor until the expected entry shows up. Retry, deadline and keep-alive times are reached by
 * advancing the executor.
 */
#include "host/relay/relay_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit/base/base64.h"
#include "kit/base/hex.h"
#include "kit/relay/relay_line.h"
#include "tests/support/manual_executor.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_relay/io_thread.h"
#include "tests/support/test_relay/test_relay.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Statuses = std::vector<std::string>;

// Ends the status of a failure after which the client connects again by itself; refusals and
// address or key errors come without it.
const std::string retrying = " — retrying";

std::string okLine() { return "{\"ok\":true}\n"; }

// Keeps the arguments of one incoming callback, so a test can look at them or start the stream
// later.
struct Incoming {
  std::shared_ptr<RelayStream> stream;
  Relay::Route route;
  Bytes preamble;
};

class RelayClientTest : public ::testing::Test {
 protected:
  // The certificates are shared by the whole suite, and the suite hooks are static, so the pointer
  // is static too.
  static void SetUpTestSuite() { certificates_ = new test::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  void SetUp() override {
    // OpenSSL takes its default trust from these two variables. The test CA is the one file, and
    // the empty folder stands in for the system's certificates. Both are set before the client
    // exists, so they hold whenever it loads its trust.
    environment_.set("SSL_CERT_FILE", certificates_->caFile().c_str());
    environment_.set("SSL_CERT_DIR", certsDir_.path().c_str());
    client_ = RelayClient::create(
        executor_, executor_->ioExecutor(io_.context()), identity(),
        [this](std::shared_ptr<RelayStream> stream, Relay::Route route, Bytes preamble) {
          incoming_.push_back({std::move(stream), std::move(route), std::move(preamble)});
        },
        [this](const std::string& status) { statuses_.push_back(status); });
  }

  void TearDown() override {
    // An empty address switches the client off. The callbacks capture the fixture, so the client
    // is released and the queued work is run while the lists they write to still exist.
    client_->configure("", "", false);
    client_.reset();
    executor_->runReady();
  }

  static DeviceIdentity identity() {
    Bytes raw(32);
    // A fixed pattern (1, 8, 15 and so on up to 218) gives the same device identity in each run
    // and each test.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return *DeviceIdentity::fromRawBytes(raw);
  }

  bool pumpUntilStatus(const std::string& status, std::chrono::milliseconds limit = 10s) {
    // Only the newest status is compared: a match that was already followed by another status does
    // not count, and a leftover equal one ends the wait at once.
    return executor_->pumpUntil([&] { return !statuses_.empty() && statuses_.back() == status; }, limit);
  }

  // The delay of the pending reconnection, in whole seconds.
  std::int64_t nextDelaySeconds() {
    const auto due = executor_->nextDue();
    // The executor counts in microseconds, and the division drops part seconds; -1 means that no
    // timer is pending.
    return due ? static_cast<std::int64_t>((*due - executor_->now()) / 1'000'000) : -1;
  }

  static std::string server(const test::TestRelay& relay, const std::string& scheme = "") {
    // An IPv6 address needs brackets, or its own colons could not be told from the one before the
    // port.
    const std::string host = relay.address() == "::1" ? "[::1]" : relay.address();
    return scheme + host + ":" + std::to_string(relay.port());
  }

  static test::TestCertificates* certificates_;
  TempFolder certsDir_{"qs-relay-certdir"};
  ScopedEnvironment environment_;
  test::IoThread io_;
  std::shared_ptr<ManualExecutor> executor_ = std::make_shared<ManualExecutor>();
  std::shared_ptr<RelayClient> client_;
  Statuses statuses_;
  std::vector<Incoming> incoming_;
};

test::TestCertificates* RelayClientTest::certificates_ = nullptr;

// Passes the line through a separate Python script, so the client's JSON form is not judged by its
// own code. The result is empty if the command fails.
std::optional<std::string> pythonCanonical(const std::string& line) {
  TempFolder folder("qs-relay-oracle");
  const std::string input = folder.path() + "/line.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(input) << line;
  return test::runCommand("python3 " QS_TEST_TOOLS "/relay_line_oracle.py < '" + input + "'");
}

// Checks the signature with the openssl command line tool instead of the program's own code,
// rebuilding the signed message from the line and the nonce the relay sent.
bool opensslVerifies(const std::string& line, const std::string& nonce) {
  const auto parsed = parseJson(line);
  if (!parsed) return false;
  const auto pub = base64Decode((*parsed)["pub"].get<std::string>());
  const auto sig = base64Decode((*parsed)["sig"].get<std::string>());
  if (!pub || !sig) return false;
  TempFolder folder("qs-relay-sig");
  // The line carries the bare key, while openssl reads a PEM file, so a fixed DER header goes in
  // front of the key before it is encoded.
  Bytes der = *hexDecode("302a300506032b6570032100");
  der.insert(der.end(), pub->begin(), pub->end());
  std::ofstream(folder.path() + "/pub.pem") << "-----BEGIN PUBLIC KEY-----\n" << base64Encode(der) << "\n-----END PUBLIC KEY-----\n";
  std::ofstream(folder.path() + "/sig.bin", std::ios::binary).write(reinterpret_cast<const char*>(sig->data()), static_cast<std::streamsize>(sig->size()));
  // These must be exactly the signed bytes: the label, the id, a bar and the nonce, with no line
  // feed. Any extra byte makes the check fail.
  std::ofstream(folder.path() + "/msg.bin", std::ios::binary)
      << Relay::registrationLabel << (*parsed)["id"].get<std::string>() << "|" << nonce;
  // With -rawin openssl takes the message itself, not a digest of it. A failed check makes the
  // command fail, which leaves no value.
  return test::runCommand("openssl pkeyutl -verify -pubin -inkey '" + folder.path() + "/pub.pem' -rawin -in '" +
                          folder.path() + "/msg.bin' -sigfile '" + folder.path() + "/sig.bin' 2>&1")
      .has_value();
}

TEST_F(RelayClientTest, RegistersOverPlainSystemTlsAndPinnedTls) {
  struct Case {
    const char* name;
    std::string address;
    std::optional<test::CertificatePair> certificate;
    std::string scheme;
    std::string fragment;
  };
  // The self-signed certificate is accepted only through its fingerprint in the address; the
  // localhost one is checked against the test CA.
  const auto& self = certificates_->selfSigned();
  const Case cases[] = {
      {"plain IPv4", "127.0.0.1", std::nullopt, "", ""},
      {"plain IPv6", "::1", std::nullopt, "", ""},
      {"system TLS", "127.0.0.1", certificates_->localhost(), "tls://", ""},
      {"system TLS IPv6", "::1", certificates_->localhost(), "tls://", ""},
      {"pinned TLS", "127.0.0.1", self, "", "#sha256=" + test::TestCertificates::fingerprint(self.certificate)},
  };
  // The slash shows that the line writes it as "\/", the form the check further down looks for.
  const std::string key = "key/with+slash";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    test::TestRelay relay(c.address, c.certificate);
    // A nonce of its own for each case ties the signature to this connection.
    const std::string nonce = std::string("n/") + c.name;
    relay.setDefaultScript(test::ConnectionScript::challenge(nonce));
    // The spaces and the line feed around the address and the key must be dropped, as happens with
    // pasted text.
    client_->configure(" " + server(relay, c.scheme) + c.fragment + "\n", " " + key + " ", false);
    ASSERT_TRUE(pumpUntilStatus("Remote access ready"));
    const std::string host = c.address;
    // The status names the host alone, without scheme, port, brackets or fingerprint.
    EXPECT_EQ(statuses_, (Statuses{"Connecting to " + host + "…", "Remote access ready"}));

    const auto record = relay.connection(0);
    ASSERT_EQ(record.lines.size(), 1u);
    EXPECT_TRUE(record.registration);
    EXPECT_TRUE(record.idValid);
    EXPECT_TRUE(record.signatureValid);
    EXPECT_EQ(pythonCanonical(record.lines[0]), record.lines[0]);
    EXPECT_NE(record.lines[0].find("\"key\":\"key\\/with+slash\""), std::string::npos);
    EXPECT_TRUE(opensslVerifies(record.lines[0], nonce));
    // Switched off while this round's relay still exists, so its end is not taken for a lost
    // connection in the next case.
    client_->configure("", "", false);
  }
}

TEST_F(RelayClientTest, ChallengesThatAreRefused) {
  struct Case {
    const char* name;
    std::string firstWrite;
    bool accepted;
  };
  // The limit counts characters, not bytes: 64 times "é" is 128 bytes and still accepted. In the
  // last case 12 bytes of JSON around 1,013 letters make 1,025 bytes, one more than a line may
  // have.
  const Case cases[] = {
      {"empty nonce", "{\"nonce\":\"\"}\n", true},
      {"64 characters", "{\"nonce\":\"" + std::string(64, 'n') + "\"}\n", true},
      {"64 characters beyond ASCII", "{\"nonce\":\"" + [] { std::string s; for (int i = 0; i < 64; ++i) s += "\u00E9"; return s; }() + "\"}\n", true},
      {"65 characters", "{\"nonce\":\"" + std::string(65, 'n') + "\"}\n", false},
      {"non-string nonce", "{\"nonce\":5}\n", false},
      {"array", "[\"nonce\"]\n", false},
      {"not JSON", "nonce\n", false},
      {"empty object", "{}\n", false},
      {"1025 bytes", "{\"nonce\":\"" + std::string(1025 - 12, 'n') + "\"}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    test::TestRelay relay("127.0.0.1");
    test::ConnectionScript script;
    script.firstWrite = c.firstWrite;
    // The relay would answer ok in every case, so a refusal can only come from the client's own
    // check of the challenge.
    script.answers = {okLine()};
    relay.setDefaultScript(script);
    client_->configure(server(relay), "k", false);
    const std::string expected = c.accepted ? "Remote access ready" : "Relay did not answer as expected" + retrying;
    EXPECT_TRUE(pumpUntilStatus(expected));
    if (c.accepted) {
      // Even an empty nonce or one beyond ASCII has to be signed correctly.
      EXPECT_TRUE(relay.connection(0).signatureValid);
    }
    client_->configure("", "", false);
  }
}

TEST_F(RelayClientTest, AnswersAndRefusals) {
  struct Case {
    const char* name;
    std::string answer;
    std::string status;
  };
  // Reasons must match exactly: "wrong host" has its own text, while "wrong-host" gets the general
  // one. In the cleaned error the direction mark and the control character disappear and the rest
  // is cut to 120 characters, "bad " plus 116 letters.
  const Case cases[] = {
      {"ok", "{\"ok\":true}\n", "Remote access ready"},
      {"ok as a number is no answer", "{\"ok\":1}\n{\"ok\":true}\n", "Remote access ready"},
      {"access key, expired", R"({"ok":false,"error":"access key","reason":"expired"})" "\n", "Your relay access has expired."},
      {"access key, revoked", R"({"ok":false,"error":"access key","reason":"revoked"})" "\n", "Your relay access was withdrawn."},
      {"access key, wrong host", R"({"ok":false,"error":"access key","reason":"wrong host"})" "\n",
       "This relay access belongs to a different computer."},
      {"access key, wrong-host with hyphen", R"({"ok":false,"error":"access key","reason":"wrong-host"})" "\n",
       "The relay refused the access key."},
      {"access key, not yet valid", R"({"ok":false,"error":"access key","reason":"not-yet-valid"})" "\n",
       "Your relay access is not valid yet. Check the date on this device."},
      {"access key, no reason", R"({"ok":false,"error":"access key"})" "\n", "The relay refused the access key."},
      {"access key, reason not a string", R"({"ok":false,"error":"access key","reason":3})" "\n", "The relay refused the access key."},
      {"busy, account limit", R"({"ok":false,"error":"busy","reason":"account-limit"})" "\n",
       "This access has used up its data allowance for today or this month."},
      {"busy, other reason", R"({"ok":false,"error":"busy","reason":"full"})" "\n", "Relay refused: busy"},
      {"no error", R"({"ok":false})" "\n", "Relay refused: unknown"},
      {"error text is cleaned and cut", "{\"ok\":false,\"error\":\"bad\\u202e\\u0007 " + std::string(200, 'x') + "\"}\n",
       "Relay refused: bad " + std::string(116, 'x')},
      {"unknown objects are ignored", "{\"other\":1}\n{\"incoming\":\"0011\"}\n{\"ok\":true}\n", "Remote access ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    test::TestRelay relay("127.0.0.1");
    relay.setDefaultScript(test::ConnectionScript::challenge("n", {c.answer}));
    client_->configure(server(relay), "k", false);
    EXPECT_TRUE(pumpUntilStatus(c.status));
    // One status for connecting and one for the outcome; lines that are ignored report nothing.
    EXPECT_EQ(statuses_.size(), 2u);
    // A refusal keeps the connection: only the relay's close brings the retry.
    relay.closeConnection(0);
    EXPECT_TRUE(pumpUntilStatus("Relay connection lost" + retrying));
    // Also covers the announcement with a four-digit token, which must not hand over a session.
    EXPECT_TRUE(incoming_.empty());
    client_->configure("", "", false);
  }
}

TEST_F(RelayClientTest, BackOffGrowsToSixtyAndOkResetsIt) {
  test::TestRelay relay("127.0.0.1");
  test::ConnectionScript closing;
  // The relay closes before sending a challenge, so no attempt reaches an ok and the delay keeps
  // growing.
  closing.opening = test::ConnectionScript::Opening::closeAtOnce;
  relay.setDefaultScript(closing);
  client_->configure(server(relay), "k", false);
  const std::string failed = "Relay did not answer as expected" + retrying;
  std::vector<std::int64_t> delays;
  for (int attempt = 0; attempt < 7; ++attempt) {
    ASSERT_TRUE(pumpUntilStatus(failed));
    delays.push_back(nextDelaySeconds());
    // Cleared so that the next round waits for a new failure instead of finding this one again.
    statuses_.clear();
    // The seventh delay is left pending, so the relay's script can be changed before the next
    // attempt.
    if (attempt < 6) executor_->advance(std::chrono::seconds(delays.back()));
  }
  // The delay doubles from 3 s; after 48 s it would be 96 s, and the limit makes it 60 s.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{3, 6, 12, 24, 48, 60, 60}));

  // A registration that succeeds and is then lost waits 3 s again.
  test::ConnectionScript registerThenClose = test::ConnectionScript::challenge("n");
  registerThenClose.closeAfterAnswers = true;
  relay.setDefaultScript(registerThenClose);
  executor_->advance(60s);
  ASSERT_TRUE(pumpUntilStatus("Relay connection lost" + retrying));
  EXPECT_EQ(statuses_, (Statuses{"Connecting to 127.0.0.1…", "Remote access ready", "Relay connection lost" + retrying}));
  // The ok in between has reset the delay; without that it would still be 60 s.
  EXPECT_EQ(nextDelaySeconds(), 3);
}

TEST_F(RelayClientTest, KeepAliveEveryTwentyFiveSecondsOnlyOnItsOwnConnection) {
  test::TestRelay relay("127.0.0.1");
  client_->configure(server(relay), "k", false);
  ASSERT_TRUE(pumpUntilStatus("Remote access ready"));
  for (std::size_t pings = 1; pings <= 2; ++pings) {
    executor_->advance(24s);
    executor_->runReady();
    EXPECT_EQ(relay.connection(0).lines.size(), pings);
    executor_->advance(1s);
    ASSERT_TRUE(executor_->pumpUntil([&] { return relay.connection(0).lines.size() == pings + 1; }));
    EXPECT_EQ(relay.connection(0).lines.back(), "{\"ping\":1}");
  }
  // After a reconnection the old connection's timer sends nothing.
  relay.closeConnection(0);
  ASSERT_TRUE(pumpUntilStatus("Relay connection lost" + retrying));
  // The first retry comes after 3 s.
  executor_->advance(3s);
  ASSERT_TRUE(pumpUntilStatus("Remote access ready"));
  executor_->advance(20s);
  executor_->runReady();
  // The first connection ends with three lines: its registration and two pings.
  EXPECT_EQ(relay.connection(0).lines.size(), 3u);
  EXPECT_EQ(relay.connection(1).lines.size(), 1u);
  // By now 28 s have passed since the old connection's last ping and 25 s since the new
  // registration, so a surviving old timer would have fired as well.
  executor_->advance(5s);
  ASSERT_TRUE(executor_->pumpUntil([&] { return relay.connection(1).lines.size() == 2; }));
  EXPECT_EQ(relay.connection(0).lines.size(), 3u);
}

TEST_F(RelayClientTest, SilentRelayFailsAfterTheDeadlineAndIsRetried) {
  test::TestRelay relay("127.0.0.1");
  test::ConnectionScript silent;
  silent.opening = test::ConnectionScript::Opening::silence;
  // Pushed scripts are used up one per connection, in order; after these two the default script
  // takes over.
  relay.pushScript(silent);
  test::ConnectionScript challengeOnly = test::ConnectionScript::challenge("n", {});
  relay.pushScript(challengeOnly);
  client_->configure(server(relay), "k", false);
  ASSERT_TRUE(relay.waitFor([](const test::TestRelay& r) { return r.connectionCount() == 1; }));
  // The condition is never true, so this pumps for the full 50 ms and lets the client process its
  // connection before time jumps ahead.
  executor_->pumpUntil([] { return false; }, 50ms);
  // The deadline is 20 s: after 19 s the status is unchanged, and one second later the attempt has
  // failed.
  executor_->advance(19s);
  EXPECT_EQ(statuses_, (Statuses{"Connecting to 127.0.0.1…"}));
  executor_->advance(1s);
  EXPECT_EQ(statuses_.back(), "Relay did not answer as expected" + retrying);
  // A relay that sends the challenge but never answers the registration is bounded the same way.
  executor_->advance(3s);
  // The deadline is only tested once the registration has arrived, so the client is by then
  // waiting for the answer and not for the challenge.
  ASSERT_TRUE(executor_->pumpUntil([&] { return relay.connection(1).registration; }));
  executor_->advance(20s);
  EXPECT_EQ(statuses_.back(), "Relay did not answer as expected" + retrying);
  // The default script answers.
  executor_->advance(6s);
  // This was the second failure in a row without an ok, so the retry came after 6 s instead of 3
  // s.
  EXPECT_TRUE(pumpUntilStatus("Remote access ready"));
}

TEST_F(RelayClientTest, ConnectionFailuresName) {
  std::uint16_t closedPort;
  {
    // The inner block ends this relay, which leaves a port number with nothing listening on it.
    test::TestRelay gone("127.0.0.1");
    closedPort = gone.port();
  }
  client_->configure("127.0.0.1:" + std::to_string(closedPort), "k", false);
  EXPECT_TRUE(pumpUntilStatus("Relay unreachable" + retrying));

  struct Case {
    const char* name;
    test::CertificatePair certificate;
    std::string host;
    std::string fragment;
  };
  // The first certificate would pass the check against the test CA, yet the fingerprint in the
  // address belongs to another one, so a pin that does not match is refused regardless of the CA.
  const Case cases[] = {
      {"pin mismatch", certificates_->localhost(), "127.0.0.1",
       "#sha256=" + test::TestCertificates::fingerprint(certificates_->selfSigned().certificate)},
      {"wrong name", certificates_->otherHost(), "localhost", ""},
      {"unknown CA", certificates_->selfSigned(), "localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRelay relay("127.0.0.1", c.certificate);
    client_->configure("tls://" + c.host + ":" + std::to_string(relay.port()) + c.fragment, "k", false);
    EXPECT_TRUE(pumpUntilStatus("Relay certificate not accepted" + retrying));
  }
}

TEST_F(RelayClientTest, Configuration) {
  test::TestRelay relay("127.0.0.1");
  client_->configure(server(relay), "k", false);
  ASSERT_TRUE(pumpUntilStatus("Remote access ready"));
  // The same values again: nothing happens.
  client_->configure(" " + server(relay) + " ", "\u200Bk ", false);
  // Gives an unwanted reconnection 50 ms to show up before the counts are checked.
  executor_->pumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(statuses_.size(), 2u);
  EXPECT_EQ(relay.connectionCount(), 1u);
  // Only the TLS flag changes: a new connection (plain still, since the entry names a scheme).
  client_->configure("tcp://" + server(relay), "k", false);
  ASSERT_TRUE(pumpUntilStatus("Remote access ready"));
  client_->configure("tcp://" + server(relay), "k", true);
  ASSERT_TRUE(pumpUntilStatus("Remote access ready"));
  // The first connection, the one for the added scheme and the one for the changed flag.
  EXPECT_EQ(relay.connectionCount(), 3u);
  client_->configure("[::1", "k", true);
  // The status is there as soon as configure returns, without pumping, and announces no retry.
  EXPECT_EQ(statuses_.back(), "Relay address not understood");
  client_->configure("", "k", true);
  EXPECT_EQ(statuses_.back(), "Off — same-network connections need no service");
  // Twice the longest retry delay, so a leftover reconnection timer would have shown itself.
  executor_->advance(120s);
  EXPECT_EQ(statuses_.back(), "Off — same-network connections need no service");
}

// Keys may be up to 2,048 characters, the registration line no more than 1,024 bytes before its line
// feed. A key that cannot fit gets its own status and no connection, however long one waits; the
// longest that fits registers.
TEST_F(RelayClientTest, AKeyTooLongForTheRegistrationLineIsNotTried) {
  test::TestRelay relay("127.0.0.1");
  std::size_t longest = 0;
  // Finds the longest key whose upper bound still fits: on leaving the loop `longest` fits and
  // `longest + 1` does not. The added 1 is the line feed, which the limit leaves out.
  while (Relay::hostRegistrationBound(identity(), std::string(longest + 1, 'k')) <= Relay::maxLineBytes + 1) {
    ++longest;
  }
  // Guards against a loop that stopped at once, which would make the checks below mean little.
  ASSERT_GT(longest, 100u);
  // Whatever the signature, the line of the longest key fits.
  for (const char* nonce : {"", "a", "0123456789abcdef", "nonce"}) {
    // The signature changes with the nonce, and a slash in its Base64 takes two bytes once
    // escaped, so the length of the line can vary; the bound has to cover that.
    EXPECT_LE(Relay::hostRegistration(identity(), std::string(longest, 'k'), nonce).size(), Relay::maxLineBytes + 1);
  }
  // Tests the longest key allowed at all and the first length that no longer fits.
  for (const std::size_t length : {std::size_t{2048}, longest + 1}) {
    SCOPED_TRACE(length);
    client_->configure(server(relay), std::string(length, 'k'), false);
    EXPECT_EQ(statuses_.back(), "Relay key too long");
    executor_->advance(120s);
    EXPECT_EQ(statuses_.back(), "Relay key too long");
    EXPECT_EQ(relay.connectionCount(), 0u);
  }
  client_->configure(server(relay), std::string(longest, 'k'), false);
  ASSERT_TRUE(pumpUntilStatus("Remote access ready"));
  ASSERT_EQ(relay.connectionCount(), 1u);
  const auto record = relay.connection(0);
  ASSERT_FALSE(record.lines.empty());
  // The relay records lines without their line feed, so here the limit applies without the added
  // 1.
  EXPECT_LE(record.lines[0].size(), Relay::maxLineBytes);
  EXPECT_TRUE(record.signatureValid);
}

TEST_F(RelayClientTest, HandOverAnnouncedSessions) {
  struct Case {
    const char* name;
    std::string announcement;
    std::optional<std::uint16_t> udpPort;  // absent: ignored
  };
  // Upper-case digits are accepted; the token is held as bytes, so the check below reads it back
  // in lower case.
  const std::string token = "000102030405060708090A0B0C0D0E0F";
  // A missing or unusable udp value falls back to port 47811 and keeps the session, whereas a
  // token that is not exactly 32 hexadecimal digits drops the announcement. 5000.0 counts as a
  // whole number, 5000.5 does not.
  const Case cases[] = {
      {"upper-case token, no udp", "{\"incoming\":\"" + token + "\"}", 47811},
      {"udp 0", "{\"incoming\":\"" + token + "\",\"udp\":0}", 0},
      {"udp 65535", "{\"incoming\":\"" + token + "\",\"udp\":65535}", 65535},
      {"udp written as 5000.0", "{\"incoming\":\"" + token + "\",\"udp\":5000.0}", 5000},
      {"udp 65536", "{\"incoming\":\"" + token + "\",\"udp\":65536}", 47811},
      {"udp negative", "{\"incoming\":\"" + token + "\",\"udp\":-1}", 47811},
      {"udp as text", "{\"incoming\":\"" + token + "\",\"udp\":\"5000\"}", 47811},
      {"udp with a fraction", "{\"incoming\":\"" + token + "\",\"udp\":5000.5}", 47811},
      {"30 digits", "{\"incoming\":\"" + token.substr(0, 30) + "\"}", std::nullopt},
      {"34 digits", "{\"incoming\":\"" + token + "00\"}", std::nullopt},
      {"odd digits", "{\"incoming\":\"" + token.substr(0, 31) + "\"}", std::nullopt},
      {"not hexadecimal", "{\"incoming\":\"" + std::string(32, 'g') + "\"}", std::nullopt},
  };
  test::TestRelay relay("127.0.0.1");
  client_->configure(server(relay), "k", false);
  ASSERT_TRUE(pumpUntilStatus("Remote access ready"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    incoming_.clear();
    relay.sendOn(0, c.announcement + "\n{\"marker\":1}\n");
    // The marker's reading shows the loop went on; a ping is not needed for that: pump briefly.
    executor_->pumpUntil([&] { return !incoming_.empty(); }, c.udpPort ? 5000ms : 200ms);
    if (!c.udpPort) {
      EXPECT_TRUE(incoming_.empty());
      continue;
    }
    ASSERT_EQ(incoming_.size(), 1u);
    EXPECT_EQ(incoming_[0].route.server, "127.0.0.1");
    EXPECT_EQ(incoming_[0].route.udpPort, *c.udpPort);
    EXPECT_EQ(hexDigits(incoming_[0].route.token), "000102030405060708090a0b0c0d0e0f");
    EXPECT_FALSE(incoming_[0].route.udpHost);
    // The stream is handed over unopened; the receiver has to start it.
    EXPECT_FALSE(incoming_[0].stream->isOpen());
    EXPECT_EQ(incoming_[0].stream->transport(), Relay::Transport::plain());
    // The preamble is the accept message for this token, which the receiver sends itself once the
    // stream is open.
    EXPECT_EQ(incoming_[0].preamble, Relay::acceptMessage(incoming_[0].route.token));
  }
  // Ignored announcements leave the registration as it was.
  EXPECT_EQ(statuses_.back(), "Remote access ready");
}

// A relayed session end to end over the relay: greeting and the device's first frame in one write,
// the accept line, framing through the same stream, and datagrams wrapped with the route's token.
TEST_F(RelayClientTest, RelayedSessionOverPlainAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    incoming_.clear();
    std::optional<test::CertificatePair> certificate;
    if (tls) certificate = certificates_->localhost();
    test::TestRelay relay("127.0.0.1", certificate);
    client_->configure(server(relay, tls ? "tls://" : ""), "k", false);
    ASSERT_TRUE(pumpUntilStatus("Remote access ready"));

    test::ConnectionScript session;
    // The length 9 is given because the literal contains zero bytes: four for the frame length, 5,
    // and five for "hello". Greeting and frame arrive together, so reading the line must leave the
    // frame in the stream.
    session.firstWrite = std::string("{\"relay\":\"greeting\"}\n") + std::string("\0\0\0\5hello", 9);
    // Queued before the announcement, so that the next connection, the session's own, is the one
    // that gets it.
    relay.pushScript(session);
    relay.sendOn(0, "{\"incoming\":\"00112233445566778899aabbccddeeff\",\"udp\":" + std::to_string(relay.udpPort()) + "}\n");
    ASSERT_TRUE(executor_->pumpUntil([&] { return !incoming_.empty(); }));
    Incoming handed = incoming_[0];

    bool started = false;
    // Starting opens the second connection to the relay, which is why its records are found under
    // index 1 below.
    handed.stream->start([&](std::optional<RelayStream::Failure> failure) {
      EXPECT_FALSE(failure);
      started = true;
    });
    ASSERT_TRUE(executor_->pumpUntil([&] { return started; }));
    bool greeted = false;
    Relay::receiveLine(handed.stream, [&](std::optional<Json> line) {
      EXPECT_TRUE(line);
      greeted = true;
    });
    ASSERT_TRUE(executor_->pumpUntil([&] { return greeted; }));
    // The accept line must go out before the first frame, because the relay reads it as a line and
    // the rest as raw bytes.
    handed.stream->send(handed.preamble, nullptr);
    // Framing goes on with the same stream, so bytes that came in behind the greeting are not
    // lost.
    auto framed = FramedConnection::create(std::static_pointer_cast<FramedConnection::Stream>(handed.stream));
    Bytes first;
    framed->receive(1000, [&](std::error_code ec, Bytes payload) {
      EXPECT_FALSE(ec);
      first = std::move(payload);
    });
    framed->send(Bytes{'h', 'o', 's', 't'}, nullptr);
    // The frame for "host" is a four-byte length and four letters, 8 raw bytes; the accept line is
    // not among them.
    ASSERT_TRUE(executor_->pumpUntil([&] { return !first.empty() && relay.connection(1).raw.size() == 8; }));
    EXPECT_EQ(first, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(relay.connection(1).lines.at(0), "{\"role\":\"accept\",\"token\":\"00112233445566778899aabbccddeeff\"}");

    // Datagrams go where the control connection goes, on the route's port.
    const auto address = handed.stream->remoteAddress();
    ASSERT_EQ(address, "127.0.0.1");
    asio::io_context udpContext;
    asio::ip::udp::socket udp(udpContext, asio::ip::udp::endpoint(asio::ip::make_address(*address), 0));
    const asio::ip::udp::endpoint relayUdp(asio::ip::make_address(*address), handed.route.udpPort);
    udp.send_to(asio::buffer(Relay::wrapDatagram(Bytes{0x42}, handed.route)), relayUdp);
    ASSERT_TRUE(relay.waitFor([](const test::TestRelay& r) { return r.datagrams().size() == 1; }));
    const auto received = relay.datagrams()[0];
    EXPECT_EQ(Relay::unwrapDatagram(received.bytes, handed.route), Bytes{0x42});

    struct Reply {
      const char* name;
      Bytes bytes;
      std::optional<Bytes> unwrapped;
    };
    // The reply's kind does not matter for unwrapping: kind 5 gives its two bytes back like the
    // default kind.
    Bytes kindFive = Relay::wrapDatagram(Bytes{1, 2}, handed.route, 5);
    // An empty payload leaves 17 bytes of wrapping alone, which unwraps to nothing.
    Bytes seventeen = Relay::wrapDatagram(Bytes{}, handed.route);
    Relay::Route foreignRoute = handed.route;
    // One changed byte is enough to make the token foreign.
    foreignRoute.token[0] ^= 0xFF;
    const Reply replies[] = {
        {"kind 5", kindFive, Bytes{1, 2}},
        {"17 bytes", seventeen, std::nullopt},
        {"foreign token", Relay::wrapDatagram(Bytes{3}, foreignRoute), std::nullopt},
    };
    for (const auto& reply : replies) {
      SCOPED_TRACE(reply.name);
      // Replies go to the address the relay saw the first datagram come from, so the socket must
      // have sent before it can receive.
      relay.sendDatagram(reply.bytes, received.from);
      std::vector<std::uint8_t> buffer(2048);
      asio::ip::udp::endpoint from;
      const std::size_t n = udp.receive_from(asio::buffer(buffer), from);
      buffer.resize(n);
      EXPECT_EQ(Relay::unwrapDatagram(buffer, handed.route), reply.unwrapped);
    }
    handed.stream->close();
    client_->configure("", "", false);
  }
}

TEST(RelayRegistration, LineAndRefusalTexts) {
  Bytes raw(32, 0x11);
  const auto identity = *DeviceIdentity::fromRawBytes(raw);
  const Bytes line = Relay::hostRegistration(identity, " a\u200Bb ", "nonce");
  const std::string text(line.begin(), line.end());
  EXPECT_EQ(text.rfind("{\"id\":\"", 0), 0u);
  // Together with the check above and the one below this fixes the order of the members: id, key,
  // pub, role, sig.
  EXPECT_NE(text.find("\"key\":\"ab\",\"pub\":\""), std::string::npos);
  EXPECT_NE(text.find("\"role\":\"host\",\"sig\":\""), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(Relay::refusalMessage(std::nullopt), "The relay refused the access key.");
  EXPECT_EQ(Relay::refusalMessage("account-limit"), "This access has used up its data allowance for today or this month.");
}

}  // namespace
}  // namespace qs
