// Bad peers against the real host while a paired phone streams: a reveal that contradicts its
// hello, a replayed datagram, a frame longer than any the host accepts and a flood of connections
// that never finish their handshake. Each is refused, and the phone's stream carries on through
// all of them. The tests share one desktop, host and streaming phone, in order.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/server/host_server.h"
#include "kit/channel/handshake.h"
#include "kit/wire/framed_connection.h"
#include "kit/wire/pointer_datagram.h"
#include "tests/e2e/e2e_world.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

struct World : E2eWorld {
  std::uint16_t port = 0;
  std::unique_ptr<RemoteDevice> phone;
  bool streaming = false;
  int shade = 0;
};

class BadPeers : public testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World; }
  static void TearDownTestSuite() {
    if (world->phone) world->phone->closeStream();
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(world->error(), "");
    if (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) != "APairedPhoneStreams") {
      ASSERT_TRUE(world->streaming) << "no stream: the first test failed";
    }
  }
  void TearDown() override {
    if (HasFailure() && world->host) std::cerr << "host output:\n" << world->host->output() << "\n";
  }

  // A change on the screen still reaches the phone as a frame.
  static bool streamCarriesOn() {
    world->phone->skipFrames();
    world->shade = (world->shade + 1) % 2;
    world->person->paint({0, 0, 320, 240}, world->shade ? 230 : 20, 120, world->shade ? 20 : 230);
    return world->phone->nextFrame(5s).has_value();
  }
  // The phone's session is still the host's: no message ended it.
  static bool phoneStillConnected() {
    return !world->phone->closed() &&
           !world->phone->waitFor([](const ControlMessage& m) { return m.is<ControlMessage::Error>(); }, 0ms);
  }

  static World* world;
};

World* BadPeers::world = nullptr;

// A loopback connection to the host's control port that the test drives byte by byte.
int connectRaw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether the host has closed its end (an end of file is waiting), without waiting.
bool closedByHost(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  std::uint8_t byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (entry.revents & (POLLHUP | POLLERR)) != 0;
}

TEST_F(BadPeers, APairedPhoneStreams) {
  std::string why;
  world->port = world->discover(why);
  ASSERT_NE(world->port, 0) << why;
  world->phone = std::make_unique<RemoteDevice>("Streaming Phone");
  ASSERT_EQ(world->pairAsPerson(*world->phone, world->port), "");
  world->person->show(knownPicture(VirtualDesktop::width, VirtualDesktop::height), VirtualDesktop::width,
                      VirtualDesktop::height);
  ASSERT_EQ(E2eWorld::startStream(*world->phone), "");
  ASSERT_TRUE(world->phone->nextFrame(10s)) << "no first frame";
  world->streaming = true;
}

TEST_F(BadPeers, ARevealThatContradictsItsHelloIsRefused) {
  // The paired phone's own key, so only the reveal itself can be at fault.
  TestDevice intruder(world->phone->identity());
  TestDevice::Options options;
  options.name = "Streaming Phone";
  options.changePairingBit = true;
  TestDevice::Outcome outcome;
  ASSERT_TRUE(intruder.connect(world->port));
  const bool shookHands = intruder.handshake(options, outcome);
  EXPECT_FALSE(shookHands && outcome.proofVerified) << "the host proved itself to a forged reveal";
  EXPECT_TRUE(intruder.waitClosed()) << "the host kept the connection";
  EXPECT_TRUE(phoneStillConnected());
  EXPECT_TRUE(streamCarriesOn());
}

