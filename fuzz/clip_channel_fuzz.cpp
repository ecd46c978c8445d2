// Drives a host picture channel with a script of peer messages, picture blocks, local offers, delivery
// reports, right changes and clock ticks read from the input. Whatever the peer sends, the channel
// never buffers more than the announced size, never sends past its window and never throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/fuzz_input.h"
#include "kit/transfer/clip_block.h"
#include "kit/transfer/clip_image_channel.h"

namespace {

using qs::Bytes;
using qs::ClipImageChannel;
using qs::ControlMessage;
using qs::fuzzCheck;

// Builds the value from four input bytes, first byte highest: 0, 0, 1, 2 give 258.
std::uint32_t u32(qs::FuzzInput& in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in.byte();
  return v;
}

std::uint64_t u64(qs::FuzzInput& in) { return (std::uint64_t{u32(in)} << 32) | u32(in); }

// A small well-formed PNG for local offers: 1 × 1 grey.
const Bytes& smallPng() {
  static const Bytes png = {137, 80, 78, 71, 13,  10, 26,  10, 0,   0,   0,   13,  73,  72,  68,  82, 0,
                            0,   0,  0,  1,  0,   0,  0,   1,  8,   0,   0,   0,   0,   58,  126, 155, 85,
                            0,   0,  0,  10, 73,  68, 65,  84, 120, 156, 99,  96,  0,   0,   0,   2,   0,
                            1,   72, 175, 164, 113, 0, 0,   0,  0,   73,  69,  78,  68,  174, 66,  96,  130};
  return png;
}

// Runs after each script step, so a broken bound shows at the step that caused it.
void checkInvariants(const ClipImageChannel& channel) {
  if (const auto& in = channel.incoming()) {
    // Together the two checks cap what the peer can make the host hold: the buffer by the
    // announced size, the announced size by maxBytes.
    fuzzCheck(in->buffer.size() <= in->size);
    fuzzCheck(in->size <= qs::ClipImage::maxBytes);
  }
  if (const auto& out = channel.outgoing()) {
    // Acked may not pass sent, which also keeps the difference in the window check below from
    // going under zero.
    fuzzCheck(out->acked <= out->sent && out->sent <= out->data.size());
    fuzzCheck(out->sent - out->acked <= qs::ClipImage::window * qs::ClipImage::blockSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qs::FuzzInput in(data, size);
  // Written by the delivery callback and read by case 8. Declared before the channel, so they
  // outlive the callback that refers to them.
  std::uint32_t pendingDelivery = 0;
  bool hasDelivery = false;
  ClipImageChannel channel(
      ClipImageChannel::Role::host,
      [](ClipImageChannel::Packet packet) {
        if (const auto* block = std::get_if<Bytes>(&packet)) {
          // A block must carry at least one byte after its header and at most blockSize.
          fuzzCheck(block->size() > qs::ClipBlock::headerSize &&
                    block->size() <= qs::ClipBlock::headerSize + qs::ClipImage::blockSize);
        }
      },
      [&](std::uint32_t id, Bytes png, std::int64_t, std::int64_t) {
        // A picture is handed over only with content and within the size limit, whatever the offer
        // claimed.
        fuzzCheck(!png.empty() && png.size() <= qs::ClipImage::maxBytes);
        pendingDelivery = id;
        hasDelivery = true;
      },
      [](const ClipImageChannel::Event&) {});
  channel.setEnabled(true);
  // The script's own clock: only case 7 moves it, and never backwards, so a run repeats exactly.
  double now = 0;

  while (!in.done()) {
    // One byte picks each step by its remainder: 24 picks case 2.
    switch (in.byte() % 11) {
      case 0: {
        ControlMessage::ClipOffer offer;
        offer.id = u32(in);
        // Mostly sizes a script can fill; sometimes any 64-bit value.
        offer.size = (in.byte() & 1) ? u64(in) : in.byte() * 64 + in.byte();
        // The cast lets negative sizes through as well as zero and huge ones.
        offer.width = static_cast<std::int64_t>(u64(in));
        offer.height = static_cast<std::int64_t>(u64(in));
        // 0 to 39 bytes, so digests shorter and longer than the 32 of SHA-256 occur too.
        const auto digest = in.bytes(in.byte() % 40);
        offer.sha256.assign(digest.begin(), digest.end());
        channel.handle(ControlMessage(offer), now);
        break;
      }
      case 1: channel.handle(ControlMessage(ControlMessage::ClipAccept{u32(in)}), now); break;
      case 2: {
        const std::uint32_t id = u32(in);
        channel.handle(ControlMessage(ControlMessage::ClipProgress{id, u64(in)}), now);
        break;
      }
      case 3: channel.handle(ControlMessage(ControlMessage::ClipDone{u32(in)}), now); break;
      case 4: {
        const std::uint32_t id = u32(in);
        const auto reason = in.bytes(in.byte() % 16);
        channel.handle(ControlMessage(ControlMessage::ClipCancel{id, std::string(reason.begin(), reason.end())}), now);
        break;
      }
      case 5: {
        // A block for the incoming picture at its current offset, with a right or wrong CRC.
        const auto& incoming = channel.incoming();
        // Without an incoming picture the test stops early and reads no choice byte; the id then
        // comes from the input.
        const std::uint32_t id = incoming && (in.byte() & 1) ? incoming->id : u32(in);
        const std::uint64_t offset = incoming && (in.byte() & 1) ? incoming->buffer.size() : u64(in);
        const std::size_t n = in.byte() * 4 + in.byte();
        const auto bytes = in.bytes(n);
        auto block = qs::ClipBlock::make(id, offset, Bytes(bytes.begin(), bytes.end()));
        // Flipping one bit after make() has set the checksum leaves it wrong for these bytes.
        if (in.byte() & 1) block.crc ^= 1;
        channel.handleBlock(block.encoded(), now);
        break;
      }
      case 6: {
        const auto raw = in.bytes(in.byte() % 64);
        channel.handleBlock(raw, now);
        break;
      }
      case 7: now += in.byte() / 8.0; channel.tick(now); break;
      // Steps of an eighth: byte 20 advances the clock by 2.5.
      case 8:
        // The flag is never cleared, so the same id can be reported again, even after its transfer
        // has ended.
        if (hasDelivery) channel.delivered(pendingDelivery, in.byte() & 1);
        else channel.delivered(u32(in), true);
        break;
      case 9: {
        const std::uint8_t flags = in.byte();
        // Bit 0 picks the setter, bit 1 the value: 3 calls setAllowed(true), 2 calls
        // setWatchOnly(true).
        if (flags & 1) channel.setAllowed(flags & 2);
        else channel.setWatchOnly(flags & 2);
        break;
      }
      case 10: channel.offer(smallPng(), 1, 1, now); break;
    }
    checkInvariants(channel);
  }
  // Wherever the script stopped, reset must leave no transfer in either direction.
  channel.reset();
  fuzzCheck(!channel.isSending() && !channel.incoming());
  return 0;
}
