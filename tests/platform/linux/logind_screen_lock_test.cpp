/*
 * Checks that a lock request counts as done only once the system confirms it, through the
 * session's LockedHint at a fake logind or through a fake screen saver becoming active. Each test
 * starts the fakes it needs, registers a session, calls lock() with a completion that records into
 * Answers, and then steers the confirmation by hand. Answers come from another thread or from the
 * lock's destructor, so an Answers object is declared before the lock that reports to it. Waits on
 * the fakes' request counters and hint reads fix the order of events.
 */
#include "platform/linux/logind_screen_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/logind_bus.h"
#include "tests/support/dbus_buses.h"
#include "tests/support/logind_standin/logind_standin.h"
#include "tests/support/logind_standin/screen_saver_standin.h"
#include "tests/support/scoped_environment.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using LockAnswer = LogindStandin::LockAnswer;

constexpr const char* sessionId = "c7";

// What lock() answered, in order, from whichever thread answered.
class Answers {
 public:
  // The callback keeps a pointer to this object, so the object has to outlive the lock that holds
  // the callback.
  ScreenLock::Completion completion() {
    return [this](const ScreenLock::Outcome& outcome) {
      std::lock_guard guard(mutex_);
      answers_.push_back(outcome.confirmed);
      problems_.push_back(outcome.problem);
      arrived_.notify_all();
    };
  }
  // Why the first answer was not a lock ("" for a lock).
  std::string firstProblem() {
    std::lock_guard guard(mutex_);
    return problems_.empty() ? std::string("(no answer)") : problems_.front();
  }
  // An answer that never came gives nullopt, which differs from false, so a test expecting a
  // refusal fails on silence.
  std::optional<bool> first(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock guard(mutex_);
    if (!arrived_.wait_for(guard, timeout, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return answers_.size();
  }
  std::vector<bool> all() {
    std::lock_guard guard(mutex_);
    return answers_;
  }

 private:
  // Guards both vectors. They are filled together, so the same index in each belongs to the same
  // answer.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<bool> answers_;
  std::vector<std::string> problems_;
};

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The 50 ms poll is short against the waits used here: a 1 s wait leaves room for about 20 polls
// of the screen saver.
LogindScreenLock::Options waitFor(std::chrono::milliseconds confirmWait) {
  LogindScreenLock::Options options;
  options.confirmWait = confirmWait;
  options.screenSaverPoll = 50ms;
  return options;
}

class LogindScreenLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(buses_.running()) << buses_.error();
    // Keeps a session id inherited from the desktop running the tests from leading the lock to a
    // session the test did not set up.
    environment_.set("XDG_SESSION_ID", nullptr);
  }

  LogindStandin& startLogind() {
    // The new fake is built before the assignment destroys the old one, so a test that restarts
    // logind resets logind_ first.
    logind_ = std::make_unique<LogindStandin>(buses_.systemAddress());
    EXPECT_EQ(logind_->error(), "");
    return *logind_;
  }
  ScreenSaverStandin& startScreenSaver() {
    saver_ = std::make_unique<ScreenSaverStandin>(buses_.sessionAddress());
    EXPECT_EQ(saver_->error(), "");
    return *saver_;
  }

  // The fakes are declared after the buses they connect to and so are destroyed before them.
  DbusBuses buses_;
  DbusBuses::Scope scope_ = buses_.use();
  ScopedEnvironment environment_;
  std::unique_ptr<LogindStandin> logind_;
  std::unique_ptr<ScreenSaverStandin> saver_;
};

// How the lock can find its session: by the pid logind has on record, or by the environment
// variable alone.
enum class Membership { none, ofThisProcess, namedByXdgSessionId };

struct LockCase {
  const char* name;
  bool logind;
  Membership session;
  LockAnswer answer;
  bool screenSaver;
  bool saverActivates;  // else it stays inactive
  // Wins over saverActivates: the refusing row sets both and expects no lock.
  bool saverRefuses;
  bool confirmed;
  int sessionLocks;
  int saverLocks;
  const char* problem;  // why it did not count, as the person is told
};

