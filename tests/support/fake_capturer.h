#pragma once
// A Capturer that makes real BGR0 pictures (moving colour bars and a block whose colour changes with
// every picture) when the test asks for them, and sound as a sine. Callbacks and start outcomes are
// delivered through the executor given at creation, never inside the call that causes them, as the
// real capturer does; those tasks refer to the capturer, so it must outlive them. The fourth byte of
// every pixel is deliberately not zero: it is undefined.
// Keeps of the X11 capturer: one start per capturer (a second start, or a start after stop(), fails),
// outcomes and pictures delivered later on its own executor, an exclusion that answers later and may
// fail, undefined padding bytes.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/platform/capturer.h"
#include "kit/base/executor.h"

namespace qs {

class FakeCapturer : public Capturer {
 public:
  struct Colour {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
  };
  // The changing block: its place and its colour in picture n.
  static constexpr int blockX = 32, blockY = 32, blockSide = 64;
  static Colour blockColour(std::uint64_t n) {
    return {static_cast<std::uint8_t>(40 + (n * 53) % 180), static_cast<std::uint8_t>(200 - (n * 29) % 160),
            static_cast<std::uint8_t>(60 + (n * 97) % 170)};
  }

  // Picture n of a width × height stream: eight vertical colour bars shifted by 8 pixels a picture.
  static std::shared_ptr<const PixelBuffer> makePicture(int width, int height, std::uint64_t n) {
    static constexpr Colour bars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                       {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    auto memory = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
    const int barWidth = std::max(1, width / 8);
    const Colour block = blockColour(n);
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = memory->data() + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x) {
        const bool inBlock = x >= blockX && x < blockX + blockSide && y >= blockY && y < blockY + blockSide;
        const Colour c = inBlock ? block : bars[((x + static_cast<int>(n % 4096) * 8) / barWidth) % 8];
        row[x * 4 + 0] = c.blue;
        row[x * 4 + 1] = c.green;
        row[x * 4 + 2] = c.red;
        row[x * 4 + 3] = 0xA5;
      }
    }
    auto picture = std::make_shared<PixelBuffer>();
    picture->width = width;
    picture->height = height;
    picture->bytesPerRow = static_cast<std::size_t>(width) * 4;
    picture->data = memory->data();
    picture->owner = memory;
    return picture;
  }

  explicit FakeCapturer(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}

  // --- set up by the test ---
  // Outcome of start(); absent: success.
  std::optional<CaptureError> startError;
  bool excludingAnswer = true;
  // What droppedPictures() answers: pictures the test says could not be taken in time.
  std::atomic<std::uint64_t> dropped{0};

  // --- observed by the test ---
  struct StartCall {
    std::uint32_t displayID = 0;
    CaptureConfiguration configuration;
    bool excluding = false;
  };
  std::vector<StartCall> starts;
  std::vector<bool> excludingCalls;
  bool stopped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopped_;
  }
  bool running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_ && !stopped_;
  }
  bool excluding() const {
    std::lock_guard<std::mutex> guard(lock_);
    return excluding_;
  }

  void setOnVideo(OnVideo onVideo) override { onVideo_ = std::move(onVideo); }
  void setOnAudio(OnAudio onAudio) override { onAudio_ = std::move(onAudio); }
  void setOnStopped(OnStopped onStopped) override { onStopped_ = std::move(onStopped); }

  void start(std::uint32_t displayID, const CaptureConfiguration& configuration, bool excluding,
             StartDone done) override {
    starts.push_back({displayID, configuration, excluding});
    std::optional<CaptureError> error = startError;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (startCalled_ || stopped_) {
        error = CaptureError{CaptureError::captureFailed,
                             std::string(stopped_ ? CaptureError::stoppedText : CaptureError::alreadyStartedText)};
      }
      startCalled_ = true;
    }
    executor_->post([this, error, configuration, excluding, done = std::move(done)]() mutable {
      {
        std::lock_guard<std::mutex> guard(lock_);
        // A stop during the start fails it, as the real capturer's set-up does.
        if (!error && stopped_) error = CaptureError{CaptureError::captureFailed, std::string(CaptureError::stoppedText)};
        if (!error) {
          running_ = true;
          configuration_ = configuration;
          excluding_ = excluding;
        }
      }
      done(error);
    });
  }

  void setExcluding(bool excluding, std::function<void(bool)> done) override {
    excludingCalls.push_back(excluding);
    const bool ok = excludingAnswer;
    executor_->post([this, excluding, ok, done = std::move(done)] {
      if (ok) {
        std::lock_guard<std::mutex> guard(lock_);
        excluding_ = excluding;
      }
      done(ok);
    });
  }

  void stop() override {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
  }
  std::uint64_t droppedPictures() const override { return dropped.load(); }

  // --- driven by the test ---
  // Delivers the next picture at the configured size, stamped with the executor's clock.
  void deliverPicture() {
    CaptureConfiguration configuration;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!running_ || stopped_) return;
      configuration = configuration_;
    }
    const std::uint64_t n = pictures_++;
    auto picture = makePicture(configuration.width, configuration.height, n);
    const std::uint64_t now = executor_->now();
    executor_->post([this, picture, now] {
      if (running() && onVideo_) onVideo_(picture, static_cast<std::int64_t>(now), now);
    });
  }
  // Delivers `frames` stereo sample frames of a 1 kHz sine at half scale, continuing the phase.
  void deliverSound(int frames) {
    if (!running()) return;
    Bytes samples;
    for (int i = 0; i < frames; ++i, ++soundFrames_) {
      const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(soundFrames_) / 48000.0);
      const auto s = static_cast<std::int16_t>(static_cast<float>(v) * 32767.0f);
      for (int c = 0; c < 2; ++c) {
        samples.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
        samples.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
      }
    }
    executor_->post([this, samples = std::move(samples)] {
      if (running() && onAudio_) onAudio_(samples);
    });
  }
  // The capture ends by itself (display gone, connection lost).
  void stopBySelf(std::optional<CaptureError> error) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopped_ || !running_) return;
      running_ = false;
    }
    executor_->post([this, error] {
      if (!stopped() && onStopped_) onStopped_(error);
    });
  }
  std::uint64_t picturesDelivered() const { return pictures_; }

 private:
  std::shared_ptr<Executor> executor_;
  OnVideo onVideo_;
  OnAudio onAudio_;
  OnStopped onStopped_;
  mutable std::mutex lock_;
  bool startCalled_ = false;
  bool running_ = false;
  bool stopped_ = false;
  bool excluding_ = false;
  CaptureConfiguration configuration_;
  std::uint64_t pictures_ = 0;
  std::uint64_t soundFrames_ = 0;
};

}  // namespace qs
