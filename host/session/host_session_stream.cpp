// Stream start and restart. A start runs from the host queue (checks, clamps) over the main thread
// (the display plan, then the encoder and the capture attempts, as a chain of main-thread tasks with
// timed waits in between, never a blocking sleep) back to the host queue (the adoption). Every step
// carries the generation of its start and ends without a word once a newer start, a give-up or the
// session's end has raised it, undoing only what it made itself.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/host_log.h"
#include "host/session/host_session.h"
#include "host/session/stream_settings.h"
#include "kit/wire/display_fit.h"

namespace qs {

namespace {

constexpr std::string_view invalidViewportText = "Invalid viewport";
constexpr std::string_view permissionMissingText =
    "Screen Recording permission is missing on the Mac. Grant it in System Settings › Privacy & Security, then "
    "reconnect.";
constexpr std::string_view noDisplaySizeText = "Could not determine the display size";
constexpr std::string_view noCaptureText = "no screen capture on this computer";
constexpr std::string_view startFailedPrefix = "Could not start streaming: ";
constexpr std::string_view captureStoppedPrefix = "Screen capture stopped: ";
constexpr std::string_view captureStoppedLogPrefix = "screen capture stopped: ";
constexpr std::string_view noVirtualDisplayLine =
    "virtual display could not be created; falling back to mirroring the main display";
constexpr std::string_view unknownError = "unknown";
constexpr std::string_view awakeReason = "Quillspan session";

constexpr int captureAttempts = 12;
constexpr std::chrono::milliseconds attemptWaitStep{120};
constexpr int automaticRestarts = 3;
constexpr std::chrono::milliseconds refineInterval{60};
constexpr std::uint64_t refineIdleMicros = 180'000;
constexpr int audioSampleRate = 48000;
constexpr int audioChannels = 2;

}  // namespace

// The plan of one start, from step to step.
struct HostSession::StreamStart {
  std::int64_t generation = 0;
  StreamRequest request;  // bit rate clamped, frame rate as sent
  int frameRate = 30;
  DisplayFit::Result geometry;
  std::string chosenDisplay;
  std::uint32_t displayID = 0;
  StreamSettings::Size size;
  DisplayMode mode = DisplayMode::mirrorMain;
  ScreenRect bounds;
  std::unique_ptr<Capturer> capturer;
  std::shared_ptr<VideoEncoder> encoder;
  std::shared_ptr<FrameGate> gate;
  bool excluding = false;  // as the successful attempt started
  int attempt = 0;
};

// Closing waits at most for a frame or a piece of sound being handed to the send queue, never for an
// encode: a stop returns at once, and nothing of the stream is sent once it has.
struct HostSession::FrameGate {
  std::mutex lock;
  bool open = true;
  std::uint64_t frames = 0;  // frames that passed

