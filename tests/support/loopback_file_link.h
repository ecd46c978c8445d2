#pragma once
// A host file engine and a client file engine back to back over a real loopback TCP connection, the
// way a session carries them: every packet is sealed by its side's session cipher and sent as one
// frame, and the other side opens the frame and hands the plaintext to its engine (a block when the
// first byte is the file block kind, else a control message). A side's engine, socket and ciphers
// share one serial executor of a small pool, so its ciphers are only ever used on that queue.
//
// Besides the engines, sendRaw() sends a file's bytes from host to client as sealed frames of a
// given size with no engine at all: the reference the transfer benchmark sets the engines against.
//
// Shared by the loopback test and the transfer benchmark, so it uses no GoogleTest. Waiting calls
// are for the test's or benchmark's own thread, never for a task of the pool.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "kit/base/asio_executor.h"
#include "kit/base/bytes.h"
#include "kit/channel/session_ciphers.h"
#include "kit/channel/session_keys.h"
#include "kit/transfer/file_block.h"
#include "kit/transfer/file_limits.h"
#include "kit/transfer/file_transfer_hub.h"
#include "kit/wire/control_message.h"
#include "kit/wire/framed_connection.h"
#include "tests/kit/channel/cipher_test_support.h"

namespace qs {

class LoopbackFileLink {
 public:
  using Hub = FileTransferHub;
  using Event = Hub::Event;

  struct Options {
    CipherSuite suite = CipherSuite::classic;
    // Sending pace of each engine.
    std::uint64_t hostPace = FileLimits::bytesPerSecond;
    std::uint64_t clientPace = FileLimits::bytesPerSecond;
  };

  // Connects the two sides and starts both engines on their download folders. error() says why
  // when that failed; nothing else may be used then.
  LoopbackFileLink(const std::string& hostFolder, const std::string& clientFolder, Options options)
      : pool_(std::make_unique<ExecutorPool>(threadCount)) {
    host_.queue = pool_->makeExecutor();
    client_.queue = pool_->makeExecutor();
    if (!connect()) return;
    const SessionKeys keys = testing::testKeys(options.suite);
    auto hostCiphers = ciphers(keys, SessionKeys::Side::host);
    auto clientCiphers = ciphers(keys, SessionKeys::Side::device);
    if (!hostCiphers || !clientCiphers) {
      error_ = "no session ciphers";
      return;
    }
    host_.ciphers.emplace(std::move(*hostCiphers));
    client_.ciphers.emplace(std::move(*clientCiphers));
    host_.hub = makeHub(Hub::Role::host, hostFolder, host_, options.hostPace);
    client_.hub = makeHub(Hub::Role::client, clientFolder, client_, options.clientPace);
    receiveNext(host_);
    receiveNext(client_);
  }

  ~LoopbackFileLink() {
    closing_ = true;
    for (Side* side : {&host_, &client_}) {
      if (side->hub) side->hub->end();
      if (!side->socket) continue;
      // The socket belongs to its side's queue; closing ends the pending receive there.
      std::promise<void> closed;
      side->queue->post([socket = side->socket, &closed] {
        std::error_code ignored;
        socket->close(ignored);
        closed.set_value();
      });
      closed.get_future().wait();
    }
    // No task runs once the pool is gone, so no callback can reach this object any more.
    pool_.reset();
  }

  LoopbackFileLink(const LoopbackFileLink&) = delete;
  LoopbackFileLink& operator=(const LoopbackFileLink&) = delete;

  const std::string& error() const { return error_; }
  Hub& host() { return *host_.hub; }
  Hub& client() { return *client_.hub; }

  // The first failure of a socket, a seal, an open or a decode; empty while there was none.
  std::string transportError() const {
    std::lock_guard hold(mutex_);
    return transportError_;
  }

  std::vector<Event> events(bool hostSide) const {
    std::lock_guard hold(mutex_);
    return hostSide ? host_.events : client_.events;
  }

  // The completed or failed event of a transfer on one side; absent after the timeout or once the
  // connection failed.
  std::optional<Event> waitForEnd(bool hostSide, std::uint32_t id, std::chrono::milliseconds timeout) {
    std::unique_lock hold(mutex_);
    const Side& side = hostSide ? host_ : client_;
    std::optional<Event> found;
    cv_.wait_for(hold, timeout, [&] {
      for (const auto& e : side.events) {
        if (e.info.id == id && (e.kind == Event::Kind::completed || e.kind == Event::Kind::failed)) found = e;
      }
      return found.has_value() || !transportError_.empty();
    });
    return found;
  }

  // Sends the whole file from host to client in sealed frames of `piece` file bytes, keeping
  // `inFlight` frames queued on the socket, and waits until the client has opened them all. Only
  // while both engines are idle. False on any failure or after the timeout.
  bool sendRaw(const std::string& path, std::size_t piece, std::size_t inFlight, std::chrono::milliseconds timeout) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    {
      std::lock_guard hold(mutex_);
      raw_ = Raw{fd, static_cast<std::uint64_t>(std::max<off_t>(size, 0)), piece, 0, 0, true};
    }
    host_.queue->post([this, inFlight] {
      for (std::size_t i = 0; i < inFlight; ++i) sendRawPiece();
    });
    bool done = false;
    {
      std::unique_lock hold(mutex_);
      done = cv_.wait_for(hold, timeout, [&] { return raw_.opened == raw_.size || !transportError_.empty(); }) &&
             transportError_.empty();
    }
    // The host queue may still be inside sendRawPiece; the descriptor is closed there after it.
    std::promise<void> finished;
    host_.queue->post([this, &finished] {
      std::lock_guard hold(mutex_);
      ::close(raw_.fd);
      raw_ = Raw{};
      finished.set_value();
    });
    finished.get_future().wait();
    return done;
  }

