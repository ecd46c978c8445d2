/*
 * Checks a connection that carries frames, each a four-byte big-endian length and its payload,
 * over real loopback sockets. The pure size checks come first, then sending, receiving, use from
 * several threads and the socket options. Except in the thread test, the io_context runs just when
 * the test runs it, so completions happen on the test's own thread at known points. The receive
 * helpers put what completions deliver into shared state, and the test runs the loop until that
 * state shows what it waits for.
 */
#include "kit/wire/framed_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qs {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A caller's maximum well below maxFrame, so that it is the tighter of the two limits.
constexpr std::size_t handshakeMax = 4096;
// Above the 4 MiB of maxFrame, to show that a larger maximum from the caller does not raise the
// fixed limit.
constexpr std::size_t eightMiB = 8u << 20;

// Each byte depends on its position and the seed, so lost or shifted data shows up in a
// comparison. Since 31 is odd, the values run through all 256 before they repeat, and two patterns
// with different seeds differ at every position.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// Most significant byte first; each cast keeps the low 8 bits. A length of 300, which is 0x12C,
// gives 00 00 01 2C.
Bytes header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Builds the wire form without the connection's own send(), so the receive tests do not depend on
// sending being right.
Bytes frame(const Bytes& payload) {
  Bytes out = header(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs the test's io_context in short slices until done() holds; false when it never does.
bool runUntil(asio::io_context& io, const std::function<bool()>& done) {
  // The 20 seconds matter just to a failing test; a passing one leaves as soon as done() holds.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A context that ran out of work counts as stopped and would run nothing more until it is
    // restarted.
    io.restart();
    io.run_for(2ms);
  }
  return true;
}

struct Outcome {
  // Tells a receive that succeeded from one still pending, since ec is clear in both.
  bool done = false;
  std::error_code ec;
  Bytes payload;
};

std::shared_ptr<Outcome> receiveOne(FramedConnection& connection, std::size_t maxLength) {
  // The completion holds a share of the outcome, so it still has a place to write to if the test
  // has let go of its own pointer.
  auto out = std::make_shared<Outcome>();
  connection.receive(maxLength, [out](std::error_code ec, Bytes payload) {
    out->done = true;
    out->ec = ec;
    out->payload = std::move(payload);
  });
  return out;
}

// Receives frames one after another, each asked for from the previous one's completion, until
// one fails or `count` have arrived.
struct FrameLog {
  std::vector<Bytes> payloads;
  std::error_code error;
  // Set on either ending; error stays clear when the count was reached, which tells the two apart.
  bool finished = false;
};

void receiveNext(FramedConnection* connection, std::size_t maxLength, std::size_t count,
                 std::shared_ptr<FrameLog> log) {
  // A raw pointer: the connection runs this completion itself, and owning it here would keep the
  // connection alive through its own member.
  connection->receive(maxLength, [connection, maxLength, count, log](std::error_code ec, Bytes payload) {
    // No further receive is started after an error, so the chain ends here and the frames gathered
    // before it stay in the log.
    if (ec) {
      log->error = ec;
      log->finished = true;
      return;
    }
    log->payloads.push_back(std::move(payload));
    if (log->payloads.size() == count) {
      log->finished = true;
      return;
    }
    // By now the previous receive is over, so this one is not refused as a second pending one. The
    // stack does not grow with the number of frames, because completions do not run inside the
    // call to receive().
    receiveNext(connection, maxLength, count, log);
  });
}

// Passes on just the raw pointer, so the chain does not keep the connection alive; the tests hold
// it until the log is finished.
std::shared_ptr<FrameLog> receiveFrames(const std::shared_ptr<FramedConnection>& connection, std::size_t maxLength,
                                        std::size_t count) {
  auto log = std::make_shared<FrameLog>();
  receiveNext(connection.get(), maxLength, count, log);
  return log;
}

// Two ends of a real loopback TCP connection: `local` is the side under test, `peer` plays the
// other end of the control stream.
struct Loopback {
  explicit Loopback(asio::io_context& io) : local(std::make_shared<tcp::socket>(io)), peer(std::make_shared<tcp::socket>(io)) {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports, so tests can
    // run side by side.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A blocking connect before accept() does not hang: the kernel completes the handshake for a
    // listening socket and queues the connection until it is accepted.
    local->connect(acceptor.local_endpoint());
    acceptor.accept(*peer);
    // Without this, small writes could be held back to be joined with later ones, and one test
    // sends its stream byte by byte.
    peer->set_option(tcp::no_delay(true));
  }

  // Shared, because a connection is created on the same socket that the test goes on to close,
  // cancel or read from directly.
  std::shared_ptr<tcp::socket> local;
  std::shared_ptr<tcp::socket> peer;
};

// Writes on the peer without blocking the loop, so large frames can flow while the test runs it.
std::shared_ptr<bool> peerWrite(tcp::socket& peer, Bytes bytes) {
  auto done = std::make_shared<bool>(false);
  // async_write() refers to the bytes without copying them, so the completion holds the buffer
  // until the write has ended.
  auto buffer = std::make_shared<Bytes>(std::move(bytes));
  asio::async_write(peer, asio::buffer(*buffer), [done, buffer](std::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    *done = true;
  });
  return done;
}

Bytes readExactly(asio::io_context& io, tcp::socket& socket, std::size_t n) {
  auto out = std::make_shared<Bytes>(n);
  auto done = std::make_shared<bool>(false);
  asio::async_read(socket, asio::buffer(*out), [done](std::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    *done = true;
  });
  // This runs everything pending on the context, not just the read, which is how a send under test
  // moves on while the test waits here.
  EXPECT_TRUE(runUntil(io, [&] { return *done; }));
  return *out;
}

// ---- pure header and size checks

TEST(FramedConnectionHeader, AcceptsOnlyLengthsWithinTheReceiveLimit) {
  struct Case {
    const char* name;
    std::uint32_t announced;
    std::size_t maxLength;
    bool accepted;
  };
  // The limit in force is the smaller of the caller's maximum and maxFrame. So 4097 fails at 4096,
  // and maxFrame + 1 fails although 8 MiB would allow it.
  const Case cases[] = {
      {"zero length", 0, handshakeMax, false},
      {"one byte", 1, handshakeMax, true},
      {"exactly the caller's maximum", 4096, handshakeMax, true},
      {"one above the caller's maximum", 4097, handshakeMax, false},
      {"4 MiB under a larger caller maximum", FramedConnection::maxFrame, eightMiB, true},
      {"above 4 MiB under a larger caller maximum", FramedConnection::maxFrame + 1, eightMiB, false},
      {"largest header under the largest maximum", 0xFFFFFFFFu, SIZE_MAX, false},
      {"caller maximum of zero", 1, 0, false},
  };
  for (const auto& c : cases) {
    const Bytes h = header(c.announced);
    // The fixed extent makes the header size part of the type; the constructor requires the count
    // to be the same 4.
    const auto length = FramedConnection::frameLength(std::span<const std::uint8_t, 4>(h.data(), 4), c.maxLength);
    EXPECT_EQ(length.has_value(), c.accepted) << c.name;
    if (length) {
      EXPECT_EQ(*length, c.announced) << c.name;
    }
  }
}

TEST(FramedConnectionHeader, SenderRefusesSizesNoReceiverAccepts) {
  struct Case {
    const char* name;
    // 64 bits wide, so sizes beyond the 32-bit header field can be checked without allocating such
    // payloads.
    std::uint64_t size;
    bool refused;
  };
  // The check has to look at the whole size before it is narrowed: (1 << 32) + 300 cut to 32 bits
  // is 300, a valid length that would stand before more than 4 GiB of payload.
  const Case cases[] = {
      {"empty", 0, true},
      {"one byte", 1, false},
      {"exactly 4 MiB", FramedConnection::maxFrame, false},
      {"one above 4 MiB", FramedConnection::maxFrame + 1ull, true},
      {"largest 32-bit length", 0xFFFFFFFFull, true},
      {"4 GiB, whose length would wrap to 0", 1ull << 32, true},
      {"4 GiB + 300, whose length would wrap to a valid 300", (1ull << 32) + 300, true},
  };
  for (const auto& c : cases) {
    const auto ec = FramedConnection::payloadSizeError(c.size);
    if (c.refused) {
      EXPECT_EQ(ec, std::errc::message_size) << c.name;
    } else {
      EXPECT_FALSE(ec) << c.name;
    }
  }
}

// ---- sending

TEST(FramedConnectionSend, PutsTheBigEndianLengthBeforeThePayload) {
  asio::io_context io;
  Loopback pair(io);
  auto connection = FramedConnection::create(pair.local);
  const Bytes payload = pattern(300, 7);
  // Empty until the completion runs, so a send that has not completed is not taken for one without
  // error.
  std::optional<std::error_code> sent;
  connection->send(payload, [&](std::error_code ec) { sent = ec; });

  // 304 is the 4-byte header and the 300 payload bytes. As 300 needs two header bytes that are not
  // zero, a wrong byte order would show.
  const Bytes wire = readExactly(io, *pair.peer, 304);
  ASSERT_TRUE(runUntil(io, [&] { return sent.has_value(); }));
  EXPECT_FALSE(*sent);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.end()), payload);
}

