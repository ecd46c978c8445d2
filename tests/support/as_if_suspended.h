#pragma once
// Runs a check as if the computer had slept between the caller's last reading of the clocks and the
// check: the check runs in a child process inside a new time namespace whose CLOCK_BOOTTIME stands
// `asleep` ahead of the caller's, while CLOCK_MONOTONIC stands where it stands for the caller, which
// is what a suspend does to the two clocks. Values made before the call (a timer started, a prompt
// opened) are in the child as they were.
//
// The check runs in a forked process: it answers with its return value, and gtest assertions inside it
// are lost. Needs root and a kernel with time namespaces (Linux 5.6); when the namespace cannot be
// made, the calling test fails with the reason.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace qs::testing {

inline bool asIfSuspended(std::chrono::seconds asleep, const std::function<bool()>& check) {
  enum Exit { checkTrue = 0, checkFalse = 1, noNamespace = 2, offsetsRefused = 3, noChild = 4 };
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (child == 0) {
    if (unshare(CLONE_NEWTIME) != 0) _exit(noNamespace);
    const std::string offsets = "boottime " + std::to_string(asleep.count()) + " 0\n";
    const int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, offsets.data(), offsets.size()) == static_cast<ssize_t>(offsets.size());
    if (fd >= 0) close(fd);
    if (!written) _exit(offsetsRefused);
    // The namespace takes only the children made after it.
    const pid_t inner = fork();
    if (inner < 0) _exit(noChild);
    if (inner == 0) _exit(check() ? checkTrue : checkFalse);
    int status = 0;
    if (waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) _exit(noChild);
    _exit(WEXITSTATUS(status));
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "the check's process did not exit normally";
    return false;
  }
  switch (WEXITSTATUS(status)) {
    case checkTrue: return true;
    case checkFalse: return false;
    case noNamespace: ADD_FAILURE() << "no time namespace (needs root and Linux 5.6)"; return false;
    case offsetsRefused: ADD_FAILURE() << "the time namespace refused the boot-time offset"; return false;
    default: ADD_FAILURE() << "the check's process could not be started"; return false;
  }
}

}  // namespace qs::testing