  template <typename Pass>
  void pass(bool frame, Pass&& onward) {
    const std::lock_guard guard(lock);
    if (!open) return;
    if (frame) ++frames;
    onward();
  }
  void close() {
    const std::lock_guard guard(lock);
    open = false;
  }
  std::uint64_t passed() {
    const std::lock_guard guard(lock);
    return frames;
  }
};

void HostSession::retireStream(const std::shared_ptr<FrameGate>& gate, Capturer* capturer,
                               std::shared_ptr<VideoEncoder> encoder, Executor* invalidateOn) {
  if (gate) gate->close();
  if (capturer) capturer->stop();
  if (!encoder) return;
  if (invalidateOn) {
    invalidateOn->post([encoder] { encoder->invalidate(); });
  } else {
    encoder->invalidate();
  }
}

// The refine timer of a running stream; stopped from the host queue, rescheduled on the refine queue.
struct HostSession::RefineTimer {
  std::mutex lock;
  bool stopped = false;
  TimerHandle next;
  void stop() {
    const std::lock_guard guard(lock);
    stopped = true;
    next.cancel();
  }
};

bool HostSession::generationCurrent(std::int64_t generation) const {
  std::lock_guard guard(genLock_);
  return streamGen_ == generation;
}

void HostSession::startStream(const ControlMessage::Start& message) {
  std::int64_t generation = 0;
  {
    std::lock_guard guard(genLock_);
    generation = ++streamGen_;
  }
  stopStream(false);
  const StreamRequest& asked = message.value;
  if (!StreamSettings::viewportValid(asked)) {
    send(ControlMessage(ControlMessage::Error{std::string(invalidViewportText)}));
    return;
  }
  if (!services_.permissions || !services_.permissions->screenCapture()) {
    send(ControlMessage(ControlMessage::Error{std::string(permissionMissingText)}));
    return;
  }
  auto start = std::make_shared<StreamStart>();
  start->generation = generation;
  start->request = StreamSettings::clamped(asked);
  {
    std::lock_guard guard(encodeLock_);
    request_ = ControlMessage::Start{start->request};
  }
  start->frameRate = StreamSettings::clampedFrameRate(asked.fps);
  start->geometry = DisplayFit::fit(asked.viewportPixelWidth, asked.viewportPixelHeight, asked.hiDPI, asked.density,
                                    StreamSettings::maxPixels);
  start->chosenDisplay = chosenDisplay_;
  services_.main->post([self = shared_from_this(), start] { self->prepareDisplay(start); });
}

void HostSession::prepareDisplay(const std::shared_ptr<StreamStart>& start) {
  if (!generationCurrent(start->generation)) return;
  HostDisplays::Listing listing;
  if (services_.displays) listing = services_.displays->listing();
  const auto chosen = HostDisplays::display(start->chosenDisplay, listing);
  std::optional<DisplayInfo> info;
  if (chosen) {
    start->displayID = chosen->second;
    for (const DisplayInfo& d : listing.list) {
      if (d.id == chosen->first) info = d;
    }
  }
  hop([listing](HostSession& self) { self.applyListing(listing, false); });

  if (services_.takeover) services_.takeover->takeOver(id_);
  const bool virtualMode = start->request.displayMode != DisplayMode::mirrorMain;
  bool madeVirtual = false;
  if (virtualMode && services_.takeover && services_.takeover->owner() == id_) {
    const auto& g = start->geometry;
    madeVirtual = services_.takeover->display().create(
        static_cast<std::uint32_t>(g.pixelWidth), static_cast<std::uint32_t>(g.pixelHeight),
        static_cast<int>(g.pointWidth), static_cast<int>(g.pointHeight), start->request.hiDPI,
        start->request.displayMode == DisplayMode::matchedVirtual, start->frameRate);
  }
  if (madeVirtual) {
    // A platform with virtual displays lists them; this one makes none.
    start->displayID = services_.takeover->display().displayID();
    start->size = {static_cast<int>(start->geometry.pixelWidth), static_cast<int>(start->geometry.pixelHeight)};
    start->mode = start->request.displayMode;
  } else {
    if (virtualMode) hostLog(noVirtualDisplayLine);
    start->mode = DisplayMode::mirrorMain;
    if (info) {
      start->size = StreamSettings::physicalCaptureSize(info->pixelWidth, info->pixelHeight);
      start->bounds = ScreenRect{static_cast<double>(info->x), static_cast<double>(info->y),
                                 static_cast<double>(info->width), static_cast<double>(info->height)};
    }
  }
  services_.main->post([self = shared_from_this(), start] { self->startCapture(start); });
}

void HostSession::startCapture(const std::shared_ptr<StreamStart>& start) {
  if (start->size.width < 1 || start->size.height < 1) {
    // Only a current start may say so: a device whose newer start succeeded must not hear its stream failed.
    if (!generationCurrent(start->generation)) return;
    hop([generation = start->generation](HostSession& self) {
      if (!self.generationCurrent(generation)) return;
      self.send(ControlMessage(ControlMessage::Error{std::string(noDisplaySizeText)}));
    });
    return;
  }
  if (!services_.makeCapturer || !services_.makeStreamEncoder) {
    captureFailed(start, std::string(noCaptureText));
    return;
  }
  std::weak_ptr<HostSession> weak = weak_from_this();
  start->gate = std::make_shared<FrameGate>();
  start->encoder = services_.makeStreamEncoder(start->request.codec, [weak, gate = start->gate](EncodedFrame frame) {
    gate->pass(true, [&] {
      if (auto self = weak.lock()) self->sendVideoFrame(std::move(frame));
    });
  });
  if (!start->encoder) {
    captureFailed(start, "no video encoder");
    return;
  }
  if (auto error = start->encoder->start(StreamSettings::encoderSettings(start->size, start->frameRate, start->request))) {
    captureFailed(start, *error);
    return;
  }
  start->attempt = 0;
  captureAttempt(start);
}

// Each attempt starts a capturer of its own: a capturer starts once, so one whose start failed
// cannot serve the next attempt.
bool HostSession::makeAttemptCapturer(const std::shared_ptr<StreamStart>& start) {
  if (start->capturer) start->capturer->stop();
  start->capturer = services_.makeCapturer();
  if (!start->capturer) return false;
  std::weak_ptr<HostSession> weak = weak_from_this();
  std::weak_ptr<VideoEncoder> weakEncoder = start->encoder;
  start->capturer->setOnVideo([weakEncoder](std::shared_ptr<const PixelBuffer> picture, std::int64_t pts,
                                            std::uint64_t captureMicros) {
    if (auto encoder = weakEncoder.lock()) encoder->encode(std::move(picture), pts, captureMicros);
  });
  start->capturer->setOnAudio([weak, gate = start->gate](const Bytes& samples) {
    gate->pass(false, [&] {
      if (auto self = weak.lock()) self->sendAudio(samples);
    });
  });
  start->capturer->setOnStopped([weak, generation = start->generation](std::optional<CaptureError> error) {
    auto self = weak.lock();
    if (!self || !self->generationCurrent(generation)) return;
    self->hop([generation, error](HostSession& session) { session.captureStopped(generation, error); });
  });
  return true;
}

void HostSession::captureAttempt(const std::shared_ptr<StreamStart>& start) {
  if (!generationCurrent(start->generation)) {
    retireStream(start->gate, start->capturer.get(), start->encoder, nullptr);
    return;
  }
  if (!makeAttemptCapturer(start)) {
    captureFailed(start, std::string(noCaptureText));
    return;
  }
  bool excluding = false;
  {
    std::lock_guard guard(permissionsLock_);
    excluding = wantsExclusion_;
  }
  const CaptureConfiguration configuration =
      StreamSettings::captureConfiguration(start->size, start->frameRate, start->request);
  start->capturer->start(start->displayID, configuration, excluding,
                         [weak = weak_from_this(), start, excluding](std::optional<CaptureError> error) {
                           auto self = weak.lock();
                           if (!self) return;
                           self->services_.main->post([self, start, excluding, error] {
                             if (!error) {
                               start->excluding = excluding;
                               if (!self->generationCurrent(start->generation)) {
                                 retireStream(start->gate, start->capturer.get(), start->encoder, nullptr);
                                 return;
                               }
                               self->hop([start](HostSession& session) { session.streamStarted(start); });
                               if (!self->generationCurrent(start->generation) || !self->cursorMonitor_) return;
                               std::weak_ptr<HostSession> weakSession = self;
                               self->cursorMonitor_->setOnShape(
                                   [weakSession](const Bytes& png, CursorMonitor::Point hotSpot, CursorMonitor::Size size) {
                                     auto session = weakSession.lock();
                                     if (!session) return;
                                     session->hop([png, hotSpot, size](HostSession& s) {
                                       s.send(ControlMessage(ControlMessage::CursorShape{png, hotSpot.x, hotSpot.y,
                                                                                         size.width, size.height}));
                                     });
                                   });
                               self->cursorMonitor_->start();
                               return;
                             }
                             // (n + 1) × 120 ms after each failure, also after the last one.
                             const int n = start->attempt++;
                             const auto wait = attemptWaitStep * (n + 1);
                             self->services_.main->postAfter(wait, [self, start, error] {
                               if (start->attempt < captureAttempts) {
                                 self->captureAttempt(start);
                               } else if (!self->generationCurrent(start->generation)) {
                                 retireStream(start->gate, start->capturer.get(), start->encoder, nullptr);
                               } else {
                                 self->captureFailed(start, error->description);
                               }
                             });
                           });
                         });
}

void HostSession::captureFailed(const std::shared_ptr<StreamStart>& start, std::string description) {
  retireStream(start->gate, start->capturer.get(), start->encoder, nullptr);
  if (!generationCurrent(start->generation)) return;
  hostLog("stream start failed (display " + std::to_string(start->displayID) + ", " +
          std::to_string(start->size.width) + "x" + std::to_string(start->size.height) + "): " + description);
  if (services_.takeover) services_.takeover->handBack(id_, false);
  hop([generation = start->generation, description = std::move(description)](HostSession& self) {
    if (!self.generationCurrent(generation)) return;
    std::string text(startFailedPrefix);
    text += description;
    self.send(ControlMessage(ControlMessage::Error{std::move(text)}));
  });
}

void HostSession::streamStarted(const std::shared_ptr<StreamStart>& start) {
  if (ended_ || !generationCurrent(start->generation)) {
    retireStream(start->gate, start->capturer.get(), start->encoder, services_.main.get());
    return;
  }
  // The capturer of an earlier stream may still be finishing an encode on its thread, which its
  // destruction waits for: not here.
  if (capturer_) services_.main->post([old = std::shared_ptr<Capturer>(std::move(capturer_))] {});
  capturer_ = std::move(start->capturer);
  frameGate_ = start->gate;
  streamStartedAt_ = queue_->now();
  framesDroppedBeforeStream_ = media_->droppedFrames();
  {
    std::lock_guard guard(encodeLock_);
    encoder_ = start->encoder;
    currentBitrate_ = start->request.bitrateMbps;
  }
  displayBounds_ = start->bounds;
  streamDisplayID_ = start->displayID;
  streamMode_ = start->mode;
  bool wanted = false;
  {
    std::lock_guard guard(permissionsLock_);
    wanted = wantsExclusion_;
  }
  // The privacy curtain changed while the start was under way.
  if (wanted != start->excluding) capturer_->setExcluding(wanted, [](bool) {});
  if (injector_) {
    injector_->setDisplayID(start->displayID);
    injector_->setPosition({start->bounds.x + start->bounds.width / 2, start->bounds.y + start->bounds.height / 2});
  }
  StreamInfo info;
  info.pixelWidth = start->size.width;
  info.pixelHeight = start->size.height;
  info.pointWidth = start->bounds.width;
  info.pointHeight = start->bounds.height;
  info.fps = start->frameRate;
  info.codec = start->request.codec;
  info.displayMode = start->mode;
  info.audioSampleRate = audioSampleRate;
  info.audioChannels = audioChannels;
  send(ControlMessage(ControlMessage::Started{info}));
  emit(Streaming{info});
  startHousekeeping();
  startRefineTimer(start->encoder);
  holdAwake();
}

void HostSession::captureStopped(std::int64_t generation, std::optional<CaptureError> error) {
  if (ended_ || !generationCurrent(generation)) return;
  const std::string description = error ? error->description : std::string(unknownError);
  std::string line(captureStoppedLogPrefix);
  line += description;
  hostLog(line);
  std::optional<ControlMessage::Start> stored;
  {
    std::lock_guard guard(encodeLock_);
    stored = request_;
  }
  if (captureRestarts_ < automaticRestarts && stored) {
    ++captureRestarts_;
    startStream(*stored);
    return;
  }
  {
    std::lock_guard guard(genLock_);
    ++streamGen_;
  }
  stopStream(false);
  std::string text(captureStoppedPrefix);
  text += description;
  send(ControlMessage(ControlMessage::Error{std::move(text)}));
}

void HostSession::stopStreamWork(bool final) {
  if (streamMode_) logStreamSummary();
  housekeepingTimer_.cancel();
  if (refineTimer_) refineTimer_->stop();
  refineTimer_.reset();
  sleepHold_.reset();
  lastFrontApp_.reset();
  lastTextFocus_.reset();
  streamMode_.reset();
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard guard(encodeLock_);
    encoder = std::move(encoder_);
    encoder_.reset();
  }
  // The stream's refine queue invalidates after any refine it has queued; the host queue never waits.
  retireStream(frameGate_, capturer_.get(), std::move(encoder),
               refineQueue_ ? refineQueue_.get() : services_.main.get());
  releaseRefineQueue();
  frameGate_.reset();
  if (injector_) injector_->releaseAll();
  services_.main->post([self = shared_from_this(), final] {
    if (self->cursorMonitor_) self->cursorMonitor_->stop();
    if (self->services_.takeover) self->services_.takeover->handBack(self->id_, final);
  });
}

