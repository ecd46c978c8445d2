#pragma once
// An io_context run by one background thread: the reactor behind sockets whose completions a test
// posts to its ManualExecutor (ManualExecutor::ioExecutor). Stops and joins on destruction.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <thread>

namespace qs::test {

class IoThread {
 public:
  IoThread() : thread_([this] { context_.run(); }) {}
  ~IoThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  std::thread thread_;
};

}  // namespace qs::test
