/*
 * Tests sound capture in two parts: the conversion of float samples to 16-bit stereo, and a full
 * run against a private PulseAudio server. In the full run a generated tone is played into a null
 * sink while PulseSound captures it, and the recording's peak and frequency are compared with the
 * tone. PULSE_SERVER directs both the capture and the player to the private server.
 */
#include "platform/linux/pulse_sound.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Joins byte pairs, low byte first: FF 3F becomes 0x3FFF, or 16383. An odd last byte is dropped.
std::vector<std::int16_t> samplesOf(const Bytes& b) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8))));
  return out;
}

TEST(AudioData, ConvertsClampsAndSilencesBrokenSamples) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values are limited to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
  // 16383, and -1.5 gives -32767, never -32768. NaN and both infinities become silence instead of
  // full scale.
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{0.5f, 16383}, {-0.5f, -16383}, {1.5f, 32767}, {-1.5f, -32767}, {1.0f, 32767},
               {0.0f, 0},     {std::nanf(""), 0}, {inf, 0},    {-inf, 0}};
  for (const auto& c : cases) {
    const float stereo[2] = {c.in, 0.25f};
    const auto out = audioData(stereo, 1, 2);
    ASSERT_TRUE(out);
    EXPECT_EQ(samplesOf(*out), (std::vector<std::int16_t>{c.out, 8191})) << c.in;
  }
  const float mono[2] = {0.5f, -0.5f};
  // Mono is doubled into both channels, while the three-channel frame below comes out as two
  // samples.
  EXPECT_EQ(samplesOf(*audioData(mono, 2, 1)), (std::vector<std::int16_t>{16383, 16383, -16383, -16383}));
  const float three[3] = {0.1f, 0.2f, 0.9f};
  EXPECT_EQ(samplesOf(*audioData(three, 1, 3)).size(), 2u);
  EXPECT_FALSE(audioData(mono, 0, 2));
  EXPECT_FALSE(audioData(mono, 1, 0));
}

// A private sound server with a null sink at 48 kHz, reachable through its own socket.
class SoundServer {
 public:
  SoundServer() {
    socket_ = folder_.path() + "/native";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", folder_.path().c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
      ::setenv("PULSE_RUNTIME_PATH", folder_.path().c_str(), 1);
      const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
               "-L", native.c_str(), "-L", "module-null-sink rate=48000 sink_name=qs_null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 200 times 25 ms, or 5 s, for the socket and then goes on either way, so
    // callers must check running().
    for (int i = 0; i < 200 && ::access(socket_.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(25ms);
    environment_.set("PULSE_SERVER", ("unix:" + socket_).c_str());
  }
  ~SoundServer() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return ::access(socket_.c_str(), F_OK) == 0; }
  const std::string& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::string socket_;
  pid_t pid_ = -1;
  ScopedEnvironment environment_;
};

TEST(PulseSound, ToneOnTheDefaultOutputArrivesAsOneKilohertzAtHalfScale) {
  SoundServer server;
  ASSERT_TRUE(server.running()) << "pulseaudio did not start";
  std::mutex mutex;
  std::vector<std::int16_t> left;
  PulseSound sound;
  ASSERT_EQ(sound.start([&](const Bytes& b) {
    const auto s = samplesOf(b);
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < s.size(); i += 2) left.push_back(s[i]);
  }), std::nullopt);

  // One second of a 1 kHz sine at 0.5, float stereo.
  const std::string tone = server.folder() + "/tone.raw";
  {
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 48000; ++i) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), 4);
      out.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  const std::string play = "pacat --playback --format=float32le --rate=48000 --channels=2 --device=qs_null '" + tone + "'";
  ASSERT_EQ(std::system(play.c_str()), 0);
  // Lets the last captured blocks arrive before the capture stops.
  std::this_thread::sleep_for(200ms);
  sound.stop();

  std::lock_guard lock(mutex);
  ASSERT_GT(left.size(), 24000u);
  std::int16_t peak = 0;
  std::size_t crossings = 0, first = 0, last = 0;
  for (std::size_t i = 1; i < left.size(); ++i) {
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(left[i])));
    // Counts upward crossings only, one per period.
    if (left[i - 1] < 0 && left[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // At 48 samples a period, sample 12 falls on the sine's top, exactly 0.5, which converts to
  // 16383.
  EXPECT_EQ(peak, 16383);
  ASSERT_GT(crossings, 100u);
  // N crossings span N - 1 periods: 1000 crossings over 47952 samples give 48000 * 999 / 47952 =
  // 1000 Hz. The check above also keeps the divisor from being zero.
  const double hertz = 48000.0 * static_cast<double>(crossings - 1) / static_cast<double>(last - first);
  EXPECT_NEAR(hertz, 1000.0, 5.0);
}

TEST(PulseSound, NoServerIsAClearError) {
  TempFolder folder;
  ScopedEnvironment environment;
  // The folder exists but holds no such socket, so connecting fails.
  environment.set("PULSE_SERVER", ("unix:" + folder.path() + "/none").c_str());
  PulseSound sound;
  const auto error = sound.start([](const Bytes&) {});
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
}

}  // namespace
}  // namespace qs
