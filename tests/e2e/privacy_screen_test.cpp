// The privacy screen through the real host: the phone covers the computer's displays (every gamma
// ramp reads back zero) while the picture still reaches it, uncovers them (the ramps come back as
// they were), and a session that ends with the screen covered locks the computer through logind.
// Then the host is killed while the displays are covered: its guardian puts the ramps back within a
// second, without the host starting again, also when the guardian was ended by a signal before (the
// host starts another). Quit while covered waits for the lock and keeps the displays dark 1.5 s after
// it. With the guardian and the host killed together, the next start restores the ramps, and the
// access log the killed host left loads and verifies.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "kit/accesslog/access_log_verifier.h"
#include "kit/wire/capability.h"
#include "tests/e2e/e2e_world.h"
#include "tests/platform/linux/stream_decoder.h"
#include "tests/support/access_log_files.h"
#include "tests/support/logind_standin/logind_standin.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

// How long the displays stay dark after the lock was confirmed.
constexpr auto lockHold = 1500ms;

constexpr const char* privacyBoxText =
    "Use the privacy screen (experimental: this computer's displays show black)";

bool allZero(const std::vector<std::vector<std::uint16_t>>& ramps) {
  for (const auto& ramp : ramps) {
    for (auto v : ramp) {
      if (v != 0) return false;
    }
  }
  return !ramps.empty();
}

