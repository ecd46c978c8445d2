// A separate X client for the input and window tests (its windows belong to another process, as
// real applications' do). Commands arrive on stdin, one a line, fields separated by tabs; replies and
// the events it sees go to stdout, one a line:
//   input                    a window covering the screen that takes the keyboard focus → "input <id>"
//   window<TAB>key=value…    an application window → "window <id>"; keys: x y w h title wmname type
//                            (normal, dialog, utility, dock, none) skip pid (self, none or a number)
//                            opacity class gtk kde desktop map (0: stay unmapped)
//   destroy<TAB><id>         → "destroyed <id>"
//   sync                     → "synced", once every event before it is reported
//   lag<TAB><ms>             → "lagging <ms>"; from then on each event is handled (its keymap looked
//                            up) that long after it arrived: a client busy elsewhere
// Events: "key press code=<n> sym=0x<hex> name=<keysym name> text=<hex UTF-8> state=0x<hex>", the same
// for "key release", "button press <n> <x> <y>", "button release …", "motion <x> <y>", "mapping".
// The keymap is refreshed on every MappingNotify, as toolkits do.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Display* display = nullptr;
XIM inputMethod = nullptr;
std::map<Window, XIC> contexts;
// With a lag: events read off the connection as they come (each with when it came) but not handled
// yet. Without one each event is handled as it is read.
std::deque<std::pair<Clock::time_point, XEvent>> arrived;
std::chrono::milliseconds lag{0};

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const char* bytes, int n) {
  std::string out;
  char buffer[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(bytes[i]));
    out += buffer;
  }
  return out;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

Atom atom(const char* name) { return XInternAtom(display, name, False); }

void setCardinal(Window w, const char* name, unsigned long value) {
  long v = static_cast<long>(value);
  XChangeProperty(display, w, atom(name), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
}

void setUtf8(Window w, const char* name, const std::string& text) {
  XChangeProperty(display, w, atom(name), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

void attachContext(Window w) {
  if (inputMethod == nullptr) return;
  XIC ic = XCreateIC(inputMethod, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w,
                     XNFocusWindow, w, nullptr);
  if (ic != nullptr) contexts[w] = ic;
}

void waitMapped(Window w) {
  XEvent e;
  do XWindowEvent(display, w, StructureNotifyMask, &e);
  while (e.type != MapNotify);
}

void makeInputWindow() {
  const int screen = DefaultScreen(display);
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, DisplayWidth(display, screen),
                                 DisplayHeight(display, screen), 0, 0, 0);
  XSelectInput(display, w,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   StructureNotifyMask);
  attachContext(w);
  XMapWindow(display, w);
  waitMapped(w);
  XSetInputFocus(display, w, RevertToParent, CurrentTime);
  XSync(display, False);
  say("input " + std::to_string(w));
}

void makeWindow(const std::vector<std::string>& fields) {
  std::map<std::string, std::string> v;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const auto eq = fields[i].find('=');
    if (eq != std::string::npos) v[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
  }
  auto number = [&v](const char* key, long fallback) { return v.count(key) ? std::strtol(v[key].c_str(), nullptr, 10) : fallback; };
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), static_cast<int>(number("x", 10)),
                                 static_cast<int>(number("y", 10)), static_cast<unsigned>(number("w", 400)),
                                 static_cast<unsigned>(number("h", 300)), 0, 0, 0xFFFFFF);
  XSelectInput(display, w, StructureNotifyMask);
  if (v.count("title")) setUtf8(w, "_NET_WM_NAME", v["title"]);
  if (v.count("wmname")) {
    // STRING is Latin-1: the text is given in UTF-8 and converted.
    std::string latin1;
    const std::string& s = v["wmname"];
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0xC2 && c <= 0xC3 && i + 1 < s.size()) {
        latin1 += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F));
      } else {
        latin1 += static_cast<char>(c);
      }
    }
    XChangeProperty(display, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
  }
  const std::string type = v.count("type") ? v["type"] : "normal";
  if (type != "none") {
    std::string name = "_NET_WM_WINDOW_TYPE_";
    for (char c : type) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Atom a = atom(name.c_str());
    XChangeProperty(display, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&a), 1);
  }
  if (v["skip"] == "1") {
    Atom a = atom("_NET_WM_STATE_SKIP_TASKBAR");
    XChangeProperty(display, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&a), 1);
  }
  const std::string pid = v.count("pid") ? v["pid"] : "self";
  if (pid == "self") setCardinal(w, "_NET_WM_PID", static_cast<unsigned long>(getpid()));
  else if (pid != "none") setCardinal(w, "_NET_WM_PID", std::strtoul(pid.c_str(), nullptr, 10));
  if (v.count("opacity"))
    setCardinal(w, "_NET_WM_WINDOW_OPACITY", static_cast<unsigned long>(std::strtod(v["opacity"].c_str(), nullptr) * 4294967295.0));
  if (v.count("class")) {
    std::string both = v["class"] + '\0' + v["class"] + '\0';
    XChangeProperty(display, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(both.data()), static_cast<int>(both.size()));
  }
  if (v.count("gtk")) setUtf8(w, "_GTK_APPLICATION_ID", v["gtk"]);
  if (v.count("kde")) setUtf8(w, "_KDE_NET_WM_DESKTOP_FILE", v["kde"]);
  if (v.count("desktop")) setCardinal(w, "_NET_WM_DESKTOP", std::strtoul(v["desktop"].c_str(), nullptr, 10));
  // Ask the window manager to keep the requested position.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  XSetWMNormalHints(display, w, &hints);
  // Not waited for: a window manager may keep a window of another desktop unmapped.
  if (v["map"] != "0") XMapWindow(display, w);
  XSync(display, False);
  say("window " + std::to_string(w));
}

