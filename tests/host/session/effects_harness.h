#pragma once
// An authenticated session (DispatchSession: a device over loopback, virtual time) with the doubles
// of the privacy screen, clipboard, displays, windows and assistant windows: displays and windows the
// test sets, an assistant bridge on a queue of its own, a picture converter with simple rules, and a
// capturer whose exclusion answers the test may hold back. Queues that are not the host queue or the
// main thread (pictures, assistant, capture) run only when the test runs them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/session/dispatch_harness.h"
#include "tests/support/fake_assistant_bridge.h"
#include "tests/support/fake_host_displays.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/manual_executor.h"
#include "tests/support/png_builder.h"

namespace qs::test {

// A complete 4 × 3 PNG that carries `note` in a text chunk, so pictures can be told apart.
inline Bytes notePng(std::string_view note) {
  Bytes text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.insert(text.end(), note.begin(), note.end());
  const std::uint8_t pixel[] = {10, 20, 30, 255};
  PngBuilder png;
  png.ihdr(4, 3).chunk("tEXt", text).idat(PngBuilder::solidScanlines(4, 3, pixel)).iend();
  return png.bytes();
}

// Clipboard images become notePng("converted"), unless their bytes start with "NOT" (not an image).
// A received PNG comes out as notePng("clean"), unless it contains "BAD" (damaged). One that contains
// "SLOW" is converted in two halves: `midway` runs between them (what happens meanwhile elsewhere),
// then the conversion asks whether to give way, as the real one does between rows, and when told to
// it gives up. Like the real converter, it asks on the thread it runs on.
class RuleConverter final : public PictureConverter {
 public:
  std::function<void()> midway;
  // The answers the slow conversions got, in order.
  mutable std::vector<bool> askedToGiveWay;

  static Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

  Result<Picture, ClipImage::Reason> picture(ByteView imageData, const GiveWay&) const override {
    const std::string_view text(reinterpret_cast<const char*>(imageData.data()), imageData.size());
    if (text.substr(0, 3) == "NOT") return ClipImage::Reason::notAnImage;
    return Picture{notePng("converted"), 4, 3};
  }
  std::optional<Picture> sanitised(ByteView png, std::int64_t width, std::int64_t height,
                                   const GiveWay& giveWay) const override {
    const std::string_view text(reinterpret_cast<const char*>(png.data()), png.size());
    if (text.find("BAD") != std::string_view::npos) return std::nullopt;
    if (text.find("SLOW") != std::string_view::npos) {
      if (midway) midway();
      askedToGiveWay.push_back(giveWay && giveWay());
      if (askedToGiveWay.back()) return std::nullopt;
    }
    return Picture{notePng("clean"), width, height};
  }
};

// What the session's capturer was asked to leave out, with the answers the test gives.
struct ExclusionLog {
  std::vector<bool> calls;
  bool hold = false;  // answers wait for release()
  bool answer = true;
  std::vector<std::function<void(bool)>> waiting;

  void release() {
    auto now = std::move(waiting);
    waiting.clear();
    for (auto& done : now) done(answer);
  }
};

// Answers exclusion changes on the host queue's thread (from the test's pumping), never inside the
// call; nothing is ever captured.
class ExclusionCapturer final : public Capturer {
 public:
  ExclusionCapturer(std::shared_ptr<ExclusionLog> log, std::shared_ptr<Executor> answers)
      : log_(std::move(log)), answers_(std::move(answers)) {}
  void setOnVideo(OnVideo) override {}
  void setOnAudio(OnAudio) override {}
  void setOnStopped(OnStopped) override {}
  void start(std::uint32_t, const CaptureConfiguration&, bool, StartDone done) override {
    answers_->post([done = std::move(done)] { done(CaptureError{CaptureError::captureFailed, "no capture here"}); });
  }
  void setExcluding(bool excluding, std::function<void(bool ok)> done) override {
    log_->calls.push_back(excluding);
    if (log_->hold) {
      log_->waiting.push_back(std::move(done));
      return;
    }
    answers_->post([log = log_, done = std::move(done)] { done(log->answer); });
  }
  void stop() override {}
  std::uint64_t droppedPictures() const override { return 0; }

