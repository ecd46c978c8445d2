/*
 * Records the sound server's monitor source and passes each fragment on as 16-bit stereo bytes.
 * start() brings up the loop, the context and the stream in that order, sleeping on the loop's
 * lock until each connection is ready or has failed. The state callbacks only wake that wait,
 * while onRead drains the stream and converts through audioData. stop() takes everything down in
 * reverse and serves as the cleanup for failed starts and the destructor too.
 */
#include "platform/linux/pulse_sound.h"

#include <pulse/pulseaudio.h>

#include <cmath>

namespace qs {

namespace {
constexpr std::uint32_t sampleRate = 48000;
constexpr std::uint8_t channelCount = 2;
// 480 frames of 2 floats, which is 3840 bytes.
constexpr std::uint32_t fragmentBytes = sampleRate / 100 * channelCount * sizeof(float);  // 10 ms

// Scaling by 32767 on both sides keeps the range symmetric, so -32768 never occurs; 0.5 gives
// 16383.
std::int16_t toSample(float v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 1.0f) return 32767;
  if (v <= -1.0f) return -32767;
  return static_cast<std::int16_t>(v * 32767.0f);
}
}  // namespace

std::optional<Bytes> audioData(const float* samples, std::size_t frames, int channels) {
  if (samples == nullptr || frames == 0 || channels < 1) return std::nullopt;
  Bytes out(frames * 4);
  const auto step = static_cast<std::size_t>(channels);
  for (std::size_t j = 0; j < frames; ++j) {
    const std::int16_t left = toSample(samples[j * step]);
    const std::int16_t right = channels >= 2 ? toSample(samples[j * step + 1]) : left;
    // Going through uint16_t makes the shift and mask work on the two's complement bits: -2 is
    // 0xFFFE and is stored as FE FF.
    out[4 * j] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(left) & 0xFF);
    out[4 * j + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(left) >> 8);
    out[4 * j + 2] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(right) & 0xFF);
    out[4 * j + 3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(right) >> 8);
  }
  return out;
}

PulseSound::PulseSound() = default;

PulseSound::~PulseSound() { stop(); }

void PulseSound::onContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseSound*>(self)->loop_, 0);
}

void PulseSound::onStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseSound*>(self)->loop_, 0);
}

// Runs on the loop's thread with its lock held, so a slow onAudio_ holds up the loop and everyone
// waiting for the lock.
void PulseSound::onRead(pa_stream* stream, std::size_t, void* opaque) {
  auto* self = static_cast<PulseSound*>(opaque);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    // Zero bytes means the buffer is empty, and then nothing was peeked that could be dropped.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (no data) still has to be dropped, or the stream stalls.
    if (data != nullptr && !self->stopped_ && self->onAudio_) {
      if (auto converted = audioData(static_cast<const float*>(data), bytes / (sizeof(float) * channelCount), channelCount)) {
        self->onAudio_(*converted);
      }
    }
    pa_stream_drop(stream);
  }
}

std::optional<std::string> PulseSound::start(OnAudio onAudio) {
  onAudio_ = std::move(onAudio);
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return std::string("no main loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillspan Host");
  pa_context_set_state_callback(context_, onContextState, this);
  // Held from before the thread starts, so no state change can slip in between reading a state and
  // waiting for the next; the wait releases the lock while it sleeps.
  pa_threaded_mainloop_lock(loop_);
  if (pa_threaded_mainloop_start(loop_) < 0 || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The error text is copied first because stop() releases the context, and the lock is given up
    // because stop() takes it again.
    const std::string error = pa_strerror(pa_context_errno(context_));
    pa_threaded_mainloop_unlock(loop_);
    stop();
    return error;
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      const std::string error = pa_strerror(pa_context_errno(context_));
      pa_threaded_mainloop_unlock(loop_);
      stop();
      return error;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channelCount};
  stream_ = pa_stream_new(context_, "system sound", &spec, nullptr);
  pa_stream_set_state_callback(stream_, onStreamState, this);
  pa_stream_set_read_callback(stream_, onRead, this);
  pa_buffer_attr attributes{};
  // The maximum value leaves the buffer limit to the server; only the fragment size is requested.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = fragmentBytes;
  if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
    const std::string error = pa_strerror(pa_context_errno(context_));
    pa_threaded_mainloop_unlock(loop_);
    stop();
    return error;
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      const std::string error = pa_strerror(pa_context_errno(context_));
      pa_threaded_mainloop_unlock(loop_);
      stop();
      return error;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  pa_threaded_mainloop_unlock(loop_);
  return std::nullopt;
}

// Does nothing once loop_ is null, so repeated calls are harmless. Must not be called from
// onAudio, since it waits for the thread that onAudio runs on.
void PulseSound::stop() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  stopped_ = true;
  if (stream_ != nullptr) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // The loop's thread needs the lock to finish, so stopping it with the lock held would deadlock.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

}  // namespace qs