TEST_F(BadPeers, AReplayedDatagramIsDropped) {
  RemoteDevice& phone = *world->phone;
  world->person->hide();
  world->recorder = std::make_unique<XEventRecorder>(world->desktop.display());
  ASSERT_EQ(world->recorder->error(), "");
  ASSERT_TRUE(world->recorder->request("input", "input "));
  const auto movedTo = [&](int x, int y, std::size_t from) {
    return world->recorder->waitFor([&](const std::string& line) {
      return line == "motion " + std::to_string(x) + " " + std::to_string(y);
    }, 3s, from);
  };

  ASSERT_TRUE(phone.sendDatagram(PointerDatagram{1, 0.25f, 0.25f}.encoded()));
  ASSERT_TRUE(movedTo(320, 180, 0));
  const Bytes first = phone.lastSealed();
  ASSERT_TRUE(phone.sendDatagram(PointerDatagram{2, 0.5f, 0.5f}.encoded()));
  ASSERT_TRUE(movedTo(640, 360, 0));

  // The first datagram again, byte for byte, then a fresh one: only the fresh one moves the pointer.
  const std::size_t from = world->recorder->lineCount();
  ASSERT_TRUE(phone.sendSealed(first));
  ASSERT_TRUE(phone.sendDatagram(PointerDatagram{3, 0.75f, 0.75f}.encoded()));
  ASSERT_TRUE(movedTo(960, 540, from));
  const auto lines = world->recorder->lines();
  for (std::size_t i = from; i < lines.size(); ++i) EXPECT_NE(lines[i], "motion 320 180") << "the replay moved the pointer";
  world->person->show(knownPicture(VirtualDesktop::width, VirtualDesktop::height), VirtualDesktop::width,
                      VirtualDesktop::height);
  EXPECT_TRUE(streamCarriesOn());
}

TEST_F(BadPeers, AFrameLongerThanAnyTheHostAcceptsClosesThatConnectionOnly) {
  TestDevice sender(*DeviceIdentity::fresh());
  ASSERT_TRUE(sender.connect(world->port));
  // A length one above the largest frame, then bytes that would follow it.
  const std::uint32_t length = FramedConnection::maxFrame + 1;
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  ASSERT_TRUE(sender.sendRaw(ByteView(header, 4)));
  sender.sendRaw(Bytes(64 * 1024, 0x41));
  EXPECT_TRUE(sender.waitClosed()) << "the host kept reading an oversized frame";
  EXPECT_TRUE(phoneStillConnected());
  EXPECT_TRUE(streamCarriesOn());
}

TEST_F(BadPeers, AFloodOfHalfOpenConnectionsIsBoundedAndTheHostStillAnswers) {
  constexpr int flood = 40;
  std::vector<int> sockets;
  for (int i = 0; i < flood; ++i) {
    const int fd = connectRaw(world->port);
    ASSERT_GE(fd, 0) << "connection " << i;
    // Half a frame header, and then nothing.
    const std::uint8_t half[2] = {0, 0};
    ASSERT_EQ(::send(fd, half, 2, MSG_NOSIGNAL), 2);
    sockets.push_back(fd);
  }
  // The host keeps only a few connections that have not finished their handshake: a new one is
  // taken in while the limit is full, and the oldest waiting one goes.
  const int kept = static_cast<int>(HostServer::maxUnauthenticated) + 1;
  int closed = 0;
  EXPECT_TRUE(waitUntil([&] {
    closed = 0;
    for (int fd : sockets) closed += closedByHost(fd) ? 1 : 0;
    return closed >= flood - kept;
  }, 10s)) << closed << " of " << flood << " closed";
  EXPECT_TRUE(phoneStillConnected());
  EXPECT_TRUE(streamCarriesOn());

  // A new device is still answered.
  TestDevice late(*DeviceIdentity::fresh());
  ASSERT_TRUE(late.connect(world->port));
  const auto hello = late.helloFrame(TestDevice::Options{});
  ASSERT_TRUE(hello);
  ASSERT_TRUE(late.sendRaw(*hello));
  const auto answer = late.receiveFrame();
  ASSERT_TRUE(answer) << "no host hello during the flood";
  EXPECT_TRUE(Handshake::decode<HostHello>(*answer));
  for (int fd : sockets) ::close(fd);
}

}  // namespace
}  // namespace qs::test
