// The whole media pipeline through the real quillspan-host executable, on a 1920×1080 virtual
// desktop (Xvfb + openbox) with a moving picture: the host's X11 capture → conversion → encoding →
// packetizing, sealing and sending → the test device, which opens, reassembles (asking for resends
// and keyframes as a device does) and decodes with libavcodec. The reference is ffmpeg's own x11grab
// → libswscale → libx264 on the same display at the same frame rate, with the x264 options, rate cap
// and thread count the host opens libx264 with, its H.264 stream piped into this process and decoded
// there by the same decoder (bench/ffmpeg_x11grab.h). Host and ffmpeg take turns over several rounds.
//
// The device is paired beforehand through the host's own stores in a private home, so no prompt is
// needed; it asks for the stream a device asks for with the balanced preset, at the highest frame
// rate. Where this process may, everything runs in a network namespace of its own, so the host's
// listeners meet no other program. Each round warms up for a second, then counts decoded frames and
// the producing process's CPU time over the same window on both sides. Prints, as medians of the
// rounds: frames per second of both sides and their ratio, CPU seconds per decoded frame of the
// producing process (host or ffmpeg) and their ratio, capture-to-decoded latency of ours (median,
// 99th percentile; from the end of the host's grab, the capture time each frame carries, to the end
// of decoding, both on the machine's monotonic clock), the host's resident size idle (listening, no
// device) and while streaming, and the share of pictures the host's capture dropped (from the stream
// summary of its diagnostic log). What still differs: ours crosses the network stack sealed and in
// datagrams, ffmpeg's a pipe. Asserts nothing.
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

#include "bench/ffmpeg_x11grab.h"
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
constexpr int rounds = 3;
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

// One side's window: decoded frames per second and the producing process's CPU seconds per frame.
struct Window {
  double framesPerSecond = 0;
  double cpuPerFrame = 0;
  std::uint64_t startMicros = 0, endMicros = 0;
};

// Waits for the warm-up, then counts decoded frames and CPU seconds over the measured window; `during`
// runs every 100 ms inside it.
template <typename Frames, typename Cpu, typename During>
Window measureWindow(Frames frames, Cpu cpu, During during) {
  std::this_thread::sleep_for(warmUp);
  Window w;
  const std::int64_t framesBefore = frames();
  const double cpuBefore = cpu();
  w.startMicros = qs::monotonicMicros();
  for (const auto end = std::chrono::steady_clock::now() + measured; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    during();
  }
  w.endMicros = qs::monotonicMicros();
  const std::int64_t counted = frames() - framesBefore;
  const double spent = cpu() - cpuBefore;
  w.framesPerSecond = static_cast<double>(counted) / (static_cast<double>(w.endMicros - w.startMicros) / 1e6);
  w.cpuPerFrame = spent / static_cast<double>(std::max<std::int64_t>(1, counted));
  return w;
}

struct HostRound {
  Window window;
  Percentiles latency;
  std::size_t latencyFrames = 0;
  long idleKiB = 0, streamingKiB = 0;
  double hostFps = 0, encodeMillis = 0;  // the host's own statistics messages, averaged over the window
  std::string deviceCounters;
  std::string summary;  // the stream summary of the host's diagnostic log
  double droppedShare = -1;  // pictures the capture dropped, of all it took or dropped; −1 without a summary
  std::string quitProblem;
};

