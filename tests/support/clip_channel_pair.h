#pragma once
// A host picture channel and a device picture channel back to back: what one sends is queued for the
// other and handed over by flush(), so no channel is re-entered from its own callbacks. Records every
// packet, event and delivery per side, and lets a test hold or drop what one side sends. Header-only:
// users link the transfer library.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kit/transfer/clip_image_channel.h"

namespace qs {

class ClipChannelPair {
 public:
  struct Delivery {
    std::uint32_t id = 0;
    Bytes png;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };

  struct Side {
    std::vector<ClipImageChannel::Packet> sent;
    std::vector<ClipImageChannel::Event> events;
    std::vector<Delivery> deliveries;
    // Called for each delivery when set, else the test answers delivered() itself.
    std::function<void(const Delivery&)> onDeliver;
    // While true, what this side sends is recorded but never reaches the other side.
    bool dropOutgoing = false;
    std::deque<ClipImageChannel::Packet> inFlight;
  };

  ClipChannelPair()
      : host(ClipImageChannel::Role::host, sender(hostSide), deliverer(hostSide), recorder(hostSide)),
        device(ClipImageChannel::Role::device, sender(deviceSide), deliverer(deviceSide), recorder(deviceSide)) {
    host.setEnabled(true);
    device.setEnabled(true);
  }

  // Hands queued packets over in both directions until none is left.
  void flush() {
    while (!hostSide.inFlight.empty() || !deviceSide.inFlight.empty()) {
      if (!hostSide.inFlight.empty()) {
        auto packet = std::move(hostSide.inFlight.front());
        hostSide.inFlight.pop_front();
        handOver(device, packet);
      }
      if (!deviceSide.inFlight.empty()) {
        auto packet = std::move(deviceSide.inFlight.front());
        deviceSide.inFlight.pop_front();
        handOver(host, packet);
      }
    }
  }

  // Hands over at most one queued packet from `from` to the other side.
  bool step(Side& from) {
    if (from.inFlight.empty()) return false;
    auto packet = std::move(from.inFlight.front());
    from.inFlight.pop_front();
    handOver(&from == &hostSide ? device : host, packet);
    return true;
  }

  double now = 1000.0;
  Side hostSide;
  Side deviceSide;
  ClipImageChannel host;
  ClipImageChannel device;

  static std::vector<ControlMessage> messages(const Side& side) {
    std::vector<ControlMessage> out;
    for (const auto& packet : side.sent) {
      if (const auto* message = std::get_if<ControlMessage>(&packet)) out.push_back(*message);
    }
    return out;
  }
  static std::size_t blockCount(const Side& side) {
    std::size_t n = 0;
    for (const auto& packet : side.sent) n += std::holds_alternative<Bytes>(packet) ? 1 : 0;
    return n;
  }

 private:
  void handOver(ClipImageChannel& to, const ClipImageChannel::Packet& packet) {
    if (const auto* message = std::get_if<ControlMessage>(&packet)) {
      to.handle(*message, now);
    } else {
      to.handleBlock(std::get<Bytes>(packet), now);
    }
  }

  static ClipImageChannel::Send sender(Side& side) {
    return [&side](ClipImageChannel::Packet packet) {
      side.sent.push_back(packet);
      if (!side.dropOutgoing) side.inFlight.push_back(std::move(packet));
    };
  }
  static ClipImageChannel::Deliver deliverer(Side& side) {
    return [&side](std::uint32_t id, Bytes png, std::int64_t width, std::int64_t height) {
      side.deliveries.push_back({id, std::move(png), width, height});
      if (side.onDeliver) side.onDeliver(side.deliveries.back());
    };
  }
  static ClipImageChannel::OnEvent recorder(Side& side) {
    return [&side](const ClipImageChannel::Event& event) { side.events.push_back(event); };
  }
};

}  // namespace qs
