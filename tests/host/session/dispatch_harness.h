#pragma once
// An authenticated session on a direct loopback route whose device sends what the test says, for
// tests of the dispatch of control messages. The device's thread carries out the test's steps in
// order; sync() puts a ping behind them and returns every message the host sent up to the pong, so
// what a step caused (or did not cause) is known once sync() returns. Host queue and main thread
// run in virtual time (advance()).
//
// A test binary that includes this header gets its HostSessionTesting from here.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "kit/base/base64.h"
#include "kit/base/diagnostic_log.h"
#include "kit/store/security_settings.h"
#include "kit/trust/peer_permissions.h"
#include "tests/host/session/session_harness.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/recording_injector.h"
#include "tests/support/test_device/test_device.h"

namespace qs {

// What a test may set up in place of the stream's own work.
struct HostSessionTesting {
  // A stream as its start leaves it: the encoder, the request with its bit rate, the current rate.
  static void setStream(HostSession& session, std::shared_ptr<VideoEncoder> encoder, double requestedMbps,
                        double currentMbps) {
    std::lock_guard guard(session.encodeLock_);
    session.encoder_ = std::move(encoder);
    ControlMessage::Start start;
    start.value.bitrateMbps = requestedMbps;
    session.request_ = start;
    session.currentBitrate_ = currentMbps;
  }
  static double currentBitrate(HostSession& session) {
    std::lock_guard guard(session.encodeLock_);
    return session.currentBitrate_;
  }
  // On the test's thread while the host queue is idle, as if on the queue.
  static void handle(HostSession& session, const ControlMessage& message) { session.handle(message); }
  static bool picturesAllowed(HostSession& session) { return session.pictures_ && session.pictures_->allowed(); }
  static bool picturesEnabled(HostSession& session) { return session.pictures_ && session.pictures_->enabled(); }
  static int captureRestarts(HostSession& session) { return session.captureRestarts_; }
  static void setCaptureRestarts(HostSession& session, int count) { session.captureRestarts_ = count; }
  static std::uint64_t lastInputMicros(HostSession& session) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(session.idle_.lastActivity.time_since_epoch()).count());
  }
  // For the effects' tests (on the test's thread while the host queue is idle): the housekeeping's
  // clipboard step, and the stream's display as the stream work keeps it.
  static void checkPasteboard(HostSession& session) { session.checkPasteboard(); }
  static void setStreamDisplay(HostSession& session, std::optional<DisplayMode> mode, std::uint32_t displayID) {
    session.streamMode_ = mode;
    session.streamDisplayID_ = displayID;
  }
};

namespace test {

class DispatchSession {
 public:
  // Messages the authenticated start sends to a direct device.
  static constexpr int firstMessages = 6;

  struct Options {
    DevicePermissions rights = DevicePermissions::standard();
    int idleMinutes = 0;
    SessionHarness::Options harness;
  };

  DispatchSession() : DispatchSession(Options{}) {}
  explicit DispatchSession(Options options) : harness_(withInjector(std::move(options.harness))) {
    const std::string key = base64Encode(device_.identity().publicKey());
    EXPECT_TRUE(harness_.peers().add(device_.identity().publicKey(), "Phone"));
    EXPECT_TRUE(PeerPermissions(harness_.stores().defaults).set(options.rights, key));
    EXPECT_TRUE(SecuritySettings(harness_.stores().defaults).setIdleMinutes(options.idleMinutes));
    EXPECT_TRUE(device_.connect(harness_.port()));
    EXPECT_TRUE(harness_.acceptDirect());
    // The dispatch's tests read the session also after its end.
    held_ = harness_.session();
    device_.run([this](TestDevice& d) { script(d); });
    // The verdict and the first messages, then a round trip that also carries the keyboard language
    // the main thread reads.
    EXPECT_TRUE(harness_.pumpUntil([this] { return device_.framesReceived() >= 2 + 1 + firstMessages; }));
    EXPECT_TRUE(session().authenticated());
    start_ = sync();
  }

  ~DispatchSession() {
    held_->end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
    push(Quit{});
    harness_.pumpUntil([this] { return device_.finished(); });
    device_.join();
  }

  DispatchSession(const DispatchSession&) = delete;
  DispatchSession& operator=(const DispatchSession&) = delete;

  SessionHarness& harness() { return harness_; }
  HostSession& session() { return *held_; }
  const std::shared_ptr<HostSession>& held() const { return held_; }
  RecordingInjector& injector() { return *injector_; }
  // What the host sent after the first messages and before the first sync.
  const std::vector<ControlMessage>& startMessages() const { return start_; }

  void send(const ControlMessage& message) { push(SendMessage{message}); }
  void sendPlaintext(Bytes plaintext) { push(SendPlaintext{std::move(plaintext)}); }
  // A frame as it is, not sealed.
  void sendFrame(Bytes frame) { push(SendFrame{std::move(frame)}); }

  // Every message the host sent since the last sync, once the host has handled everything sent before.
  std::vector<ControlMessage> sync() {
    const std::uint64_t number = ping();
    const bool done = answered(number);
    std::lock_guard guard(lock_);
    EXPECT_TRUE(done && !failed_) << "the host did not answer ping " << number;
    std::vector<ControlMessage> out = std::move(inbox_);
    inbox_.clear();
    return out;
  }
  // A ping behind the steps so far; its number. The device reads nothing else until its pong.
  std::uint64_t ping() {
    const std::uint64_t number = ++pings_;
    push(Sync{number});
    return number;
  }
  // Pumps the host's queues until the ping's pong arrived (true) or the limit passed.
  bool answered(std::uint64_t number, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return harness_.pumpUntil(
               [&] {
                 std::lock_guard guard(lock_);
                 return pongs_ >= number || failed_;
               },
               limit) &&
           !failed_;
  }

