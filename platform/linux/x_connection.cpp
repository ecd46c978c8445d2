#include "platform/linux/x_connection.h"

// For LockDisplay: the I/O error exit handler below has to put Xlib's display lock back.
#include <X11/Xlibint.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <cstdlib>
#include <vector>

#include "kit/base/diagnostic_log.h"

namespace qs {

namespace {

struct ErrorTrap {
  Display* display;
  unsigned long first;
  unsigned long last;  // 0 while the calls are running: every later serial counts
  int code;
};

std::mutex trapsMutex;
std::vector<ErrorTrap*> traps;

int recordError(Display* display, XErrorEvent* event) {
  {
    const std::lock_guard lock(trapsMutex);
    for (ErrorTrap* trap : traps) {
      if (trap->display != display || event->serial < trap->first) continue;
      if (trap->last != 0 && event->serial > trap->last) continue;
      if (trap->code == Success) trap->code = event->error_code;
      return 0;
    }
  }
  diagnosticLog("X error " + std::to_string(event->error_code) + " on request " +
                std::to_string(event->request_code) + "." + std::to_string(event->minor_code) + " ignored");
  return 0;
}

// Xlib insists that this handler does not return; the exit handler below is what lets the process go
// on, so this one only has to exist.
int ignoreIOError(Display*) { return 0; }

void initXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(ignoreIOError);
  });
}

}  // namespace

int qsXIOErrorExit(Display* display, void* data) {
  // Xlib (1.8) calls this with the display's mutex already released and a user lock (XLockDisplay)
  // taken for this thread, expecting the process to end here. When we return, the Xlib call that met
  // the error releases the mutex a second time, and every other thread that enters Xlib on this
  // display — XCloseDisplay included — waits for the user lock for ever. So the user lock is handed
  // back and the mutex taken again, as the caller expects to find it.
  XUnlockDisplay(display);
  static_cast<XConnection*>(data)->markLost();  // with no Xlib lock held: onLost may call Xlib
  LockDisplay(display);
  return 0;
}

namespace {
void ioErrorExit(Display* display, void* data) { qsXIOErrorExit(display, data); }
}  // namespace

struct XConnection::Watch {
  Watch(AsioExecutor::Strand s, int fd) : strand(std::move(s)), descriptor(strand, fd) {}
  AsioExecutor::Strand strand;
  asio::posix::stream_descriptor descriptor;
};

std::shared_ptr<XConnection> XConnection::create(std::string displayName) {
  return std::shared_ptr<XConnection>(new XConnection(std::move(displayName)));
}

XConnection::XConnection(std::string displayName) : name_(std::move(displayName)) {}

XConnection::~XConnection() {
  if (watch_) {
    // The descriptor belongs to the strand; closing it there ends the pending wait.
    auto w = watch_;
    asio::post(w->strand, [w] {
      asio::error_code ignored;
      w->descriptor.close(ignored);
    });
  }
  if (display_ != nullptr) XCloseDisplay(display_);
}

Display* XConnection::display() {
  const std::lock_guard lock(mutex_);
  if (lost_.load(std::memory_order_acquire)) return nullptr;
  if (!opened_) {
    opened_ = true;
    initXlibOnce();
    display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (display_ == nullptr) {
      const char* env = std::getenv("DISPLAY");
      const std::string shown = !name_.empty() ? name_ : env != nullptr ? std::string(env) : std::string();
      error_ = shown.empty() ? "no X display (DISPLAY is not set)" : "cannot open X display " + shown;
    } else {
      XSetIOErrorExitHandler(display_, ioErrorExit, this);
    }
  }
  return display_;
}

std::string XConnection::error() const {
  const std::lock_guard lock(mutex_);
  if (lost_.load(std::memory_order_acquire)) return "the connection to the X server was lost";
  return error_;
}

void XConnection::setOnLost(std::function<void()> onLost) {
  const std::lock_guard lock(mutex_);
  onLost_ = std::move(onLost);
}

void XConnection::markLost() {
  if (lost_.exchange(true, std::memory_order_acq_rel)) return;
  std::function<void()> onLost;
  {
    // The I/O error may be met inside display() of this thread only after opening, so the lock is free.
    const std::lock_guard lock(mutex_);
    onLost = onLost_;
  }
  if (onLost) onLost();
}

bool XConnection::watch(AsioExecutor::Strand strand) {
  Display* d = display();
  if (d == nullptr || watch_) return false;
  const int fd = ::dup(ConnectionNumber(d));
  if (fd < 0) return false;
  watch_ = std::make_shared<Watch>(std::move(strand), fd);
  armWait();
  // Replies read before the wait was armed left events in the queue.
  asio::post(watch_->strand, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
  return true;
}

void XConnection::armWait() {
  auto w = watch_;
  w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                           [w, weak = weak_from_this()](const asio::error_code& ec) {
                             if (ec) return;
                             auto self = weak.lock();
                             if (!self) return;
                             self->drain();
                             if (!self->lost()) self->armWait();
                           });
}

int XConnection::addEventHandler(EventHandler handler) {
  const std::lock_guard lock(handlersMutex_);
  const int id = nextHandler_++;
  handlers_.emplace(id, std::move(handler));
  return id;
}

void XConnection::removeEventHandler(int id) {
  const std::lock_guard lock(handlersMutex_);
  handlers_.erase(id);
}

void XConnection::drain() {
  const std::lock_guard drainLock(drainMutex_);
  Display* d = display();
  if (d == nullptr) return;
  // XPending reads the socket; a lost server shows up here as the I/O error.
  while (!lost() && XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    const std::lock_guard lock(handlersMutex_);
    for (auto& [id, handler] : handlers_) handler(event);
  }
}

int XConnection::checked(const std::function<void(Display*)>& calls) {
  Display* d = display();
  if (d == nullptr) return BadImplementation;
  // Holding the display keeps other threads' requests out of the serial range watched here.
  XLockDisplay(d);
  ErrorTrap trap{d, NextRequest(d), 0, Success};
  {
    const std::lock_guard lock(trapsMutex);
    traps.push_back(&trap);
  }
  calls(d);
  trap.last = NextRequest(d) - 1;
  XSync(d, False);
  {
    const std::lock_guard lock(trapsMutex);
    std::erase(traps, &trap);
  }
  XUnlockDisplay(d);
  if (lost()) return BadImplementation;
  return trap.code;
}

}  // namespace qs
