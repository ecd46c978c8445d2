#pragma once
// The computer's application windows as the device sees them: the list it may pick from, bringing a
// picked window forward to fill the streamed display, and saving and restoring the window layout
// around a desktop takeover.
//
// windows(), frontApplication(), focus(), savedFrames() and restore() belong to the main thread. cachedWindow() may be
// called from any thread (the assistant bridge reads it on its own queue): implementations guard the
// cache, which each windows() call replaces whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/mac_window.h"

#include "host/platform/screen_rect.h"

namespace qs {

class WindowManager {
 public:
  // Limits of the list sent to the device.
  static constexpr std::size_t maxWindows = 80;
  static constexpr std::size_t maxAppCharacters = 60;
  static constexpr std::size_t maxTitleCharacters = 120;
  // Smallest windows listed: on-screen ones, and off-screen (minimised, other desktop) ones, which
  // must also carry a title.
  static constexpr double minOnScreenWidth = 120, minOnScreenHeight = 80;
  static constexpr double minOffScreenWidth = 300, minOffScreenHeight = 200;
  // Windows this transparent or more are left out.
  static constexpr double maxHiddenOpacity = 0.01;
  // Saved layouts: per application at most this many windows, each wider and taller than minSavedSide.
  static constexpr std::size_t maxSavedPerApp = 40;
  static constexpr double minSavedSide = 50;
  // A window whose edges and size are each within this distance of its saved frame is in place.
  static constexpr double restoreTolerance = 2;

  // For a window, its frame including the window manager's decorations.
  using Rect = ScreenRect;

  // What the last listing knew of a window: its process and its full title.
  struct CachedWindow {
    std::int32_t pid = 0;
    std::string name;
    friend bool operator==(const CachedWindow&, const CachedWindow&) = default;
  };

  // The application of the window that has the keyboard focus, named by the same rule as the list.
  struct FrontApplication {
    std::string id;
    std::string name;
    friend bool operator==(const FrontApplication&, const FrontApplication&) = default;
  };

  // One window of a saved layout; `window` is the platform's own window handle.
  struct SavedFrame {
    std::uint32_t window = 0;
    Rect frame;
    friend bool operator==(const SavedFrame&, const SavedFrame&) = default;
  };

  virtual ~WindowManager() = default;

  // The windows of other programs, visible ones first (front to back), then off-screen ones, at most
  // maxWindows; refreshes the cache. Empty when the windows cannot be read.
  virtual std::vector<MacWindow> windows() = 0;
  // The application of the active window, this program's own included (it is not listed, but it
  // may be in front); absent when no window is active or it cannot be read.
  virtual std::optional<FrontApplication> frontApplication() = 0;
  // The cached process and title of a listed window; absent before the first listing.
  virtual std::optional<CachedWindow> cachedWindow(std::uint32_t id) const = 0;
  // Brings the window (or, when it has closed, a window of its cached process) forward and makes it
  // fill the display's usable area. False when no window manager answers or no window is found.
  virtual bool focus(std::uint32_t windowID, std::uint32_t displayID) = 0;
  // The current layout of all regular applications' windows.
  virtual std::vector<SavedFrame> savedFrames() = 0;
  // Puts a saved layout back; answers how many windows were moved (those already in place and those
  // gone are not).
  virtual int restore(const std::vector<SavedFrame>& frames) = 0;
};

}  // namespace qs
