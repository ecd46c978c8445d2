#pragma once
// What a device in watch-only mode may still send: messages that look at the stream, the windows and
// the assistant text, or that stop or cancel something, and never anything that acts on the computer
// (input, clipboard, focusing, replying, offering or accepting files and pictures). The device runs
// every message, datagram and control frame through this filter before it seals it. Anything that
// cannot be read is refused. Stateless; any thread.

#include <cstdint>

#include "kit/base/bytes.h"
#include "kit/wire/control_message.h"

namespace qs::WatchOnly {

// True exactly for start, requestKeyframe, stats, ping, stop, listWindows, assistantRead,
// keyboardStyle, clientCaps, fileCancel, selectDisplay, clipCancel and privacyScreen.
bool allows(const ControlMessage& message);
// True only for the hello (0x01) and the resend request (0x04).
bool allowsDatagram(std::uint8_t kind);
// The plaintext of one control frame before sealing: never an empty frame or a file or picture block
// (first byte 0x01 or 0x02); otherwise the frame must decode as a control message that allows().
bool allowsFrame(ByteView frame);

}  // namespace qs::WatchOnly
