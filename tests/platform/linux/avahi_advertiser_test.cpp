// The Avahi backend against a real avahi-daemon on a private system bus, checked with avahi-browse.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/linux/avahi_advertiser.h"
#include "tests/support/avahi_daemon.h"
#include "tests/support/dbus_buses.h"

namespace qs {
namespace {

// The states an announcement reported, in order; any thread.
class StateLog {
 public:
  // The returned function holds a plain pointer to this log, so the log must outlive the
  // announcement that calls it. The tests declare the log before the handle, so the handle is
  // destroyed first.
  ServiceAdvertiser::StateChange callback() {
    return [this](const ServiceAdvertiser::State& state) {
      std::lock_guard hold(mutex_);
      states_.push_back(state);
      changed_.notify_all();
    };
  }
  // Waits for the latest state to satisfy the predicate.
  bool waitFor(const std::function<bool(const ServiceAdvertiser::State&)>& predicate,
               std::chrono::seconds limit = std::chrono::seconds(15)) {
    // Only the newest state is tested: one that matched but was replaced before this thread woke
    // is missed. An empty log never matches. The predicate runs with the mutex held, so it must
    // not call states() or describe(), which lock it again.
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return !states_.empty() && predicate(states_.back()); });
  }
  std::string describe() const {
    std::lock_guard hold(mutex_);
    std::string out;
    for (const auto& s : states_) out += (s.registered ? "registered " + s.name : "not registered: " + s.reason) + "; ";
    return out;
  }
  // Returns a copy, so a test can walk the states while the callback goes on appending.
  std::vector<ServiceAdvertiser::State> states() const {
    std::lock_guard hold(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServiceAdvertiser::State> states_;
};

bool registered(const ServiceAdvertiser::State& s) { return s.registered; }

TEST(AvahiAdvertiser, NamesAreCutToSixtyThreeBytesAtACharacterBoundary) {
  struct Case {
    std::string in, out;
  };
  // 40 characters of 2 bytes make 80 bytes. A cut at byte 63 would split the 32nd character, so 31
  // whole ones remain, 62 bytes. In the last case 61 + 3 = 64 also passes 63, so the whole
  // character goes.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "é";
  const Case cases[] = {
      {"Anna's Computer", "Anna's Computer"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(70, 'a'), std::string(63, 'a')},
      {accents, accents.substr(0, 62)},                      // 2-byte characters: 31 of them
      {std::string(61, 'a') + "€", std::string(61, 'a')},  // a 3-byte character would pass the limit
  };
  for (const auto& c : cases) EXPECT_EQ(AvahiAdvertiser::serviceName(c.in), c.out) << c.in;
}

// One bus for the whole suite: libdbus keeps one shared system-bus connection per process, so a
// second bus in the same process would meet a connection to the first one's dead socket.
class WithDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    busesStorage = new DbusBuses;
    // The scope is taken from the buses, so it is created after them and deleted before them.
    scopeStorage = new DbusBuses::Scope(busesStorage->use());
  }
  static void TearDownTestSuite() {
    delete scopeStorage;
    delete busesStorage;
  }
  void SetUp() override { ASSERT_TRUE(buses.running()) << buses.error(); }

  static inline DbusBuses* busesStorage = nullptr;
  static inline DbusBuses::Scope* scopeStorage = nullptr;
  // Bound when each test's fixture is constructed, which googletest does after SetUpTestSuite, so
  // the pointer is already set.
  DbusBuses& buses = *busesStorage;
  AvahiAdvertiser advertiser;
};

TEST_F(WithDaemon, TheServiceIsPublishedWithNameAddressPortAndNoTxt) {
  AvahiDaemon daemon(buses);
  ASSERT_TRUE(daemon.running()) << daemon.error();
  StateLog log;
  auto handle = advertiser.announce("Quillspan Test Host", 47999, log.callback());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(log.waitFor(registered));
  EXPECT_EQ(log.states().back().name, "Quillspan Test Host");
  const auto services = AvahiDaemon::browse(buses, "_quillspan._tcp");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, "Quillspan Test Host");
  EXPECT_EQ(services[0].address, "127.0.0.1");
  EXPECT_EQ(services[0].port, 47999);
  EXPECT_EQ(services[0].txt, "");

  // Dropping the handle withdraws the service. Browsing may still show it for a moment, so the
  // check repeats up to 50 times, 100 ms apart.
  handle.reset();
  bool withdrawn = false;
  for (int i = 0; i < 50 && !withdrawn; ++i) {
    withdrawn = AvahiDaemon::browse(buses, "_quillspan._tcp").empty();
    if (!withdrawn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(withdrawn);
}

TEST_F(WithDaemon, ATakenNameMovesToTheAlternative) {
  AvahiDaemon daemon(buses);
  ASSERT_TRUE(daemon.running()) << daemon.error();
  const pid_t other = AvahiDaemon::spawn(buses, {"avahi-publish-service", "Shared Name", "_quillspan._tcp", "40000"});
  ASSERT_GT(other, 0);
  bool published = false;
  // The other process must hold the name before the announcement below starts; otherwise the
  // advertiser could get "Shared Name" itself and no collision would happen.
  for (int i = 0; i < 100 && !published; ++i) {
    published = !AvahiDaemon::browse(buses, "_quillspan._tcp").empty();
    if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(published);
  StateLog log;
  auto handle = advertiser.announce("Shared Name", 47998, log.callback());
  ASSERT_TRUE(log.waitFor(registered)) << log.describe();
  EXPECT_EQ(log.states().back().name, "Shared Name #2");
  AvahiDaemon::reap(other);
}

TEST_F(WithDaemon, WithoutADaemonItSaysSoAndRegistersWhenOneStarts) {
  StateLog log;
  auto handle = advertiser.announce("Late Daemon Host", 47997, log.callback());
  ASSERT_TRUE(handle) << "the client waits for a daemon instead of failing: " << log.describe();
  ASSERT_TRUE(log.waitFor([](const auto& s) { return !s.registered; }));
  EXPECT_EQ(log.states().back().reason, "Daemon not running");

  // The daemon starts while the first handle is still held. Nothing is announced again, so the
  // registration awaited next comes from that same announcement.
  AvahiDaemon daemon(buses);
  ASSERT_TRUE(daemon.running()) << daemon.error();
  ASSERT_TRUE(log.waitFor(registered));
  EXPECT_EQ(AvahiDaemon::browse(buses, "_quillspan._tcp").size(), 1u);
  // Checks each state up to the first registration: waiting for the daemon may report no other
  // reason on the way.
  for (const auto& s : log.states()) {
    if (s.registered) break;
    EXPECT_EQ(s.reason, "Daemon not running");
  }
}

}  // namespace
}  // namespace qs
