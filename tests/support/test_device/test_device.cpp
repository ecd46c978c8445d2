/*
 * Plays the device's end of a host connection over loopback TCP: frames with a length prefix, a
 * handshake, then sealed frames. connect() or acceptRelayed() provides the socket, helloFrame()
 * stores the state that handshake() continues from, and handshake() sets up the ciphers the sealed
 * calls need. Failures come back as false or an empty optional, and each wait for input is
 * bounded, so a silent host cannot block a test forever. run() moves a whole script to a thread of
 * its own; the datagram ciphers sit behind a lock so that other threads can fetch them.
 */
#include "tests/support/test_device/test_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qs::test {

namespace {

// Puts the payload's length in front as four bytes, highest first: 300 bytes of payload give the
// prefix 0, 0, 1, 44.
Bytes framed(ByteView payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out(4 + payload.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

// Also true when the peer has closed or the socket has failed, which the following recv then
// reports. A wait interrupted by a signal starts again with the full limit.
bool waitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  const int waitMillis = static_cast<int>(std::chrono::milliseconds(TestDevice::readLimit).count());
  for (;;) {
    const int n = ::poll(&entry, 1, waitMillis);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

TestDevice::TestDevice(DeviceIdentity identity) : identity_(std::move(identity)) {}

TestDevice::~TestDevice() {
  // The script uses this object and its socket, so its thread has to end before either goes away.
  join();
  close();
  if (listener_ >= 0) ::close(listener_);
}

bool TestDevice::connect(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without this, a small frame could be held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Binds with port 0, so the kernel picks a free port, which is then read back for the caller. A
// return of 0 means that binding or listening failed.
std::uint16_t TestDevice::listenAsRelay() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  if (::listen(listener_, 4) != 0) return 0;
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The accepted connection takes the place of one made by connect(), so all later calls work the
// same on either.
bool TestDevice::acceptRelayed() {
  if (!waitReadable(listener_)) return false;
  fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd_ >= 0;
}

void TestDevice::run(std::function<void(TestDevice&)> script) {
  join();
  // Cleared before the thread starts; afterwards it could overwrite the true that a short script
  // has already set.
  finished_ = false;
  thread_ = std::thread([this, script = std::move(script)] {
    script(*this);
    finished_ = true;
  });
}

void TestDevice::join() {
  if (thread_.joinable()) thread_.join();
}

bool TestDevice::writeAll(const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The time limit applies to each wait and not to the whole read, so bytes that trickle in can take
// longer in total.
bool TestDevice::readExactly(std::uint8_t* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (!waitReadable(fd_)) return false;
    const ssize_t n = ::recv(fd_, into + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool TestDevice::sendRaw(ByteView bytes) { return fd_ >= 0 && writeAll(bytes.data(), bytes.size()); }

bool TestDevice::sendRaw(std::string_view text) {
  return sendRaw(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool TestDevice::sendFrame(ByteView payload) { return sendRaw(framed(payload)); }

std::optional<Bytes> TestDevice::receiveFrame() {
  std::uint8_t header[4];
  if (fd_ < 0 || !readExactly(header, 4)) return std::nullopt;
  const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                               (std::uint32_t(header[2]) << 8) | header[3];
  // Checked before the buffer is allocated: 4194304 bytes (4 MiB) still pass, one more does not,
  // and an empty frame is refused too.
  if (length == 0 || length > (4u << 20)) return std::nullopt;
  Bytes payload(length);
  if (!readExactly(payload.data(), length)) return std::nullopt;
  ++frames_;
  return payload;
}

// Reads byte by byte so that nothing after the newline is taken from the socket; frames that
// follow stay there for receiveFrame(). A carriage return stays in the line.
std::optional<std::string> TestDevice::receiveLine() {
  std::string line;
  for (;;) {
    std::uint8_t byte = 0;
    if (fd_ < 0 || !readExactly(&byte, 1)) return std::nullopt;
    if (byte == '\n') return line;
    line.push_back(static_cast<char>(byte));
  }
}

// Keeps the handshake state as well as returning the bytes, so a test can send the hello itself
// and then call handshake() with helloAlreadySent.
std::optional<Bytes> TestDevice::helloFrame(const Options& options) {
  auto state = Handshake::clientHello(identity_, options.name, options.hardened, options.needsPairing);
  if (!state) return std::nullopt;
  auto hello = state->hello.encode();
  if (!hello) return std::nullopt;
  state_.emplace(std::move(state).value());
  return framed(*hello);
}

// With helloAlreadySent, helloFrame() must have succeeded before, because its state is used here.
// The outcome is filled step by step, so after a failure it still holds what was learned up to
// then.
bool TestDevice::handshake(const Options& options, Outcome& outcome, bool helloAlreadySent) {
  if (!helloAlreadySent) {
    const auto hello = helloFrame(options);
    if (!hello || !sendRaw(*hello)) return false;
  }
  const auto hostFrame = receiveFrame();
  if (!hostFrame) return false;
  auto hostHello = Handshake::decode<HostHello>(*hostFrame);
  if (!hostHello) return false;
  outcome.hostHello = *hostHello;
  const auto suite = Handshake::checkNegotiatedSuite(*hostHello, *state_);
  if (!suite) return false;
  outcome.suite = suite.value();
  auto revealed = Handshake::clientReveal(*state_, *hostHello, identity_, options.needsPairing);
  if (!revealed) return false;
  // Changes only the reveal that is sent; the keys and transcript from clientReveal() stay as they
  // were computed.
  if (options.changePairingBit) revealed->reveal.needsPairing = !options.needsPairing;
  const auto reveal = revealed->reveal.encode();
  if (!reveal || !sendFrame(*reveal)) return false;
  const auto proofFrame = receiveFrame();
  if (!proofFrame) return false;
  const auto proof = Handshake::decode<HostProof>(*proofFrame);
  if (!proof) return false;
  outcome.proofVerified = Handshake::verifyHost(proof->signature, *hostHello, revealed->transcript).ok();
  outcome.pairingCode = revealed->keys.pairingCode;
  // A device talks to no host that failed to prove itself: nothing can be sealed to it afterwards.
  if (!outcome.proofVerified) return false;
  ciphers_ = ciphers(revealed->keys, SessionKeys::Side::device);
  if (ciphers_) {
    // Another thread may be copying these pointers through the getters at this moment.
    std::lock_guard guard(datagramLock_);
    datagramSealer_ = ciphers_->datagramSealer;
    datagramOpener_ = ciphers_->datagramOpener;
  }
  return ciphers_.has_value();
}

std::shared_ptr<DatagramSealer> TestDevice::datagramSealer() const {
  std::lock_guard guard(datagramLock_);
  return datagramSealer_;
}

std::shared_ptr<DatagramOpener> TestDevice::datagramOpener() const {
  std::lock_guard guard(datagramLock_);
  return datagramOpener_;
}

void TestDevice::readUntilClosed(Outcome& outcome) {
  for (;;) {
    const auto frame = receiveFrame();
    if (!frame) {
      outcome.closed = true;
      return;
    }
    // Without ciphers, frames are still read and counted, but nothing is opened.
    if (!ciphers_) continue;
    auto opened = ciphers_->opener.open(*frame);
    if (!opened) continue;
    const Bytes& plain = opened.value();
    // The first frame that opens is kept as text, as the verdict; those after it are decoded as
    // control messages, and any that do not decode are dropped.
    if (!outcome.verdict) {
      outcome.verdict = std::string(plain.begin(), plain.end());
      continue;
    }
    if (auto message = ControlMessage::decode(ByteView(plain))) outcome.messages.push_back(std::move(*message));
  }
}

bool TestDevice::sendMessage(const ControlMessage& message) {
  if (!ciphers_) return false;
  const auto encoded = message.encoded();
  if (!encoded) return false;
  auto sealed = ciphers_->sealer.seal(*encoded);
  return sealed && sendFrame(sealed.value());
}

// Seals the bytes as given, without encoding a ControlMessage, so a test can send content that is
// not a valid message.
bool TestDevice::sendPlaintext(ByteView plaintext) {
  if (!ciphers_) return false;
  auto sealed = ciphers_->sealer.seal(plaintext);
  return sealed && sendFrame(sealed.value());
}

std::optional<Bytes> TestDevice::receivePlaintext() {
  if (!ciphers_) return std::nullopt;
  const auto frame = receiveFrame();
  if (!frame) return std::nullopt;
  auto opened = ciphers_->opener.open(*frame);
  if (!opened) return std::nullopt;
  return std::move(opened).value();
}

// Throws away whatever still arrives. False means no input came within the limit; a reset counts
// as closed, just like an orderly end.
bool TestDevice::waitClosed() {
  std::uint8_t buffer[4096];
  for (;;) {
    if (fd_ < 0 || !waitReadable(fd_)) return false;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

// Keeps the descriptor open, unlike close(), so a script thread blocked on it wakes up and its
// number cannot be reused meanwhile.
void TestDevice::shutdownConnection() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TestDevice::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends only the sending direction: the host sees the end of stream, and its replies can still be
// read.
void TestDevice::finishSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TestDevice::endAcknowledged() const {
  if (fd_ < 0) return false;
  // After finishSending() the socket stays in FIN_WAIT1 until the end of stream is acknowledged,
  // so a test can poll this for the change.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // Past FIN_WAIT1, the host's kernel has taken the end of stream in.
  return info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT;
}

void TestDevice::reset() {
  if (fd_ < 0) return;
  // A zero linger time makes the close send a reset instead of the orderly end of stream.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

}  // namespace qs::test
