#pragma once
// A streaming session's datagram sending, run on the session's own send queue: video frames cut into
// video and parity datagrams, resends of stored chunks, sound, the hello acknowledgements, and the
// counters the statistics read. Everything here belongs to that one queue; the connection and the
// sealer are handed in for each send, as the session read them.
//
// Every datagram of the session is sealed here, just before it leaves, so the sealer's counters go
// out in the order the datagrams do and a device's replay window never sees a later counter before
// an earlier one. Each datagram is sealed straight from its plaintext (the packetizer's buffer, which
// the resend store keeps) into the batch buffer it is sent from, laid out as the network wants it
// (for a relayed session the relay's 17-byte prefix, then sequence, ciphertext and tag): no copy of
// the frame is made on the way. One pass borrows one cipher context. A datagram the sealer refuses
// (its limit) is skipped and the rest go on.
//
// Nothing is dropped at a full socket buffer: what the socket did not take waits, in order, with
// everything sent after it, and the sender asks once to be resumed when the socket has room. While
// it waits, whole frames that have not started wait too; past waitingFrameLimit of them, or
// waitingByteLimit of their bytes, the oldest is dropped whole (counted in droppedFrames()), never
// the rest of a frame that has started to leave. Resends, sound and acknowledgements wait up to
// waitingOtherLimit; beyond it the newest is dropped. An error other than a full buffer loses the
// rest of that pass, as a network loss would (the device's requests repair it).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
  // About a quarter of a second of frames at 60 frames/s: enough to carry a keyframe several times
  // the size of the frames around it through a link slower than its burst, without dropping.
  static constexpr std::size_t waitingFrameLimit = 16;
  static constexpr std::int64_t waitingByteLimit = 12'000'000;
  static constexpr std::size_t waitingOtherLimit = 256;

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

  // Called on the send queue, once each time the socket is found full, with the connection that was
  // full: arrange for resume() to run on the send queue once it has room (DirectFlow::whenWritable).
  using WaitForRoom = std::function<void(const std::shared_ptr<DirectFlow>& connection)>;

  void setWaitForRoom(WaitForRoom waitForRoom) { waitForRoom_ = std::move(waitForRoom); }

  void sendFrame(const EncodedFrame& frame, const Link& link);
  // The stored data datagrams of the newest stored frame with this id, sealed afresh, in the order
  // asked (an index given twice is sent twice); indices beyond the frame are skipped.
  void resend(std::uint32_t frameID, std::span<const std::uint16_t> indices, const Link& link);
  // Pieces of at most 1,100 bytes, each its own datagram with the next sequence number; a number is
  // used up also when its datagram cannot be sealed.
  void sendAudio(ByteView samples, const Link& link);
  // One datagram of its own (a hello acknowledgement), sealed in its turn after everything before it.
  void sendDatagram(ByteView plaintext, const Link& link);
  // The socket has room, or the connection changed: what waits goes on over `link`; without a
  // connection or a sealer, what waits is dropped.
  void resume(const Link& link);
  // The frames and megabits since the last call; the counters start again at 0.
  Stats takeStats();

  // Frames dropped whole while the socket stayed full. Any thread.
  std::uint64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }

  // What is stored and what waits, for tests.
  std::vector<std::uint32_t> storedFrames() const;
  std::int64_t storedBytes() const { return storedBytes_; }
  std::uint32_t nextAudioSequence() const { return audioSequence_; }
  bool waitingForRoom() const { return waitingForRoom_; }
  std::size_t waitingFrames() const { return waitingFrames_; }
  // Sealed datagrams lost to a socket error (not a full buffer); never retried.
  std::uint64_t unsentDatagrams() const { return unsent_; }

 private:
  using Packets = VideoPacketizer::Packets;

  struct Stored {
    std::uint32_t id = 0;
    std::shared_ptr<const Packets> packets;
    std::int64_t bytes = 0;
  };

  // Datagrams to seal and send, in order: a whole frame (parity included), chosen chunks of a stored
  // frame, or one datagram of its own.
  struct Outgoing {
    std::shared_ptr<const Packets> packets;  // frames and resends
    std::vector<std::uint16_t> chunks;       // a resend's chunk indices
    Bytes single;                            // a sound piece or an acknowledgement
    bool wholeFrame = false;
    std::int64_t bytes = 0;  // a whole frame's plaintext bytes
    std::size_t next = 0;    // datagrams sealed so far

    std::size_t count() const;
    ByteView datagram(std::size_t index) const;
    bool video() const { return packets != nullptr; }
  };

  static bool usable(const Link& link) { return link.connection && link.sealer; }
  void enqueue(Outgoing outgoing, const Link& link);
  // Drops the oldest frames that have not started while too many wait.
  void trimWaiting();
  // Sends what was sealed and not yet taken, then seals and sends what waits, until everything has
  // left or the socket is full.
  void pump(const Link& link);
  // Seals up to one system call's worth of the first waiting item into the batch buffer.
  void sealNext(const Link& link);
  void dropWaiting();

  WaitForRoom waitForRoom_;
  VideoPacketizer packetizer_;
  std::deque<Stored> store_;
  std::int64_t storedBytes_ = 0;
  std::int64_t framesSent_ = 0;
  std::int64_t bytesSent_ = 0;
  std::uint32_t audioSequence_ = 0;
  std::uint64_t unsent_ = 0;
  std::atomic<std::uint64_t> droppedFrames_{0};

  std::deque<Outgoing> waiting_;
  std::size_t waitingFrames_ = 0;  // whole frames in waiting_ that have not started
  std::int64_t waitingFrameBytes_ = 0;
  std::size_t waitingOthers_ = 0;  // the other items in waiting_
  bool waitingForRoom_ = false;
  // The pass sealed last: views into batch_, the first `taken_` of them sent.
  Bytes batch_;
  std::vector<ByteView> sealed_;
  std::size_t taken_ = 0;
};

}  // namespace qs
