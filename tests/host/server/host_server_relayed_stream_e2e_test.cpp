// A stream over the relayed route, end to end: the device reaches the host through the test relay,
// asks for a stream over the bridged control connection, and receives the fake capturer's moving
// pictures, encoded by the real FFmpeg encoder (libx264), as datagrams the relay passes on from the
// session's own UDP connection. The device's end is the one the direct stream test uses: loss
// repaired by parity and resend requests (which travel back through the relay), every frame decoded
// at the capture size with its picture, an IDR frame after a hello, and ffprobe's view of the tags.
// Few pictures: this runs on small CI machines.

#include <gtest/gtest.h>

#include "kit/base/asio_executor.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "tests/support/fake_host_permissions.h"
#include "tests/host/server/relayed_route.h"
#include "tests/host/session/stream_device.h"
#include "tests/host/session/stream_start_rig.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr int width = 1280;
constexpr int height = 720;

class RelayedStream {
 public:
  RelayedStream() {
    HostDisplays::Found found;
    found.info.id = "A";
    found.info.name = "Screen";
    found.info.pixelWidth = found.info.width = width;
    found.info.pixelHeight = found.info.height = height;
    found.info.main = true;
    found.displayID = 7;
    displays->displays = {found};
  }

  // What a session needs for a stream besides what the server's harness gives it.
  void addStreamServices(HostSession::Services& services) {
    main = services.main;
    services.permissions = std::make_shared<FakeHostPermissions>();
    services.displays = displays;
    services.makeCapturer = [this]() -> std::unique_ptr<Capturer> {
      auto capturer = std::make_shared<FakeCapturer>(main);
      std::lock_guard guard(lock);
      capturers.push_back(capturer);
      return std::make_unique<CapturerHandle>(capturer);
    };
    services.makeSendQueue = [this] { return std::shared_ptr<Executor>(pool.makeExecutor()); };
    // The encoder's clock is the capture times' (the main thread's virtual one).
    services.makeStreamEncoder = [main = services.main](VideoCodec codec,
                                                        VideoEncoder::OnFrame onFrame) -> std::shared_ptr<VideoEncoder> {
      return FfmpegEncoder::create(codec, std::move(onFrame), nullptr, [main] { return main->now(); }, {"libx264"});
    };
  }

  std::shared_ptr<FakeCapturer> lastCapturer() {
    std::lock_guard guard(lock);
    return capturers.empty() ? nullptr : capturers.back();
  }

  ExecutorPool pool{2};
  std::shared_ptr<FakeHostDisplays> displays = std::make_shared<FakeHostDisplays>();
  std::shared_ptr<Executor> main;
  std::mutex lock;
  std::vector<std::shared_ptr<FakeCapturer>> capturers;
};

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
