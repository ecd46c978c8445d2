// gtest first: Xlib, which the header under test brings in, defines None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/linux/ewmh_window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "tests/platform/linux/x11_test_screen.h"
#include "tests/support/openbox_wm.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_event_recorder.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// C linkage makes this the C library's own environment array, even though it is declared inside an
// unnamed namespace.
extern "C" char** environ;

// A Tk program (wish) showing one window; Tk sets no _NET_WM_PID on its windows.
class TkProgram {
 public:
  // Writes the script, copies the environment with DISPLAY replaced, then starts wish on that
  // display. A failed start leaves pid() at -1; a successful one says nothing about the window
  // yet, so callers have to poll for it.
  TkProgram(const std::string& display, const std::string& title) {
    const std::string script = folder_.path() + "/tkprobe.tcl";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before wish reads it. Tcl takes the braced title literally, spaces included; it must
    // not hold unbalanced braces.
    std::ofstream(script) << "wm title . {" << title << "}\n. configure -width 320 -height 240\n";
    std::vector<std::string> environment;
    // The inherited DISPLAY is left out instead of adding a second entry, because a lookup usually
    // stops at the first match and would find the wrong screen.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) environment.emplace_back(*e);
    }
    environment.push_back("DISPLAY=" + display);
    // Pointers are collected only once the environment vector is complete: a later push_back could
    // move the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "wish";
    std::vector<char*> argv = {program.data(), const_cast<char*>(script.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "wish", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  // The guard matters because kill with -1 would signal every process this user may signal. The
  // wait reaps the child and, as members are destroyed after this body, keeps the script folder in
  // place until wish has exited.
  ~TkProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  TempFolder folder_{"qs-tk"};
  pid_t pid_ = -1;
};

// Asks for at most one 32-bit unit of any type. The call also reports Success for a property that
// does not exist and then sets the type to None, so both results are checked.
bool hasProperty(Display* d, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, AnyPropertyType, &type,
                                        &format, &items, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && type != None;
}

// Each test gets its own X screen, Openbox, a helper process that owns the test windows, and the
// manager under test. Window changes pass through other processes, so tests poll for an outcome
// instead of reading it once.
class WindowManagerTest : public ::testing::Test {
 protected:
  // Openbox starts before the recorder, so it already manages the screen when the first window is
  // made. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(screen.problem(), "");
    wm = std::make_unique<OpenboxWm>(screen.name());
    ASSERT_EQ(wm->error(), "");
    recorder = std::make_unique<XEventRecorder>(screen.name());
    ASSERT_EQ(recorder->error(), "");
  }

  // The fields are tab-separated key=value pairs, and the reply carries the new window's id in
  // decimal. Without a reply the test is marked failed but continues with id 0.
  std::uint32_t window(const std::string& fields) {
    auto id = recorder->request("window\t" + fields, "window ");
    EXPECT_TRUE(id);
    return id ? static_cast<std::uint32_t>(std::stoul(*id)) : 0;
  }

  // Polls until the condition holds or 5 s passed.
  static bool eventually(const std::function<bool()>& condition) {
    // 250 rounds of 20 ms make the 5 s; time spent inside the condition comes on top. The check
    // after the loop covers a change during the last sleep.
    for (int i = 0; i < 250; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  // Returns the last list read even when it stayed shorter than count, so callers that index into
  // it must check the size. Listing also fills the manager's cache, which cachedWindow reads.
  std::vector<MacWindow> listWhen(std::size_t count) {
    std::vector<MacWindow> list;
    eventually([&] {
      list = manager.windows();
      return list.size() >= count;
    });
    return list;
  }

  // The result points into the caller's list and is valid only as long as that list is. With a
  // temporary list it may only be compared with null in the same expression.
  static const MacWindow* find(const std::vector<MacWindow>& list, std::uint32_t id) {
    auto it = std::find_if(list.begin(), list.end(), [id](const MacWindow& w) { return w.id == id; });
    return it == list.end() ? nullptr : &*it;
  }

  // The screen is declared first because the manager's initialiser needs its name, and because
  // members are destroyed in reverse order: manager, recorder and Openbox go before the display
  // they use.
  X11TestScreen screen;
  std::unique_ptr<OpenboxWm> wm;
  std::unique_ptr<XEventRecorder> recorder;
  EwmhWindowManager manager{screen.name()};
};

TEST_F(WindowManagerTest, ListsApplicationWindowsOnly) {
  struct Case {
    const char* name;
    std::string fields;
    bool listed;
    const char* app;
    const char* bundleID;
  };
  const std::string ownPid = std::to_string(getpid());
  // The expected app is the window's class, or the process name when no class is given. The
  // expected bundleID is the gtk or kde value if there is one, otherwise the same as app. Linux
  // keeps 15 characters of a process name, hence qs_x_event_reco.
  const Case cases[] = {
      {"a normal window", "title=Plain\tclass=Plain", true, "Plain", "Plain"},
      {"a dialog", "title=Dialog\ttype=dialog\tclass=Dlg\tgtk=org.example.Dlg", true, "Dlg", "org.example.Dlg"},
      {"no type counts as normal", "title=Untyped\ttype=none\tkde=org.kde.thing", true, "qs_x_event_reco",
       "org.kde.thing"},
      {"a utility window", "title=Tool\ttype=utility", false, "", ""},
      {"a dock", "title=Dock\ttype=dock", false, "", ""},
      {"skips the task bar", "title=Skip\tskip=1", false, "", ""},
      {"names no process: the server knows it", "title=NoPid\tpid=none", true, "qs_x_event_reco", "qs_x_event_reco"},
      {"nearly transparent", "title=Ghost\topacity=0.01", false, "", ""},
      {"half transparent", "title=Half\topacity=0.5", true, "qs_x_event_reco", "qs_x_event_reco"},
      {"this process's own", "title=Own\tpid=" + ownPid, false, "", ""},
      {"too small", "title=Tiny\tw=40\th=20", false, "", ""},
      {"untitled but large enough", "w=140\th=100", true, "qs_x_event_reco", "qs_x_event_reco"},
      {"a Latin-1 WM_NAME", "wmname=Café", true, "qs_x_event_reco", "qs_x_event_reco"},
  };
  std::map<std::string, std::uint32_t> ids;
  for (const Case& c : cases) ids[c.name] = window(c.fields);
  // Gives the windows that must stay out of the list time to appear as well; their absence would
  // prove nothing if they were not there yet.
  std::this_thread::sleep_for(300ms);
  auto list = listWhen(6);
  for (const Case& c : cases) {
    const MacWindow* entry = find(list, ids[c.name]);
    EXPECT_EQ(entry != nullptr, c.listed) << c.name;
    if (entry == nullptr || !c.listed) continue;
    EXPECT_EQ(entry->app, c.app) << c.name;
    EXPECT_EQ(entry->bundleID, c.bundleID) << c.name;
    auto cached = manager.cachedWindow(entry->id);
    ASSERT_TRUE(cached) << c.name;
    // The recorder process made all these windows, so its pid is expected even where the window
    // names none.
    EXPECT_EQ(cached->pid, recorder->pid()) << c.name;
  }
  const MacWindow* latin1 = find(list, ids["a Latin-1 WM_NAME"]);
  ASSERT_NE(latin1, nullptr);
  EXPECT_EQ(latin1->title, "Café");
}

// Seven windows give four entries: the three on the current desktop, topmost first and so in
// reverse order of creation, then one of the two that share title and size on the other desktop.
// The untitled and the 200x150 window there are left out, though smaller or untitled windows are
// listed on the current desktop.
TEST_F(WindowManagerTest, FrontFirstThenOtherDesktopsOnce) {
  const auto back = window("title=Back");
  const auto middle = window("title=Middle");
  const auto front = window("title=Front");
  const auto elsewhere = window("title=Elsewhere\tdesktop=1\tw=400\th=300");
  const auto elsewhereAgain = window("title=Elsewhere\tdesktop=1\tw=400\th=300");
  const auto untitledElsewhere = window("desktop=1\tw=400\th=300");
  const auto smallElsewhere = window("title=Small\tdesktop=1\tw=200\th=150");
  EXPECT_FALSE(manager.cachedWindow(back));  // nothing before the first listing
  auto list = listWhen(4);
  std::vector<std::uint32_t> ids;
  for (const auto& w : list) ids.push_back(w.id);
  ASSERT_EQ(ids.size(), 4u) << ::testing::PrintToString(ids);
  EXPECT_EQ(ids[0], front);
  EXPECT_EQ(ids[1], middle);
  EXPECT_EQ(ids[2], back);
  // Either twin will do; the test does not fix which one is kept.
  EXPECT_TRUE(ids[3] == elsewhere || ids[3] == elsewhereAgain);
  EXPECT_FALSE(manager.cachedWindow(untitledElsewhere));
  EXPECT_FALSE(manager.cachedWindow(smallElsewhere));
}

TEST_F(WindowManagerTest, AtMostEightyWindows) {
  // Distinct titles keep the count independent of how windows with equal titles are treated.
  for (int i = 0; i < 100; ++i) window("title=W" + std::to_string(i) + "\tw=130\th=90");
  std::vector<MacWindow> list;
  // All 100 managed: the cache knows every one.
  ASSERT_TRUE(eventually([&] {
    list = manager.windows();
    return list.size() == 80;
  }));
}

// A window whose client names no process (Tk sets no _NET_WM_PID) is listed with the process the X
// server knows for its client.
TEST_F(WindowManagerTest, ATkWindowIsListedWithItsProcess) {
  TkProgram tk(screen.name(), "Tk Window");
  ASSERT_GT(tk.pid(), 0) << "wish could not be started";
  // Points into the list below, so both are set together on each poll and the list must not change
  // afterwards.
  const MacWindow* listed = nullptr;
  std::vector<MacWindow> list;
  ASSERT_TRUE(eventually([&] {
    list = manager.windows();
    auto it = std::find_if(list.begin(), list.end(), [](const MacWindow& w) { return w.title == "Tk Window"; });
    listed = it == list.end() ? nullptr : &*it;
    return listed != nullptr;
  }));
  // Checks the premise: if the property were there, the pid below would no longer show that the X
  // server was asked.
  EXPECT_FALSE(hasProperty(screen.client(), listed->id, "_NET_WM_PID")) << "Tk now names its process itself";
  const auto cached = manager.cachedWindow(listed->id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->pid, tk.pid());
  EXPECT_EQ(listed->app, "Tkprobe.tcl");  // Tk names the class after the script, capitalised
}

// The front application is the active window's, also when that window is this process's own (which
// the list leaves out), never simply the first window of the list.
TEST_F(WindowManagerTest, TheFrontApplicationIsTheActiveWindows) {
  // Listed before the own window exists, so that the first window of the list is a plausible wrong
  // answer later on.
  const auto other = window("title=Other\tclass=Other");
  ASSERT_TRUE(eventually([&] { return find(manager.windows(), other) != nullptr; }));
  Display* d = screen.client();
  const Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 300, 200, 0, 0, 0);
  std::string resName = "quillspan-host", resClass = "Quillspan Host";
  XClassHint hint{resName.data(), resClass.data()};
  XSetClassHint(d, own, &hint);
  XStoreName(d, own, "Panel");
  // Xlib takes format 32 data as an array of long, also where long has 64 bits. A pointer to a
  // 4-byte pid_t would make it read past the value.
  const long ownPid = getpid();
  XChangeProperty(d, own, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&ownPid), 1);
  XMapWindow(d, own);
  XSync(d, False);
  // Asks the window manager through the root window, as EWMH prescribes. XSync only ensures that
  // the server has the message; Openbox acts on it later, so callers poll.
  const auto activate = [&](Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
  };
  const auto frontIs = [&](const std::string& id) {
    return eventually([&] {
      const auto front = manager.frontApplication();
      return front && front->id == id;
    });
  };

  activate(own);
  EXPECT_TRUE(frontIs("Quillspan Host"));
  EXPECT_EQ(manager.frontApplication()->name, "Quillspan Host");
  const auto list = manager.windows();
  ASSERT_FALSE(list.empty());
  // The list starts with the other window while the own one is in front, so the two answers must
  // come from different sources.
  EXPECT_EQ(list.front().id, other);
  EXPECT_EQ(find(list, static_cast<std::uint32_t>(own)), nullptr);

  activate(other);
  EXPECT_TRUE(frontIs("Other"));
  XDestroyWindow(d, own);
  XSync(d, False);
}

// Reads the frames afresh on each call. An unknown window gives a default Rect, so a poll for a
// particular frame simply goes on.
WindowManager::Rect frameOf(WindowManager& manager, std::uint32_t id) {
  for (const auto& saved : manager.savedFrames())
    if (saved.window == id) return saved.frame;
  return {};
}

TEST_F(WindowManagerTest, FocusFillsTheChosenMonitor) {
  const auto plain = window("title=Plain\tx=50\ty=50\tw=300\th=200");
  const auto maximised = window("title=Maximised\tx=60\ty=60\tw=300\th=200");
  listWhen(2);
  Display* d = screen.client();
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = maximised;
  e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  // 1 adds the states, and naming both atoms in one message maximises the window in both
  // directions at once.
  e.xclient.data.l[0] = 1;
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  // The window asked for a width of 300, so more than 1000 shows that Openbox has maximised it.
  // Only then does the third case test a maximised window.
  ASSERT_TRUE(eventually([&] { return frameOf(manager, maximised).width > 1000; }));

  struct Case {
    std::uint32_t window;
    std::uint32_t monitor;
    WindowManager::Rect want;
  };
  // The monitors are 1920x1200 each and side by side, so the right one starts at x = 1920. The
  // maximised window starts at x = 60 on the left one, so its case has to cross over.
  const Case cases[] = {
      {plain, screen.right, {1920, 0, 1920, 1200}},
      {plain, screen.left, {0, 0, 1920, 1200}},
      {maximised, screen.right, {1920, 0, 1920, 1200}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(manager.focus(c.window, c.monitor));
    EXPECT_TRUE(eventually([&] { return frameOf(manager, c.window) == c.want; }))
        << c.window << ": " << frameOf(manager, c.window).x << "," << frameOf(manager, c.window).y << " "
        << frameOf(manager, c.window).width << "x" << frameOf(manager, c.window).height;
    // Reads the active window from the root window itself, not through the manager, so focus is
    // checked independently. Format 32 data arrives as long here too; a missing property gives 0.
    auto active = [&] {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         AnyPropertyType, &type, &format, &items, &after, &data);
      long v = data != nullptr ? *reinterpret_cast<long*>(data) : 0;
      if (data != nullptr) XFree(data);
      return static_cast<std::uint32_t>(v);
    };
    EXPECT_TRUE(eventually([&] { return active() == c.window; }));
  }
}

TEST_F(WindowManagerTest, FocusOfAClosedWindowFindsItsProcess) {
  const auto alpha = window("title=Alpha");
  const auto beta = window("title=Beta");
  const auto gone = window("title=Beta");
  const auto goneUnnamed = window("title=Gamma");
  // This listing must come before the windows are destroyed: it is how the manager learns the
  // titles and the process that focus later falls back on.
  listWhen(4);
  recorder->request("destroy\t" + std::to_string(gone), "destroyed ");
  recorder->request("destroy\t" + std::to_string(goneUnnamed), "destroyed ");
  std::this_thread::sleep_for(200ms);
  struct Case {
    std::uint32_t asked;
    std::uint32_t brought;
  };
  // The closed Beta leads to the other window with that title. Nothing else is called Gamma, so
  // brought is 0 and either remaining window of the process is accepted.
  for (const Case c : {Case{gone, beta}, Case{goneUnnamed, 0}}) {
    ASSERT_TRUE(manager.focus(c.asked, screen.left));
    if (c.brought != 0) {
      EXPECT_TRUE(eventually([&] { return frameOf(manager, c.brought) == WindowManager::Rect{0, 0, 1920, 1200}; }));
    } else {
      // No window has the title: the first window of the process.
      EXPECT_TRUE(eventually([&] {
        return frameOf(manager, alpha) == WindowManager::Rect{0, 0, 1920, 1200} ||
               frameOf(manager, beta) == WindowManager::Rect{0, 0, 1920, 1200};
      }));
    }
  }
  EXPECT_FALSE(manager.focus(0x7FFFFFF, screen.left));  // never listed
}

TEST_F(WindowManagerTest, RestoreMovesOnlyWhatMoved) {
  const auto id = window("title=Layout\tx=100\ty=120\tw=400\th=300");
  listWhen(1);
  WindowManager::Rect original;
  // The content was asked to be 400 wide, so a larger width means the frame now includes Openbox's
  // decoration. An earlier reading would make a wrong baseline for the 1 and 2 px steps.
  ASSERT_TRUE(eventually([&] {
    original = frameOf(manager, id);
    return original.width > 400;
  }));
  const WindowManager::SavedFrame saved{id, original};
  // Offsets count from the original frame, not from where the window is now.
  auto shifted = [&](double dx) { return WindowManager::SavedFrame{id, {original.x + dx, original.y, original.width, original.height}}; };
  EXPECT_EQ(manager.restore({shifted(1)}), 0);  // 1 px off: in place
  EXPECT_EQ(manager.restore({shifted(2)}), 1);  // 2 px off: moved
  // The move must have arrived before the next restore; otherwise the window could still be found
  // at its original place and the count would be 0 instead of 1.
  ASSERT_TRUE(eventually([&] { return frameOf(manager, id) == shifted(2).frame; }));
  EXPECT_EQ(manager.restore({saved}), 1);
  ASSERT_TRUE(eventually([&] { return frameOf(manager, id) == original; }));
  EXPECT_EQ(manager.restore({saved}), 0);
  EXPECT_EQ(manager.restore({{0x7FFFFFF, original}}), 0);  // a window that is gone
}

// Uses no fixture, because no Openbox may run here: nobody then keeps the EWMH window list or
// answers activation requests. The recorder's window does exist, so the empty list is not due to
// an empty screen.
TEST(WindowManagerWithoutWm, FocusAnswersFalse) {
  X11TestScreen screen;
  ASSERT_EQ(screen.problem(), "");
  XEventRecorder recorder(screen.name());
  ASSERT_EQ(recorder.error(), "");
  auto id = recorder.request("window\ttitle=Alone", "window ");
  ASSERT_TRUE(id);
  EwmhWindowManager manager(screen.name());
  EXPECT_TRUE(manager.windows().empty());
  EXPECT_FALSE(manager.focus(static_cast<std::uint32_t>(std::stoul(*id)), screen.left));
}

}  // namespace
}  // namespace qs
