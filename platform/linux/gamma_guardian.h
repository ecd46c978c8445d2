#pragma once
// The guardian of the dark screens. While the privacy curtain has zeroed the gamma ramps, a small
// process of its own (quillspan-gamma-guardian) holds the saved ramps and one end of a socket whose
// other end only the host holds. When the host dies, whatever the cause (SIGKILL, a crash, the
// out-of-memory killer), the kernel closes the host's end: the guardian reads the end of the stream,
// puts back every saved ramp that still reads zero, and ends. Told to stand down, it ends without
// touching anything. It never darkens, holds nothing but the ramps and the display's name, and
// outlives the host only by the moment it takes to restore; a ramp whose size changed meanwhile gets
// the saved curve at its new size. A guardian that ends on its own (a signal, no display) restores
// nothing: the host sees its end of the socket close and starts another. The curtain's state file
// stays the second line of defence (a guardian killed with the host).
//
// The stream from host to guardian is a sequence of messages: 'R', a 4-byte big-endian length and
// that many bytes of saved-ramps text (the ramps to hold from now on), or 'S' (stand down).

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/saved_ramps.h"

namespace qs {

// The host's handle on its guardian; its destructor stands the guardian down and reaps it. Main
// thread of the curtain.
class GammaGuardian {
 public:
  static constexpr const char* programName = "quillspan-gamma-guardian";

  // Starts `program` for the display and hands it the ramps; absent when it cannot be started.
  static std::unique_ptr<GammaGuardian> start(const std::string& program, const std::string& displayName,
                                              const std::vector<SavedRamp>& ramps);
  ~GammaGuardian();
  GammaGuardian(const GammaGuardian&) = delete;
  GammaGuardian& operator=(const GammaGuardian&) = delete;

  // Replaces the ramps it holds; false when the guardian is gone.
  bool hold(const std::vector<SavedRamp>& ramps);
  // Whether the guardian has ended: its end of the socket closed. Never waits.
  bool ended();
  pid_t pid() const { return pid_; }

 private:
  GammaGuardian(int socket, pid_t pid) : socket_(socket), pid_(pid) {}

  int socket_;
  pid_t pid_;
};

// The guardian's reading of the stream, fed as bytes arrive. Never throws; a fault in the stream
// keeps the ramps of the last whole message and reads nothing more.
class GuardianInbox {
 public:
  enum class Outcome { more, standDown, broken };
  static constexpr std::uint32_t maxMessage = 64u << 20;

  Outcome feed(std::string_view bytes);
  const std::vector<SavedRamp>& ramps() const { return ramps_; }

 private:
  std::string pending_;
  std::vector<SavedRamp> ramps_;
  bool broken_ = false;
};

// The CRTC's gamma ramp as the X server reads it now; absent when it has none (or is gone).
std::optional<SavedRamp> readCrtcRamp(Display* d, std::uint32_t crtc);
// Writes the saved curve at the size the CRTC's ramp has now; false when it has none.
bool restoreCrtcRamp(Display* d, const SavedRamp& ramp);

// The guardian program's work on the socket `fd`: returns its exit status.
int runGammaGuardian(int fd, const std::string& displayName);

}  // namespace qs