// The host's privacy-curtain guardian, by its parent and program name; 0 when there is none.
pid_t guardianOf(pid_t host) {
  pid_t found = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(quillspan-gamma") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == host && state != 'Z') found = pid;
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

bool acceptsConnections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class PrivacyScreen : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new E2eWorld;
    if (world->person && world->person->connected()) world->person->setGammaCurve();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override { ASSERT_EQ(world->error(), ""); }
  void TearDown() override {
    if (HasFailure() && world->host) std::cerr << "host output:\n" << world->host->output() << "\n";
  }

  // A phone with the privacy right, streaming the known picture, that takes privacy states.
  static std::string streamingPhone(std::unique_ptr<RemoteDevice>& phone) {
    std::string why;
    const std::uint16_t port = world->discover(why);
    if (port == 0) return why;
    phone = std::make_unique<RemoteDevice>("Private Phone");
    if (auto failed = world->pairAsPerson(*phone, port, {privacyBoxText}); !failed.empty()) return failed;
    phone->send(ControlMessage::ClientCaps{{std::string(Capability::privacyScreen)}});
    world->person->show(knownPicture(VirtualDesktop::width, VirtualDesktop::height), VirtualDesktop::width,
                        VirtualDesktop::height);
    return E2eWorld::startStream(*phone);
  }
  static bool cover(RemoteDevice& phone, bool on) {
    const std::size_t from = phone.messageCount();
    phone.send(ControlMessage::PrivacyScreen{on});
    return phone.waitFor([&](const ControlMessage& m) {
      const auto* state = m.as<ControlMessage::PrivacyState>();
      return state && state->on == on;
    }, 10s, from).has_value();
  }

  // The person unlocks the computer an earlier test locked; then a streaming phone covers the
  // displays, and every ramp reads zero. Empty on success, else what went wrong.
  static std::string coveredPhone(std::unique_ptr<RemoteDevice>& phone) {
    world->desktop.logind().setLockedHint(VirtualDesktop::sessionID, false);
    if (auto failed = streamingPhone(phone); !failed.empty()) return failed;
    if (!cover(*phone, true)) return "no privacyState on=true";
    if (!waitUntil([&] { return allZero(world->person->gammaRamps()); }, 5s)) return "the ramps are not zero";
    return {};
  }
  // SIGKILL to the covered host: its guardian puts the ramps back within a second. Then the host
  // starts again.
  static void killHostExpectingRampsBack(const std::vector<std::vector<std::uint16_t>>& before, RemoteDevice& phone) {
    ASSERT_TRUE(world->host->signal(SIGKILL));
    EXPECT_TRUE(waitUntil([&] { return world->person->gammaRamps() == before; }, 1s))
        << "the ramps were not put back within a second of the host's death";
    ASSERT_EQ(world->host->waitExit(10s), 128 + SIGKILL);
    phone.closeStream();
    phone.disconnect();
    restartHost();
  }
  // Starts the host again and waits until it takes connections: a killed host's announcement may
  // linger a moment, and the next test connects at once.
  static void restartHost() {
    ASSERT_TRUE(world->startHost());
    EXPECT_TRUE(waitUntil([&] {
      std::string why;
      const std::uint16_t port = world->discover(why);
      return port != 0 && acceptsConnections(port);
    }, 30s)) << "the restarted host does not take connections";
  }

  static E2eWorld* world;
};

E2eWorld* PrivacyScreen::world = nullptr;

TEST_F(PrivacyScreen, CoversTheDisplaysWhileThePictureStillArrivesAndLocksWhenTheSessionEnds) {
  const auto before = world->person->gammaRamps();
  ASSERT_FALSE(before.empty()) << "no CRTC on the test display";
  ASSERT_FALSE(allZero(before));
  std::unique_ptr<RemoteDevice> phone;
  ASSERT_EQ(streamingPhone(phone), "");

  // Every frame is decoded in order, from the stream's first keyframe on.
  StreamDecoder decoder(VideoCodec::h264);
  bool decoded = false;
  for (int frames = 0; !decoded && frames < 30; ++frames) {
    const auto frame = phone->nextFrame(5s);
    if (!frame) break;
    decoded = decoder.decode(*frame);
  }
  ASSERT_TRUE(decoded) << "no picture decoded";

  ASSERT_TRUE(cover(*phone, true)) << "no privacyState on=true";
  EXPECT_TRUE(waitUntil([&] { return allZero(world->person->gammaRamps()); }, 5s)) << "the ramps are not zero";
  // The capture still sees the real screen: a change arrives as the drawn colour.
  world->person->paint({0, 0, 320, 240}, 250, 250, 250);
  bool seen = false;
  for (int frames = 0; !seen && frames < 30; ++frames) {
    const auto frame = phone->nextFrame(5s);
    if (!frame) break;
    if (decoder.decode(*frame)) seen = decoder.picture()->data[0][120 * decoder.picture()->linesize[0] + 160] > 200;
  }
  EXPECT_TRUE(seen) << "the picture did not arrive while the displays were covered";

  ASSERT_TRUE(cover(*phone, false)) << "no privacyState on=false";
  EXPECT_TRUE(waitUntil([&] { return world->person->gammaRamps() == before; }, 5s)) << "the ramps were not restored";

  // Covered again, then the phone goes away: the computer locks, and the displays come back.
  ASSERT_TRUE(cover(*phone, true));
  ASSERT_TRUE(waitUntil([&] { return allZero(world->person->gammaRamps()); }, 5s));
  phone->closeStream();
  phone->disconnect();
  EXPECT_TRUE(world->desktop.logind().waitForLockRequests(VirtualDesktop::sessionID, 1, 10s)) << "no Lock through logind";
  EXPECT_TRUE(waitUntil([&] { return world->person->gammaRamps() == before; }, 5s)) << "the ramps were not restored";
}

TEST_F(PrivacyScreen, AfterSigkillWhileCoveredTheGuardianRestoresTheRampsWithinASecond) {
  const auto before = world->person->gammaRamps();
  ASSERT_FALSE(allZero(before));
  std::unique_ptr<RemoteDevice> phone;
  ASSERT_EQ(coveredPhone(phone), "");
  EXPECT_NE(guardianOf(world->host->pid()), 0) << "no guardian while the displays are dark";
  killHostExpectingRampsBack(before, *phone);
}

// The guardian ended by SIGTERM restores nothing: the host sees it go and starts another, so the
// host killed next still gets its ramps back within a second.
TEST_F(PrivacyScreen, AGuardianEndedBySigtermIsReplacedAndAKilledHostsRampsStillComeBack) {
  const auto before = world->person->gammaRamps();
  ASSERT_FALSE(allZero(before));
  std::unique_ptr<RemoteDevice> phone;
  ASSERT_EQ(coveredPhone(phone), "");
  const pid_t first = guardianOf(world->host->pid());
  ASSERT_NE(first, 0);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] {
    const pid_t now = guardianOf(world->host->pid());
    return now != 0 && now != first;
  }, 5s)) << "the host started no other guardian";
  EXPECT_TRUE(allZero(world->person->gammaRamps()));
  killHostExpectingRampsBack(before, *phone);
}

