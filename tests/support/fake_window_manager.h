#pragma once
// A WindowManager that serves a list the test sets, records focus requests, and keeps a layout whose
// windows the test can move: restore() compares with the same tolerance as the real one.
// Keeps of the EWMH backend: the same tolerance when restoring a layout.

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/platform/window_manager.h"

namespace qs {

class FakeWindowManager : public WindowManager {
 public:
  struct Listed {
    MacWindow window;
    CachedWindow cached;
  };

  // --- set up by the test ---
  void setWindows(std::vector<Listed> listed) {
    std::lock_guard<std::mutex> guard(lock_);
    listed_ = std::move(listed);
  }
  // Answers of successive focus() calls; when exhausted, focusAnswer.
  std::vector<bool> focusAnswers;
  bool focusAnswer = true;
  // The live layout: window handle → frame.
  std::map<std::uint32_t, Rect> layout;
  // The active window's application (none: no window is active). Like the real one it is read apart
  // from the list, which never holds the host's own windows.
  void setFront(std::optional<FrontApplication> front) {
    std::lock_guard<std::mutex> guard(lock_);
    front_ = std::move(front);
  }

  // --- observed by the test ---
  std::vector<std::pair<std::uint32_t, std::uint32_t>> focusCalls;  // (window, display)
  int savedFramesCalls = 0;
  std::vector<std::vector<SavedFrame>> restoreCalls;

  std::vector<MacWindow> windows() override {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.clear();
    std::vector<MacWindow> out;
    for (const Listed& l : listed_) {
      cache_[l.window.id] = l.cached;
      if (out.size() < maxWindows) out.push_back(l.window);
    }
    return out;
  }

  std::optional<FrontApplication> frontApplication() override {
    std::lock_guard<std::mutex> guard(lock_);
    return front_;
  }

  std::optional<CachedWindow> cachedWindow(std::uint32_t id) const override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = cache_.find(id);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
  }

  bool focus(std::uint32_t windowID, std::uint32_t displayID) override {
    focusCalls.emplace_back(windowID, displayID);
    std::size_t index = focusCalls.size() - 1;
    return index < focusAnswers.size() ? focusAnswers[index] : focusAnswer;
  }

  std::vector<SavedFrame> savedFrames() override {
    ++savedFramesCalls;
    std::vector<SavedFrame> out;
    for (const auto& [window, frame] : layout) out.push_back({window, frame});
    return out;
  }

  int restore(const std::vector<SavedFrame>& frames) override {
    restoreCalls.push_back(frames);
    int moved = 0;
    for (const SavedFrame& saved : frames) {
      auto it = layout.find(saved.window);
      if (it == layout.end()) continue;
      const Rect& now = it->second;
      if (std::fabs(now.x - saved.frame.x) < restoreTolerance &&
          std::fabs(now.y - saved.frame.y) < restoreTolerance &&
          std::fabs(now.width - saved.frame.width) < restoreTolerance &&
          std::fabs(now.height - saved.frame.height) < restoreTolerance)
        continue;
      it->second = saved.frame;
      ++moved;
    }
    return moved;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Listed> listed_;
  std::map<std::uint32_t, CachedWindow> cache_;
  std::optional<FrontApplication> front_;
};

}  // namespace qs
