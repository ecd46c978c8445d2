#pragma once
// Capturer of one RandR monitor on X11. Pictures are read with XShmGetImage into a pool of four
// shared-memory images (the queue depth) and handed on uncopied as BGR0; without the MIT-SHM
// extension XGetImage is used. Only DAMAGE that meets the monitor makes a picture, on the grid of
// due times of a FrameSchedule (a late grab is caught up, a very late one skips ahead); the first
// picture comes without any damage. The encoder runs inside the video callback, on the capture
// thread: due times an encode overran while the screen kept changing count as dropped pictures. Sound, when asked for, comes from the
// sound server's monitor of the default output (PulseSound).
//
// X11 cannot leave this program's windows out of the picture; nothing of ours is drawn over the
// screens (the privacy curtain darkens them through the gamma ramps, which the capture does not see),
// so exclusion holds while the monitor exists.
//
// The capture runs on its own thread with its own X connection; start's completion and the callbacks
// run there (sound on the sound server's thread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "host/platform/capturer.h"

namespace qs {

class X11Capturer final : public Capturer {
 public:
  // An empty name means $DISPLAY. `clock` times the grabs and stamps the pictures (monotonicMicros
  // when empty).
  explicit X11Capturer(std::string displayName = {}, std::function<std::uint64_t()> clock = {});
  ~X11Capturer() override;

  void setOnVideo(OnVideo onVideo) override { onVideo_ = std::move(onVideo); }
  void setOnAudio(OnAudio onAudio) override { onAudio_ = std::move(onAudio); }
  void setOnStopped(OnStopped onStopped) override { onStopped_ = std::move(onStopped); }

  void start(std::uint32_t displayID, const CaptureConfiguration& configuration, bool excluding,
             StartDone done) override;
  void setExcluding(bool excluding, std::function<void(bool ok)> done) override;
  void stop() override;
  std::uint64_t droppedPictures() const override { return dropped_.load(); }

  // The content check of start and setExcluding: the monitor must exist.
  static std::optional<CaptureError> makeFilter(const std::string& displayName, std::uint32_t displayID);

 private:
  struct Run;
  void captureLoop(std::shared_ptr<Run> run, std::uint32_t displayID, CaptureConfiguration configuration,
                   StartDone done);

  std::string displayName_;
  std::function<std::uint64_t()> clock_;
  std::atomic<std::uint64_t> dropped_{0};
  OnVideo onVideo_;
  OnAudio onAudio_;
  OnStopped onStopped_;

  std::mutex stateLock_;
  std::uint32_t displayID_ = 0;
  bool excluding_ = false;
  bool running_ = false;
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

}  // namespace qs
