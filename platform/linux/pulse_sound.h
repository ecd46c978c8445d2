#pragma once
// The computer's sound for a stream: the sound server's monitor of the default output
// ("@DEFAULT_MONITOR@") recorded as 32-bit float stereo at 48 kHz in 10 ms fragments, and handed on
// as interleaved signed 16-bit little-endian stereo (audioData). Runs on the sound server client's
// own thread; onAudio is called there and never after stop() has returned.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/base/bytes.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace qs {

// Interleaved float frames (`channels` values each) to 16-bit stereo: the first two channels (one
// channel twice), clamped to -1…1, times 32767, truncated toward zero. A value that is not finite
// becomes 0: a lost or broken sample must not become a full-scale click. Nothing for no frames or
// no channels.
std::optional<Bytes> audioData(const float* samples, std::size_t frames, int channels);

class PulseSound {
 public:
  using OnAudio = std::function<void(const Bytes& samples)>;
  static constexpr std::string_view noSoundPrefix = "capture: no system sound: ";

  PulseSound();
  ~PulseSound();
  PulseSound(const PulseSound&) = delete;
  PulseSound& operator=(const PulseSound&) = delete;

  // Connects to the sound server and starts recording; the error text when that fails.
  std::optional<std::string> start(OnAudio onAudio);
  void stop();

 private:
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  OnAudio onAudio_;
  bool stopped_ = false;
};

}  // namespace qs