TEST(FramedConnectionSend, ManyOutstandingSendsArriveAndCompleteInOrder) {
  asio::io_context io;
  Loopback pair(io);
  auto sender = FramedConnection::create(pair.local);
  auto receiver = FramedConnection::create(pair.peer);

  // Large frames fill the socket buffer, so later sends really wait behind earlier ones.
  std::vector<Bytes> payloads;
  for (std::size_t i = 0; i < 40; ++i) {
    // Every fifth frame is a little over 512 KiB and the others have 98 to 3,784 bytes. No two
    // sizes are equal, so swapped frames differ in length as well as in content.
    const std::size_t size = (i % 5 == 0) ? (1u << 19) + i : 1 + i * 97;
    payloads.push_back(pattern(size, static_cast<std::uint8_t>(i)));
  }
  // Filled in the order in which completions run, so entry i has to be i at the end.
  std::vector<std::size_t> completions;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    sender->send(payloads[i], [&completions, i](std::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      completions.push_back(i);
    });
  }
  auto log = receiveFrames(receiver, FramedConnection::maxFrame, payloads.size());

  // Both ends are awaited, because the last frame can arrive before the sender's last completion
  // has run.
  ASSERT_TRUE(runUntil(io, [&] { return log->finished && completions.size() == payloads.size(); }));
  EXPECT_FALSE(log->error) << log->error.message();
  ASSERT_EQ(log->payloads.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(log->payloads[i], payloads[i]) << "frame " << i;
    EXPECT_EQ(completions[i], i);
  }
}

