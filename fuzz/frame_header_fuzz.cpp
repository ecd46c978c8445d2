// Feeds arbitrary bytes to the control-stream framing: first to the header check alone, then to a
// framed connection that reads them partly from bytes read ahead and partly from a real stream
// socket, until the stream ends or a frame is refused.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "kit/wire/framed_connection.h"

namespace {

using qs::Bytes;
using qs::FramedConnection;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkHeader(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  std::uint64_t maxLength = 0;
  for (std::size_t i = 4; i < std::min<std::size_t>(size, 12); ++i) maxLength = (maxLength << 8) | data[i];
  const std::uint32_t announced = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                  (std::uint32_t{data[2]} << 8) | data[3];
  const auto length = FramedConnection::frameLength(std::span<const std::uint8_t, 4>(data, 4),
                                                    static_cast<std::size_t>(maxLength));
  const bool acceptable = announced >= 1 && announced <= std::min<std::uint64_t>(maxLength, FramedConnection::maxFrame);
  check(length.has_value() == acceptable);
  if (length) check(*length == announced);
}

struct Run {
  std::size_t maxLength = 0;
  std::size_t framedBytes = 0;
  std::error_code error;
  bool finished = false;
};

void receiveNext(FramedConnection* connection, std::shared_ptr<Run> run) {
  connection->receive(run->maxLength, [connection, run](std::error_code ec, Bytes payload) {
    if (ec) {
      check(payload.empty());
      run->error = ec;
      run->finished = true;
      return;
    }
    check(!payload.empty() && payload.size() <= std::min<std::size_t>(run->maxLength, FramedConnection::maxFrame));
    run->framedBytes += 4 + payload.size();
    receiveNext(connection, run);
  });
}

// The control byte picks the caller's maximum and how much of the stream was read ahead.
void driveConnection(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const std::uint8_t control = data[0];
  const Bytes stream(data + 1, data + size);
  const std::size_t readAhead = stream.size() * (control & 0x0F) / 15;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // Inputs are small enough for the socket buffer: write everything, then end the stream.
  std::size_t written = readAhead;
  while (written < stream.size()) {
    const ssize_t n = ::write(fds[1], stream.data() + written, stream.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  static asio::io_context io;
  auto socket = std::make_shared<asio::ip::tcp::socket>(io);
  std::error_code ec;
  socket->assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  auto connection = FramedConnection::create(socket, Bytes(stream.begin(), stream.begin() + readAhead));
  auto run = std::make_shared<Run>();
  run->maxLength = (control & 0x10) ? 4096 : (control & 0x20) ? 0 : FramedConnection::maxFrame;
  receiveNext(connection.get(), run);
  io.restart();
  io.run();
  check(run->finished);
  check(run->framedBytes <= written);
  check(run->error == std::errc::connection_reset || run->error == std::errc::message_size);
  socket->close();
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkHeader(data, size);
  driveConnection(data, size);
  return 0;
}
