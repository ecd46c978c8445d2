#pragma once
// An AssistantBridge whose windows, transcripts and reply answers the test sets, and which records
// every read and reply. Its queue is the executor the test gives (a manual executor, for virtual time).
// Keeps of the real bridge: every call is expected on its own queue (stayedOnQueue tells when one
// was not), and answers are only what the windows hold at that moment.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/assistant/assistant_bridge.h"

namespace qs {

class FakeAssistantBridge : public AssistantBridge {
 public:
  struct Window {
    std::string title;
    std::string transcript;
  };
  struct Read {
    std::uint32_t window = 0;
    long maxCharacters = 0;
    double timeoutSeconds = 0;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct Reply {
    std::string text;
    std::uint32_t window = 0;
    friend bool operator==(const Reply&, const Reply&) = default;
  };

  explicit FakeAssistantBridge(Executor& queue) : queue_(queue) {}

  // --- set up by the test ---
  void setWindow(std::uint32_t number, Window window) {
    std::lock_guard<std::mutex> guard(lock_);
    windows_[number] = std::move(window);
  }
  void removeWindow(std::uint32_t number) {
    std::lock_guard<std::mutex> guard(lock_);
    windows_.erase(number);
  }
  // The answer of every send(); absent is success.
  void setReplyAnswer(std::optional<std::string> answer) {
    std::lock_guard<std::mutex> guard(lock_);
    replyAnswer_ = std::move(answer);
  }

  // --- read by the test ---
  std::vector<Read> reads() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reads_;
  }
  std::vector<Reply> replies() const {
    std::lock_guard<std::mutex> guard(lock_);
    return replies_;
  }
  // Whether every call so far came from inside a task of the queue.
  bool stayedOnQueue() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stayedOnQueue_;
  }

  Executor& queue() override { return queue_; }

  std::optional<Target> target(std::uint32_t windowNumber) override {
    std::lock_guard<std::mutex> guard(lock_);
    noteThread();
    const auto it = windows_.find(windowNumber);
    if (it == windows_.end()) return std::nullopt;
    Target t;
    t.pid = static_cast<std::int32_t>(windowNumber);
    t.title = it->second.title;
    t.bundleID = "fake." + std::to_string(windowNumber);
    return t;
  }

  std::string read(const Target& target, long maxCharacters, double timeoutSeconds) override {
    std::lock_guard<std::mutex> guard(lock_);
    noteThread();
    const auto number = static_cast<std::uint32_t>(target.pid);
    reads_.push_back({number, maxCharacters, timeoutSeconds});
    const auto it = windows_.find(number);
    return it == windows_.end() ? std::string() : it->second.transcript;
  }

  std::optional<std::string> send(const std::string& text, std::uint32_t windowNumber) override {
    std::lock_guard<std::mutex> guard(lock_);
    noteThread();
    replies_.push_back({text, windowNumber});
    if (windows_.count(windowNumber) == 0) return std::string("That window is no longer open.");
    return replyAnswer_;
  }

 private:
  void noteThread() {
    if (!queue_.isCurrent()) stayedOnQueue_ = false;
  }

  Executor& queue_;
  mutable std::mutex lock_;
  std::map<std::uint32_t, Window> windows_;
  std::optional<std::string> replyAnswer_;
  std::vector<Read> reads_;
  std::vector<Reply> replies_;
  bool stayedOnQueue_ = true;
};

}  // namespace qs
