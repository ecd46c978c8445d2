// The transfers list, received files, the file problem and the banner, over recording sessions.

#include <gtest/gtest.h>

#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/recording_diagnostic_sink.h"

namespace qs::test {
namespace {

using Event = FileTransferHub::Event;
using Kind = FileTransferHub::Event::Kind;
using Direction = FileTransferHub::Direction;

// Feeds hand-made file events into a server through two recording sessions and checks the lists,
// log lines, banners and problem text that follow. The fixture sets the banner callback, connects
// both sessions and authenticates only the first. Its raise() sends an event and settles the
// harness, after which a test can read transfers(), receivedFiles() and fileProblem(). Banner
// holds what the callback received, with equality so that a whole list compares in one check.
struct Banner {
  std::string text;
  std::optional<std::string> location;
  friend bool operator==(const Banner&, const Banner&) = default;
};

class Transfers : public ::testing::Test {
 protected:
  Transfers() {
    harness.make().setBannerCallback([this](const std::string& text, const std::optional<std::string>& location) {
      banners.push_back(Banner{text, location});
    });
    active = connect();
    // Never authenticated, so the server has no name for it and its lines and banners say
    // "device".
    other = connect();
    active->raise(HostSession::Authenticated{"Anna’s Phone", "AQ==", CipherSuite::classic});
    harness.settle();
  }
  // Settling before made().back() matters: the session just accepted must exist for the last entry
  // to be the right one.
  std::shared_ptr<RecordingSession> connect() {
    harness.server().accept(harness.idleConnection(), 47801);
    harness.settle();
    return harness.made().back();
  }
  // The size is 1000 for every event, with 0 transferred for a start and 500 for any other kind,
  // so a test can tell a line's first state from its update.
  static Event event(Kind kind, std::uint32_t id, Direction direction, std::string name,
                     std::optional<std::string> path = std::nullopt, std::string reason = {}) {
    Event e;
    e.kind = kind;
    e.info.id = id;
    e.info.direction = direction;
    e.info.name = std::move(name);
    e.info.size = 1000;
    e.info.transferred = kind == Kind::started ? 0 : 500;
    e.path = std::move(path);
    e.reason = std::move(reason);
    return e;
  }
  void raise(const std::shared_ptr<RecordingSession>& session, const Event& e) {
    session->raise(e);
    harness.settle();
  }
  std::vector<std::string> lineIDs() {
    std::vector<std::string> out;
    for (const auto& line : harness.server().transfers()) out.push_back(line.id);
    return out;
  }

