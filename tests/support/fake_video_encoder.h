#pragma once
// A VideoEncoder that records what it is asked and hands back one small EncodedFrame per picture:
// a keyframe (with two parameter sets) for the first picture and after a request, else a delta frame.
// Its nalData carries the picture's capture time, so a test can tell which picture a frame came from,
// followed by filler up to `frameBytes` when a test wants frames of many chunks.
// Keeps of the FFmpeg encoder: a keyframe with its parameter sets first and after every request,
// frames that can be traced back to their picture, and encoding is work no control queue may
// do: an encode or a refine on `hostQueue` fails the test. An encode runs with the encoder's lock
// held, frame callback included, and invalidate() waits for it; once invalidate() has returned no
// frame comes. hold() makes encodes as slow as the test wants: each waits until release(); with
// `refinesWait` set, refines wait there too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/video_encoder.h"
#include "kit/base/executor.h"

namespace qs {

class FakeVideoEncoder : public VideoEncoder {
 public:
  explicit FakeVideoEncoder(OnFrame onFrame) : onFrame_(std::move(onFrame)) {}

  // --- set up by the test ---
  std::optional<std::string> startError;
  std::shared_ptr<Executor> hostQueue;
  std::size_t frameBytes = 0;
  std::atomic<bool> refinesWait{false};

  // --- observed by the test ---
  std::optional<EncoderSettings> settings;
  int pictures = 0;
  int keyframeRequests = 0;
  std::vector<std::uint64_t> refineCalls;
  bool invalidated = false;  // under the encoder's lock (isInvalidated() from another thread)

  std::optional<std::string> start(const EncoderSettings& s) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (startError) return startError;
    settings = s;
    bitrate_ = clampedBitrateMbps(s.bitrateMbps);
    return std::nullopt;
  }

  void encode(std::shared_ptr<const PixelBuffer>, std::int64_t, std::uint64_t captureMicros) override {
    failOnHostQueue("encode");
    const std::lock_guard<std::mutex> encoding(encodeLock_);
    waitWhileHeld();
    EncodedFrame frame;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!settings || invalidated) return;
      ++pictures;
      frame.isKeyframe = forceKeyframe_;
      forceKeyframe_ = false;
      if (frame.isKeyframe) frame.parameterSets = {Bytes{0x67, 0x42}, Bytes{0x68, 0xCE}};
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.nalData.push_back(static_cast<std::uint8_t>(captureMicros >> shift));
      if (frame.nalData.size() < frameBytes) frame.nalData.resize(frameBytes, 0x5A);
      frame.captureMicros = captureMicros;
    }
    onFrame_(std::move(frame));
  }

  void requestKeyframe() override {
    std::lock_guard<std::mutex> guard(lock_);
    ++keyframeRequests;
    forceKeyframe_ = true;
  }
  void setBitrate(double mbps) override {
    std::lock_guard<std::mutex> guard(lock_);
    bitrate_ = clampedBitrateMbps(mbps);
  }
  void refine(std::uint64_t idleMicros) override {
    failOnHostQueue("refine");
    const std::lock_guard<std::mutex> encoding(encodeLock_);
    if (refinesWait) waitWhileHeld();
    std::lock_guard<std::mutex> guard(lock_);
    refineCalls.push_back(idleMicros);
  }
  void invalidate() override {
    const std::lock_guard<std::mutex> encoding(encodeLock_);
    std::lock_guard<std::mutex> guard(lock_);
    invalidated = true;
  }
  double lastEncodeMillis() const override { return 1.0; }
  double bitrateMbps() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return bitrate_;
  }
  // --- slow encodes, driven by the test from another thread than the encoding one ---
  void hold() {
    std::lock_guard<std::mutex> guard(holdLock_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> guard(holdLock_);
    held_ = false;
    holdChanged_.notify_all();
  }
  // Waits until an encode is waiting at the hold; false when none came within `limit`.
  bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(holdLock_);
    return holdChanged_.wait_for(guard, limit, [&] { return waiting_ > 0; });
  }
  bool isInvalidated() const {
    std::lock_guard<std::mutex> guard(lock_);
    return invalidated;
  }
  bool keyframePending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return forceKeyframe_;
  }

 private:
  void failOnHostQueue(const char* what) const {
    if (hostQueue && hostQueue->isCurrent()) ADD_FAILURE() << what << " ran on the host queue";
  }

  void waitWhileHeld() {
    std::unique_lock<std::mutex> guard(holdLock_);
    ++waiting_;
    holdChanged_.notify_all();
    holdChanged_.wait(guard, [&] { return !held_; });
    --waiting_;
  }

  OnFrame onFrame_;
  std::mutex encodeLock_;  // held for a whole encode, as the FFmpeg encoder holds its own
  std::mutex holdLock_;
  std::condition_variable holdChanged_;
  bool held_ = false;
  int waiting_ = 0;
  mutable std::mutex lock_;
  bool forceKeyframe_ = true;
  double bitrate_ = defaultBitrateMbps;
};

}  // namespace qs