// SIGTERM while covered: the session's end asks for the lock, the displays stay dark until logind
// confirms it and 1.5 s more, and the log records the lock before "host.stop", its last record.
TEST_F(PrivacyScreen, QuitWhileCoveredKeepsTheDisplaysDarkUntilTheLockAndAfter) {
  LogindStandin& logind = world->desktop.logind();
  const auto before = world->person->gammaRamps();
  ASSERT_FALSE(allZero(before));
  std::unique_ptr<RemoteDevice> phone;
  ASSERT_EQ(coveredPhone(phone), "");
  const int locks = logind.lockRequests(VirtualDesktop::sessionID);
  logind.setLockAnswer(LogindStandin::LockAnswer::hold);

  ASSERT_TRUE(world->host->signal(SIGTERM));
  ASSERT_TRUE(logind.waitForLockRequests(VirtualDesktop::sessionID, locks + 1, 10s)) << "no Lock through logind";
  ASSERT_TRUE(logind.waitForHintReadAfterLock(VirtualDesktop::sessionID, 10s));
  EXPECT_TRUE(allZero(world->person->gammaRamps())) << "the displays were lit before the lock";
  const auto confirmed = std::chrono::steady_clock::now();
  logind.confirmHeldLocks();
  EXPECT_TRUE(allZero(world->person->gammaRamps())) << "the displays were lit at the lock";
  ASSERT_TRUE(waitUntil([&] { return world->person->gammaRamps() == before; }, 10s)) << "the ramps were not restored";
  EXPECT_GE(std::chrono::steady_clock::now() - confirmed, lockHold)
      << "the displays came back less than 1.5 s after the lock";
  EXPECT_EQ(world->host->waitExit(20s), 0);
  logind.setLockAnswer(LogindStandin::LockAnswer::confirm);
  phone->closeStream();
  phone->disconnect();

  const auto records = accessLogRecords(world->desktop.accessLogFolder());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().value("event", ""), "host.stop");
  std::vector<nlohmann::json> off;
  for (const auto& record : records) {
    if (record.value("event", "") == "privacy.off") off.push_back(record);
  }
  ASSERT_FALSE(off.empty());
  EXPECT_EQ(off.back().value("reason", ""), "session-end");
  EXPECT_EQ(off.back().value("locked", false), true);
  const auto verified = AccessLogVerifier::verifyDirectory(world->desktop.accessLogFolder());
  EXPECT_TRUE(verified.isIntact()) << verified.summary();
  restartHost();
}

TEST_F(PrivacyScreen, WithTheGuardianKilledFirstTheNextStartRestoresTheRampsAndTheLogVerifies) {
  const auto before = world->person->gammaRamps();
  ASSERT_FALSE(allZero(before));
  std::unique_ptr<RemoteDevice> phone;
  ASSERT_EQ(coveredPhone(phone), "");

  // Stopped first, the host cannot start another guardian: both die as in one blow.
  const pid_t guardian = guardianOf(world->host->pid());
  ASSERT_NE(guardian, 0);
  ASSERT_TRUE(world->host->signal(SIGSTOP));
  ASSERT_EQ(::kill(guardian, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return guardianOf(world->host->pid()) == 0; }, 5s));
  ASSERT_TRUE(world->host->signal(SIGKILL));
  ASSERT_EQ(world->host->waitExit(10s), 128 + SIGKILL);
  phone->closeStream();
  phone->disconnect();
  // With its guardian gone first, nothing restores the ramps of a killed host but its next start.
  EXPECT_TRUE(allZero(world->person->gammaRamps()));

  ASSERT_TRUE(world->startHost());
  EXPECT_TRUE(waitUntil([&] { return world->person->gammaRamps() == before; }, 15s)) << "the ramps were not restored";
  std::string why;
  EXPECT_NE(world->discover(why), 0) << "the restarted host is not announced: " << why;
  const auto verified = AccessLogVerifier::verifyDirectory(world->desktop.accessLogFolder());
  EXPECT_TRUE(verified.isIntact()) << verified.summary();

  ASSERT_TRUE(world->host->signal(SIGTERM));
  EXPECT_EQ(world->host->waitExit(20s), 0);
}

}  // namespace
}  // namespace qs::test
