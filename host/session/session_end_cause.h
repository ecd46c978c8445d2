#pragma once
// Why a session ended, with the reason its "session.end" access record carries.

#include <string_view>

namespace qs {

enum class SessionEndCause {
  device,            // the device's "stop"
  connectionLost,    // the control connection failed or closed
  disconnectedHere,  // Disconnect at the computer
  takenOver,         // another device authenticated and took over
  deviceForgotten,   // the device was removed at the computer
  idleTimeout,
  hostQuit,
  keysUsedUp,        // the control cipher can seal no more messages
  notReading,        // the device left more unread on the control connection than it may hold
  pairingTimeout,    // the pairing prompt was not answered in time
  error,             // every refusal and protocol failure
};

constexpr std::string_view label(SessionEndCause cause) {
  switch (cause) {
    case SessionEndCause::device: return "device";
    case SessionEndCause::connectionLost: return "connection-lost";
    case SessionEndCause::disconnectedHere: return "disconnected-here";
    case SessionEndCause::takenOver: return "taken-over";
    case SessionEndCause::deviceForgotten: return "device-forgotten";
    case SessionEndCause::idleTimeout: return "idle-timeout";
    case SessionEndCause::hostQuit: return "host-quit";
    case SessionEndCause::keysUsedUp: return "keys-used-up";
    case SessionEndCause::notReading: return "not-reading";
    case SessionEndCause::pairingTimeout: return "error";
    case SessionEndCause::error: return "error";
  }
  return "error";
}

}  // namespace qs