// Confirmations arrive at once here; cases that are never confirmed wait out the 1 s bound.
constexpr const char* noLocker = "this desktop has no login session and no screen saver that could lock it";
// Compared as whole strings, so a change of wording in the lock has to be repeated here.
constexpr const char* unconfirmed = "the system did not confirm the lock in time";
constexpr const char* sessionRefused = "the login manager refused it (Locking refused)";
// The two numbers in a row are the lock requests expected at the session and at the screen saver.
// In SessionRefusalIsNotPassedToTheScreenSaver they are 1 and 0: a screen saver willing to lock is
// present, yet the session's refusal is final. Rows without a session still carry
// LockAnswer::confirm, which has no effect there.
const LockCase lockCases[] = {
    {"SessionOfThisProcessConfirms", true, Membership::ofThisProcess, LockAnswer::confirm, false, false, false, true,
     1, 0, ""},
    {"SessionRefuses", true, Membership::ofThisProcess, LockAnswer::refuse, false, false, false, false, 1, 0,
     sessionRefused},
    {"SessionNeverConfirms", true, Membership::ofThisProcess, LockAnswer::hold, false, false, false, false, 1, 0,
     unconfirmed},
    {"SessionNamedByXdgSessionIdConfirms", true, Membership::namedByXdgSessionId, LockAnswer::confirm, false, false,
     false, true, 1, 0, ""},
    {"SessionRefusalIsNotPassedToTheScreenSaver", true, Membership::ofThisProcess, LockAnswer::refuse, true, true,
     false, false, 1, 0, sessionRefused},
    {"NoSessionScreenSaverActivates", true, Membership::none, LockAnswer::confirm, true, true, false, true, 0, 1, ""},
    {"NoSessionScreenSaverStaysInactive", true, Membership::none, LockAnswer::confirm, true, false, false, false, 0, 1,
     unconfirmed},
    {"NoSessionScreenSaverRefuses", true, Membership::none, LockAnswer::confirm, true, true, true, false, 0, 1,
     "the screen saver refused it (Locking is inhibited)"},
    {"NoLogindScreenSaverActivates", false, Membership::none, LockAnswer::confirm, true, true, false, true, 0, 1, ""},
    {"NoLogindNoScreenSaverCannotLock", false, Membership::none, LockAnswer::confirm, false, false, false, false, 0, 0,
     noLocker},
    {"NoSessionNoScreenSaverCannotLock", true, Membership::none, LockAnswer::confirm, false, false, false, false, 0,
     0, noLocker},
};

// Each case on buses of its own, so no service name outlives its case.
TEST(LogindScreenLockTableTest, LockCountsOnlyWhenTheSystemConfirmsIt) {
  for (const LockCase& c : lockCases) {
    SCOPED_TRACE(c.name);
    DbusBuses buses;
    // A failed ASSERT leaves the whole test and skips the remaining rows, while a failed EXPECT
    // lets them run.
    ASSERT_TRUE(buses.running()) << buses.error();
    DbusBuses::Scope scope = buses.use();
    ScopedEnvironment environment;
    environment.set("XDG_SESSION_ID", nullptr);
    std::unique_ptr<LogindStandin> logind;
    std::unique_ptr<ScreenSaverStandin> saver;
    if (c.logind) {
      logind = std::make_unique<LogindStandin>(buses.systemAddress());
      ASSERT_EQ(logind->error(), "");
      logind->setLockAnswer(c.answer);
      if (c.session == Membership::ofThisProcess) logind->addSession(sessionId, getpid());
      if (c.session == Membership::namedByXdgSessionId) {
        // No process has pid -1, so the session can be found through XDG_SESSION_ID alone.
        logind->addSession(sessionId, -1);
        environment.set("XDG_SESSION_ID", sessionId);
      }
    }
    if (c.screenSaver) {
      saver = std::make_unique<ScreenSaverStandin>(buses.sessionAddress());
      ASSERT_EQ(saver->error(), "");
      saver->setActivatesOnLock(c.saverActivates);
      saver->setRefusesLock(c.saverRefuses);
    }

    Answers answers;
    {
      // The lock ends with this block, so the count below would also catch a second answer given
      // during destruction.
      LogindScreenLock lock(waitFor(1s));
      lock.lock(answers.completion());
      EXPECT_EQ(answers.first(), std::optional<bool>(c.confirmed));
      EXPECT_EQ(answers.firstProblem(), c.problem);
      EXPECT_EQ(lock.isLocked(), c.confirmed);
    }
    EXPECT_EQ(answers.count(), 1u);
    if (logind) {
      EXPECT_EQ(logind->lockRequests(sessionId), c.sessionLocks);
    }
    if (saver) {
      EXPECT_EQ(saver->lockRequests(), c.saverLocks);
    }
  }
}

