#pragma once
// An InputInjector that carries nothing out and records every call in order, as one readable line
// each ("key 8 down mods=5", "text \"abc\" down", "discard"), so tests compare a whole sequence at
// once. Text presses complete with textAnswer, at once, or, while holdText is set, only when the test
// calls finishText (a slow keyboard); discardPending() fails the presses still held.
// Keeps of XTest: calls carried out in the order they were made; text presses can fail; a discard
// drops what is still waiting and nothing else.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/platform/input_injector.h"

namespace qs {

class RecordingInjector : public InputInjector {
 public:
  bool textAnswer = true;
  std::atomic<bool> holdText{false};

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
  }

  void setDisplayID(std::uint32_t displayID) override { record("display " + std::to_string(displayID)); }
  void setPosition(Point p) override { record("position " + number(p.x) + "," + number(p.y)); }
  void key(std::uint16_t code, bool down, KeyModifiers modifiers) override {
    record("key " + std::to_string(code) + (down ? " down" : " up") + " mods=" +
           std::to_string(modifiers.rawValue));
  }
  void mouseButton(MouseButton button, bool down, int clickCount) override {
    record("button " + std::to_string(rawValue(button)) + (down ? " down" : " up") + " clicks=" +
           std::to_string(clickCount));
  }
  void move(std::uint32_t sequence, float x, float y) override {
    record("move " + std::to_string(sequence) + " " + number(x) + "," + number(y));
  }
  void scroll(std::uint32_t sequence, ScrollPhase phase, float dx, float dy) override {
    record("scroll " + std::to_string(sequence) + " phase=" + std::to_string(rawValue(phase)) + " " +
           number(dx) + "," + number(dy));
  }
  void gesture(MacGesture g) override { record("gesture " + std::string(rawValue(g))); }
  void tap(MacKey k, KeyModifiers modifiers) override {
    record("tap " + std::to_string(rawValue(k)) + " mods=" + std::to_string(modifiers.rawValue));
  }
  void text(std::string piece, bool down, std::function<void(bool)> done) override {
    record("text \"" + piece + "\"" + (down ? " down" : " up"));
    if (down && holdText) {
      std::lock_guard<std::mutex> guard(lock_);
      held_.push_back(std::move(done));
      return;
    }
    if (done) done(down ? textAnswer : true);
  }
  void releaseAll() override { record("releaseAll"); }
  void discardPending() override {
    record("discard");
    for (auto& done : takeHeld(held())) {
      if (done) done(false);
    }
  }

  // The text presses held so far.
  std::size_t held() const {
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
  }
  // Completes the first `count` held presses as typed.
  void finishText(std::size_t count) {
    for (auto& done : takeHeld(count)) {
      if (done) done(textAnswer);
    }
  }

 private:
  static std::string number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
  }
  void record(std::string line) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(std::move(line));
  }

  std::vector<std::function<void(bool)>> takeHeld(std::size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    count = std::min(count, held_.size());
    std::vector<std::function<void(bool)>> out(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
    return out;
  }

  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::vector<std::function<void(bool)>> held_;
};

// What a session owns as its injector while the test keeps the recorder: every call goes on to it.
class ForwardingInjector final : public InputInjector {
 public:
  explicit ForwardingInjector(std::shared_ptr<RecordingInjector> to) : to_(std::move(to)) {}
  void setDisplayID(std::uint32_t id) override { to_->setDisplayID(id); }
  void setPosition(Point p) override { to_->setPosition(p); }
  void key(std::uint16_t code, bool down, KeyModifiers modifiers) override { to_->key(code, down, modifiers); }
  void mouseButton(MouseButton button, bool down, int clicks) override { to_->mouseButton(button, down, clicks); }
  void move(std::uint32_t sequence, float x, float y) override { to_->move(sequence, x, y); }
  void scroll(std::uint32_t sequence, ScrollPhase phase, float dx, float dy) override {
    to_->scroll(sequence, phase, dx, dy);
  }
  void gesture(MacGesture g) override { to_->gesture(g); }
  void tap(MacKey k, KeyModifiers modifiers) override { to_->tap(k, modifiers); }
  void text(std::string piece, bool down, std::function<void(bool)> done) override {
    to_->text(std::move(piece), down, std::move(done));
  }
  void releaseAll() override { to_->releaseAll(); }
  void discardPending() override { to_->discardPending(); }

 private:
  std::shared_ptr<RecordingInjector> to_;
};

}  // namespace qs