TEST(FramedConnectionSend, RefusesPayloadsTheReceiverWouldRejectWithoutWritingThem) {
  struct Case {
    const char* name;
    std::size_t size;
    bool refused;
  };
  const Case cases[] = {
      {"empty payload", 0, true},
      {"one byte above 4 MiB", FramedConnection::maxFrame + 1, true},
      {"exactly 4 MiB", FramedConnection::maxFrame, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Loopback pair(io);
    auto sender = FramedConnection::create(pair.local);
    auto receiver = FramedConnection::create(pair.peer);
    const Bytes tested = pattern(c.size, 1);
    const Bytes marker = text("after");

    std::vector<std::pair<std::string, std::error_code>> completions;
    sender->send(tested, [&](std::error_code ec) { completions.emplace_back("tested", ec); });
    // Sent without waiting for the one before, so a refused payload also has to keep its place in
    // the order of completions.
    sender->send(marker, [&](std::error_code ec) { completions.emplace_back("marker", ec); });
    // With a refused payload just the marker arrives; waiting for two frames would run into the
    // deadline.
    auto log = receiveFrames(receiver, FramedConnection::maxFrame, c.refused ? 1 : 2);

    ASSERT_TRUE(runUntil(io, [&] { return log->finished && completions.size() == 2; }));
    EXPECT_FALSE(log->error) << log->error.message();
    ASSERT_EQ(completions[0].first, "tested");
    if (c.refused) {
      EXPECT_EQ(completions[0].second, std::errc::message_size);
      // Nothing of the refused payload reached the stream: the next frame is the first the peer sees.
      EXPECT_EQ(log->payloads, std::vector<Bytes>{marker});
    } else {
      EXPECT_FALSE(completions[0].second);
      EXPECT_EQ(log->payloads, (std::vector<Bytes>{tested, marker}));
    }
    // A refused size does not harm the stream: the send behind it succeeds, unlike one that
    // follows a cut-off write or a full queue.
    EXPECT_FALSE(completions[1].second);
  }
}

TEST(FramedConnectionSend, OnceAWriteIsCutOffEveryLaterSendFails) {
  asio::io_context io;
  Loopback pair(io);
  auto sender = FramedConnection::create(pair.local);
  // The peer reads nothing, so these fill the (fixed, small) socket buffers and a write stays in flight.
  pair.local->set_option(asio::socket_base::send_buffer_size(64 * 1024));
  pair.peer->set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  // Each of these sends is 1 MiB, against the 64 KiB asked for on each side, so 5 MiB cannot
  // vanish into the buffers.
  constexpr std::size_t bigSends = 5;
  std::vector<std::error_code> completions;
  for (std::size_t i = 0; i < bigSends; ++i) {
    sender->send(pattern(FramedConnection::maxFrame / 4), [&](std::error_code ec) { completions.push_back(ec); });
  }
  // Run until the stalled write waits on the socket itself, where cancelling reaches it.
  io.restart();
  // poll() runs what is ready and returns the number of handlers it ran, so zero means that
  // nothing can go on until the peer reads.
  while (io.poll() > 0) {
  }
  // Cancelling leaves the socket open but a frame half written: nothing may follow it.
  pair.local->cancel();
  // Made after the cancel, on a socket that is still open, and yet it has to fail: its bytes would
  // land in the middle of the broken frame.
  sender->send(text("late"), [&](std::error_code ec) { completions.push_back(ec); });

  ASSERT_TRUE(runUntil(io, [&] { return completions.size() == bigSends + 1; }));
  // Some sends may have succeeded before the stall, so the first failure is searched for instead
  // of being expected at index 0. From there on no send may succeed.
  std::size_t firstFailure = 0;
  while (firstFailure < completions.size() && !completions[firstFailure]) ++firstFailure;
  // The failure has to start among the big sends; if just the late one had failed, the cancel
  // would have cut off no write.
  ASSERT_LT(firstFailure, bigSends);
  for (std::size_t i = firstFailure; i < completions.size(); ++i) {
    EXPECT_EQ(completions[i], asio::error::operation_aborted) << "send " << i;
  }
}

TEST(FramedConnectionSend, APeerThatStopsReadingFillsTheQueueOnceAndForGood) {
  asio::io_context io;
  Loopback pair(io);
  pair.local->set_option(asio::socket_base::send_buffer_size(64 * 1024));
  pair.peer->set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  auto sender = FramedConnection::create(pair.local);
  // A counter instead of a flag, so that a second call would be noticed.
  int fullCalls = 0;
  sender->setOnFull([&] { ++fullCalls; });

  // Frames of 1 MiB until one no longer fits beside those queued; the first ones may partly leave
  // through the socket buffers, so a few more than the bound's share are sent.
  constexpr std::size_t frameBytes = 1u << 20;
  std::vector<std::error_code> completions;
  const auto sendOne = [&](std::size_t size) {
    sender->send(pattern(size), [&](std::error_code ec) { completions.push_back(ec); });
  };
  // A queued frame counts with its header, so the division is by 1 MiB plus headerSize.
  const std::size_t fitting = FramedConnection::maxQueuedBytes / (frameBytes + FramedConnection::headerSize);
  for (std::size_t i = 0; i < fitting + 2; ++i) sendOne(frameBytes);
  ASSERT_TRUE(runUntil(io, [&] { return fullCalls == 1; }));
  // Later sends, however small, are refused too; the full call comes only once.
  sendOne(1);
  sendOne(10);
  // Runs all that is ready, so that a second full call or an early completion has its chance to
  // appear before the checks.
  io.restart();
  while (io.poll() > 0) {
  }
  EXPECT_EQ(fullCalls, 1);
  EXPECT_TRUE(completions.empty()) << "completions keep their order behind the stalled write";

  // Closing the stream, as the owner does on ending the session, completes everything in order: the
  // stalled write with the stream's error, every frame behind it as refused.
  pair.local->close();
  // The fitting + 2 large sends and the 2 small ones: a refused send gets its completion too.
  ASSERT_TRUE(runUntil(io, [&] { return completions.size() == fitting + 4; }));
  // Just the presence of an error is checked here, not which one.
  EXPECT_TRUE(completions[0]);
  // This includes frames that were queued before the bound was reached: they also end with
  // no_buffer_space and not with the socket's error.
  for (std::size_t i = 1; i < completions.size(); ++i) {
    EXPECT_EQ(completions[i], std::errc::no_buffer_space) << "send " << i;
  }
}

TEST(FramedConnectionSend, AReadingPeerNeverFillsTheQueue) {
  asio::io_context io;
  Loopback pair(io);
  auto sender = FramedConnection::create(pair.local);
  auto receiver = FramedConnection::create(pair.peer);
  bool full = false;
  sender->setOnFull([&] { full = true; });
  // Three times the bound in all, one frame at a time as the previous one is written.
  constexpr std::size_t frames = 3 * FramedConnection::maxQueuedBytes / FramedConnection::maxFrame;
  // The one frame more is the half-size one sent below, outside the chain.
  auto log = receiveFrames(receiver, FramedConnection::maxFrame, frames + 1);
  std::size_t completed = 0;
  // The function captures itself by reference, so it has to outlive the last completion; the wait
  // below sees to that by running until all frames are completed.
  std::function<void()> next = [&] {
    sender->send(pattern(FramedConnection::maxFrame), [&](std::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      // Counting before the comparison makes the chain send exactly `frames` frames, the first of
      // them by the direct call below.
      if (++completed < frames) next();
    });
  };
  next();
  // The second one waits behind the first: two frames of the largest size are queued at once.
  sender->send(pattern(FramedConnection::maxFrame / 2), [&](std::error_code ec) { EXPECT_FALSE(ec); });
  ASSERT_TRUE(runUntil(io, [&] { return completed == frames && log->payloads.size() == frames + 1; }));
  // Three times the bound has gone through by now, so this would be true if written bytes went on
  // counting as queued.
  EXPECT_FALSE(full);
}

// ---- receiving

TEST(FramedConnectionReceive, RejectsLengthsOutsideTheLimitBeforeReadingThePayload) {
  struct Case {
    const char* name;
    std::uint32_t announced;
    std::size_t maxLength;
    bool accepted;
  };
  const Case cases[] = {
      {"zero length", 0, FramedConnection::maxFrame, false},
      {"4096 at a 4096 maximum", 4096, handshakeMax, true},
      {"4097 at a 4096 maximum", 4097, handshakeMax, false},
      {"4,194,304 at an 8 MiB maximum", FramedConnection::maxFrame, eightMiB, true},
      {"4,194,305 at an 8 MiB maximum", FramedConnection::maxFrame + 1, eightMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Loopback pair(io);
    auto connection = FramedConnection::create(pair.local);
    // A rejected header is followed by just three bytes, which the connection has to leave on the
    // socket.
    const Bytes payload = pattern(c.accepted ? c.announced : 3, 9);
    Bytes stream = header(c.announced);
    stream.insert(stream.end(), payload.begin(), payload.end());
    auto written = peerWrite(*pair.peer, stream);
    auto out = receiveOne(*connection, c.maxLength);

    ASSERT_TRUE(runUntil(io, [&] { return out->done && *written; }));
    if (c.accepted) {
      EXPECT_FALSE(out->ec) << out->ec.message();
      EXPECT_EQ(out->payload, payload);
    } else {
      EXPECT_EQ(out->ec, std::errc::message_size);
      EXPECT_TRUE(out->payload.empty());
      // The bytes after the rejected header are still unread on the stream.
      EXPECT_EQ(readExactly(io, *pair.local, payload.size()), payload);
    }
  }
}

TEST(FramedConnectionReceive, AssemblesFramesThatArriveOneByteAtATime) {
  asio::io_context io;
  Loopback pair(io);
  auto connection = FramedConnection::create(pair.local);
  const Bytes payload = text("hello");
  const Bytes stream = frame(payload);
  auto out = receiveOne(*connection, handshakeMax);

  for (std::size_t i = 0; i < stream.size(); ++i) {
    // The stream has 9 bytes, 4 of header and 5 of payload. One write for each, with the loop run
    // in between, makes the connection continue from every possible split.
    auto written = peerWrite(*pair.peer, Bytes{stream[i]});
    ASSERT_TRUE(runUntil(io, [&] { return *written; }));
    io.restart();
    // The finished write says just that the byte has left the peer; this slice gives the
    // connection time to read it and to show a completion that comes too early.
    io.run_for(2ms);
    if (i + 1 < stream.size()) {
      ASSERT_FALSE(out->done) << "completed after " << i + 1 << " bytes";
    }
  }
  ASSERT_TRUE(runUntil(io, [&] { return out->done; }));
  EXPECT_FALSE(out->ec) << out->ec.message();
  EXPECT_EQ(out->payload, payload);
}

TEST(FramedConnectionReceive, StreamEndingBeforeTheFrameIsWholeIsAReset) {
  struct Case {
    const char* name;
    Bytes sentBeforeClose;
  };
  const Case cases[] = {
      {"nothing sent", {}},
      {"two header bytes", {0x00, 0x00}},
      {"10 announced, 6 sent", [] {
         // Here the end comes inside the payload, after a complete header; the six bytes that did
         // arrive must not be handed over.
         Bytes b = header(10);
         const Bytes six = pattern(6);
         b.insert(b.end(), six.begin(), six.end());
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Loopback pair(io);
    auto connection = FramedConnection::create(pair.local);
    auto out = receiveOne(*connection, handshakeMax);
    if (!c.sentBeforeClose.empty()) {
      auto written = peerWrite(*pair.peer, c.sentBeforeClose);
      ASSERT_TRUE(runUntil(io, [&] { return *written; }));
    }
    // Closes just the sending direction, which the other side reads as the end of the stream after
    // all the bytes sent before.
    pair.peer->shutdown(tcp::socket::shutdown_send);

    ASSERT_TRUE(runUntil(io, [&] { return out->done; }));
    // The end of the stream is reported as connection_reset and not as asio's own eof, even when
    // no byte of a frame had arrived.
    EXPECT_EQ(out->ec, std::errc::connection_reset) << out->ec.message();
    EXPECT_TRUE(out->payload.empty());
  }
}

TEST(FramedConnectionReceive, PassesOnTheSocketsOwnError) {
  asio::io_context io;
  Loopback pair(io);
  auto connection = FramedConnection::create(pair.local);
  auto out = receiveOne(*connection, handshakeMax);
  // Lets the receive get as far as waiting on the socket, so that the close below hits a read in
  // progress.
  io.restart();
  io.poll();
  // The owner ends the connection at teardown; that is no reset by the peer.
  pair.local->close();

  ASSERT_TRUE(runUntil(io, [&] { return out->done; }));
  EXPECT_EQ(out->ec, asio::error::operation_aborted) << out->ec.message();
}

TEST(FramedConnectionReceive, ConsumesBytesAlreadyReadBeforeTheSocket) {
  struct Case {
    const char* name;
    Bytes alreadyRead;
    Bytes onSocket;
    std::vector<Bytes> expected;
  };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // In the first row the length is put together from both sources: 00 00 was read before and 00 03
  // comes from the socket, which makes 3.
  const Case cases[] = {
      {"part of a header", {0x00, 0x00}, {0x00, 0x03, 'a', 'b', 'c'}, {text("abc")}},
      {"a header and part of its payload", concat({header(4), text("ab")}), text("cd"), {text("abcd")}},
      {"a whole frame and part of the next",
       concat({frame(text("x")), header(2), text("y")}),
       text("z"),
       {text("x"), text("yz")}},
      {"a whole frame, the next on the socket", frame(text("x")), frame(text("yz")), {text("x"), text("yz")}},
      {"two whole frames and nothing more", concat({frame(text("one")), frame(text("two"))}), {}, {text("one"), text("two")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Loopback pair(io);
    auto connection = FramedConnection::create(pair.local, c.alreadyRead);
    // Asks for one frame more than expected, so that a receive is still pending after the last one
    // and can report the end of the stream.
    auto log = receiveFrames(connection, handshakeMax, c.expected.size() + 1);
    if (!c.onSocket.empty()) {
      auto written = peerWrite(*pair.peer, c.onSocket);
      ASSERT_TRUE(runUntil(io, [&] { return *written; }));
    }
    // Waits for the count and not for finished, which cannot be set yet because the log still
    // wants one more frame.
    ASSERT_TRUE(runUntil(io, [&] { return log->payloads.size() == c.expected.size(); }));
    EXPECT_EQ(log->payloads, c.expected);
    // Nothing is left over: the next receive waits for the socket, and sees the peer's end.
    pair.peer->shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(runUntil(io, [&] { return log->finished; }));
    EXPECT_EQ(log->error, std::errc::connection_reset);
  }
}

TEST(FramedConnectionReceive, SecondReceiveWhileOneIsPendingIsRefused) {
  asio::io_context io;
  Loopback pair(io);
  auto connection = FramedConnection::create(pair.local);
  auto first = receiveOne(*connection, handshakeMax);
  // The refusal concerns just this call: the first receive stays pending and gets the frame
  // written later.
  auto second = receiveOne(*connection, handshakeMax);
  ASSERT_TRUE(runUntil(io, [&] { return second->done; }));
  EXPECT_EQ(second->ec, std::errc::operation_in_progress);
  EXPECT_FALSE(first->done);

  auto written = peerWrite(*pair.peer, frame(text("mine")));
  ASSERT_TRUE(runUntil(io, [&] { return first->done && *written; }));
  EXPECT_FALSE(first->ec) << first->ec.message();
  EXPECT_EQ(first->payload, text("mine"));
}

TEST(FramedConnection, CompletionsNeverRunInsideTheCall) {
  asio::io_context io;
  Loopback pair(io);
  // With a whole frame already at hand the receive has nothing to wait for, and the empty send
  // below is refused whatever the socket does, so both could complete at once.
  auto connection = FramedConnection::create(pair.local, frame(text("ready")));
  bool received = false;
  bool refused = false;
  bool checked = false;
  // Called from the socket's own queue, where a completion run inline would re-enter the caller.
  asio::post(io, [&] {
    connection->receive(handshakeMax, [&](std::error_code, Bytes) { received = true; });
    connection->send(Bytes{}, [&](std::error_code) { refused = true; });
    // Still in the handler that made the calls, so false means that the completions were put off
    // until it returns.
    EXPECT_FALSE(received);
    EXPECT_FALSE(refused);
    checked = true;
  });
  // Waiting for checked as well makes sure that the posted handler, with its expectations, really
  // ran.
  ASSERT_TRUE(runUntil(io, [&] { return checked && received && refused; }));
}

// ---- threads: a strand-bound connection used from several threads

TEST(FramedConnection, SendsFromSeveralThreadsKeepEachThreadsOrder) {
  asio::io_context io;
  // Keeps run() from returning in the loop threads at a moment when no work is pending.
  auto guard = asio::make_work_guard(io);
  // Four threads run the context, and the strand lets the handlers of one socket run one at a
  // time. Each socket has its own, so the two ends can still run in parallel.
  auto local = std::make_shared<tcp::socket>(asio::make_strand(io));
  auto peer = std::make_shared<tcp::socket>(asio::make_strand(io));
  {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    local->connect(acceptor.local_endpoint());
    acceptor.accept(*peer);
  }
  auto sender = FramedConnection::create(local);
  auto receiver = FramedConnection::create(peer);

  constexpr int senders = 4;
  constexpr int perSender = 60;
  std::promise<void> allReceived;
  std::vector<Bytes> received;  // touched only on the receiver's strand
  // The function reaches itself through a weak pointer, since a shared one inside it would form a
  // cycle that is not freed. This local pointer keeps it alive during the test.
  auto next = std::make_shared<std::function<void()>>();
  *next = [&, weakNext = std::weak_ptr(next)] {
    receiver->receive(FramedConnection::maxFrame, [&, weakNext](std::error_code ec, Bytes payload) {
      EXPECT_FALSE(ec) << ec.message();
      // An error and the last frame both end the chain, so the promise is set once; a second
      // set_value() would throw.
      if (ec) return allReceived.set_value();
      received.push_back(std::move(payload));
      if (received.size() == senders * perSender) return allReceived.set_value();
      if (auto again = weakNext.lock()) (*again)();
    });
  };
  (*next)();

  std::vector<std::thread> loop;
  for (int i = 0; i < 4; ++i) loop.emplace_back([&io] { io.run(); });

  std::atomic<int> outOfOrderCompletions{0};
  std::atomic<int> failedSends{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      // Shared, because completions may run after the sending thread and its locals are gone.
      auto lastCompleted = std::make_shared<int>(-1);
      for (int i = 0; i < perSender; ++i) {
        Bytes payload = pattern(static_cast<std::size_t>(1000 + 37 * i), static_cast<std::uint8_t>(i));
        // The first two bytes name the sender and the number of the frame, so the receiver can
        // tell where each one belongs. Both fit in a byte, being below 4 and below 60.
        payload[0] = static_cast<std::uint8_t>(t);
        payload[1] = static_cast<std::uint8_t>(i);
        sender->send(std::move(payload), [&, lastCompleted, i](std::error_code ec) {
          if (ec) ++failedSends;
          // Frame 0 matches the starting value of -1, and each later frame needs its predecessor
          // to be the last one completed. A skipped or swapped completion is counted.
          if (*lastCompleted != i - 1) ++outOfOrderCompletions;
          *lastCompleted = i;
        });
      }
    });
  }
  // After this all sends have been made, but they need not be written yet; the promise below waits
  // for their arrival.
  for (auto& th : threads) th.join();

  const bool finished = allReceived.get_future().wait_for(30s) == std::future_status::ready;
  guard.reset();
  local->close();
  peer->close();
  io.stop();
  // The loop threads end before the checks, so the results are read with no other thread at work.
  // It also has to happen before the ASSERT can leave the test, because destroying a thread that
  // is not joined ends the program.
  for (auto& th : loop) th.join();
  ASSERT_TRUE(finished);

  EXPECT_EQ(failedSends.load(), 0);
  EXPECT_EQ(outOfOrderCompletions.load(), 0);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(senders * perSender));
  // Frames of different senders may mix in any way; this holds the number due next from each
  // sender, so that each one's own frames have to come as 0, 1, 2 and so on.
  int nextFrom[senders] = {};
  for (const auto& payload : received) {
    const int t = payload[0];
    const int i = payload[1];
    // Has to stop the test, since t is used as an index into nextFrom.
    ASSERT_LT(t, senders);
    EXPECT_EQ(i, nextFrom[t]) << "sender " << t;
    nextFrom[t] = i + 1;
    // Rebuilt from the two numbers in the frame itself, so a payload mixed from two frames would
    // not match.
    Bytes expected = pattern(static_cast<std::size_t>(1000 + 37 * i), static_cast<std::uint8_t>(i));
    expected[0] = static_cast<std::uint8_t>(t);
    expected[1] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(payload, expected);
  }
}

// ---- socket options

int intOption(int fd, int level, int name) {
  // If the call fails, this value stays and does not match any of the positive values that the
  // callers expect.
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0) << name;
  return value;
}

TEST(FramedConnectionOptions, ControlSocketsGetNoDelayAndQuickKeepAlive) {
  asio::io_context io;
  Loopback pair(io);
  // Both the dialled side (relay connections) and the accepted side (control listener).
  for (tcp::socket* socket : {pair.local.get(), pair.peer.get()}) {
    ASSERT_FALSE(FramedConnection::applyTcpOptions(*socket));
    const int fd = socket->native_handle();
    // With these values an idle connection to a silent peer is given up after about 11 seconds:
    // the first probe goes out after 5, and 3 probes have 2 seconds each.
    const struct {
      const char* name;
      int level;
      int option;
      int expected;
    } cases[] = {
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},  {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 5}, {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 2},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(intOption(fd, c.level, c.option), c.expected) << c.name;
  }
}

// What the system lets an ordinary user ask for a send buffer.
int largestSendBuffer() {
  std::ifstream in("/proc/sys/net/core/wmem_max");
  // Stays 0 when the file cannot be read; the size granted below is then 0 too, and the check
  // against the usual default fails.
  int value = 0;
  in >> value;
  return value;
}

TEST(FramedConnectionOptions, DatagramSocketsAllowReuseCarryTheVideoMarkAndSendFromALargerBuffer) {
  asio::io_context io;
  // The mark is code point 34 in the upper six bits of the byte: 34 << 2 = 136 = 0x88.
  constexpr int af41 = 0x88;
  struct Case {
    const char* name;
    asio::ip::udp protocol;
    asio::ip::address loopback;
    // IPv4 and IPv6 hold the same kind of byte under different levels and options, so each case
    // names its own pair.
    int markLevel;
    int markOption;
  };
  const Case cases[] = {
      {"IPv4", asio::ip::udp::v4(), asio::ip::make_address("127.0.0.1"), IPPROTO_IP, IP_TOS},
      {"IPv6", asio::ip::udp::v6(), asio::ip::make_address("::1"), IPPROTO_IPV6, IPV6_TCLASS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::udp::socket first(io);
    std::error_code ec;
    first.open(c.protocol, ec);
    // A machine without this address family skips the case with a printed note instead of failing
    // the test.
    if (ec) {
      std::printf("%s not available here: %s\n", c.name, ec.message().c_str());
      continue;
    }
    ASSERT_FALSE(FramedConnection::applyUdpOptions(first));
    EXPECT_EQ(intOption(first.native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(first.native_handle(), c.markLevel, c.markOption), af41);
    // The kernel grants twice what it accepts of the ask.
    const int granted = 2 * std::min(FramedConnection::datagramSendBuffer, largestSendBuffer());
    EXPECT_EQ(intOption(first.native_handle(), SOL_SOCKET, SO_SNDBUF), granted);
    // For example, a system limit of 212,992 and a larger ask give 2 * 212,992 = 425,984.
    EXPECT_GT(granted, 212'992) << "above the usual default";
    // Port 0 takes a free port, which local_endpoint() then hands to the second socket.
    first.bind(asio::ip::udp::endpoint(c.loopback, 0), ec);
    if (ec) {
      std::printf("%s loopback not bindable here: %s\n", c.name, ec.message().c_str());
      continue;
    }
    // Reuse means a second socket with the same options may take the same local endpoint.
    asio::ip::udp::socket second(io, c.protocol);
    // Linux lets two datagram sockets share an endpoint this way just when both have SO_REUSEADDR
    // set, so the options have to be applied before this bind.
    ASSERT_FALSE(FramedConnection::applyUdpOptions(second));
    second.bind(first.local_endpoint(), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

}  // namespace
}  // namespace qs
