#include "host/session/writable_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <typeinfo>
#include <utility>

namespace qs {
namespace {

constexpr std::chrono::milliseconds fallbackDelay{2};

// The io_context's plain executor when `io` is a strand on one, so that completions run on any of
// its threads rather than behind the strand's queue.
asio::any_io_executor unstranded(const asio::any_io_executor& io) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  // This Asio's target() casts without looking at the type: the type is checked first.
  if (io.target_type() == typeid(Strand)) return io.target<Strand>()->get_inner_executor();
  return io;
}

}  // namespace

std::shared_ptr<WritableWait> WritableWait::create(const asio::any_io_executor& io, int descriptor) {
  const int duplicate = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
  return std::shared_ptr<WritableWait>(new WritableWait(unstranded(io), duplicate));
}

WritableWait::WritableWait(const asio::any_io_executor& io, int duplicate) : descriptor_(io), fallback_(io) {
  if (duplicate < 0) return;
  std::error_code error;
  descriptor_.assign(duplicate, error);
  if (error) ::close(duplicate);
}

WritableWait::~WritableWait() {
  std::vector<Ready> waiting;
  {
    std::lock_guard guard(lock_);
    waiting.swap(waiting_);
    std::error_code ignored;
    descriptor_.close(ignored);
  }
  for (Ready& ready : waiting) ready();
}

void WritableWait::notify(Ready ready) {
  {
    std::lock_guard guard(lock_);
    if (!closed_) {
      waiting_.push_back(std::move(ready));
      if (!armed_) arm();
      return;
    }
  }
  ready();
}

void WritableWait::close() {
  std::vector<Ready> waiting;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(waiting_);
    std::error_code ignored;
    descriptor_.close(ignored);
    fallback_.cancel();
  }
  for (Ready& ready : waiting) ready();
}

void WritableWait::arm() {
  armed_ = true;
  // The completion holds the wait weakly: a wait that is gone has run its waiting already.
  auto done = [weak = weak_from_this()](std::error_code) {
    if (auto self = weak.lock()) self->woken();
  };
  if (descriptor_.is_open()) {
    descriptor_.async_wait(asio::posix::descriptor_base::wait_write, std::move(done));
  } else {
    fallback_.expires_after(fallbackDelay);
    fallback_.async_wait(std::move(done));
  }
}

// Whatever ended the wait (room, an error, a close), the waiting try again: a send that still finds
// no room waits anew, and one that meets an error learns it.
void WritableWait::woken() {
  std::vector<Ready> waiting;
  {
    std::lock_guard guard(lock_);
    armed_ = false;
    waiting.swap(waiting_);
  }
  for (Ready& ready : waiting) ready();
}

}  // namespace qs
