#pragma once
// What the tests of one end-to-end file share: the virtual desktop, the real host on it, a person
// at the desktop and the desktop's own application (the X event recorder), with the steps several
// files take the same way — finding and pairing with the host as a phone and its owner would, and
// starting a stream.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/wire/stream_request.h"
#include "tests/e2e/desktop_person.h"
#include "tests/e2e/host_process.h"
#include "tests/e2e/remote_device.h"
#include "tests/e2e/virtual_desktop.h"
#include "tests/support/x_event_recorder.h"

namespace qs::test {

// Waits for a condition, checking every 20 ms; false when `limit` passed first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// Whether a connection to the port on the loopback address is taken now.
bool acceptsConnections(std::uint16_t port);

struct E2eWorld {
  static constexpr const char* promptTitle = "Pair iPhone";
  static constexpr const char* allowText = "Allow";

  E2eWorld();
  ~E2eWorld();

  // Empty when the desktop is up and the host started.
  std::string error() const;
  // Starts the host (again); false when it could not be started.
  bool startHost();

  // The phone finds the host by DNS-SD; the control port, or 0 with `why`.
  std::uint16_t discover(std::string& why);
  // Asks to pair from `phone`; the person waits for the prompt, types a stray Return (which must
  // answer nothing), ticks the boxes named in `extraRights`, and clicks Allow. Empty on success,
  // else what went wrong.
  std::string pairAsPerson(RemoteDevice& phone, std::uint16_t port, const std::vector<std::string>& extraRights = {});
  // Sends a start for the whole screen (H.264, with sound) and opens the datagram side. Empty on
  // success, else what went wrong.
  static std::string startStream(RemoteDevice& phone);
  static StreamRequest wholeScreen();

  VirtualDesktop desktop;
  std::unique_ptr<HostProcess> host;
  std::unique_ptr<DesktopPerson> person;
  std::unique_ptr<XEventRecorder> recorder;
};

// The picture the person shows: smooth ramps with large flat blocks, which an encoder keeps well.
std::vector<std::uint8_t> knownPicture(int width, int height);

}  // namespace qs::test
