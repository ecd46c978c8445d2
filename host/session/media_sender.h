#pragma once
// A streaming session's datagram sending, run on the session's own send queue: video frames cut into
// video and parity datagrams, resends of stored chunks, sound, and the counters the statistics read.
// Everything here belongs to that one queue; the connection and the sealer are handed in for each
// send, as the session read them.
//
// Each datagram is sealed straight from its plaintext (the packetizer's buffer, which the resend store
// keeps) into the batch buffer it is sent from, laid out as the network wants it (for a relayed
// session the relay's 17-byte prefix, then sequence, ciphertext and tag): no copy of the frame is
// made on the way. One batch borrows one cipher context. A datagram the sealer refuses (its limit)
// is skipped and the rest go on.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/session/direct_flow.h"
#include "kit/base/bytes.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/relay/relay_route.h"
#include "kit/wire/encoded_frame.h"
#include "kit/wire/video_packetizer.h"

namespace qs {

class MediaSender {
 public:
  // The resend store keeps at most this many frames, and past this many bytes drops frames down to 2.
  static constexpr std::size_t storedFrameLimit = 90;
  static constexpr std::int64_t storedByteLimit = 12'000'000;
  static constexpr std::size_t audioPieceSize = 1100;
  static constexpr std::size_t audioHeaderSize = 5;

  // Where one send goes. Both present, or the send is dropped without a word.
  struct Link {
    std::shared_ptr<DirectFlow> connection;
    std::shared_ptr<DatagramSealer> sealer;
    std::optional<Relay::Token> relayToken;  // a relayed session's token: every datagram is wrapped
  };

  struct Stats {
    std::int64_t frames = 0;
    double megabits = 0;
  };

  void sendFrame(const EncodedFrame& frame, const Link& link);
  // The stored data datagrams of the newest stored frame with this id, sealed afresh, in the order
  // asked (an index given twice is sent twice); indices beyond the frame are skipped.
  void resend(std::uint32_t frameID, std::span<const std::uint16_t> indices, const Link& link);
  // Pieces of at most 1,100 bytes, each its own datagram with the next sequence number; a number is
  // used up also when its datagram cannot be sealed.
  void sendAudio(ByteView samples, const Link& link);
  // The frames and megabits since the last call; the counters start again at 0.
  Stats takeStats();

  // What is stored, for tests.
  std::vector<std::uint32_t> storedFrames() const;
  std::int64_t storedBytes() const { return storedBytes_; }
  std::uint32_t nextAudioSequence() const { return audioSequence_; }
  // Sealed datagrams the socket did not take (a full buffer or an error); never retried.
  std::uint64_t unsentDatagrams() const { return unsent_; }

 private:
  struct Stored {
    std::uint32_t id = 0;
    VideoPacketizer::Packets packets;
    std::int64_t bytes = 0;
  };

  // Seals each plaintext into the batch buffer and sends the batch; the sealed bytes handed to the
  // connection (a loss in the socket is not noticed here).
  std::int64_t sendSealed(std::span<const ByteView> plaintexts, const Link& link);

  VideoPacketizer packetizer_;
  std::deque<Stored> store_;
  std::int64_t storedBytes_ = 0;
  std::int64_t framesSent_ = 0;
  std::int64_t bytesSent_ = 0;
  std::uint32_t audioSequence_ = 0;
  std::uint64_t unsent_ = 0;
  // Reused from batch to batch.
  Bytes batch_;
  std::vector<ByteView> sealed_;
};

}  // namespace qs