// One line a stream in the diagnostic log: how long it ran, the frames that went out, the pictures
// the capture dropped because an encode overran the frame interval, and the frames the send queue
// dropped whole while the socket stayed full.
void HostSession::logStreamSummary() {
  const double seconds = static_cast<double>(queue_->now() - streamStartedAt_) / 1e6;
  const std::uint64_t frames = frameGate_ ? frameGate_->passed() : 0;
  const std::uint64_t dropped = capturer_ ? capturer_->droppedPictures() : 0;
  const std::uint64_t unsent = media_->droppedFrames() - framesDroppedBeforeStream_;
  char line[200];
  std::snprintf(line, sizeof line,
                "session %s: stream summary: %.1f s, %llu frames, %llu pictures dropped, %llu frames dropped unsent",
                shortID().c_str(), seconds, static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(unsent));
  hostLog(line);
}

// The timer lives on the stream's refine queue; the stop cancels it from the host queue without
// waiting for a refine under way (the refine holds the encoder, whose invalidation makes it a no-op).
void HostSession::startRefineTimer(std::shared_ptr<VideoEncoder> encoder) {
  if (refineTimer_) refineTimer_->stop();
  releaseRefineQueue();
  refineQueue_ = services_.makeRefineQueue ? services_.makeRefineQueue() : services_.main;
  refineTimer_ = std::make_shared<RefineTimer>();
  scheduleRefine(refineQueue_, std::move(encoder), refineTimer_);
}

