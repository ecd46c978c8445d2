#pragma once
// The Qt chat window (tests/support/qt_chat_window) as a child process on a test display: the lines
// it prints, and the X windows it shows. Stopped (continued first, if stopped) when the object ends.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qs {

class QtChatProgram {
 public:
  explicit QtChatProgram(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      std::vector<char*> argv = {const_cast<char*>(QS_QT_CHAT_WINDOW_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~QtChatProgram() { stop(); }
  QtChatProgram(const QtChatProgram&) = delete;
  QtChatProgram& operator=(const QtChatProgram&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  pid_t pid() const { return pid_; }

  // The next printed line; what was read so far when none completes within the wait.
  std::string line(std::chrono::seconds wait = std::chrono::seconds(10)) {
    std::string l;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (out_ >= 0 && std::chrono::steady_clock::now() < end) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(out_, &set);
      timeval tv{0, 100000};
      if (select(out_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      char c = 0;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return l;
      l += c;
    }
    return l;
  }

  // The program's client windows in the window manager's list order; waits up to 5 s for the first.
  std::vector<std::uint32_t> windows(Display* display) const {
    std::vector<std::uint32_t> out;
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wmPid = XInternAtom(display, "_NET_WM_PID", False);
    for (int attempt = 0; attempt < 50 && out.empty(); ++attempt) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, DefaultRootWindow(display), clientList, 0, 1024, False, XA_WINDOW, &type,
                             &format, &count, &after, &data) == Success &&
          data != nullptr) {
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) {
          unsigned char* p = nullptr;
          unsigned long n = 0;
          if (XGetWindowProperty(display, ids[i], wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &p) ==
                  Success &&
              p != nullptr) {
            if (n == 1 && static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(p)) == pid_) {
              out.push_back(static_cast<std::uint32_t>(ids[i]));
            }
            XFree(p);
          }
        }
        XFree(data);
      }
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace qs
