#pragma once
// What the ends of sessions leave running after their teardown: a privacy lock waiting for the
// system's confirmation (with the record and the uncover after it), a file engine failing its
// transfers on its own queue. The server keeps one for all its sessions, so that quit waits for these
// before "host.stop" also for sessions it has let go already.
//
// An effect is under way from begin() until its token is released or destroyed. quit() asks every
// effect under way, and every one begun later, to hurry: each then keeps to its own bound, no
// longer than the limit given. `quiet` is called once, when no effect is left.
//
// Thread-safe. Hurry and quiet are called outside the lock, on the thread that caused them (quit's,
// or the one that released the last token); they must only hand their work on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qs {

class EndEffects : public std::enable_shared_from_this<EndEffects> {
 public:
  using Hurry = std::function<void(std::chrono::microseconds limit)>;

  class Token {
   public:
    Token() = default;
    ~Token() { release(); }
    Token(Token&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) { other.id_ = 0; }
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    // The effect is done. Idempotent.
    void release();

   private:
    friend class EndEffects;
    Token(std::weak_ptr<EndEffects> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<EndEffects> owner_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<EndEffects> create() { return std::shared_ptr<EndEffects>(new EndEffects()); }

  // An effect under way; `hurry` (may be empty) is called once when quit begins, at once when it has.
  Token begin(Hurry hurry);
  // Once: hurries every effect, then calls `quiet` as soon as none is under way.
  void quit(std::chrono::microseconds limit, std::function<void()> quiet);
  std::size_t running() const;

 private:
  EndEffects() = default;
  void finish(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Hurry> running_;
  std::uint64_t nextID_ = 1;
  std::optional<std::chrono::microseconds> quitLimit_;
  std::function<void()> quiet_;
};

}  // namespace qs