// A stream's refine queue closes when it is let go, waiting for a refine under way and dropping what
// is still queued (the invalidation of its encoder among it). So it is let go on itself, by a task
// after everything queued so far: the host queue never waits, and the invalidation runs.
void HostSession::releaseRefineQueue() {
  if (!refineQueue_ || refineQueue_ == services_.main) {
    refineQueue_.reset();
    return;
  }
  Executor& queue = *refineQueue_;
  queue.post([last = std::move(refineQueue_)]() mutable { last.reset(); });
}

// The session holds the queue; its tasks only refer to it.
void HostSession::scheduleRefine(const std::weak_ptr<Executor>& refineQueue, std::shared_ptr<VideoEncoder> encoder,
                                 const std::shared_ptr<RefineTimer>& timer) {
  auto on = refineQueue.lock();
  if (!on) return;
  const std::lock_guard guard(timer->lock);
  if (timer->stopped) return;
  timer->next = on->postAfter(refineInterval, [refineQueue, encoder = std::move(encoder), timer]() mutable {
    encoder->refine(refineIdleMicros);
    scheduleRefine(refineQueue, std::move(encoder), timer);
  });
}

void HostSession::holdAwake() {
  if (!services_.sleepInhibitor) return;
  services_.sleepInhibitor->declareActivity();
  if (!sleepHold_) sleepHold_ = services_.sleepInhibitor->inhibit(awakeReason);
}

}  // namespace qs
