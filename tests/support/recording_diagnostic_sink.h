#pragma once
// A diagnostic sink that keeps every line, for tests that check what the code reports; the scope
// helper installs a fresh one and puts the previous sink back when the test ends.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/diagnostic_log.h"

namespace qs {

class RecordingDiagnosticSink final : public DiagnosticSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when some line contains the text.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ScopedDiagnosticRecorder {
 public:
  ScopedDiagnosticRecorder()
      : sink_(std::make_shared<RecordingDiagnosticSink>()), previous_(installDiagnosticSink(sink_)) {}
  ~ScopedDiagnosticRecorder() { installDiagnosticSink(previous_); }
  ScopedDiagnosticRecorder(const ScopedDiagnosticRecorder&) = delete;
  ScopedDiagnosticRecorder& operator=(const ScopedDiagnosticRecorder&) = delete;

  RecordingDiagnosticSink& sink() { return *sink_; }
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool contains(std::string_view text) const { return sink_->contains(text); }
  // The lines that contain the text, in order.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : sink_->lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::shared_ptr<RecordingDiagnosticSink> sink_;
  std::shared_ptr<DiagnosticSink> previous_;
};

}  // namespace qs