TEST_F(LogindScreenLockTest, NoBusAtAllCannotLock) {
  ScopedEnvironment nowhere;
  nowhere.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qs-system-bus");
  nowhere.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qs-session-bus");
  // Even a named session is of no use without a bus, so the answer is still that nothing can lock.
  nowhere.set("XDG_SESSION_ID", sessionId);
  Answers answers;
  LogindScreenLock lock(waitFor(1s));
  lock.lock(answers.completion());
  EXPECT_EQ(answers.first(), std::optional<bool>(false));
  EXPECT_EQ(answers.firstProblem(), noLocker);
  EXPECT_FALSE(lock.isLocked());
}

TEST_F(LogindScreenLockTest, ConfirmationWithinTheWaitCounts) {
  LogindStandin& logind = startLogind();
  logind.addSession(sessionId, getpid());
  logind.setLockAnswer(LockAnswer::hold);
  Answers answers;
  // Longer than the 20 s that first() waits, so a true below cannot be mixed up with the bound
  // running out.
  LogindScreenLock lock(waitFor(30s));
  lock.lock(answers.completion());
  // Once the hint has been read after the request, the lock has seen it unconfirmed. The zero
  // count below then means it is waiting, not that it has yet to look.
  ASSERT_TRUE(logind.waitForHintReadAfterLock(sessionId, 10s));
  EXPECT_EQ(answers.count(), 0u);
  EXPECT_FALSE(lock.isLocked());

  logind.confirmHeldLocks();
  EXPECT_EQ(answers.first(), std::optional<bool>(true));
  EXPECT_TRUE(lock.isLocked());
}

TEST_F(LogindScreenLockTest, ConfirmationAfterTheWaitDoesNotCountButIsLockedFollowsIt) {
  LogindStandin& logind = startLogind();
  logind.addSession(sessionId, getpid());
  logind.setLockAnswer(LockAnswer::hold);
  Answers answers;
  LogindScreenLock lock(waitFor(300ms));
  lock.lock(answers.completion());
  EXPECT_EQ(answers.first(), std::optional<bool>(false));

  // Sent only after the false answer is in. The hint now turns isLocked() true, but the finished
  // request gets no second answer.
  logind.confirmHeldLocks();
  EXPECT_TRUE(eventually([&] { return lock.isLocked(); }));
  EXPECT_EQ(answers.count(), 1u);
}

TEST_F(LogindScreenLockTest, IsLockedFollowsTheSessionsHintFromTheStart) {
  LogindStandin& logind = startLogind();
  logind.addSession(sessionId, getpid());
  // Set before the lock exists, so isLocked() can become true only if the lock reads the current
  // state as well as following changes.
  logind.setLockedHint(sessionId, true);
  LogindScreenLock lock(waitFor(1s));
  EXPECT_TRUE(eventually([&] { return lock.isLocked(); }));

  logind.setLockedHint(sessionId, false);
  EXPECT_TRUE(eventually([&] { return !lock.isLocked(); }));

  // A lock asked for while the screen is already locked is confirmed by the hint as it stands.
  logind.setLockedHint(sessionId, true);
  ASSERT_TRUE(eventually([&] { return lock.isLocked(); }));
  // With hold, logind does not confirm the new request itself, which leaves the standing hint as
  // the source of the true answer.
  logind.setLockAnswer(LockAnswer::hold);
  Answers answers;
  lock.lock(answers.completion());
  EXPECT_EQ(answers.first(), std::optional<bool>(true));
}

