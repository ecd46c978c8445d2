/*
 * Plays a remote device against the host over two paths: a connection that carries the verdict,
 * control messages and blocks, and a UDP socket for video and sound. begin() comes first, since
 * openStream() needs the port and the sealer that the handshake yields. readLoop() and
 * streamLoop() fill containers guarded by mutex_, and the waiting methods sleep on changed_ until
 * their condition holds or the limit passes. closeStream() and disconnect() end the two paths in
 * that order.
 */
#include "tests/e2e/remote_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/base/clock.h"
#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/transfer/clip_block.h"
#include "kit/transfer/file_block.h"
#include "kit/wire/video_reassembler.h"

namespace qs::test {

namespace {

using namespace std::chrono_literals;

// How often the device repeats its hello until the host acknowledges it.
constexpr auto helloInterval = 200ms;

}  // namespace

RemoteDevice::RemoteDevice(std::string name) : device_(*DeviceIdentity::fresh()) { options_.name = std::move(name); }

// The stream stops first because its thread seals and opens datagrams through device_.
RemoteDevice::~RemoteDevice() {
  closeStream();
  disconnect();
}

// True means only that the connection was made. A failed handshake shows later, as a zero port, an
// empty pairing code and no verdict.
bool RemoteDevice::begin(std::uint16_t port, bool needsPairing) {
  options_.needsPairing = needsPairing;
  if (!device_.connect(port)) return false;
  device_.run([this](TestDevice& d) {
    const bool ok = d.handshake(options_, outcome_);
    {
      // outcome_ is filled without the lock. Setting handshakeDone_ under it publishes the result,
      // so readers must check the flag before they touch outcome_.
      std::lock_guard guard(mutex_);
      handshakeDone_ = ok;
    }
    changed_.notify_all();
    if (ok) readLoop();
  });
  return true;
}

void RemoteDevice::readLoop() {
  for (;;) {
    auto plain = device_.receivePlaintext();
    if (!plain) break;
    std::lock_guard guard(mutex_);
    // The first plaintext is taken as the verdict whatever its bytes are. Later ones are sorted by
    // their first byte, and what does not decode as a control message is dropped.
    if (!verdict_) {
      verdict_ = std::string(plain->begin(), plain->end());
    } else if (!plain->empty() && (plain->front() == FileBlock::kind || plain->front() == ClipBlock::kind)) {
      blocks_.push_back(std::move(*plain));
    } else if (auto message = ControlMessage::decode(ByteView(*plain))) {
      messages_.push_back(std::move(*message));
    }
    changed_.notify_all();
  }
  changed_.notify_all();
}

std::optional<std::string> RemoteDevice::verdict(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return verdict_.has_value() || device_.finished(); });
  return verdict_;
}

std::uint16_t RemoteDevice::hostUdpPort() const {
  std::lock_guard guard(mutex_);
  return handshakeDone_ && outcome_.hostHello ? outcome_.hostHello->udpPort : 0;
}

std::string RemoteDevice::pairingCode() const {
  std::lock_guard guard(mutex_);
  return handshakeDone_ ? outcome_.pairingCode : std::string();
}

bool RemoteDevice::send(const ControlMessage& message) { return device_.sendMessage(message); }

// Entries are never removed from messages_, so a messageCount() taken before a request works as
// `from` and keeps an older reply from matching. accept runs with mutex_ held and must not call
// methods here that lock it.
std::optional<ControlMessage> RemoteDevice::waitFor(const std::function<bool(const ControlMessage&)>& accept,
                                                    std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<ControlMessage> found;
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < messages_.size(); ++i) {
      if (accept(messages_[i])) {
        found = messages_[i];
        return true;
      }
    }
    return device_.finished();
  });
  return found;
}

std::size_t RemoteDevice::messageCount() const {
  std::lock_guard guard(mutex_);
  return messages_.size();
}

std::optional<Bytes> RemoteDevice::blockData(std::uint8_t kind, std::uint32_t id, std::uint64_t size,
                                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Bytes> out;
  // Each wake rebuilds the data from all stored blocks, so their order of arrival does not matter.
  // For size 10, a block of 6 bytes at offset 0 and one of 4 at offset 6 bring filled to 10 and
  // end the wait. A size of 0 succeeds at once with empty data.
  changed_.wait_for(lock, limit, [&] {
    Bytes data(size);
    std::uint64_t filled = 0;
    for (const Bytes& packet : blocks_) {
      // front() needs a non-empty packet, and readLoop() stores no other kind in blocks_.
      if (packet.front() != kind) continue;
      // Both kinds share one layout: read either as a file block once its kind byte was checked.
      Bytes asFile = packet;
      asFile[0] = FileBlock::kind;
      const auto block = FileBlock::decode(asFile);
      if (!block || block->id != id || !block->isIntact() || block->offset + block->data.size() > size) continue;
      std::copy(block->data.begin(), block->data.end(), data.begin() + static_cast<long>(block->offset));
      filled += block->data.size();
    }
    if (filled < size) return device_.finished();
    out = std::move(data);
    return true;
  });
  return out;
}

