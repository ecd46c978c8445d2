#pragma once
// Tells when a datagram socket has room in its send buffer again, without holding a thread: a
// duplicate of the descriptor waits for writability on the io_context's own threads (never on a
// strand, so a busy host queue does not delay the news), and the socket's Asio object, which
// receives on another strand, is never touched from here. One per socket, shared by everything that
// sends on it.
//
// notify(ready) runs `ready` once, on one of the io_context's threads, as soon as the socket is
// writable: at once when it already is (Asio re-checks readiness when it arms a wait), else when the
// kernel frees room. `ready` should only post work. close() runs every `ready` still waiting and makes
// later ones run at once, so nothing waits on a socket that is gone. Any thread.

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qs {

class WritableWait final : public std::enable_shared_from_this<WritableWait> {
 public:
  using Ready = std::function<void()>;

  // Completions run on the io_context behind `io`. Without a duplicate of the descriptor (no
  // descriptor left in the process) the wait falls back to a short timer, which only costs a retry.
  static std::shared_ptr<WritableWait> create(const asio::any_io_executor& io, int descriptor);
  ~WritableWait();
  WritableWait(const WritableWait&) = delete;
  WritableWait& operator=(const WritableWait&) = delete;

  void notify(Ready ready);
  void close();

 private:
  WritableWait(const asio::any_io_executor& io, int duplicate);
  // Under lock_.
  void arm();
  void woken();

  std::mutex lock_;
  asio::posix::stream_descriptor descriptor_;  // the duplicate; closed when none could be made
  asio::steady_timer fallback_;
  std::vector<Ready> waiting_;  // under lock_
  bool armed_ = false;          // under lock_
  bool closed_ = false;         // under lock_
};

}  // namespace qs
