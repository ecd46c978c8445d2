#include "platform/linux/gamma_guardian.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace qs {

namespace {

using namespace std::chrono_literals;

// How long a guardian that was told to stand down may take to end before it is killed.
constexpr auto standDownLimit = 1s;
// A guardian that does not take the ramps within this time is given up.
constexpr timeval sendLimit{1, 0};

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + standDownLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A CRTC that went away meanwhile must not end the guardian before it restored the others.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// As the curtain's restore at start-up: a ramp that someone lit again meanwhile is left as it is.
void restoreWhereDark(Display* d, const std::vector<SavedRamp>& ramps) {
  for (const SavedRamp& r : ramps) {
    const auto now = readCrtcRamp(d, r.crtc);
    if (now && isDark(*now)) restoreCrtcRamp(d, r);
  }
  XSync(d, False);
}

}  // namespace

std::unique_ptr<GammaGuardian> GammaGuardian::start(const std::string& program, const std::string& displayName,
                                                    const std::vector<SavedRamp>& ramps) {
  int ends[2];
  // Close-on-exec: no other program the host starts may hold the host's end and so keep the
  // guardian from seeing the host die.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Nothing else of the host's: no listening socket outlives the host in the guardian.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own, so the terminal's signals to the host's group do not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  std::string name = program;
  std::string display = displayName;
  char* argv[] = {name.data(), display.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (error != 0) {
    ::close(ends[0]);
    return nullptr;
  }
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  std::unique_ptr<GammaGuardian> guardian(new GammaGuardian(ends[0], pid));
  if (!guardian->hold(ramps)) return nullptr;
  return guardian;
}

GammaGuardian::~GammaGuardian() {
  sendAll(socket_, "S");
  ::close(socket_);
  reap(pid_);
}

bool GammaGuardian::hold(const std::vector<SavedRamp>& ramps) {
  const std::string text = writeSavedRamps(ramps);
  std::string message(1, 'R');
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xff));
  message += text;
  return sendAll(socket_, message);
}

std::optional<SavedRamp> readCrtcRamp(Display* d, std::uint32_t crtc) {
  if (XRRGetCrtcGammaSize(d, crtc) <= 0) return std::nullopt;
  XRRCrtcGamma* gamma = XRRGetCrtcGamma(d, crtc);
  if (gamma == nullptr) return std::nullopt;
  std::optional<SavedRamp> r;
  if (gamma->size > 0) {
    r.emplace();
    r->crtc = crtc;
    r->red.assign(gamma->red, gamma->red + gamma->size);
    r->green.assign(gamma->green, gamma->green + gamma->size);
    r->blue.assign(gamma->blue, gamma->blue + gamma->size);
  }
  XRRFreeGamma(gamma);
  return r;
}

bool restoreCrtcRamp(Display* d, const SavedRamp& ramp) {
  const int size = XRRGetCrtcGammaSize(d, ramp.crtc);
  if (size <= 0) return false;
  const SavedRamp r = resampledRamp(ramp, static_cast<std::size_t>(size));
  XRRCrtcGamma* gamma = XRRAllocGamma(size);
  std::copy(r.red.begin(), r.red.end(), gamma->red);
  std::copy(r.green.begin(), r.green.end(), gamma->green);
  std::copy(r.blue.begin(), r.blue.end(), gamma->blue);
  XRRSetCrtcGamma(d, r.crtc, gamma);
  XRRFreeGamma(gamma);
  return true;
}

bool GammaGuardian::ended() {
  // The guardian never writes: anything readable on the socket is its end, or an error.
  pollfd p{socket_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buffer[64];
  const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

GuardianInbox::Outcome GuardianInbox::feed(std::string_view bytes) {
  if (broken_) return Outcome::broken;
  pending_.append(bytes);
  for (;;) {
    if (pending_.empty()) return Outcome::more;
    if (pending_[0] == 'S') return Outcome::standDown;
    if (pending_[0] != 'R') break;
    if (pending_.size() < 5) return Outcome::more;
    std::uint32_t length = 0;
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(pending_[static_cast<std::size_t>(i)]);
    if (length > maxMessage) break;
    if (pending_.size() < 5 + static_cast<std::size_t>(length)) return Outcome::more;
    auto ramps = readSavedRamps(std::string_view(pending_).substr(5, length));
    if (!ramps) break;
    ramps_ = std::move(*ramps);
    pending_.erase(0, 5 + static_cast<std::size_t>(length));
  }
  broken_ = true;
  pending_.clear();
  return Outcome::broken;
}

int runGammaGuardian(int fd, const std::string& displayName) {
  XSetErrorHandler(ignoreErrors);
  Display* d = XOpenDisplay(displayName.c_str());
  if (d == nullptr) return 1;
  GuardianInbox inbox;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream: the host is gone.
    if (n <= 0) break;
    if (inbox.feed(std::string_view(buffer, static_cast<std::size_t>(n))) == GuardianInbox::Outcome::standDown) {
      XCloseDisplay(d);
      return 0;
    }
  }
  restoreWhereDark(d, inbox.ramps());
  XCloseDisplay(d);
  return 0;
}

}  // namespace qs