bool RemoteDevice::openStream(std::chrono::milliseconds limit) {
  const std::uint16_t port = hostUdpPort();
  if (port == 0 || !device_.datagramSealer()) return false;
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (udp_ < 0 || ::connect(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  // A larger receive buffer, so a keyframe's burst is not lost in the kernel.
  const int size = 8 << 20;
  ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  stopStream_ = false;
  streamThread_ = std::thread([this] { streamLoop(); });
  // streamLoop() sets acknowledged_. After a timeout its thread and socket stay alive until
  // closeStream().
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!acknowledged_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return acknowledged_;
}

bool RemoteDevice::sendDatagram(ByteView plaintext) {
  auto sealer = device_.datagramSealer();
  if (!sealer || udp_ < 0) return false;
  auto sealed = sealer->seal(plaintext);
  if (!sealed) return false;
  {
    // The sealed bytes are kept so that a caller can pass the very same datagram to sendSealed()
    // again.
    std::lock_guard guard(mutex_);
    lastSealed_ = *sealed;
  }
  return sendSealed(*sealed);
}

Bytes RemoteDevice::lastSealed() const {
  std::lock_guard guard(mutex_);
  return lastSealed_;
}

bool RemoteDevice::sendSealed(ByteView sealed) {
  return udp_ >= 0 && ::send(udp_, sealed.data(), sealed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sealed.size());
}

void RemoteDevice::streamLoop() {
  VideoReassembler reassembler;
  auto opener = device_.datagramOpener();
  const std::uint8_t hello[1] = {rawValue(DatagramType::hello)};
  auto lastHello = std::chrono::steady_clock::time_point{};
  std::vector<std::uint8_t> buffer(65536);
  const auto take = [&](std::vector<VideoReassembler::Output> outputs) {
    for (auto& output : outputs) {
      if (output.frame) {
        // The lock covers this branch only: sendDatagram() in the other one takes mutex_ itself
        // and would deadlock under it.
        std::lock_guard guard(mutex_);
        frames_.push_back(std::move(*output.frame));
        ++framesTaken_;
        changed_.notify_all();
      } else {
        // The stream cannot go on without a keyframe: a hello brings one.
        sendDatagram(ByteView(hello, 1));
      }
    }
  };
  while (!stopStream_) {
    const auto now = std::chrono::steady_clock::now();
    if (!acknowledged_ && now - lastHello >= helloInterval) {
      sendDatagram(ByteView(hello, 1));
      lastHello = now;
    }
    pollfd entry{udp_, POLLIN, 0};
    // The 20 ms timeout lets the loop send hellos and nacks and notice stopStream_ even when
    // nothing arrives.
    if (::poll(&entry, 1, 20) > 0) {
      const ssize_t n = ::recv(udp_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        auto plain = opener->open(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        if (plain && !plain->empty()) {
          const auto kind = datagramTypeFromRaw((*plain)[0]);
          if (kind == DatagramType::helloAck) {
            acknowledged_ = true;
          } else if (kind == DatagramType::video || kind == DatagramType::videoParity) {
            // Video counts as an acknowledgement too, since the helloAck datagram itself can be
            // lost.
            acknowledged_ = true;
            take(reassembler.ingest(*plain, monotonicMicros()));
          } else if (kind == DatagramType::audio && plain->size() > 5) {
            std::lock_guard guard(mutex_);
            // Of each 4 bytes from offset 5, the first two form one little-endian sample: 0x34,
            // 0x12 gives 0x1234. An incomplete last group is left out, so 13 bytes give two
            // samples and 12 give one.
            for (std::size_t i = 5; i + 3 < plain->size(); i += 4) {
              sound_.push_back(static_cast<std::int16_t>((*plain)[i] | ((*plain)[i + 1] << 8)));
            }
          }
        }
      }
    }
    const auto micros = monotonicMicros();
    for (const NackDatagram& nack : reassembler.nacks(micros)) sendDatagram(nack.encoded());
    take(reassembler.poll(micros));
  }
}

std::optional<EncodedFrame> RemoteDevice::nextFrame(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Only a frame ends this wait early; a closed stream or connection runs it to the full limit.
  if (!changed_.wait_for(lock, limit, [&] { return !frames_.empty(); })) return std::nullopt;
  EncodedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void RemoteDevice::skipFrames() {
  std::lock_guard guard(mutex_);
  frames_.clear();
}

std::vector<std::int16_t> RemoteDevice::sound() const {
  std::lock_guard guard(mutex_);
  return sound_;
}

void RemoteDevice::closeStream() {
  stopStream_ = true;
  // Joined before the close, because streamLoop() still polls udp_ and the number could be reused.
  // A second call finds nothing to join or close.
  if (streamThread_.joinable()) streamThread_.join();
  if (udp_ >= 0) ::close(udp_);
  udp_ = -1;
}

void RemoteDevice::disconnect() {
  // Comes before join(), as readLoop() returns only once receivePlaintext() yields nothing.
  device_.shutdownConnection();
  device_.join();
  device_.close();
}

}  // namespace qs::test
