// The end-to-end tests' own main: the test process, and everything it starts (the desktop's
// services and the host), runs in a network namespace of its own with only loopback up, so the
// host's fixed ports never meet another test's host and no traffic leaves the namespace.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Status) would break it.
#include <X11/Xlib.h>

namespace {

bool ownNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "e2e: cannot make a network namespace: %s\n", std::strerror(errno));
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) std::fprintf(stderr, "e2e: cannot bring loopback up: %s\n", std::strerror(errno));
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Windows come and go while the tests look at them (a prompt closes, a menu unmaps): a request on
  // one that is gone fails, and Xlib's default answer to that is to end the process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // Listing the tests starts nothing.
  if (!testing::GTEST_FLAG(list_tests) && !ownNetwork()) return 1;
  return RUN_ALL_TESTS();
}