void reportKey(XKeyEvent& e) {
  char text[64] = {};
  KeySym sym = NoSymbol;
  int n = 0;
  if (e.type == KeyPress) {
    auto ic = contexts.find(e.window);
    Status status = 0;
    if (ic != contexts.end()) n = Xutf8LookupString(ic->second, &e, text, sizeof text - 1, &sym, &status);
    else n = XLookupString(&e, text, sizeof text - 1, &sym, nullptr);
    if (n < 0) n = 0;
  } else {
    XLookupString(&e, text, sizeof text - 1, &sym, nullptr);
    n = 0;
  }
  // XKeysymToString allocates the names of Unicode keysyms and never frees them: those are named here.
  char unicodeName[16];
  const char* name = nullptr;
  if ((sym & 0xFF000000) == 0x01000000) {
    std::snprintf(unicodeName, sizeof unicodeName, "U%04lX", static_cast<unsigned long>(sym & 0xFFFFFF));
    name = unicodeName;
  } else {
    name = XKeysymToString(sym);
  }
  char line[256];
  std::snprintf(line, sizeof line, "key %s code=%u sym=0x%lx name=%s text=%s state=0x%x",
                e.type == KeyPress ? "press" : "release", e.keycode, static_cast<unsigned long>(sym),
                name != nullptr ? name : "none", hex(text, n).c_str(), e.state);
  say(line);
}

void handleEvent(XEvent& e) {
  char line[128];
  switch (e.type) {
    case KeyPress:
    case KeyRelease: reportKey(e.xkey); break;
    case ButtonPress:
    case ButtonRelease:
      std::snprintf(line, sizeof line, "button %s %u %d %d", e.type == ButtonPress ? "press" : "release",
                    e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root);
      say(line);
      break;
    case MotionNotify:
      std::snprintf(line, sizeof line, "motion %d %d", e.xmotion.x_root, e.xmotion.y_root);
      say(line);
      break;
    case MappingNotify:
      XRefreshKeyboardMapping(&e.xmapping);
      say("mapping");
      break;
    default: break;
  }
}

void readArrived() {
  while (XPending(display) > 0) {
    XEvent e;
    XNextEvent(display, &e);
    if (lag.count() == 0 && arrived.empty()) {
      handleEvent(e);
    } else {
      arrived.emplace_back(Clock::now(), e);
    }
  }
}

// Handles the events whose lag has passed; the time until the next one is due, or -1.
int handleDue() {
  const auto now = Clock::now();
  while (!arrived.empty() && arrived.front().first + lag <= now) {
    XEvent e = arrived.front().second;
    arrived.pop_front();
    handleEvent(e);
  }
  if (arrived.empty()) return -1;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(arrived.front().first + lag - now);
  return static_cast<int>(wait.count()) + 1;
}

bool handleCommand(const std::string& line) {
  auto fields = split(line, '\t');
  if (fields.empty()) return true;
  if (fields[0] == "input") makeInputWindow();
  else if (fields[0] == "window") makeWindow(fields);
  else if (fields[0] == "destroy" && fields.size() > 1) {
    XDestroyWindow(display, std::strtoul(fields[1].c_str(), nullptr, 10));
    XSync(display, False);
    say("destroyed " + fields[1]);
  } else if (fields[0] == "sync") {
    // Events the round trip brought in are reported before the reply.
    XSync(display, False);
    readArrived();
    while (!arrived.empty()) {
      std::this_thread::sleep_until(arrived.front().first + lag);
      handleDue();
    }
    say("synced");
  } else if (fields[0] == "lag" && fields.size() > 1) {
    lag = std::chrono::milliseconds(std::strtol(fields[1].c_str(), nullptr, 10));
    say("lagging " + fields[1]);
  } else if (fields[0] == "quit") return false;
  return true;
}

}  // namespace

int main() {
  // It stands for an application that keeps up with its events. On a loaded machine (every test at
  // once under the sanitizers) a client starved for longer than the injector holds a changed key
  // code reads its key events with a later keymap; real time (tests run as root) and room in the
  // pipe to the test keep it from falling behind. Either may be refused; it runs on regardless.
  sched_param realTime{};
  realTime.sched_priority = 10;
  sched_setscheduler(0, SCHED_FIFO, &realTime);
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::setlocale(LC_ALL, "");
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    say("error cannot open display");
    return 1;
  }
  if (XSupportsLocale()) {
    XSetLocaleModifiers("@im=none");
    inputMethod = XOpenIM(display, nullptr, nullptr, nullptr);
  }
  say(inputMethod != nullptr ? "ready" : "ready without-im");
  std::string pending;
  for (;;) {
    readArrived();
    const int due = handleDue();
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, due >= 0 && due < 100 ? due : 100) < 0) continue;
    if (fds[1].revents != 0) {
      char buffer[4096];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!handleCommand(line)) {
          XCloseDisplay(display);
          return 0;
        }
      }
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  XCloseDisplay(display);
  return 0;
}