  ServerHarness harness;
  std::shared_ptr<RecordingSession> active;
  std::shared_ptr<RecordingSession> other;
  std::vector<Banner> banners;
};

TEST_F(Transfers, LinesPerSessionAndTransferUntilTheyFinishOrTheSessionEnds) {
  raise(active, event(Kind::started, 1, Direction::incoming, "a.txt"));
  raise(active, event(Kind::progress, 2, Direction::outgoing, "b.txt"));
  raise(other, event(Kind::progress, 1, Direction::incoming, "c.txt"));
  raise(active, event(Kind::progress, 1, Direction::incoming, "a.txt"));
  const std::string a = active->id(), o = other->id();
  // A line's id joins the session's id and the transfer's number, which keeps number 1 of both
  // sessions apart. Four events give three lines, in order of first appearance, and a progress
  // event without a start adds a line too.
  EXPECT_EQ(lineIDs(), (std::vector<std::string>{a + "-1", a + "-2", o + "-1"}));
  const auto& lines = harness.server().transfers();
  EXPECT_EQ(lines[0].info.transferred, 500u);  // replaced in place
  EXPECT_EQ(lines[0].device, "Anna’s Phone");
  EXPECT_EQ(lines[2].device, "device");

  // A failure removes only its own line; the same session's first transfer stays.
  raise(active, event(Kind::failed, 2, Direction::outgoing, "b.txt", std::nullopt, "The device cancelled."));
  EXPECT_EQ(lineIDs(), (std::vector<std::string>{a + "-1", o + "-1"}));
  // The session ends with a.txt unfinished, so its line goes without any completion or failure
  // event.
  active->raise(HostSession::Ended{std::nullopt, SessionEndCause::device});
  harness.settle();
  EXPECT_EQ(lineIDs(), (std::vector<std::string>{o + "-1"}));
}

TEST_F(Transfers, CompletionsTable) {
  // The event goes in; the banner, the log line and whether a received file is added are expected
  // out.
  struct Case {
    const char* name;
    bool fromActive;
    Event event;
    Banner banner;
    const char* line;
    bool received;
  };
  // In the first row the file was offered as "report.pdf" but saved as "report 2.pdf": the banner
  // names the saved file, while the log gives the offered name and the path. Only an incoming file
  // with a path joins the received files.
  const Case cases[] = {
      {"incoming with a path, active", true,
       event(Kind::completed, 1, Direction::incoming, "report.pdf", "/home/u/Downloads/Quillspan/report 2.pdf"),
       {"“report 2.pdf” arrived from Anna’s Phone", "/home/u/Downloads/Quillspan/report 2.pdf"},
       "file incoming done: \"report.pdf\" -> /home/u/Downloads/Quillspan/report 2.pdf", true},
      {"incoming from another session", false,
       event(Kind::completed, 1, Direction::incoming, "x.png", "/d/x.png"), {"“x.png” arrived from device", "/d/x.png"},
       "file incoming done: \"x.png\" -> /d/x.png", true},
      {"outgoing", true, event(Kind::completed, 2, Direction::outgoing, "notes.txt"),
       {"“notes.txt” was sent to Anna’s Phone", std::nullopt}, "file outgoing done: \"notes.txt\"", false},
      {"incoming without a path", true, event(Kind::completed, 3, Direction::incoming, "odd.bin"),
       {"“odd.bin” was sent to Anna’s Phone", std::nullopt}, "file incoming done: \"odd.bin\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDiagnosticRecorder log;
    // The server lives through all rows, so banners are cleared and received files are counted
    // from their size before the row.
    banners.clear();
    const std::size_t before = harness.server().receivedFiles().size();
    auto session = c.fromActive ? active : other;
    // Puts a line in the list first; without it the empty list below would prove nothing about
    // completion.
    raise(session, event(Kind::progress, c.event.info.id, c.event.info.direction, c.event.info.name));
    raise(session, c.event);
    EXPECT_TRUE(harness.server().transfers().empty());
    EXPECT_EQ(banners, std::vector<Banner>{c.banner});
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(harness.server().receivedFiles().size(), before + (c.received ? 1 : 0));
    if (c.received) {
      // New files go to the front of the list.
      const auto& newest = harness.server().receivedFiles().front();
      EXPECT_EQ(newest.path, *c.event.path);
      EXPECT_EQ(newest.device, c.fromActive ? "Anna’s Phone" : "device");
      EXPECT_EQ(newest.date, std::chrono::system_clock::time_point(std::chrono::hours(490'000)));
    }
  }
}

TEST_F(Transfers, ReceivedFilesKeepTheNewestFive) {
  // Six files against a limit of five: f1 drops out and the rest stand newest first. None had a
  // start or progress event, so a completion is enough to be listed.
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "f" + std::to_string(i);
    raise(active, event(Kind::completed, static_cast<std::uint32_t>(i), Direction::incoming, name, "/d/" + name));
  }
  std::vector<std::string> names;
  // A set drops duplicates, so five entries mean five different ids.
  std::set<std::string> ids;
  for (const auto& file : harness.server().receivedFiles()) {
    names.push_back(file.name);
    ids.insert(file.id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"f6", "f5", "f4", "f3", "f2"}));
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(Transfers, AFailureIsTheProblemUntilTheNextStartOrProgress) {
  ScopedDiagnosticRecorder log;
  raise(other, event(Kind::failed, 4, Direction::incoming, "big.iso", std::nullopt, "The disk is full."));
  EXPECT_EQ(harness.server().fileProblem(), "“big.iso”: The disk is full.");
  EXPECT_TRUE(log.contains("file incoming failed: \"big.iso\" (The disk is full.)"));
  // Another session's progress on another transfer clears the problem, so there is one problem for
  // the whole server and not one per transfer.
  raise(active, event(Kind::progress, 9, Direction::outgoing, "other.txt"));
  EXPECT_EQ(harness.server().fileProblem(), std::nullopt);

  // The send path's own error, reported from the file engine's queue.
  harness.server().reportFileProblem("File transfer is switched off for this device.");
  // Reporting no problem leaves the earlier one standing, as the check after settling shows.
  harness.server().reportFileProblem(std::nullopt);
  harness.settle();
  EXPECT_EQ(harness.server().fileProblem(), "File transfer is switched off for this device.");
  auto weak = std::weak_ptr<HostServer>(harness.serverPointer());
  // Still queued when the harness drops its pointer on the next line. Settling then runs the
  // report with the server gone, which must do no harm, and the expired weak pointer shows that
  // nothing kept the server alive.
  harness.server().reportFileProblem("late");
  harness.serverPointer().reset();
  EXPECT_NO_FATAL_FAILURE(harness.settle());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qs::test
