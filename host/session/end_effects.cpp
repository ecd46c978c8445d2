/*
 * Tracks effects in a map under a mutex: begin() adds an entry and releasing its token erases it
 * through finish(). Whichever of quit() and a later finish() first sees the map empty calls quiet.
 */
#include "host/session/end_effects.h"

#include <utility>
#include <vector>

namespace qs {

EndEffects::Token& EndEffects::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    // Otherwise the overwritten id would stay in running_ and quiet would never come.
    release();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void EndEffects::Token::release() {
  const std::uint64_t id = std::exchange(id_, 0);
  if (id == 0) return;
  if (auto owner = owner_.lock()) owner->finish(id);
}

EndEffects::Token EndEffects::begin(Hurry hurry) {
  std::optional<std::chrono::microseconds> limit;
  std::uint64_t id = 0;
  {
    std::lock_guard hold(mutex_);
    id = nextID_++;
    running_.emplace(id, hurry);
    // Read under the same lock as the insertion, so either quit() finds the entry or this sees the
    // limit, never both.
    limit = quitLimit_;
  }
  if (limit && hurry) hurry(*limit);
  return Token(weak_from_this(), id);
}

void EndEffects::quit(std::chrono::microseconds limit, std::function<void()> quiet) {
  std::vector<Hurry> hurries;
  bool none = false;
  {
    std::lock_guard hold(mutex_);
    if (quitLimit_) return;
    quitLimit_ = limit;
    for (const auto& [id, hurry] : running_) {
      // Copied because a hurry called after unlocking may release its token, which erases the
      // entry.
      if (hurry) hurries.push_back(hurry);
    }
    none = running_.empty();
    if (!none) quiet_ = std::move(quiet);
  }
  for (const auto& hurry : hurries) hurry(limit);
  if (none && quiet) quiet();
}

void EndEffects::finish(std::uint64_t id) {
  std::function<void()> quiet;
  {
    std::lock_guard hold(mutex_);
    running_.erase(id);
    // Emptying quiet_ keeps effects that begin and finish later from calling it again.
    if (running_.empty()) quiet = std::exchange(quiet_, nullptr);
  }
  if (quiet) quiet();
}

std::size_t EndEffects::running() const {
  std::lock_guard hold(mutex_);
  return running_.size();
}

}  // namespace qs
