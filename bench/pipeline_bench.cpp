// The whole media pipeline through the real quillspan-host executable, on a 1920×1080 virtual
// desktop (Xvfb + openbox) with a moving picture: the host's X11 capture → encoding → packetizing,
// sealing and sending → the test device, which opens, reassembles (asking for resends and
// keyframes as a device does) and decodes with libavcodec. The reference is ffmpeg's own x11grab +
// libx264 (ultrafast, zerolatency) on the same display in the same run, at the same frame rate.
//
// The device is paired beforehand through the host's own stores in a private home, so no prompt is
// needed; it asks for the stream a device asks for with the balanced preset, at the highest frame
// rate. Where this process may, everything runs in a network namespace of its own, so the host's
// listeners meet no other program. Prints frames per second of both sides and their ratio,
// capture-to-decoded latency (median, 99th percentile; from the end of the host's grab, the capture
// time each frame carries, to the end of decoding, both on the machine's monotonic clock), the host
// process's CPU seconds per decoded frame, its resident size idle (listening, no device) and while
// streaming, and the stream summary of its diagnostic log (the pictures its capture dropped because
// an encode overran the frame interval). Asserts nothing.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_log.h"
#include "host/host_stores.h"
#include "host/session/stream_settings.h"
#include "kit/base/asio_executor.h"
#include "kit/base/clock.h"
#include "kit/trust/paired_peers.h"
#include "kit/wire/control_message.h"
#include "kit/wire/quality_preset.h"
#include "kit/wire/video_reassembler.h"
#include "kit/wire/wire.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "tests/platform/linux/stream_decoder.h"
#include "tests/support/openbox_wm.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_device/test_device.h"
#include "tests/support/xvfb_display.h"

// Last: Xlib defines Status, a name the project's headers use.
#include <X11/Xlib.h>

#ifndef QS_HOST_EXECUTABLE
#error "QS_HOST_EXECUTABLE must name the quillspan-host executable"
#endif

namespace {

using namespace std::chrono_literals;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
// The highest frame rate a device may ask for, so that both sides run as fast as they can keep up.
constexpr int frameRate = qs::StreamSettings::maxFrameRate;
// The encoder settles in (first keyframe, rate control) before the measured window opens.
constexpr auto warmUp = 1s;
constexpr auto measured = 5s;
constexpr auto hostStartLimit = 20s;
constexpr auto firstPictureLimit = 20s;
// The host's orderly quit keeps its event loop 2.6 s; more than that is a hang.
constexpr auto hostQuitLimit = 15s;
constexpr const char* deviceName = "Bench Device";

// A forked helper process, killed and reaped when the object ends (unless it was already reaped).
struct Child {
  pid_t pid = -1;
  explicit Child(pid_t p) : pid(p) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Reaps a child that ends by itself; its status and resource use, or absent when waiting failed.
  std::optional<std::pair<int, rusage>> wait() {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    pid = -1;
    return std::make_pair(status, usage);
  }
  // The exit status, when the child ended within `limit`.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// A full-screen window of its own process whose coloured bars move sideways about twice per frame
// interval, so every capture sees motion across the whole width.
pid_t startDrawer(const std::string& display) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) ::_exit(1);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, screenWidth, screenHeight, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  constexpr int bars = 24;
  constexpr int barWidth = 40;
  constexpr int spacing = screenWidth / bars;
  constexpr int step = 6;
  const auto interval = std::chrono::microseconds(1'000'000 / (2 * frameRate));
  for (unsigned n = 0;; ++n) {
    const int offset = static_cast<int>((n * step) % spacing);
    XSetForeground(d, gc, 0);
    XFillRectangle(d, w, gc, 0, 0, screenWidth, screenHeight);
    for (int bar = 0; bar < bars; ++bar) {
      XSetForeground(d, gc, (static_cast<unsigned>(bar) * 2654435761u + n * 40503u) & 0xFFFFFF);
      XFillRectangle(d, w, gc, bar * spacing + offset, 0, barWidth, screenHeight);
    }
    // Above the host's panel, which shows as a window where there is no tray, as above everything.
    XRaiseWindow(d, w);
    XSync(d, False);
    std::this_thread::sleep_for(interval);
  }
}

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system CPU time of a process so far, from /proc/<pid>/stat.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state (field 3) … utime (14), stime (15).
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS of a process, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The TCP port a process listens on: its socket descriptors matched with the listening sockets of
// /proc/net/tcp and tcp6; absent while it listens on none.
std::optional<std::uint16_t> listeningPort(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || inodes.count(inode) == 0) continue;
      return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

