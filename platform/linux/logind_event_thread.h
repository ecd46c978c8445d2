#pragma once
// One thread running an sd-event loop, for the D-Bus backends: sd-bus connections are not
// thread-safe, so each one is made, used and freed only by jobs on this thread. Jobs run in the
// order they were posted; post() may be called from any thread, also from inside a job.
//
// When the object ends, the jobs already posted run, then the loop stops and the thread is joined:
// never destroy it from inside one of its own jobs.

#include <systemd/sd-event.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qs {

class LogindEventThread {
 public:
  using Job = std::function<void(sd_event* event)>;

  LogindEventThread();
  ~LogindEventThread();
  LogindEventThread(const LogindEventThread&) = delete;
  LogindEventThread& operator=(const LogindEventThread&) = delete;

  // Empty unless the loop could not be set up; then posted jobs never run.
  const std::string& error() const { return error_; }

  void post(Job job);
  // Runs `job` on the thread and returns once it has run. Not from inside a job.
  void runAndWait(Job job);

 private:
  static int onWake(sd_event_source* source, int fd, uint32_t events, void* self);
  void runJobs();

  sd_event* event_ = nullptr;
  sd_event_source* wakeSource_ = nullptr;
  int wakeFd_ = -1;
  std::string error_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qs
