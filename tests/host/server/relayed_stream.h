#pragma once
// What a session needs for a stream besides what the server's harness gives it: one 1280×720 main
// display, a fake capturer the test drives, the real FFmpeg encoder (libx264) on the capture times'
// clock, and a send queue of its own.

#include <memory>
#include <mutex>
#include <vector>

#include "kit/base/asio_executor.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "tests/host/session/stream_start_rig.h"
#include "tests/support/fake_host_permissions.h"

namespace qs::test {

class RelayedStream {
 public:
  static constexpr int width = 1280;
  static constexpr int height = 720;

  RelayedStream() {
    displays->setMain(width, height);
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

  std::size_t capturerCount() {
    std::lock_guard guard(lock);
    return capturers.size();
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

}  // namespace qs::test
