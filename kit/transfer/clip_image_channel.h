#pragma once
// Moves clipboard pictures (PNG within ClipImage's limits) between the two ends of one connection:
// offer, accept, CRC-checked blocks under a window of ClipImage::window blocks, progress, then done
// or cancel with a ClipImage::Reason code. At most one outgoing and one incoming picture: a new local
// picture replaces the one being sent, a new offer from the peer the one being received.
//
// Not thread-safe and owns no queue or timer: every call, setters included, must come from the
// owner's one serial context. `now` is seconds on a monotonic clock of the owner's choice; only
// differences matter. The owner calls tick() regularly (the host every second) for the time-outs.
// send, deliver and onEvent run synchronously inside the calls and must not call back into the
// channel. Bad peer input is answered with clipCancel or ignored; it never throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "kit/base/bytes.h"
#include "kit/transfer/clip_image.h"
#include "kit/wire/control_message.h"

namespace qs {

class ClipImageChannel final {
 public:
  enum class Role { device, host };

  // A control message (clipOffer … clipCancel) or an encoded ClipBlock, for the owner to seal and send.
  using Packet = std::variant<ControlMessage, Bytes>;

  struct Event {
    // Our picture was offered.
    struct Sending {
      std::uint32_t id = 0;
      friend bool operator==(const Sending&, const Sending&) = default;
    };
    // The peer confirmed our picture.
    struct Sent {
      std::uint32_t id = 0;
      friend bool operator==(const Sent&, const Sent&) = default;
    };
    // A picture from the peer was delivered and confirmed.
    struct Received {
      std::uint32_t id = 0;
      std::int64_t width = 0;
      std::int64_t height = 0;
      friend bool operator==(const Received&, const Received&) = default;
    };
    struct Failed {
      bool outgoing = false;
      ClipImage::Reason reason = ClipImage::Reason::failed;
      friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The peer offered a picture while the clipboard right is off.
    struct RefusedWithoutRight {
      friend bool operator==(const RefusedWithoutRight&, const RefusedWithoutRight&) = default;
    };

    std::variant<Sending, Sent, Received, Failed, RefusedWithoutRight> value;
    friend bool operator==(const Event&, const Event&) = default;
  };

  struct Outgoing {
    std::uint32_t id = 0;
    Bytes data;
    bool accepted = false;
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    double lastActivity = 0;
  };

  struct Incoming {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    Bytes sha256;
    // Room for `size` bytes is reserved at acceptance, so appending never reallocates.
    Bytes buffer;
    // Handed to the owner, waiting for delivered(); such a picture does not time out.
    bool delivering = false;
    double lastActivity = 0;
  };

  using Send = std::function<void(Packet)>;
  // A complete picture whose digest, size and chunks were checked; the bytes are the owner's now.
  using Deliver = std::function<void(std::uint32_t id, Bytes png, std::int64_t width, std::int64_t height)>;
  using OnEvent = std::function<void(const Event&)>;

  ClipImageChannel(Role role, Send send, Deliver deliver, OnEvent onEvent);

  // Whether the peer takes part in picture exchange; false until the owner learns it does.
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  // The clipboard right; withdrawing it cancels both pictures with "not-allowed".
  bool allowed() const { return allowed_; }
  void setAllowed(bool allowed);
  // Watching only; setting it cancels both pictures with "watch-only".
  bool watchOnly() const { return watchOnly_; }
  void setWatchOnly(bool watchOnly);

  bool isSending() const { return outgoing_.has_value(); }
  const std::optional<Outgoing>& outgoing() const { return outgoing_; }
  const std::optional<Incoming>& incoming() const { return incoming_; }

  // Starts sending; absent on success, else why nothing was offered (nothing is sent and no event is
  // emitted for a refusal: the caller reports it).
  std::optional<ClipImage::Reason> offer(Bytes png, std::int64_t width, std::int64_t height, double now);

  // Acts on clipOffer, clipAccept, clipProgress, clipDone and clipCancel; ignores every other message.
  void handle(const ControlMessage& message, double now);
  // The plaintext of a sealed message whose first byte is ClipBlock::kind.
  void handleBlock(ByteView packet, double now);

  // The owner's report on a delivered picture: whether it reached the pasteboard. Reports for a
  // picture that is gone, and repeated reports, do nothing.
  void delivered(std::uint32_t id, bool ok);

  void tick(double now);

  // Drops both pictures and disables the channel for good; sends nothing, emits nothing.
  void reset();

 private:
  void handleOffer(const ControlMessage::ClipOffer& offer, double now);
  void handleAccept(std::uint32_t id, double now);
  void handleProgress(std::uint32_t id, std::uint64_t received, double now);
  void handleDone(std::uint32_t id);
  void handleCancel(std::uint32_t id, const std::string& reason);
  void completeIncoming();
  void cancelBoth(ClipImage::Reason reason);
  bool hasPeerParity(std::uint32_t id) const;
  void refuse(std::uint32_t id, ClipImage::Reason reason);
  void failIncoming(ClipImage::Reason reason);
  void pump();
  void report(Event::Failed failed) { onEvent_(Event{failed}); }

  Role role_;
  Send send_;
  Deliver deliver_;
  OnEvent onEvent_;
  bool enabled_ = false;
  bool allowed_ = true;
  bool watchOnly_ = false;
  std::optional<Outgoing> outgoing_;
  std::optional<Incoming> incoming_;
  std::uint32_t nextID_;
  std::uint32_t lastPeerID_ = 0;
};

}  // namespace qs