 private:
  std::shared_ptr<ExclusionLog> log_;
  std::shared_ptr<Executor> answers_;
};

struct EffectsDoubles {
  std::shared_ptr<FakeHostDisplays> displays = std::make_shared<FakeHostDisplays>();
  std::shared_ptr<FakeWindowManager> windows = std::make_shared<FakeWindowManager>();
  std::shared_ptr<ManualExecutor> assistantQueue = std::make_shared<ManualExecutor>();
  std::shared_ptr<FakeAssistantBridge> assistant = std::make_shared<FakeAssistantBridge>(*assistantQueue);
  std::shared_ptr<RuleConverter> converter = std::make_shared<RuleConverter>();
  std::shared_ptr<ExclusionLog> exclusion = std::make_shared<ExclusionLog>();
};

class EffectsSession {
 public:
  struct Options {
    DevicePermissions rights{true, true, true, true, true};
    // Sent as clientCaps once the session is up; absent: none sent.
    std::optional<std::vector<std::string>> caps;
    // Displays there at the start.
    std::vector<HostDisplays::Found> displays;
    // The session's assistant bridge, made on the doubles' assistant queue; absent: the fake bridge.
    std::function<std::shared_ptr<AssistantBridge>(Executor& assistantQueue)> makeAssistant;
    // Another session whose pictures queue and clipboard this one uses, as a session that follows
    // another on the same computer does; absent: its own.
    EffectsSession* sharesPicturesWith = nullptr;
  };

  explicit EffectsSession(Options options)
      : doubles_(withDisplays(std::move(options.displays))),
        assistant_(options.makeAssistant ? options.makeAssistant(*doubles_.assistantQueue)
                                         : std::shared_ptr<AssistantBridge>(doubles_.assistant)),
        picturesFrom_(options.sharesPicturesWith),
        session_(dispatchOptions(options.rights)) {
    if (options.caps) {
      send(ControlMessage(ControlMessage::ClientCaps{*options.caps}));
      capsAnswer_ = exchange();
    }
  }

  DispatchSession& dispatch() { return session_; }
  SessionHarness& harness() { return session_.harness(); }
  HostSession& session() { return session_.session(); }
  EffectsDoubles& doubles() { return doubles_; }
  FakePrivacyCurtain& curtain() { return harness().curtain(); }
  FakeScreenLock& screenLock() { return harness().screenLock(); }
  FakePasteboard& pasteboard() { return static_cast<FakePasteboard&>(*picturesStores().pasteboard); }
  ManualExecutor& picturesQueue() { return static_cast<ManualExecutor&>(*picturesStores().picturesQueue); }
  // What the host answered the clientCaps of the options.
  const std::vector<ControlMessage>& capsAnswer() const { return capsAnswer_; }

  void send(const ControlMessage& message) { session_.send(message); }
  std::vector<ControlMessage> sync() { return session_.sync(); }
  // Every message the host sent once what the device sent so far, and the work it started on the
  // main thread, are done (what was sent may arrive before or after the first sync's answer).
  std::vector<ControlMessage> exchange() {
    auto out = sync();
    settle();
    for (auto& message : sync()) out.push_back(std::move(message));
    return out;
  }
  void advance(std::chrono::microseconds by) { session_.advance(by); }
  // Runs host queue and main thread (no time passes) until nothing is left to do now.
  void settle() {
    for (int i = 0; i < 100; ++i) {
      const std::size_t ran = harness().main().runReady() + harness().queue().runReady();
      if (ran == 0) return;
    }
  }
  // Runs `action` on the host queue, as the server does with its entry points.
  void onQueue(std::function<void(HostSession&)> action) {
    std::shared_ptr<HostSession> session = session_.held();
    harness().queue().post([session, action = std::move(action)] { action(*session); });
    settle();
  }

  std::vector<AccessLogRecord> records(std::string_view event) { return session_.records(event); }

 private:
  const HostStores& picturesStores() {
    return picturesFrom_ ? picturesFrom_->harness().stores() : harness().stores();
  }

  EffectsDoubles withDisplays(std::vector<HostDisplays::Found> displays) {
    EffectsDoubles doubles;
    doubles.displays->displays = std::move(displays);
    return doubles;
  }

  DispatchSession::Options dispatchOptions(DevicePermissions rights) {
    DispatchSession::Options options;
    options.rights = rights;
    options.harness.adjustServices = [this](HostSession::Services& services) {
      services.displays = doubles_.displays;
      services.windowManager = doubles_.windows;
      services.assistant = assistant_;
      services.pictureConverter = doubles_.converter;
      if (picturesFrom_) {
        services.stores.picturesQueue = picturesFrom_->harness().stores().picturesQueue;
        services.stores.pasteboard = picturesFrom_->harness().stores().pasteboard;
      }
      const auto answers = services.queue;
      services.makeCapturer = [log = doubles_.exclusion, answers]() -> std::unique_ptr<Capturer> {
        return std::make_unique<ExclusionCapturer>(log, answers);
      };
    };
    return options;
  }

  EffectsDoubles doubles_;
  std::shared_ptr<AssistantBridge> assistant_;
  EffectsSession* picturesFrom_;
  DispatchSession session_;
  std::vector<ControlMessage> capsAnswer_;
};

// The messages of one kind, in order.
template <typename Kind>
std::vector<Kind> messagesOf(const std::vector<ControlMessage>& messages) {
  std::vector<Kind> out;
  for (const auto& message : messages) {
    if (const auto* m = message.as<Kind>()) out.push_back(*m);
  }
  return out;
}

}  // namespace qs::test