// The host from its start to its orderly quit: idle, then streaming to the device for the window.
std::optional<HostRound> runHost(const qs::DeviceIdentity& identity, const qs::StreamRequest& request,
                                 const std::string& home, std::string& error) {
  HostRound round;
  const std::string hostOutput = home + "/host-output.txt";
  Child host = startHost(hostOutput);
  auto failed = [&](const std::string& why) {
    error = why + "\nthe host's output:\n" + readFile(hostOutput);
    return std::nullopt;
  };
  std::optional<std::uint16_t> port;
  for (auto end = std::chrono::steady_clock::now() + hostStartLimit; !port && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    port = listeningPort(host.pid);
  }
  if (!port) return failed("the host did not listen");
  std::this_thread::sleep_for(1s);
  round.idleKiB = residentKiB(host.pid);

  qs::test::TestDevice device(identity);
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

  const pid_t pid = host.pid;
  round.window = measureWindow([&] { return stream.decodedCount(); }, [&] { return qs::bench::processCpuSeconds(pid); },
                               [&] { round.streamingKiB = std::max(round.streamingKiB, residentKiB(pid)); });

  // The host quits in its orderly way, which also ends the session and writes the stream's summary.
  ::kill(host.pid, SIGTERM);
  const auto status = host.waitFor(hostQuitLimit);
  stream.stop();
  device.join();
  if (!status) {
    round.quitProblem = "the host did not quit within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(hostQuitLimit).count()) +
                        " s of SIGTERM";
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    round.quitProblem = "the host ended with status " + std::to_string(*status) + " after SIGTERM";
  }

  std::vector<double> latencies;
  for (const auto& d : stream.decoded()) {
    if (d.captureMicros < round.window.startMicros || d.captureMicros >= round.window.endMicros) continue;
    latencies.push_back(static_cast<double>(d.decodedMicros - d.captureMicros) / 1000.0);
  }
  round.latency = percentiles(latencies);
  round.latencyFrames = latencies.size();
  int statsCount = 0;
  {
    std::lock_guard guard(control.lock);
    for (const auto& s : control.stats) {
      if (s.at < round.window.startMicros || s.at >= round.window.endMicros) continue;
      round.hostFps += static_cast<double>(s.value.capturedFps);
      round.encodeMillis += s.value.encodeMillis;
      ++statsCount;
    }
  }
  if (statsCount > 0) {
    round.hostFps /= statsCount;
    round.encodeMillis /= statsCount;
  }
  round.deviceCounters = stream.counters();
  // The log keeps every round's lines: this round's summary is the last one.
  const std::string log = readFile(home + "/state/Quillspan Host/Quillspan Host.log");
  const std::regex summaryLine("stream summary: ([^\n]*)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), summaryLine); it != std::sregex_iterator(); ++it) {
    round.summary = (*it)[1].str();
  }
  std::smatch counts;
  if (std::regex_search(round.summary, counts, std::regex("([0-9]+) frames, ([0-9]+) pictures dropped"))) {
    const double frames = std::stod(counts[1].str()), dropped = std::stod(counts[2].str());
    round.droppedShare = frames + dropped > 0 ? dropped / (frames + dropped) : 0;
  }
  return round;
}

struct FfmpegRound {
  Window window;
  long peakKiB = 0;
  std::int64_t undecoded = 0;
};

