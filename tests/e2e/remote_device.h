#pragma once
// The test device in a whole session with the real host: the handshake (asking to pair or not),
// then a reader that keeps every sealed message the host sends, so the test can wait for one while
// it sends its own; and, once the host streams, the datagram side: hello until acknowledged, video
// reassembled (with the resend requests the reassembler asks for) and sound kept in order.
//
// The control side runs on the TestDevice's thread, the datagram side on a thread of its own; the
// test's thread calls everything here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/wire/control_message.h"
#include "kit/wire/encoded_frame.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {

class RemoteDevice {
 public:
  explicit RemoteDevice(std::string name);
  ~RemoteDevice();
  RemoteDevice(const RemoteDevice&) = delete;
  RemoteDevice& operator=(const RemoteDevice&) = delete;

  const DeviceIdentity& identity() const { return device_.identity(); }
  TestDevice& device() { return device_; }

  // Connects to the host's control port and runs the handshake and the reader on the device thread.
  bool begin(std::uint16_t port, bool needsPairing);
  // The host's verdict ("accepted" or a refusal), once it came.
  std::optional<std::string> verdict(std::chrono::milliseconds limit);
  std::uint16_t hostUdpPort() const;
  std::string pairingCode() const;
  bool closed() const { return device_.finished(); }

  bool send(const ControlMessage& message);
  // The first message since `from` (an index into everything received) that the predicate takes.
  std::optional<ControlMessage> waitFor(const std::function<bool(const ControlMessage&)>& accept,
                                        std::chrono::milliseconds limit, std::size_t from = 0);
  std::size_t messageCount() const;
  // The data of the host's transfer blocks of `kind` (1 file, 2 picture) for transfer `id`, put
  // together by offset, once `size` bytes have arrived.
  std::optional<Bytes> blockData(std::uint8_t kind, std::uint32_t id, std::uint64_t size,
                                 std::chrono::milliseconds limit);

  // Datagrams: says hello to the host's datagram port until it answers, then takes the stream.
  bool openStream(std::chrono::milliseconds limit);
  // A plaintext sealed with the device's datagram keys and sent on the stream's socket; the sealed
  // bytes are kept in lastSealed() so a test can replay them.
  bool sendDatagram(ByteView plaintext);
  Bytes lastSealed() const;
  bool sendSealed(ByteView sealed);
  // The next reassembled frame, in order.
  std::optional<EncodedFrame> nextFrame(std::chrono::milliseconds limit);
  // Drops the frames received so far.
  void skipFrames();
  // The left channel of the sound received so far.
  std::vector<std::int16_t> sound() const;
  int framesReceived() const { return framesTaken_.load(); }
  void closeStream();

  // Ends the control connection (the device goes away) and waits for the reader.
  void disconnect();

 private:
  void readLoop();
  void streamLoop();

  TestDevice device_;
  TestDevice::Options options_;
  TestDevice::Outcome outcome_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool handshakeDone_ = false;
  std::optional<std::string> verdict_;
  std::vector<ControlMessage> messages_;
  std::vector<Bytes> blocks_;  // file and picture blocks, as they came

  int udp_ = -1;
  std::thread streamThread_;
  std::atomic<bool> stopStream_{false};
  std::atomic<bool> acknowledged_{false};
  std::atomic<int> framesTaken_{0};
  std::deque<EncodedFrame> frames_;
  std::vector<std::int16_t> sound_;
  Bytes lastSealed_;
};

}  // namespace qs::test
