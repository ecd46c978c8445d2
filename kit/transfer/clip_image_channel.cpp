/*
 * Keeps two independent optional states, one for the picture being sent and one for the picture
 * being received, and moves them along on peer messages, blocks and ticks. An outgoing picture
 * goes from offer() to the peer's accept, then through pump(), which runs again on each valid
 * progress message until done or cancel clears it. An incoming one goes from handleOffer() through
 * handleBlock() to completeIncoming() and then waits for the owner's delivered(). Paths that give
 * up on a picture clear its state before they send or report anything.
 */
#include "kit/transfer/clip_image_channel.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kit/crypto/hash.h"
#include "kit/transfer/clip_block.h"
#include "kit/transfer/png_header.h"

namespace qs {

namespace {

using Reason = ClipImage::Reason;

// The window counted in bytes: more than this unacknowledged and pump() waits for clipProgress.
constexpr std::uint64_t windowBytes = ClipImage::window * ClipImage::blockSize;
// Length of a SHA-256 digest in bytes; an offer with any other length is refused before a buffer
// is reserved.
constexpr std::size_t digestSize = 32;

// Both ends run this same test, so offer() turns down a picture that completeIncoming() on the
// other side would reject.
bool matchesAnnounced(ByteView png, std::int64_t width, std::int64_t height) {
  const auto size = PngHeader::dimensions(png);
  return size && size->width == width && size->height == height && PngHeader::isWellFormed(png);
}

}  // namespace

// The host numbers its pictures 2, 4, 6 and the device 1, 3, 5. The two directions never share an
// id, so handleCancel() can tell from the id alone which picture is meant.
ClipImageChannel::ClipImageChannel(Role role, Send send, Deliver deliver, OnEvent onEvent)
    : role_(role),
      send_(std::move(send)),
      deliver_(std::move(deliver)),
      onEvent_(std::move(onEvent)),
      nextID_(role == Role::host ? 2 : 1) {}

void ClipImageChannel::setAllowed(bool allowed) {
  allowed_ = allowed;
  if (!allowed) cancelBoth(Reason::notAllowed);
}

void ClipImageChannel::setWatchOnly(bool watchOnly) {
  watchOnly_ = watchOnly;
  if (watchOnly) cancelBoth(Reason::watchOnly);
}

// Only the outgoing picture produces a Failed event; the incoming one is just cancelled towards
// the peer. If it was already with the owner, the later delivered() call finds nothing and does
// nothing.
void ClipImageChannel::cancelBoth(Reason reason) {
  if (outgoing_) {
    // Copied first because reset() destroys the state that holds the id.
    const std::uint32_t id = outgoing_->id;
    outgoing_.reset();
    refuse(id, reason);
    report({true, reason});
  }
  if (incoming_) {
    const std::uint32_t id = incoming_->id;
    incoming_.reset();
    refuse(id, reason);
  }
}

std::optional<Reason> ClipImageChannel::offer(Bytes png, std::int64_t width, std::int64_t height, double now) {
  if (!enabled_) return Reason::failed;
  if (watchOnly_) return Reason::watchOnly;
  if (!allowed_) return Reason::notAllowed;
  if (const auto reason = ClipImage::check(png.size(), width, height)) return reason;
  if (!matchesAnnounced(png, width, height)) return Reason::notAnImage;
  const auto digest = sha256(png);
  if (!digest) return Reason::failed;

  // Reached only when the new picture has passed all the tests, so a refused offer leaves a
  // running transfer alone. The replaced picture is cancelled towards the peer without a Failed
  // event.
  if (outgoing_) {
    const std::uint32_t replaced = outgoing_->id;
    outgoing_.reset();
    refuse(replaced, Reason::replaced);
  }
  const std::uint32_t id = nextID_;
  nextID_ += 2;
  // Read before the bytes are moved into outgoing_, after which png no longer tells the size.
  const std::uint64_t size = png.size();
  outgoing_ = Outgoing{id, std::move(png), false, 0, 0, now};
  send_(ControlMessage(ControlMessage::ClipOffer{id, size, width, height, Bytes(digest->begin(), digest->end())}));
  onEvent_(Event{Event::Sending{id}});
  return std::nullopt;
}

void ClipImageChannel::handle(const ControlMessage& message, double now) {
  if (!enabled_) return;
  if (const auto* m = message.as<ControlMessage::ClipOffer>()) {
    handleOffer(*m, now);
  } else if (const auto* accept = message.as<ControlMessage::ClipAccept>()) {
    handleAccept(accept->id, now);
  } else if (const auto* progress = message.as<ControlMessage::ClipProgress>()) {
    handleProgress(progress->id, progress->received, now);
  } else if (const auto* done = message.as<ControlMessage::ClipDone>()) {
    handleDone(done->id);
  } else if (const auto* cancel = message.as<ControlMessage::ClipCancel>()) {
    handleCancel(cancel->id, cancel->reason);
  }
}

bool ClipImageChannel::hasPeerParity(std::uint32_t id) const {
  if (role_ == Role::host) return id % 2 == 1;
  return id % 2 == 0 && id != 0;
}

void ClipImageChannel::handleOffer(const ControlMessage::ClipOffer& offer, double now) {
  // Peer ids must have the peer's parity and keep rising, so a repeated or older offer is refused
  // without touching the picture being received.
  if (!hasPeerParity(offer.id) || offer.id <= lastPeerID_) {
    refuse(offer.id, Reason::failed);
    return;
  }
  // Recorded before the remaining tests, so a refused offer uses up its id too: after a refused 5,
  // a host accepts 7 but not 5 again.
  lastPeerID_ = offer.id;
  if (watchOnly_) {
    refuse(offer.id, Reason::watchOnly);
    return;
  }
  if (!allowed_) {
    refuse(offer.id, Reason::notAllowed);
    onEvent_(Event{Event::RefusedWithoutRight{}});
    return;
  }
  if (const auto reason = ClipImage::check(offer.size, offer.width, offer.height)) {
    refuse(offer.id, *reason);
    report({false, *reason});
    return;
  }
  if (offer.sha256.size() != digestSize) {
    refuse(offer.id, Reason::failed);
    return;
  }
  Incoming incoming{offer.id, offer.size, offer.width, offer.height, offer.sha256, {}, false, now};
  // The size passed the limits above, so this reserves at most ClipImage::maxBytes.
  incoming.buffer.reserve(offer.size);
  // Overwrites a picture still being received without sending clipCancel for it. Late blocks or a
  // late delivered() with the old id no longer match and are ignored.
  incoming_ = std::move(incoming);
  send_(ControlMessage(ControlMessage::ClipAccept{offer.id}));
}

void ClipImageChannel::handleAccept(std::uint32_t id, double now) {
  // A second accept is ignored, so it cannot restart the time-out.
  if (!outgoing_ || outgoing_->id != id || outgoing_->accepted) return;
  outgoing_->accepted = true;
  outgoing_->lastActivity = now;
  pump();
}

void ClipImageChannel::handleProgress(std::uint32_t id, std::uint64_t received, double now) {
  if (!outgoing_ || outgoing_->id != id || !outgoing_->accepted) return;
  // `received` is a running byte total, not a block count. Keeping it between acked and sent means
  // that sent - acked in pump() cannot wrap below zero.
  if (received < outgoing_->acked || received > outgoing_->sent) return;
  outgoing_->acked = received;
  outgoing_->lastActivity = now;
  pump();
}

void ClipImageChannel::handleDone(std::uint32_t id) {
  if (!outgoing_ || outgoing_->id != id || !outgoing_->accepted) return;
  // Done counts only after the last byte was sent. acked is not compared, because the last block
  // gets no progress message.
  if (outgoing_->sent != outgoing_->data.size()) return;
  outgoing_.reset();
  onEvent_(Event{Event::Sent{id}});
}

// A cancel is not answered. For a picture being received, the state is dropped silently and the
// peer's reason is not used.
void ClipImageChannel::handleCancel(std::uint32_t id, const std::string& reason) {
  if (outgoing_ && outgoing_->id == id) {
    outgoing_.reset();
    report({true, ClipImage::reasonFromCode(reason)});
  } else if (incoming_ && incoming_->id == id) {
    incoming_.reset();
  }
}

void ClipImageChannel::handleBlock(ByteView packet, double now) {
  if (!enabled_ || !incoming_ || incoming_->delivering) return;
  const auto block = ClipBlock::decode(packet);
  // Blocks of a replaced or cancelled picture may still be on their way, so a foreign id is
  // ignored instead of failing the current picture.
  if (!block || block->id != incoming_->id) return;

  Incoming& in = *incoming_;
  const std::uint64_t have = in.buffer.size();
  const std::uint64_t n = block->data.size();
  // Blocks must arrive in order and without gaps. For a picture of 40,000 bytes, after a first
  // block of 32,768 the next must start at offset 32,768 and hold 1 to 7,232 bytes. The
  // subtraction cannot wrap, since the buffer never grows beyond in.size.
  const bool valid = block->offset == have && n > 0 && n <= ClipImage::blockSize && n <= in.size - have &&
                     block->isIntact();
  if (!valid) {
    failIncoming(Reason::failed);
    return;
  }
  in.buffer.insert(in.buffer.end(), block->data.begin(), block->data.end());
  in.lastActivity = now;
  if (in.buffer.size() < in.size) {
    send_(ControlMessage(ControlMessage::ClipProgress{in.id, in.buffer.size()}));
    return;
  }
  completeIncoming();
}

// The last block is not acknowledged with clipProgress: the sender learns of success from clipDone.
void ClipImageChannel::completeIncoming() {
  Incoming& in = *incoming_;
  const auto digest = sha256(in.buffer);
  const bool digestMatches = digest && std::equal(digest->begin(), digest->end(), in.sha256.begin(), in.sha256.end());
  if (!digestMatches || !matchesAnnounced(in.buffer, in.width, in.height)) {
    failIncoming(Reason::notAnImage);
    return;
  }
  // The entry stays without its bytes, because delivered() still needs the id and the sides.
  Bytes png = std::move(in.buffer);
  in.buffer = Bytes();
  in.delivering = true;
  deliver_(in.id, std::move(png), in.width, in.height);
}

// Needs a present incoming_ and destroys it, so callers holding a reference into it must return
// right after this call.
void ClipImageChannel::failIncoming(Reason reason) {
  const std::uint32_t id = incoming_->id;
  incoming_.reset();
  refuse(id, reason);
  report({false, reason});
}

void ClipImageChannel::delivered(std::uint32_t id, bool ok) {
  if (!incoming_ || incoming_->id != id || !incoming_->delivering) return;
  const Incoming in = std::move(*incoming_);
  incoming_.reset();
  if (ok) {
    send_(ControlMessage(ControlMessage::ClipDone{id}));
    onEvent_(Event{Event::Received{id, in.width, in.height}});
  } else {
    refuse(id, Reason::notAnImage);
    report({false, Reason::notAnImage});
  }
}

void ClipImageChannel::tick(double now) {
  if (outgoing_) {
    // An offer made at 100.0 and not accepted fails on the first tick after 110.0. Once accepted,
    // the picture has 15 seconds from the latest accept or progress message.
    const double limit = outgoing_->accepted ? ClipImage::transferTimeout : ClipImage::offerTimeout;
    if (now - outgoing_->lastActivity > limit) {
      const std::uint32_t id = outgoing_->id;
      outgoing_.reset();
      refuse(id, Reason::timeout);
      report({true, Reason::timeout});
    }
  }
  if (incoming_ && !incoming_->delivering && now - incoming_->lastActivity > ClipImage::transferTimeout) {
    failIncoming(Reason::timeout);
  }
}

void ClipImageChannel::reset() {
  outgoing_.reset();
  incoming_.reset();
  enabled_ = false;
}

// Only sends clipCancel; clearing the state and reporting to the owner are left to the caller.
void ClipImageChannel::refuse(std::uint32_t id, Reason reason) {
  send_(ControlMessage(ControlMessage::ClipCancel{id, std::string(ClipImage::text(reason))}));
}

void ClipImageChannel::pump() {
  if (!outgoing_ || !outgoing_->accepted) return;
  Outgoing& out = *outgoing_;
  // With a window of 4 × 32,768 = 131,072 bytes, a picture of 300,000 bytes starts with four
  // blocks and stops. Progress of 32,768 then lets out one more, and the tenth and last block
  // holds 5,088 bytes.
  while (out.sent < out.data.size() && out.sent - out.acked < windowBytes) {
    const std::uint64_t n = std::min<std::uint64_t>(out.data.size() - out.sent, ClipImage::blockSize);
    const auto first = out.data.begin() + static_cast<std::ptrdiff_t>(out.sent);
    const ClipBlock block = ClipBlock::make(out.id, out.sent, Bytes(first, first + static_cast<std::ptrdiff_t>(n)));
    out.sent += n;
    send_(block.encoded());
  }
}

}  // namespace qs
