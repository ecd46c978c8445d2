// A stream over the relayed route, end to end: the device reaches the host through the test relay,
// asks for a stream over the bridged control connection, and receives the fake capturer's moving
// pictures, encoded by the real FFmpeg encoder (libx264), as datagrams the relay passes on from the
// session's own UDP connection. The device's end is the one the direct stream test uses: loss
// repaired by parity and resend requests (which travel back through the relay), every frame decoded
// at the capture size with its picture, an IDR frame after a hello, and ffprobe's view of the tags.
// Few pictures: this runs on small CI machines.

#include <gtest/gtest.h>

#include "tests/host/server/relayed_route.h"
#include "tests/host/server/relayed_stream.h"
#include "tests/host/session/stream_device.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr int width = RelayedStream::width;
constexpr int height = RelayedStream::height;

TEST(RelayedStreamEndToEnd, PicturesDecodeWithLossRepaired) {
  RelayedStream stream;
  RelayedServer r([&](HostSession::Services& services) { stream.addStreamServices(services); });
  DeviceEnd device;
  r.pair(device);
  ASSERT_TRUE(device.startRelayed(r.relay, r.hostID(), std::string(RelayedServer::accessKey)));
  ASSERT_TRUE(r.waitHandshook(device));
  // The relay learns where the device's datagrams come from before the stream starts.
  ASSERT_TRUE(r.helloAnswered(device));

  ASSERT_TRUE(device.send(ControlMessage(ControlMessage::Start{StartRig::request()})));
  ASSERT_TRUE(r.waitFor<ControlMessage::Started>(device)) << [&] {
    std::string errors;
    for (const auto& e : device.messagesOf<ControlMessage::Error>()) errors += e.value + "\n";
    return errors;
  }();
  ASSERT_TRUE(r.harness.pumpUntil([&] {
    auto capturer = stream.lastCapturer();
    return capturer && capturer->running();
  }));

  StreamDevice::Link link;
  link.pump = [&](const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    r.harness.pumpUntil(predicate, limit);
  };
  link.receive = [&](std::chrono::milliseconds limit) { return device.receiveDatagram(limit); };
  link.send = [&](ByteView plaintext) { device.sendDatagram(plaintext); };
  link.deliverPicture = [&] {
    r.harness.advance(16'667us);
    const std::uint64_t at = r.harness.main().now();
    stream.lastCapturer()->deliverPicture();
    return at;
  };
  StreamDevice receiver(std::move(link));
  constexpr int pictures = 12;
  constexpr int helloAt = 6;
  for (int n = 0; n < pictures; ++n) {
    if (n == helloAt) receiver.hello();
    receiver.picture();
  }
  receiver.expectPictures(pictures, helloAt, width, height);
  receiver.expectStreamTags();
  EXPECT_EQ(device.refused(), 0);

  ASSERT_TRUE(r.endSessions({&device}));
}

}  // namespace
}  // namespace qs::test
