/*
 * Filters outgoing traffic by lists of what is permitted, so a message type or datagram kind added
 * later stays blocked until it is listed here.
 */
#include "kit/trust/watch_only.h"

#include <type_traits>
#include <variant>

#include "kit/wire/wire.h"

namespace qs::WatchOnly {

namespace {

constexpr std::uint8_t fileBlockByte = 0x01;
constexpr std::uint8_t pictureBlockByte = 0x02;

template <typename Case, typename... Allowed>
constexpr bool isOneOf = (std::is_same_v<Case, Allowed> || ...);

}  // namespace

bool allows(const ControlMessage& message) {
  using M = ControlMessage;
  return std::visit(
      [](const auto& c) {
        using Case = std::decay_t<decltype(c)>;
        // The alternative's type alone decides; its field values are not looked at.
        return isOneOf<Case, M::Start, M::RequestKeyframe, M::Stats, M::Ping, M::Stop, M::ListWindows,
                       M::AssistantRead, M::KeyboardStyle, M::ClientCaps, M::FileCancel, M::SelectDisplay,
                       M::ClipCancel, M::PrivacyScreen>;
      },
      message.payload);
}

bool allowsDatagram(std::uint8_t kind) {
  return kind == rawValue(DatagramType::hello) || kind == rawValue(DatagramType::nack);
}

bool allowsFrame(ByteView frame) {
  // The emptiness test must come first, since front() needs at least one byte. Blocks are turned
  // away before any decoding.
  if (frame.empty() || frame.front() == fileBlockByte || frame.front() == pictureBlockByte) return false;
  auto message = ControlMessage::decode(frame);
  return message && allows(*message);
}

}  // namespace qs::WatchOnly