// A network namespace of this process's own with its loopback up; false where the process may not
// make one (then the machine's loopback is used).
bool enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

// The host's home and XDG folders inside `home`, and no way to the machine's D-Bus buses, so that
// the host finds only what this run gives it. Set before any thread starts.
void useHome(const std::string& home) {
  const std::pair<const char*, const char*> folders[] = {{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                                        {"XDG_STATE_HOME", "state"},   {"XDG_CACHE_HOME", "cache"},
                                                        {"XDG_RUNTIME_DIR", "run"}};
  for (const auto& [name, folder] : folders) {
    const std::string path = home + "/" + folder;
    ::mkdir(path.c_str(), 0700);
    ::setenv(name, path.c_str(), 1);
  }
  ::setenv("HOME", home.c_str(), 1);
  std::string noBus = "unix:path=" + home;
  noBus += "/no-bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 1);
  ::unsetenv("XDG_SESSION_ID");
}

// Pairs the device in the host's own stores (the folders useHome set), as a person's "Allow" would.
bool pairInHostStores(const qs::DeviceIdentity& device) {
  qs::ExecutorPool pool(1);
  auto stores = qs::HostStores::openDefault(pool.makeExecutor(), pool.makeExecutor(), nullptr);
  if (!stores) return false;
  return qs::PairedPeers(stores->defaults).add(device.publicKey(), deviceName);
}

Child startHost(const std::string& outputPath) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execl(QS_HOST_EXECUTABLE, QS_HOST_EXECUTABLE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return Child(pid);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Which encoder the host opened: the first candidate its log does not report as failed to open.
std::string hostEncoder(qs::VideoCodec codec) {
  const auto path = qs::HostLogFile::defaultPath();
  const std::string log = path ? readFile(path->string()) : std::string();
  std::string failed;
  for (const std::string& name : qs::FfmpegEncoder::standardCandidates(codec)) {
    std::string line = "encoder ";
    line += name;
    line += " not opened";
    if (log.find(line) == std::string::npos) {
      return failed.empty() ? name : name + " (not opened: " + failed + ")";
    }
    if (!failed.empty()) failed += ", ";
    failed += name;
  }
  return "none (not opened: " + failed + ")";
}

// What the device's control connection saw: the host's datagram port once the handshake is done,
// the verdict, and the statistics the host sends every second while it streams.
struct ControlSide {
  std::atomic<int> udpPort{0};
  std::atomic<bool> accepted{false};
  std::mutex lock;
  std::string failure;  // under lock
  struct Stats {
    std::uint64_t at;
    qs::ControlMessage::HostStats value;
  };
  std::vector<Stats> stats;  // under lock

  void fail(std::string why) {
    std::lock_guard guard(lock);
    if (failure.empty()) failure = std::move(why);
  }
};

// The device's script: handshake, verdict, the stream request, then every message until the host
// closes the connection.
void controlScript(qs::test::TestDevice& device, ControlSide& side, const qs::StreamRequest& request) {
  qs::test::TestDevice::Options options;
  options.name = deviceName;
  qs::test::TestDevice::Outcome outcome;
  if (!device.handshake(options, outcome) || !outcome.hostHello) return side.fail("the handshake failed");
  side.udpPort = outcome.hostHello->udpPort;
  const auto verdict = device.receivePlaintext();
  const std::string text = verdict ? std::string(verdict->begin(), verdict->end()) : "nothing";
  if (text.find("accepted") == std::string::npos) return side.fail("the host's verdict: " + text);
  side.accepted = true;
  if (!device.sendMessage(qs::ControlMessage(qs::ControlMessage::Start{request}))) {
    return side.fail("the stream request could not be sent");
  }
  while (auto plaintext = device.receivePlaintext()) {
    auto message = qs::ControlMessage::decode(qs::ByteView(*plaintext));
    if (!message) continue;
    if (const auto* stats = message->as<qs::ControlMessage::HostStats>()) {
      std::lock_guard guard(side.lock);
      side.stats.push_back({qs::monotonicMicros(), *stats});
    }
  }
}

// The device's datagram side, on a thread of its own: hello until the stream comes, then open,
// reassemble, ask for what is missing, decode.
class StreamSide {
 public:
  struct Decoded {
    std::uint64_t captureMicros;
    std::uint64_t decodedMicros;
  };

  StreamSide(qs::test::TestDevice& device, std::uint16_t hostPort) : device_(device) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(hostPort);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&host), sizeof host);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamSide() {
    stop();
    ::close(fd_);
  }
  StreamSide(const StreamSide&) = delete;
  StreamSide& operator=(const StreamSide&) = delete;

  // Ends the device's thread; what follows reads its figures.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Any thread.
  std::int64_t decodedCount() const { return decodedCount_; }
  // After stop().
  const std::vector<Decoded>& decoded() const { return decoded_; }
  std::string counters() const {
    char line[256];
    std::snprintf(line, sizeof line,
                  "%lld datagrams, %lld not opened, %lld chunks rebuilt from parity, %lld resend requests, "
                  "%lld frames lost, %lld keyframes asked, %lld frames not decoded",
                  static_cast<long long>(datagrams_), static_cast<long long>(unopened_),
                  static_cast<long long>(reassembler_.chunksRecovered()),
                  static_cast<long long>(reassembler_.nacksSent()), static_cast<long long>(reassembler_.framesLost()),
                  static_cast<long long>(keyframesAsked_), static_cast<long long>(notDecoded_));
    return line;
  }

 private:
  void sendToHost(qs::ByteView plaintext) {
    auto sealer = device_.datagramSealer();
    if (!sealer) return;
    if (auto sealed = sealer->seal(plaintext)) ::send(fd_, sealed->data(), sealed->size(), MSG_DONTWAIT);
  }
  void hello() {
    const std::uint8_t kind = static_cast<std::uint8_t>(qs::DatagramType::hello);
    sendToHost(qs::ByteView(&kind, 1));
  }
  void take(std::vector<qs::VideoReassembler::Output> outputs) {
    for (auto& o : outputs) {
      if (!o.frame) {
        ++keyframesAsked_;
        hello();
      } else if (decoder_.decode(*o.frame)) {
        decoded_.push_back({o.frame->captureMicros, qs::monotonicMicros()});
        ++decodedCount_;
      } else {
        ++notDecoded_;
      }
    }
  }
  void run() {
    auto opener = device_.datagramOpener();
    if (!opener) return;
    std::vector<std::uint8_t> buffer(2048);
    std::uint64_t lastHello = 0;
    bool heard = false;
    pollfd fd{fd_, POLLIN, 0};
    while (!stop_) {
      if (!heard && qs::monotonicMicros() - lastHello > 250'000) {
        hello();
        lastHello = qs::monotonicMicros();
      }
      ::poll(&fd, 1, 2);
      ssize_t n;
      while ((n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
        heard = true;
        ++datagrams_;
        auto plain = opener->open(qs::ByteView(buffer.data(), static_cast<std::size_t>(n)));
        if (!plain || plain->empty()) {
          ++unopened_;
          continue;
        }
        const auto kind = (*plain)[0];
        if (kind == static_cast<std::uint8_t>(qs::DatagramType::video) ||
            kind == static_cast<std::uint8_t>(qs::DatagramType::videoParity)) {
          take(reassembler_.ingest(*plain, qs::monotonicMicros()));
        }
      }
      const std::uint64_t now = qs::monotonicMicros();
      take(reassembler_.poll(now));
      for (const qs::NackDatagram& nack : reassembler_.nacks(now)) sendToHost(nack.encoded());
    }
  }

  qs::test::TestDevice& device_;
  int fd_ = -1;
  qs::VideoReassembler reassembler_;
  qs::StreamDecoder decoder_{qs::VideoCodec::h264};
  std::vector<Decoded> decoded_;
  std::atomic<std::int64_t> decodedCount_{0};
  std::int64_t datagrams_ = 0, unopened_ = 0, keyframesAsked_ = 0, notDecoded_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  return {at(0.5), at(0.99)};
}

struct FfmpegResult {
  double framesPerSecond = 0;
  double cpuPerFrame = 0;
  long peakKiB = 0;
  std::string error;
};

// ffmpeg's x11grab + libx264 (ultrafast, zerolatency) on the same screen at the same frame rate, for
// the measured time, with these encoder options added. 4:2:0 as the host encodes: from BGR0 ffmpeg
// would otherwise choose 4:4:4. The frame count is the last "frame=" of its progress lines.
FfmpegResult runFfmpeg(const std::string& display, const std::vector<std::string>& encoderOptions,
                       const std::string& logPath) {
  FfmpegResult result;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(measured).count();
  std::string size = std::to_string(screenWidth);
  size += 'x';
  size += std::to_string(screenHeight);
  std::vector<std::string> arguments = {
      "ffmpeg", "-nostdin", "-hide_banner",                                                   //
      "-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(frameRate),           //
      "-video_size", size, "-i", display, "-t", std::to_string(seconds),                      //
      "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p"};
  arguments.insert(arguments.end(), encoderOptions.begin(), encoderOptions.end());
  for (const char* tail : {"-f", "null", "-"}) arguments.emplace_back(tail);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child ffmpeg(::fork());
  if (ffmpeg.pid == 0) {
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(log, STDERR_FILENO);
    ::execvp("ffmpeg", argv.data());
    ::_exit(127);
  }
  const auto ended = ffmpeg.wait();
  const std::string log = readFile(logPath);
  int frames = 0;
  const std::regex frameCount("frame= *([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), frameCount); it != std::sregex_iterator(); ++it) {
    frames = std::stoi((*it)[1]);
  }
  if (!ended || frames == 0) {
    result.error = "ffmpeg produced no frames:\n" + log;
    return result;
  }
  result.framesPerSecond = frames / static_cast<double>(seconds);
  result.cpuPerFrame = cpuSeconds(ended->second) / frames;
  result.peakKiB = ended->second.ru_maxrss;
  return result;
}

}  // namespace

