#pragma once
// An avahi-daemon for one test, on the private system bus of a DbusBuses: run in a network and mount
// namespace of its own (unshare --net --mount, loopback up, a tmpfs over /run/avahi-daemon), since
// its pid file path is fixed and two daemons on one loopback fight over the host records. It is
// restricted to lo (published there without the MULTICAST flag), IPv4 only, and publishes no
// workstation record. Stopped by its own pid when the object ends.
//
// It needs root (the daemon takes its folder for the avahi user); otherwise, or when the daemon does
// not come up, running() is false and error() says why.
//
// browse() runs avahi-browse -rpt on the same bus and returns its resolved lines.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qs {

class DbusBuses;

class AvahiDaemon {
 public:
  explicit AvahiDaemon(const DbusBuses& buses);
  ~AvahiDaemon();
  AvahiDaemon(const AvahiDaemon&) = delete;
  AvahiDaemon& operator=(const AvahiDaemon&) = delete;

  bool running() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  void stop();

  // A resolved service as avahi-browse -p prints it.
  struct Service {
    std::string interface, protocol, name, type, domain, host, address;
    int port = 0;
    std::string txt;
  };
  // avahi-browse -rpt <type> on the daemon's bus: the resolved services.
  static std::vector<Service> browse(const DbusBuses& buses, const std::string& type);

  // Runs a program with the bus's system address; its exit status (-1 when it could not run) and
  // standard output.
  struct Run {
    int status = -1;
    std::string output;
  };
  static Run run(const DbusBuses& buses, const std::vector<std::string>& argv);
  // Starts a program that keeps running (avahi-publish-service) on the bus; its pid, or -1.
  static pid_t spawn(const DbusBuses& buses, const std::vector<std::string>& argv);
  static void reap(pid_t pid);

 private:
  std::string folder_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace qs