std::optional<FfmpegRound> runFfmpeg(const std::string& display, const qs::StreamRequest& request, std::string& error) {
  qs::bench::FfmpegX11Grab::Settings settings;
  settings.display = display;
  settings.width = screenWidth;
  settings.height = screenHeight;
  settings.frameRate = static_cast<int>(request.fps);
  settings.bitrateMbps = request.bitrateMbps;
  settings.threads = qs::FfmpegEncoder::encoderThreads();
  settings.decode = true;
  qs::bench::FfmpegX11Grab ffmpeg(settings);
  for (auto end = std::chrono::steady_clock::now() + firstPictureLimit;
       ffmpeg.frames() == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  if (ffmpeg.frames() == 0) {
    error = "ffmpeg gave no decodable frame";
    return std::nullopt;
  }
  FfmpegRound round;
  round.window = measureWindow([&] { return ffmpeg.frames(); }, [&] { return ffmpeg.cpuSeconds(); }, [] {});
  round.peakKiB = ffmpeg.peakKiB();
  round.undecoded = ffmpeg.undecoded();
  return round;
}

template <typename Round, typename Value>
double medianOf(const std::vector<Round>& each, Value value) {
  std::vector<double> values;
  for (const Round& r : each) values.push_back(value(r));
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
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

  std::printf("pipeline %dx%d at up to %lld frames/s, %.0f Mbit/s, bars moving across the screen; %d rounds, each "
              "side %.0f s after %.0f s warm-up\n",
              screenWidth, screenHeight, static_cast<long long>(request.fps), request.bitrateMbps, rounds,
              std::chrono::duration<double>(measured).count(), std::chrono::duration<double>(warmUp).count());
  std::printf("  host: the quillspan-host executable (%s); device: the test device in this process\n",
              ownNetwork ? "in a network namespace of this run" : "on the machine's loopback");
  std::printf("  both sides: NV12 into libx264 with the host's x264 options, %d threads\n",
              qs::FfmpegEncoder::encoderThreads());
  std::vector<HostRound> ours;
  std::vector<FfmpegRound> theirs;
  for (int round = 0; round < rounds; ++round) {
    std::string error;
    auto host = runHost(*identity, request, home.path(), error);
    if (!host) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    auto ffmpeg = runFfmpeg(xvfb.name(), request, error);
    if (!ffmpeg) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("  round %d: ours %6.1f frames/s %.4f CPU s/frame, latency median %.1f ms 99th %.1f ms; ffmpeg %6.1f "
                "frames/s %.4f CPU s/frame\n",
                round + 1, host->window.framesPerSecond, host->window.cpuPerFrame, host->latency.median,
                host->latency.p99, ffmpeg->window.framesPerSecond, ffmpeg->window.cpuPerFrame);
    std::printf("           host's stream summary (whole stream, warm-up included): %s\n",
                host->summary.empty() ? "not in its diagnostic log" : host->summary.c_str());
    std::printf("           device: %s\n", host->deviceCounters.c_str());
    if (!host->quitProblem.empty()) std::printf("           %s\n", host->quitProblem.c_str());
    if (ffmpeg->undecoded > 0) {
      std::printf("           ffmpeg: %lld frames did not decode\n", static_cast<long long>(ffmpeg->undecoded));
    }
    ours.push_back(std::move(*host));
    theirs.push_back(*ffmpeg);
  }

  const double ourFps = medianOf(ours, [](const HostRound& r) { return r.window.framesPerSecond; });
  const double theirFps = medianOf(theirs, [](const FfmpegRound& r) { return r.window.framesPerSecond; });
  const double ourCpu = medianOf(ours, [](const HostRound& r) { return r.window.cpuPerFrame; });
  const double theirCpu = medianOf(theirs, [](const FfmpegRound& r) { return r.window.cpuPerFrame; });
  long idleKiB = 0, streamingKiB = 0, ffmpegKiB = 0;
  for (const HostRound& r : ours) {
    idleKiB = std::max(idleKiB, r.idleKiB);
    streamingKiB = std::max(streamingKiB, r.streamingKiB);
  }
  for (const FfmpegRound& r : theirs) ffmpegKiB = std::max(ffmpegKiB, r.peakKiB);
  std::printf("  host encoder: %s\n", hostEncoder(request.codec).c_str());
  std::printf("  ours, decoded at the device:   %7.1f frames/s  (host's own figures: %.1f frames/s, encode %.1f ms)\n",
              ourFps, medianOf(ours, [](const HostRound& r) { return r.hostFps; }),
              medianOf(ours, [](const HostRound& r) { return r.encodeMillis; }));
  std::printf("  ffmpeg, decoded here:          %7.1f frames/s\n", theirFps);
  std::printf("  ratio ours/ffmpeg frames/s:    %7.2f\n", theirFps > 0 ? ourFps / theirFps : 0.0);
  std::printf("  CPU s/frame: host process %.4f, ffmpeg %.4f, ratio %.2f\n", ourCpu, theirCpu,
              theirCpu > 0 ? ourCpu / theirCpu : 0.0);
  std::printf("  capture to decoded latency:    median %.1f ms, 99th percentile %.1f ms (medians of the rounds)\n",
              medianOf(ours, [](const HostRound& r) { return r.latency.median; }),
              medianOf(ours, [](const HostRound& r) { return r.latency.p99; }));
  std::printf("  pictures the host's capture dropped: %.1f %% (median of the rounds)\n",
              100 * medianOf(ours, [](const HostRound& r) { return r.droppedShare; }));
  std::printf("  host resident size: idle %ld KiB, streaming %ld KiB (highest sample); ffmpeg peak %ld KiB\n", idleKiB,
              streamingKiB, ffmpegKiB);
  return 0;
}
