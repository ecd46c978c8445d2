#pragma once
// What the typing flood test and the typing benchmark share: the flood's text messages, a dispatch
// session whose injector is the real XTest one on a thread of its own, the host queue's delays and
// the process's resident memory.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/asio_executor.h"
#include "platform/linux/xtest_injector.h"
#include "tests/host/session/dispatch_harness.h"

namespace qs::test {

inline std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Text messages as a device types them in a hurry: a few CJK characters among ASCII, of several lengths.
inline std::vector<ControlMessage> floodMessages() {
  const std::string line = "typing \u6f22\u5b57 fast, \u304b\u306a and \u4e2d\u6587 text 123; ";
  std::vector<ControlMessage> messages;
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += line;
    messages.push_back(ControlMessage(ControlMessage::Text{text}));
  }
  return messages;
}

// The session's injector is the real one, on a thread of its own as the application has it.
inline DispatchSession::Options withXTest(const std::string& display, ExecutorPool& input) {
  DispatchSession::Options options;
  options.harness.adjustServices = [display, &input](HostSession::Services& services) {
    services.makeInjector = [display, &input]() -> std::unique_ptr<InputInjector> {
      XTestInjector::Options injector;
      injector.displayName = display;
      return std::make_unique<XTestInjector>(input.makeExecutor(), injector);
    };
  };
  return options;
}

// Posts a no-op to the host queue every 2 ms and records how long each waited to run. The no-ops
// hold the record, so one that runs after this is gone records nothing harmful.
class QueueDelays {
 public:
  explicit QueueDelays(ManualExecutor& queue)
      : thread_([record = record_, &queue] {
          auto due = std::chrono::steady_clock::now();
          while (record->running) {
            due += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(due);
            const auto posted = std::chrono::steady_clock::now();
            queue.post([record, posted] {
              const auto waited = std::chrono::steady_clock::now() - posted;
              std::lock_guard guard(record->lock);
              record->delays.push_back(std::chrono::duration<double, std::milli>(waited).count());
            });
          }
        }) {}
  ~QueueDelays() { stop(); }

  void stop() {
    record_->running = false;
    if (thread_.joinable()) thread_.join();
  }
  // Sorted, in ms; complete once stopped and every no-op ran.
  std::vector<double> delays() {
    std::lock_guard guard(record_->lock);
    std::vector<double> sorted = record_->delays;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  struct Record {
    std::atomic<bool> running{true};
    std::mutex lock;
    std::vector<double> delays;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::thread thread_;
};

}  // namespace qs::test