 private:
  static constexpr int threadCount = 4;

  struct Side {
    std::shared_ptr<AsioExecutor> queue;
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::shared_ptr<FramedConnection> framed;
    std::optional<SessionCiphers> ciphers;
    std::shared_ptr<Hub> hub;
    std::vector<Event> events;
  };

  struct Raw {
    int fd = -1;
    std::uint64_t size = 0;
    std::size_t piece = 0;
    std::uint64_t sent = 0;
    std::uint64_t opened = 0;
    bool active = false;
  };

  bool connect() {
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(pool_->context());
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(1, ec);
    host_.socket = std::make_shared<asio::ip::tcp::socket>(host_.queue->strand());
    client_.socket = std::make_shared<asio::ip::tcp::socket>(client_.queue->strand());
    // The kernel completes the connection from the backlog, so both calls can be made in turn here,
    // before any asynchronous work on the sockets starts.
    if (!ec) client_.socket->connect(acceptor.local_endpoint(), ec);
    if (!ec) acceptor.accept(*host_.socket, ec);
    if (!ec) ec = FramedConnection::applyTcpOptions(*host_.socket);
    if (!ec) ec = FramedConnection::applyTcpOptions(*client_.socket);
    if (ec) {
      error_ = "loopback connection: " + ec.message();
      return false;
    }
    host_.framed = FramedConnection::create(host_.socket);
    client_.framed = FramedConnection::create(client_.socket);
    return true;
  }

  std::shared_ptr<Hub> makeHub(Hub::Role role, const std::string& folder, Side& side, std::uint64_t pace) {
    Hub::Options options;
    options.bytesPerSecond = pace;
    return Hub::create(
        role, folder, side.queue,
        [this, &side](Hub::Packet packet) {
          if (!packet.message) return sendSealed(side, packet.block, {});
          auto encoded = packet.message->encoded();
          if (!encoded) return noteError("a message could not be encoded");
          sendSealed(side, *encoded, {});
        },
        [this, &side](const Event& event) {
          std::lock_guard hold(mutex_);
          side.events.push_back(event);
          cv_.notify_all();
        },
        std::move(options));
  }

  // On the side's queue.
  void sendSealed(Side& side, ByteView plaintext, FramedConnection::SendCompletion onSent) {
    auto sealed = side.ciphers->sealer.seal(plaintext);
    if (!sealed.ok()) return noteError("sealing failed");
    side.framed->send(std::move(sealed).value(), [this, onSent = std::move(onSent)](std::error_code ec) {
      if (ec) return noteError("send: " + ec.message());
      if (onSent) onSent(ec);
    });
  }

  void receiveNext(Side& side) {
    side.framed->receive(FramedConnection::maxFrame, [this, &side](std::error_code ec, Bytes sealed) {
      if (ec) return noteError("receive: " + ec.message());
      auto opened = side.ciphers->opener.open(sealed);
      if (!opened.ok()) return noteError("opening failed");
      deliver(side, opened.value());
      receiveNext(side);
    });
  }

  // On the side's queue.
  void deliver(Side& side, const Bytes& plaintext) {
    if (&side == &client_) {
      std::lock_guard hold(mutex_);
      if (raw_.active) {
        raw_.opened += plaintext.size();
        cv_.notify_all();
        return;
      }
    }
    if (!plaintext.empty() && plaintext[0] == FileBlock::kind) {
      side.hub->handle(ByteView(plaintext));
      return;
    }
    auto message = ControlMessage::decode(ByteView(plaintext));
    if (!message) return noteError("a message could not be decoded");
    side.hub->handle(*message);
  }

  // On the host's queue.
  void sendRawPiece() {
    Bytes piece;
    {
      std::lock_guard hold(mutex_);
      if (!raw_.active || raw_.sent >= raw_.size) return;
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(raw_.piece, raw_.size - raw_.sent)));
      const ssize_t got = ::pread(raw_.fd, piece.data(), piece.size(), static_cast<off_t>(raw_.sent));
      if (got != static_cast<ssize_t>(piece.size())) {
        transportError_ = "the file could not be read";
        cv_.notify_all();
        return;
      }
      raw_.sent += piece.size();
    }
    sendSealed(host_, piece, [this](std::error_code) { sendRawPiece(); });
  }

  void noteError(const std::string& what) {
    if (closing_) return;
    std::lock_guard hold(mutex_);
    if (transportError_.empty()) transportError_ = what;
    cv_.notify_all();
  }

  std::unique_ptr<ExecutorPool> pool_;
  Side host_;
  Side client_;
  std::string error_;
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string transportError_;
  Raw raw_;
};

}  // namespace qs
