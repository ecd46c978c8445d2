// Two engines over a real loopback TCP connection, through the framing and the session ciphers of
// each suite, as a session carries them: a file sent each way at the same time arrives whole
// (sha256sum is the oracle), mode 0600, with the origin attribute, and no part file remains.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kit/crypto/random_source.h"
#include "tests/kit/transfer/file_transfer_test_link.h"
#include "tests/support/loopback_file_link.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using namespace transfer_test;
using namespace std::chrono_literals;

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  EXPECT_TRUE(SystemRandom::shared().fill(b));
  return b;
}

class FileTransferTcp : public ::testing::TestWithParam<CipherSuite::Value> {};

TEST_P(FileTransferTcp, AFileEachWayArrivesWhole) {
  TempFolder root("qs-xfer-tcp");
  ASSERT_FALSE(root.path().empty());
  const std::string hostFolder = root.path() + "/host/Quillspan";
  const std::string clientFolder = root.path() + "/client/Quillspan";
  const std::string sources = root.path() + "/src";
  std::filesystem::create_directories(sources);
  // Not whole blocks, so each file ends in a short one.
  const std::string toClient = sources + "/to-client.bin";
  const std::string toHost = sources + "/to-host.bin";
  writeFile(toClient, randomBytes((3 << 20) + 12345));
  writeFile(toHost, randomBytes((2 << 20) + 777));

  LoopbackFileLink link(hostFolder, clientFolder, {GetParam()});
  ASSERT_EQ(link.error(), "");
  const auto down = link.host().sendAndWait(toClient);
  const auto up = link.client().sendAndWait(toHost);
  ASSERT_TRUE(down.ok());
  ASSERT_TRUE(up.ok());

  struct Case {
    std::string source;
    std::uint32_t id;
    bool fromHost;
  };
  for (const Case& c : {Case{toClient, down.value(), true}, Case{toHost, up.value(), false}}) {
    SCOPED_TRACE(c.source);
    const auto sent = link.waitForEnd(c.fromHost, c.id, 60s);
    const auto received = link.waitForEnd(!c.fromHost, c.id, 60s);
    ASSERT_EQ(link.transportError(), "");
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(received.has_value());
    ASSERT_EQ(received->kind, LoopbackFileLink::Event::Kind::completed) << received->reason;
    ASSERT_EQ(sent->kind, LoopbackFileLink::Event::Kind::completed) << sent->reason;
    ASSERT_TRUE(received->path.has_value());
    const std::string& path = *received->path;
    EXPECT_EQ(std::filesystem::path(path).filename(), std::filesystem::path(c.source).filename());
    const std::string expected = sha256sumOf(c.source);
    ASSERT_EQ(expected.size(), 64u) << "sha256sum gave nothing";
    EXPECT_EQ(sha256sumOf(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(originOf(path), "quillspan:received-file");
  }
  EXPECT_FALSE(hasPartFile(hostFolder));
  EXPECT_FALSE(hasPartFile(clientFolder));
}

INSTANTIATE_TEST_SUITE_P(Suites, FileTransferTcp, ::testing::Values(CipherSuite::classic, CipherSuite::pq1),
                         [](const auto& param) { return std::string(CipherSuite(param.param).rawValue()); });

}  // namespace
}  // namespace qs
