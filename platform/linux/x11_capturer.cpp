#include "platform/linux/x11_capturer.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kit/base/clock.h"
#include "host/platform/frame_schedule.h"
#include "kit/base/diagnostic_log.h"
#include "platform/linux/pulse_sound.h"
#include "platform/linux/x11_displays.h"
#include "platform/linux/x_connection.h"

namespace qs {

namespace {

constexpr int poolSize = 4;
constexpr std::string_view filterNotChangedPrefix = "capture filter not changed: ";

CaptureError failure(std::string text) { return CaptureError{CaptureError::captureFailed, std::move(text)}; }

// The shared-memory pictures. A segment is detached when the capture has ended and no picture of it
// is held any more.
struct ShmPool {
  std::mutex mutex;
  std::vector<void*> addresses;
  std::vector<bool> busy;
  ~ShmPool() {
    for (void* a : addresses) ::shmdt(a);
  }
  int takeFree() {
    const std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < busy.size(); ++i) {
      if (!busy[i]) {
        busy[i] = true;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  void release(int index) {
    const std::lock_guard lock(mutex);
    busy[static_cast<std::size_t>(index)] = false;
  }
};

struct SlotHold {
  std::shared_ptr<ShmPool> pool;
  int index;
  ~SlotHold() { pool->release(index); }
};

bool rectsMeet(const XRectangle& r, const X11Monitor& m) {
  return r.x < m.x + m.width && m.x < r.x + r.width && r.y < m.y + m.height && m.y < r.y + r.height;
}

}  // namespace

struct X11Capturer::Run {
  std::atomic<bool> stopped{false};
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Held by the sound and stopped callbacks, which are short; a picture's delivery (an encode) is
  // not waited for.
  std::mutex deliverMutex;
  std::atomic<std::thread::id> threadID{};
  ~Run() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

X11Capturer::X11Capturer(std::string displayName, std::function<std::uint64_t()> clock)
    : displayName_(std::move(displayName)), clock_(clock ? std::move(clock) : monotonicMicros) {}

X11Capturer::~X11Capturer() {
  stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

std::optional<CaptureError> X11Capturer::makeFilter(const std::string& displayName, std::uint32_t displayID) {
  auto connection = XConnection::create(displayName);
  Display* d = connection->display();
  if (d == nullptr) return failure(connection->error());
  if (!findX11Monitor(d, displayID)) {
    return CaptureError{CaptureError::displayNotAvailable, displayNotAvailableText(displayID)};
  }
  return std::nullopt;
}

void X11Capturer::start(std::uint32_t displayID, const CaptureConfiguration& configuration, bool excluding,
                        StartDone done) {
  auto run = std::make_shared<Run>();
  {
    const std::lock_guard lock(stateLock_);
    if (run_ || thread_.joinable()) {
      // One capturer serves one start, and a stopped one none; report on a thread of ours as promised.
      const std::string_view why =
          run_ && run_->stopped ? CaptureError::stoppedText : CaptureError::alreadyStartedText;
      std::thread([done = std::move(done), why] { done(failure(std::string(why))); }).detach();
      return;
    }
    run_ = run;
    displayID_ = displayID;
    excluding_ = excluding;
  }
  thread_ = std::thread([this, run, displayID, configuration, done = std::move(done)]() mutable {
    run->threadID.store(std::this_thread::get_id());
    captureLoop(run, displayID, configuration, std::move(done));
  });
}

void X11Capturer::setExcluding(bool excluding, std::function<void(bool)> done) {
  std::uint32_t displayID = 0;
  bool running = false;
  {
    const std::lock_guard lock(stateLock_);
    displayID = displayID_;
    running = running_;
    if (!running) excluding_ = excluding;
  }
  if (!running) {
    done(true);
    return;
  }
  // Nothing of this program is drawn over the screens, so exclusion holds while the monitor exists.
  if (auto error = makeFilter(displayName_, displayID)) {
    diagnosticLog(std::string(filterNotChangedPrefix) + error->description);
    done(false);
    return;
  }
  {
    const std::lock_guard lock(stateLock_);
    excluding_ = excluding;
  }
  done(true);
}

void X11Capturer::stop() {
  std::shared_ptr<Run> run;
  {
    const std::lock_guard lock(stateLock_);
    run = run_;
    running_ = false;
    if (!run) {
      // Not started: a later start must not begin.
      run_ = std::make_shared<Run>();
      run_->stopped = true;
      return;
    }
  }
  if (run->stopped.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(run->wakeFd, &one, sizeof one);
  // A sound or stopped callback running elsewhere finishes before stop returns; a picture being
  // delivered (encoded) may still finish after, and its receiver drops what comes of it.
  if (run->threadID.load() != std::this_thread::get_id()) {
    const std::lock_guard wait(run->deliverMutex);
  }
}

void X11Capturer::captureLoop(std::shared_ptr<Run> run, std::uint32_t displayID,
                              CaptureConfiguration configuration, StartDone done) {
  auto connection = XConnection::create(displayName_);
  Display* d = connection->display();
  if (d == nullptr) {
    done(failure(connection->error()));
    return;
  }
  const Window root = DefaultRootWindow(d);
  int damageEvent = 0, damageError = 0, rrEvent = 0, rrError = 0, fixesEvent = 0, fixesError = 0;
  if (!XDamageQueryExtension(d, &damageEvent, &damageError) || !XFixesQueryExtension(d, &fixesEvent, &fixesError) ||
      !XRRQueryExtension(d, &rrEvent, &rrError)) {
    done(failure("the X server lacks the DAMAGE, XFIXES or RandR extension"));
    return;
  }
  auto monitor = findX11Monitor(d, displayID);
  if (!monitor) {
    done(CaptureError{CaptureError::displayNotAvailable, displayNotAvailableText(displayID)});
    return;
  }
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  const int depth = DefaultDepth(d, DefaultScreen(d));
  // BGR0 in memory is what a 24- or 32-bit TrueColor visual with these masks gives on a
  // little-endian machine; any other layout would need a conversion the encoder does not make.
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF || ImageByteOrder(d) != LSBFirst) {
    done(failure("unsupported X visual (depth " + std::to_string(depth) + "): only 24-bit BGR0 is captured"));
    return;
  }

  // Shared-memory images, or none (remote server, extension missing, attach refused).
  auto pool = std::make_shared<ShmPool>();
  std::vector<XImage*> images;
  std::vector<XShmSegmentInfo> segments(poolSize);
  if (XShmQueryExtension(d)) {
    for (int i = 0; i < poolSize; ++i) {
      XShmSegmentInfo& info = segments[static_cast<std::size_t>(i)];
      XImage* image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info,
                                      static_cast<unsigned>(monitor->width), static_cast<unsigned>(monitor->height));
      if (image == nullptr) break;
      info.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                            IPC_CREAT | 0600);
      if (info.shmid < 0) {
        XDestroyImage(image);
        break;
      }
      info.shmaddr = image->data = static_cast<char*>(::shmat(info.shmid, nullptr, 0));
      info.readOnly = False;
      const bool attached = info.shmaddr != reinterpret_cast<char*>(-1) &&
                            connection->checked([&](Display* dd) { XShmAttach(dd, &info); }) == Success;
      // Marked for removal once both sides are attached: nothing is left behind however we end.
      ::shmctl(info.shmid, IPC_RMID, nullptr);
      if (!attached) {
        if (info.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(info.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        break;
      }
      if (image->bits_per_pixel != 32) {
        XShmDetach(d, &info);
        ::shmdt(info.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        break;
      }
      images.push_back(image);
      pool->addresses.push_back(info.shmaddr);
      pool->busy.push_back(false);
    }
    if (images.size() != static_cast<std::size_t>(poolSize)) {
      for (std::size_t i = 0; i < images.size(); ++i) {
        XShmDetach(d, &segments[i]);
        images[i]->data = nullptr;
        XDestroyImage(images[i]);
      }
      XSync(d, False);
      images.clear();
      pool = std::make_shared<ShmPool>();  // the old one detaches its segments
    }
  }
  const bool useShm = !images.empty();

  const Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);
  XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  bool damaged = false;
  bool monitorCheck = false;
  connection->addEventHandler([&](const XEvent& event) {
    if (event.type == damageEvent + XDamageNotify) {
      damaged = true;
    } else if (event.type == rrEvent + RRScreenChangeNotify || event.type == rrEvent + RRNotify) {
      XEvent copy = event;
      XRRUpdateConfiguration(&copy);
      monitorCheck = true;
    }
  });
  const XserverRegion parts = XFixesCreateRegion(d, nullptr, 0);
  XSync(d, False);

  // The server's side only while there is a server; the images' own memory always (the segments stay
  // with the pool until the last picture of them is given back).
  auto teardown = [&] {
    if (!connection->lost()) {
      XFixesDestroyRegion(d, parts);
      XDamageDestroy(d, damage);
      for (std::size_t i = 0; i < images.size(); ++i) XShmDetach(d, &segments[i]);
      XSync(d, False);
    }
    for (XImage* image : images) {
      image->data = nullptr;
      XDestroyImage(image);
    }
    images.clear();
  };

  // A stop that came while we were setting up must still take everything down.
  if (run->stopped || connection->lost()) {
    teardown();
    done(failure(std::string(CaptureError::stoppedText)));
    return;
  }
  {
    const std::lock_guard lock(stateLock_);
    running_ = !run->stopped;
  }
  done(std::nullopt);

  // Sound is a bonus: without a sound server the picture goes on alone.
  std::unique_ptr<PulseSound> sound;
  if (configuration.capturesAudio) {
    sound = std::make_unique<PulseSound>();
    auto soundError = sound->start([this, run](const Bytes& samples) {
      const std::lock_guard deliver(run->deliverMutex);
      if (!run->stopped && onAudio_) onAudio_(samples);
    });
    if (soundError) {
      diagnosticLog(std::string(PulseSound::noSoundPrefix) + *soundError);
      sound.reset();
    }
  }

  auto stoppedBySelf = [&](CaptureError error) {
    {
      const std::lock_guard lock(stateLock_);
      running_ = false;
    }
    const std::lock_guard deliver(run->deliverMutex);
    if (!run->stopped && onStopped_) onStopped_(error);
  };

  // True when damage that meets the monitor was collected; the damage is cleared either way.
  auto collectDamage = [&] {
    XDamageSubtract(d, damage, None, parts);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d, parts, &count);
    bool meets = false;
    for (int i = 0; i < count && !meets; ++i) meets = rectsMeet(rects[i], *monitor);
    if (rects != nullptr) XFree(rects);
    return meets;
  };

  FrameSchedule schedule(configuration.frameRate);
  bool wanted = true;  // the first picture needs no damage
  while (!run->stopped) {
    connection->drain();
    if (connection->lost()) {
      teardown();
      stoppedBySelf(failure("the connection to the X server was lost"));
      return;
    }
    if (monitorCheck) {
      monitorCheck = false;
      auto now = findX11Monitor(d, displayID);
      // A monitor left outside a smaller screen cannot be read any more.
      if (now && (now->x + now->width > DisplayWidth(d, DefaultScreen(d)) ||
                  now->y + now->height > DisplayHeight(d, DefaultScreen(d)))) {
        now.reset();
      }
      if (!now || *now != *monitor) {
        teardown();
        stoppedBySelf(now ? CaptureError{CaptureError::displayNotAvailable,
                                         "Display " + std::to_string(displayID) + " changed"}
                          : CaptureError{CaptureError::displayNotAvailable, displayNotAvailableText(displayID)});
        return;
      }
    }
    // While a grab is wanted, damage waits for it: the grab collects it in one go, and collecting each
    // event's damage would cost two X round trips per event on a busy screen.
    if (damaged && !wanted) {
      damaged = false;
      if (collectDamage()) wanted = true;
    }

    int timeout = -1;
    if (wanted) {
      const std::uint64_t now = clock_();
      const int slot = schedule.due(now) ? (useShm ? pool->takeFree() : 0) : -1;
      if (slot >= 0) {
        schedule.take(now);
        // Damage from now on belongs to the next picture, even when it comes during this grab.
        collectDamage();
        damaged = false;
        wanted = false;
        std::shared_ptr<PixelBuffer> picture = std::make_shared<PixelBuffer>();
        bool grabbed = false;
        if (useShm) {
          XImage* image = images[static_cast<std::size_t>(slot)];
          grabbed = XShmGetImage(d, root, image, monitor->x, monitor->y, AllPlanes) != 0;
          picture->width = image->width;
          picture->height = image->height;
          picture->bytesPerRow = static_cast<std::size_t>(image->bytes_per_line);
          picture->data = reinterpret_cast<const std::uint8_t*>(image->data);
          picture->owner = std::make_shared<SlotHold>(SlotHold{pool, slot});
        } else {
          XImage* image = XGetImage(d, root, monitor->x, monitor->y, static_cast<unsigned>(monitor->width),
                                    static_cast<unsigned>(monitor->height), AllPlanes, ZPixmap);
          grabbed = image != nullptr && image->bits_per_pixel == 32;
          if (image != nullptr) {
            picture->width = image->width;
            picture->height = image->height;
            picture->bytesPerRow = static_cast<std::size_t>(image->bytes_per_line);
            picture->data = reinterpret_cast<const std::uint8_t*>(image->data);
            picture->owner = std::shared_ptr<XImage>(image, [](XImage* i) { XDestroyImage(i); });
          }
        }
        if (grabbed) {
          const std::uint64_t captureMicros = clock_();
          if (!run->stopped && onVideo_) {
            onVideo_(std::move(picture), static_cast<std::int64_t>(captureMicros), captureMicros);
          }
          // Due times the delivery (the encode) overran are lost pictures when the screen changed
          // meanwhile; the server's damage tells at once, without waiting for its events.
          const std::uint64_t missed = schedule.missed(clock_());
          if (missed > 0 && collectDamage()) {
            wanted = true;
            dropped_ += missed;
          }
        } else {
          picture.reset();
          wanted = true;  // try again at the next interval (the monitor check will tell if it went)
        }
        continue;
      }
      // Wait for the due time, or for a picture to be given back.
      timeout = schedule.due(now) ? 2 : static_cast<int>((schedule.wait(now) + 999) / 1000);
    }
    XFlush(d);
    if (XPending(d) > 0) continue;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {run->wakeFd, POLLIN, 0}};
    ::poll(fds, 2, timeout);
  }
  teardown();
}

}  // namespace qs
