/*
 * Talks to the test display from outside the application: one helper sends a close request over
 * its own short-lived X connection, the other runs a child process and collects its output through
 * a pipe.
 */
#include "tests/app/x_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <array>
#include <cstdlib>

namespace qs::test {

bool sendDeleteWindow(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  // Nonzero only says the event was sent, not that the window closed; callers have to wait for
  // that themselves.
  return sent != 0;
}

ProgramResult runProgram(const std::vector<std::string>& arguments) {
  ProgramResult result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::array<char, 4096> buffer;
  // Drained to end of file before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) result.output.append(buffer.data(), n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code is passed on, 127 if exec failed; death by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qs::test