int main() {
  // Figures only: the decoder's notices would drown them.
  av_log_set_level(AV_LOG_ERROR);
  const bool ownNetwork = enterOwnNetwork();
  qs::TempFolder home("qs-pipeline-bench");
  useHome(home.path());

  qs::XvfbDisplay xvfb(std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24");
  if (!xvfb.running()) {
    std::fprintf(stderr, "%s\n", xvfb.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb.name().c_str(), 1);
  qs::OpenboxWm openbox(xvfb.name());
  if (!openbox.error().empty()) {
    std::fprintf(stderr, "%s\n", openbox.error().c_str());
    return 1;
  }
  // Forked before this process starts any thread of its own.
  Child drawer(startDrawer(xvfb.name()));

  const auto identity = qs::DeviceIdentity::fresh();
  if (!identity || !pairInHostStores(*identity)) {
    std::fprintf(stderr, "could not pair the device in the host's stores\n");
    return 1;
  }

  // The stream a device asks for with the balanced preset, at the highest frame rate.
  qs::StreamRequest request;
  request.viewportPixelWidth = screenWidth;
  request.viewportPixelHeight = screenHeight;
  request.fps = frameRate;
  request.bitrateMbps = qs::QualityPreset(qs::QualityPreset::balanced).bitrateMbps();
  request.codec = qs::VideoCodec::h264;
  request = qs::StreamSettings::clamped(request);

  // ---- The host, idle ----
  const std::string hostOutput = home.path() + "/host-output.txt";
  Child host = startHost(hostOutput);
  const pid_t hostPid = host.pid;
  auto failed = [&](const std::string& why) {
    std::fprintf(stderr, "%s\nthe host's output:\n%s\n", why.c_str(), readFile(hostOutput).c_str());
    return 1;
  };
  std::optional<std::uint16_t> port;
  for (auto end = std::chrono::steady_clock::now() + hostStartLimit; !port && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    port = listeningPort(host.pid);
  }
  if (!port) return failed("the host did not listen");
  std::this_thread::sleep_for(1s);
  const long idleKiB = residentKiB(host.pid);

  // ---- The device connects and asks for the stream ----
  qs::test::TestDevice device(*identity);
  if (!device.connect(*port)) return failed("the device could not connect");
  ControlSide control;
  device.run([&](qs::test::TestDevice& d) { controlScript(d, control, request); });
  for (auto end = std::chrono::steady_clock::now() + hostStartLimit;
       control.udpPort == 0 && !device.finished() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  if (control.udpPort == 0) {
    ::kill(host.pid, SIGTERM);
    device.join();
    return failed("no handshake: " + control.failure);
  }
  StreamSide stream(device, static_cast<std::uint16_t>(control.udpPort.load()));
  for (auto end = std::chrono::steady_clock::now() + firstPictureLimit;
       stream.decodedCount() == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  if (stream.decodedCount() == 0) {
    ::kill(host.pid, SIGTERM);
    stream.stop();
    device.join();
    return failed("no picture reached the device" + (control.failure.empty() ? "" : ": " + control.failure));
  }

  // ---- The measured window ----
  std::this_thread::sleep_for(warmUp);
  const double cpuAtStart = processCpuSeconds(host.pid);
  const std::uint64_t windowStart = qs::monotonicMicros();
  long streamingKiB = 0;
  for (const auto end = std::chrono::steady_clock::now() + measured; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    streamingKiB = std::max(streamingKiB, residentKiB(host.pid));
  }
  const std::uint64_t windowEnd = qs::monotonicMicros();
  const double cpuAtEnd = processCpuSeconds(host.pid);

  // ---- The host quits in its orderly way, which also ends the session ----
  ::kill(host.pid, SIGTERM);
  const auto hostStatus = host.waitFor(hostQuitLimit);
  stream.stop();
  device.join();

  // ---- ffmpeg on the same screen ----
  // First as anyone would run it for this bit rate, then with the x264 options the host's encoder
  // adds (CABAC, no periodic keyframes, quality-targeted under a cap of 1.5 × the rate over a
  // quarter of a second), so that the second ratio compares the pipelines alone.
  const auto kbits = static_cast<long>(request.bitrateMbps * 1000);
  std::string bitrate = std::to_string(kbits);
  bitrate += 'k';
  std::string cap = std::to_string(kbits * 3 / 2);
  cap += 'k';
  std::string buffer = std::to_string(kbits * 3 / 2 / 4);
  buffer += 'k';
  const std::string ffmpegLog = home.path() + "/ffmpeg.txt";
  const FfmpegResult theirs = runFfmpeg(xvfb.name(), {"-b:v", bitrate}, ffmpegLog);
  const FfmpegResult theirsLikeOurs =
      runFfmpeg(xvfb.name(),
                {"-profile:v", "high", "-x264-params", "keyint=infinite:scenecut=0:cabac=1", "-crf", "23", "-maxrate",
                 cap, "-bufsize", buffer},
                ffmpegLog);
  for (const FfmpegResult* r : {&theirs, &theirsLikeOurs}) {
    if (r->error.empty()) continue;
    std::fprintf(stderr, "%s\n", r->error.c_str());
    return 1;
  }

  // ---- Figures ----
  // Frames captured inside the measured window and decoded at the device.
  std::vector<double> latencies;
  for (const auto& d : stream.decoded()) {
    if (d.captureMicros < windowStart || d.captureMicros >= windowEnd) continue;
    latencies.push_back(static_cast<double>(d.decodedMicros - d.captureMicros) / 1000.0);
  }
  const double window = static_cast<double>(windowEnd - windowStart) / 1e6;
  const double decodedFps = static_cast<double>(latencies.size()) / window;
  const double cpuPerFrame =
      (cpuAtEnd - cpuAtStart) / static_cast<double>(std::max<std::size_t>(1, latencies.size()));
  const Percentiles latency = percentiles(latencies);
  double hostFps = 0, encodeMillis = 0;
  int statsCount = 0;
  {
    std::lock_guard guard(control.lock);
    for (const auto& s : control.stats) {
      if (s.at < windowStart || s.at >= windowEnd) continue;
      hostFps += static_cast<double>(s.value.capturedFps);
      encodeMillis += s.value.encodeMillis;
      ++statsCount;
    }
  }
  if (statsCount > 0) {
    hostFps /= statsCount;
    encodeMillis /= statsCount;
  }
  const auto ratio = [&](const FfmpegResult& r) { return r.framesPerSecond > 0 ? decodedFps / r.framesPerSecond : 0.0; };

  std::printf("pipeline %dx%d at up to %lld frames/s, %.0f Mbit/s, bars moving across the screen, %.1f s each side\n",
              screenWidth, screenHeight, static_cast<long long>(request.fps), request.bitrateMbps, window);
  std::printf("  host: the quillspan-host executable (pid %d; %s); device: the test device in this process\n",
              static_cast<int>(hostPid),
              ownNetwork ? "in a network namespace of this run" : "on the machine's loopback");
  std::printf("  host encoder: %s\n", hostEncoder(request.codec).c_str());
  std::printf("  ours, decoded at the device:   %7.1f frames/s  (host's own figures: %.1f frames/s, encode %.1f ms)\n",
              decodedFps, hostFps, encodeMillis);
  std::printf("  ffmpeg x11grab + libx264:      %7.1f frames/s  (ultrafast, zerolatency, 4:2:0, -b:v, null muxer)\n",
              theirs.framesPerSecond);
  std::printf("    with the host's x264 options: %6.1f frames/s  (+ high, CABAC, keyint=infinite, CRF 23, VBV cap)\n",
              theirsLikeOurs.framesPerSecond);
  std::printf("  ratio ours/ffmpeg frames/s:    %7.2f  (against the second: %.2f)\n", ratio(theirs),
              ratio(theirsLikeOurs));
  std::printf("  capture to decoded latency:    median %.1f ms, 99th percentile %.1f ms (%zu frames)\n",
              latency.median, latency.p99, latencies.size());
  std::printf("  CPU s/frame: host process %.4f; ffmpeg %.4f, with the host's options %.4f\n", cpuPerFrame,
              theirs.cpuPerFrame, theirsLikeOurs.cpuPerFrame);
  std::printf("  host resident size: idle %ld KiB, streaming %ld KiB (highest sample); ffmpeg peak %ld KiB\n",
              idleKiB, streamingKiB, std::max(theirs.peakKiB, theirsLikeOurs.peakKiB));
  std::printf("  device: %s\n", stream.counters().c_str());
  // The host sums each stream up in its diagnostic log when it ends (at the quit, here).
  const std::string hostLogText = readFile(home.path() + "/state/Quillspan Host/Quillspan Host.log");
  std::smatch summary;
  if (std::regex_search(hostLogText, summary, std::regex("stream summary: ([^\n]*)"))) {
    std::printf("  host's stream summary (whole stream, warm-up included): %s\n", summary[1].str().c_str());
  } else {
    std::printf("  host's stream summary: not in its diagnostic log\n");
  }
  if (!hostStatus) {
    std::printf("  the host did not quit within %lld s of SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(hostQuitLimit).count()));
  } else if (!WIFEXITED(*hostStatus) || WEXITSTATUS(*hostStatus) != 0) {
    std::printf("  the host ended with status %d after SIGTERM\n", *hostStatus);
  }
  return 0;
}
