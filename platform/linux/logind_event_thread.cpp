/*
 * Runs queued jobs one after another on a thread that owns an sd-event loop. Posting appends to a
 * mutex-guarded queue and writes an eventfd, which wakes the loop to drain it. Shutdown uses the
 * same wake-up, so the loop exits only once the queue is empty.
 */
#include "platform/linux/logind_event_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

namespace qs {

LogindEventThread::LogindEventThread() {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int r = wakeFd_ < 0 ? -errno : sd_event_new(&event_);
  if (r >= 0) r = sd_event_add_io(event_, &wakeSource_, wakeFd_, EPOLLIN, &LogindEventThread::onWake, this);
  if (r < 0) {
    error_ = "no event loop for D-Bus: ";
    error_ += std::strerror(-r);
    return;
  }
  // The loop is handed to the thread here and touched by no other thread afterwards.
  thread_ = std::thread([this] { sd_event_loop(event_); });
}

LogindEventThread::~LogindEventThread() {
  if (thread_.joinable()) {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  sd_event_source_unref(wakeSource_);
  sd_event_unref(event_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void LogindEventThread::post(Job job) {
  {
    std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void LogindEventThread::runAndWait(Job job) {
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  post([&](sd_event* event) {
    job(event);
    ran.set_value();
  });
  // Without a thread the job never runs, and waiting for it would block forever.
  if (thread_.joinable()) done.wait();
}

int LogindEventThread::onWake(sd_event_source*, int fd, uint32_t, void* self) {
  // Reading resets the counter, so three posts can read as 3 in one wake-up; left unread, it would
  // wake the loop again at once.
  uint64_t count = 0;
  (void)!read(fd, &count, sizeof count);
  static_cast<LogindEventThread*>(self)->runJobs();
  return 0;
}

void LogindEventThread::runJobs() {
  for (;;) {
    Job job;
    {
      std::lock_guard guard(mutex_);
      if (jobs_.empty()) {
        if (stopping_) sd_event_exit(event_, 0);
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so a job can post another, which this same loop then picks up.
    job(event_);
  }
}

}  // namespace qs