TEST_F(LogindScreenLockTest, LookAlikeSignalFromAnotherPeerConfirmsNothing) {
  LogindStandin& logind = startLogind();
  logind.addSession(sessionId, getpid());
  logind.setLockAnswer(LockAnswer::hold);
  Answers answers;
  LogindScreenLock lock(waitFor(1s));
  lock.lock(answers.completion());
  // The forged signal has to arrive while the lock is waiting for a confirmation, or the test
  // would prove nothing.
  ASSERT_TRUE(logind.waitForLockRequests(sessionId, 1, 10s));

  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_system(&raw), 0);
  // Owns the connection from here on; raw is only borrowed below.
  LogindBusPtr impostor(raw);
  char* path = nullptr;
  // Encodes the id as a path label. "c7" needs no escaping, so the result is
  // /org/freedesktop/login1/session/c7, the path a real signal would carry. The string is
  // malloc'ed and is the caller's to free.
  ASSERT_GE(sd_bus_path_encode("/org/freedesktop/login1/session", sessionId, &path), 0);
  const std::string sessionPath = path;
  free(path);
  // The arguments after the interface name read: one changed property, LockedHint, a boolean that
  // is true, and zero invalidated names. Only the sender differs from a genuine confirmation.
  ASSERT_GE(sd_bus_emit_signal(raw, sessionPath.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                               "sa{sv}as", "org.freedesktop.login1.Session", 1, "LockedHint", "b", 1, 0),
            0);
  // Nothing runs an event loop on this connection, so the flush makes sure the queued signal
  // leaves.
  sd_bus_flush(raw);

  EXPECT_EQ(answers.first(), std::optional<bool>(false));
  EXPECT_FALSE(lock.isLocked());
}

TEST_F(LogindScreenLockTest, AfterLogindRestartsTheNewOnesConfirmationCounts) {
  startLogind().addSession(sessionId, getpid());
  LogindScreenLock lock(waitFor(5s));
  Answers before;
  lock.lock(before.completion());
  ASSERT_EQ(before.first(), std::optional<bool>(true));

  // The same lock object lives through the restart, so it has to cope with a logind that has a new
  // bus connection behind the old name.
  logind_.reset();
  LogindStandin& restarted = startLogind();
  restarted.addSession(sessionId, getpid());
  restarted.setLockAnswer(LockAnswer::hold);
  Answers after;
  lock.lock(after.completion());
  ASSERT_TRUE(restarted.waitForHintReadAfterLock(sessionId, 10s));
  restarted.confirmHeldLocks();
  EXPECT_EQ(after.first(), std::optional<bool>(true));
}

TEST_F(LogindScreenLockTest, ScreenSaverActivatingWithoutAnnouncingIsFoundByAskingAgain) {
  ScreenSaverStandin& saver = startScreenSaver();
  saver.setActivatesOnLock(false);
  Answers answers;
  LogindScreenLock lock(waitFor(30s));
  lock.lock(answers.completion());
  ASSERT_TRUE(eventually([&] { return saver.lockRequests() == 1; }));
  EXPECT_EQ(answers.count(), 0u);

  // The second argument leaves the change unannounced, so the 50 ms poll has to find it.
  saver.setActive(true, false);
  EXPECT_EQ(answers.first(), std::optional<bool>(true));
  EXPECT_TRUE(lock.isLocked());
}

TEST_F(LogindScreenLockTest, EndingTheLockAnswersWhatIsStillWaiting) {
  LogindStandin& logind = startLogind();
  logind.addSession(sessionId, getpid());
  logind.setLockAnswer(LockAnswer::hold);
  Answers answers;
  Answers askedAgain;
  {
    // Far longer than the test takes, so the false answers come from the destructor and not from
    // the bound.
    LogindScreenLock lock(waitFor(60s));
    lock.lock(answers.completion());
    // A caller that asks again from its completion, while the lock is ending.
    lock.lock([&](const ScreenLock::Outcome& outcome) {
      answers.completion()(outcome);
      // Runs while the lock is being destroyed. The request must be answered false at once and
      // must not reach logind, which is why the count at the end stays at 2.
      lock.lock(askedAgain.completion());
    });
    ASSERT_TRUE(logind.waitForLockRequests(sessionId, 2, 10s));
  }
  EXPECT_EQ(answers.all(), (std::vector<bool>{false, false}));
  EXPECT_EQ(askedAgain.all(), (std::vector<bool>{false}));
  EXPECT_EQ(logind.lockRequests(sessionId), 2);
}

}  // namespace
}  // namespace qs