  // From the device's thread: the messages over and over, each `pingEvery` of them followed by a ping
  // (numbers from floodPingBase on), until stopFlood() or until the host closes the connection.
  static constexpr std::uint64_t floodPingBase = 1'000'000'000;
  void flood(std::vector<ControlMessage> messages, std::size_t pingEvery) {
    flooding_ = true;
    push(Flood{std::move(messages), pingEvery});
  }
  void stopFlood() { flooding_ = false; }
  std::uint64_t floodPings() const { return floodPings_; }
  // After the host closed the connection: every message it sent that the device has not read yet,
  // once the device has read up to the end of the connection.
  std::vector<ControlMessage> drain() {
    push(Drain{});
    EXPECT_TRUE(harness_.pumpUntil([this] { return drained_.load(); })) << "the connection did not end";
    std::lock_guard guard(lock_);
    std::vector<ControlMessage> out = std::move(inbox_);
    inbox_.clear();
    return out;
  }

  // Both queues, in virtual time; the tick runs every second on the way.
  void advance(std::chrono::microseconds by) {
    constexpr std::chrono::microseconds step = std::chrono::seconds(1);
    while (by > std::chrono::microseconds(0)) {
      const auto now = std::min(by, step);
      harness_.advance(now);
      by -= now;
    }
  }

  std::vector<AccessLogRecord> records(std::string_view event) {
    std::vector<AccessLogRecord> out;
    for (const auto& record : harness_.records()) {
      if (record.event == event) out.push_back(record);
    }
    return out;
  }

 private:
  struct SendMessage {
    ControlMessage message;
  };
  struct SendPlaintext {
    Bytes plaintext;
  };
  struct SendFrame {
    Bytes frame;
  };
  struct Sync {
    std::uint64_t number;
  };
  struct Flood {
    std::vector<ControlMessage> messages;
    std::size_t pingEvery = 1;
  };
  struct Drain {};
  struct Quit {};
  using Step = std::variant<SendMessage, SendPlaintext, SendFrame, Sync, Flood, Drain, Quit>;

  SessionHarness::Options withInjector(SessionHarness::Options options) {
    auto earlier = std::move(options.adjustServices);
    options.adjustServices = [this, earlier](HostSession::Services& services) {
      services.makeInjector = [this]() -> std::unique_ptr<InputInjector> {
        // The session owns the injector; the recording stays readable through a forwarder.
        return std::make_unique<ForwardingInjector>(injector_);
      };
      if (earlier) earlier(services);
    };
    return options;
  }

  void push(Step step) {
    {
      std::lock_guard guard(lock_);
      steps_.push_back(std::move(step));
    }
    wake_.notify_one();
  }

  // The device's thread.
  void script(TestDevice& d) {
    if (!d.handshake(TestDevice::Options{}, outcome_)) return fail();
    for (int i = 0; i < 1 + firstMessages; ++i) {
      if (!d.receivePlaintext()) return fail();
    }
    for (;;) {
      Step step;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [this] { return !steps_.empty(); });
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      if (std::holds_alternative<Quit>(step)) return;
      if (auto* s = std::get_if<SendMessage>(&step)) {
        if (!d.sendMessage(s->message)) return fail();
      } else if (auto* p = std::get_if<SendPlaintext>(&step)) {
        if (!d.sendPlaintext(p->plaintext)) return fail();
      } else if (auto* f = std::get_if<SendFrame>(&step)) {
        if (!d.sendFrame(f->frame)) return fail();
      } else if (auto* flood = std::get_if<Flood>(&step)) {
        // A send the closed connection refuses ends the flood, not the script.
        for (std::size_t i = 0; flooding_ && !flood->messages.empty(); ++i) {
          if (!d.sendMessage(flood->messages[i % flood->messages.size()])) break;
          if ((i + 1) % flood->pingEvery != 0) continue;
          if (!d.sendMessage(ControlMessage(ControlMessage::Ping{floodPingBase + floodPings_}))) break;
          ++floodPings_;
        }
      } else if (std::holds_alternative<Drain>(step)) {
        while (auto plain = d.receivePlaintext()) {
          auto message = ControlMessage::decode(ByteView(*plain));
          if (!message) continue;
          std::lock_guard guard(lock_);
          inbox_.push_back(std::move(*message));
        }
        drained_ = true;
      } else if (auto* sync = std::get_if<Sync>(&step)) {
        if (!d.sendMessage(ControlMessage(ControlMessage::Ping{sync->number}))) return fail();
        for (;;) {
          auto plain = d.receivePlaintext();
          if (!plain) return fail();
          auto message = ControlMessage::decode(ByteView(*plain));
          if (!message) continue;
          std::lock_guard guard(lock_);
          if (const auto* pong = message->as<ControlMessage::Pong>(); pong && pong->value == sync->number) {
            pongs_ = sync->number;
            break;
          }
          inbox_.push_back(std::move(*message));
        }
      }
    }
  }

  void fail() {
    std::lock_guard guard(lock_);
    failed_ = true;
  }

  std::shared_ptr<RecordingInjector> injector_ = std::make_shared<RecordingInjector>();
  SessionHarness harness_;
  std::shared_ptr<HostSession> held_;
  TestDevice device_{*DeviceIdentity::fresh()};
  TestDevice::Outcome outcome_;
  std::vector<ControlMessage> start_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Step> steps_;
  std::vector<ControlMessage> inbox_;
  std::uint64_t pings_ = 0;
  std::uint64_t pongs_ = 0;
  bool failed_ = false;
  std::atomic<bool> flooding_{false};
  std::atomic<std::uint64_t> floodPings_{0};
  std::atomic<bool> drained_{false};
};

}  // namespace test
}  // namespace qs
