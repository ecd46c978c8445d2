#pragma once
// A real second party for host tests: the device side of the handshake (the kit's client side), the
// device's session ciphers, sealed control messages both ways, raw frames and bytes for bad input,
// and, on a relayed route, the relay's part on the same connection (its first line, then reading
// the host's preamble).
//
// Its I/O is blocking, on plain loopback sockets, and runs on a thread of its own (run()), so the
// test's thread stays free to pump the host's executors until finished() holds. Every read gives up
// after readLimit of real time, so a broken host fails the test rather than hanging it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/handshake.h"
#include "kit/channel/session_ciphers.h"
#include "kit/wire/control_message.h"

namespace qs::test {

class TestDevice {
 public:
  static constexpr std::chrono::seconds readLimit{20};

  struct Options {
    std::string name = "Test Phone";
    bool hardened = false;      // offer the hardened suite
    bool needsPairing = false;  // ask to pair, in the hello and the reveal
    bool changePairingBit = false;  // the reveal says the opposite of the hello
  };

  struct Outcome {
    std::optional<HostHello> hostHello;
    CipherSuite suite = CipherSuite::classic;
    std::string pairingCode;
    bool proofVerified = false;
    std::optional<std::string> verdict;     // the sealed first message's text
    std::vector<ControlMessage> messages;  // every later sealed message, until the host closed
    bool closed = false;                   // the host closed the connection
  };

  explicit TestDevice(DeviceIdentity identity);
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  const DeviceIdentity& identity() const { return identity_; }

  // Direct route: connects to the host's control listener. Any thread (the kernel completes it).
  bool connect(std::uint16_t port);
  // Relayed route: a loopback listener that plays the relay's end of the session connection.
  std::uint16_t listenAsRelay();

  // Runs the script on the device's thread; finished() turns true when it returns.
  void run(std::function<void(TestDevice&)> script);
  bool finished() const { return finished_.load(); }
  // Frames read so far (handshake frames included); any thread.
  int framesReceived() const { return frames_.load(); }
  void join();

  // ---- Steps for scripts (device thread) ----
  bool acceptRelayed();
  bool sendRaw(ByteView bytes);
  bool sendRaw(std::string_view text);
  bool sendFrame(ByteView payload);
  // The frame, or absent when the connection closed, failed or stayed silent for readLimit.
  std::optional<Bytes> receiveFrame();
  // One line without its line feed; absent like receiveFrame.
  std::optional<std::string> receiveLine();
  // The frame that carries this hello, for sending it in one write with the relay's line.
  std::optional<Bytes> helloFrame(const Options& options);
  // Sends the hello (unless helloFrame() already made and the caller sent it), reads the host's hello,
  // reveals, reads the proof and installs the ciphers. False at the first step that fails.
  bool handshake(const Options& options, Outcome& outcome, bool helloAlreadySent = false);
  // After a handshake: the verdict, then every message until the host closes.
  void readUntilClosed(Outcome& outcome);
  bool sendMessage(const ControlMessage& message);
  // The device's datagram ciphers once a handshake has installed them (null before); any thread.
  std::shared_ptr<DatagramSealer> datagramSealer() const;
  std::shared_ptr<DatagramOpener> datagramOpener() const;
  // After a handshake: any plaintext sealed as one frame (file and picture blocks, bad JSON).
  bool sendPlaintext(ByteView plaintext);
  // After a handshake: the next frame opened (the verdict is the first); absent when the connection
  // closed, stayed silent for readLimit or the frame did not open.
  std::optional<Bytes> receivePlaintext();
  // Reads until the host closes; true when it did (rather than the read limit passing).
  bool waitClosed();
  // Shuts the connection both ways from any thread: a read blocked on the device's thread ends.
  void shutdownConnection();
  void close();
  // Ends the device's sending (the host reads the end of stream) and keeps the socket; any thread
  // once no script uses the connection.
  void finishSending();
  // Whether the host's side has acknowledged that end, so its kernel holds it; any thread, as above.
  bool endAcknowledged() const;
  // Closes with a reset (a device whose connection broke), not the orderly end of stream.
  void reset();

 private:
  bool writeAll(const std::uint8_t* data, std::size_t size);
  bool readExactly(std::uint8_t* into, std::size_t size);

  DeviceIdentity identity_;
  int fd_ = -1;
  int listener_ = -1;
  std::optional<Handshake::ClientState> state_;
  std::optional<SessionCiphers> ciphers_;
  mutable std::mutex datagramLock_;
  std::shared_ptr<DatagramSealer> datagramSealer_;  // under datagramLock_
  std::shared_ptr<DatagramOpener> datagramOpener_;  // under datagramLock_
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::atomic<int> frames_{0};
};

}  // namespace qs::test
