#pragma once
// One Xlib connection of one backend (capturer, curtain, injector, cursor, windows). The connection
// opens at the first display() call, never before, so a host without X can still take connections.
//
// Events: watch() puts a readiness wait for the connection's socket on a pool strand; when the socket
// becomes readable the strand drains the queue (XPending/XNextEvent) into the event handlers and arms
// the wait again. Calls that wait for a reply make Xlib read and queue events as well, so the owner
// calls drain() after them; a queue already filled is not signalled by the socket.
//
// Errors: Xlib's default error handler ends the process. One process-wide handler records each error
// under its display and request serial instead; checked() runs calls and answers the first error code
// they caused. An I/O error (the server went away) marks the connection lost and calls onLost once;
// the process is not ended (XSetIOErrorExitHandler). A lost connection's display() is null; Xlib
// calls already under way on it return at once on every thread, and closing it never waits.
//
// Thread safety: Xlib's own locking is switched on (XInitThreads) before the first connection, so
// calls from several threads on one connection are safe; the members here are safe from any thread.

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/base/asio_executor.h"

namespace qs {

class XConnection : public std::enable_shared_from_this<XConnection> {
 public:
  using EventHandler = std::function<void(const XEvent&)>;

  // An empty name means $DISPLAY.
  static std::shared_ptr<XConnection> create(std::string displayName = {});
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // Opens the connection at the first call. Null when it cannot be opened (error() says why) or
  // after it was lost.
  Display* display();
  std::string error() const;
  bool lost() const { return lost_.load(std::memory_order_acquire); }

  // Starts the readiness wait on the strand; the connection is opened if it is not yet. Once only.
  bool watch(AsioExecutor::Strand strand);
  // Handlers run on the draining thread, in the order added; they may not add or remove handlers.
  int addEventHandler(EventHandler handler);
  void removeEventHandler(int id);
  // Called once, on the thread that met the I/O error, when the connection is lost.
  void setOnLost(std::function<void()> onLost);

  // Hands every queued event to the handlers. Any thread; drains never overlap.
  void drain();

  // Runs the calls, waits for the server to process them (XSync) and answers the first X error code
  // they caused (Success = 0 when none). Errors of other threads' requests are not counted.
  int checked(const std::function<void(Display*)>& calls);

 private:
  struct Watch;
  explicit XConnection(std::string displayName);
  void armWait();
  void markLost();
  friend int qsXIOErrorExit(Display*, void*);

  std::string name_;
  mutable std::mutex mutex_;
  Display* display_ = nullptr;
  bool opened_ = false;
  std::string error_;
  std::atomic<bool> lost_{false};
  std::function<void()> onLost_;

  std::mutex handlersMutex_;
  std::map<int, EventHandler> handlers_;
  int nextHandler_ = 1;
  std::mutex drainMutex_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace qs
