/*
 * Sends a list of datagrams in passes, each one sendmmsg call. A pass is built from the first
 * unsent datagram on, joining neighbours of equal size into segmented messages while the socket
 * accepts them. The result of the call, counted in messages, is turned back into datagrams to find
 * where the next pass starts. The segmenting flag is shared by all callers, so one refusal
 * switches every later pass to plain messages.
 */
#include "host/session/datagram_batch_sender.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qs {
namespace {

bool isRefusal(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

// Success shows only that the option is known; a segmented send may still be refused later, which
// send() handles.
bool knowsSegmentation(int descriptor) {
  int size = 0;
  socklen_t length = sizeof size;
  return ::getsockopt(descriptor, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

// The cmsghdr member gives the byte buffer the alignment that control headers need.
union SegmentControl {
  char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  cmsghdr aligned;
};

// One system call's worth of messages, each carrying one datagram or a segmented run of them.
struct Pass {
  // The headers point into pieces and controls, so a built pass must not be copied or moved before
  // it is sent.
  std::array<mmsghdr, DatagramBatchSender::maxBatch> headers;
  std::array<iovec, DatagramBatchSender::maxBatch> pieces;
  std::array<SegmentControl, DatagramBatchSender::maxBatch> controls;
  std::array<std::uint16_t, DatagramBatchSender::maxBatch> counts;  // datagrams in each message
  std::size_t messages = 0;

  void build(const sockaddr* to, socklen_t toLength, std::span<const ByteView> datagrams, bool segmenting) {
    messages = 0;
    std::size_t used = 0;
    while (used < datagrams.size() && used < DatagramBatchSender::maxBatch) {
      const std::size_t size = datagrams[used].size();
      std::size_t run = 1;
      // An empty datagram goes alone, which also keeps the size from dividing by zero below.
      if (segmenting && size > 0) {
        // For datagrams of 1,200 bytes the byte limit gives 65,507 / 1,200 = 54, so a run ends at
        // 54 and not at 64. A size above the limit gives 0, and the run stays 1.
        const std::size_t limit = std::min({DatagramBatchSender::maxSegments, DatagramBatchSender::maxSegmentedBytes / size,
                                            DatagramBatchSender::maxBatch - used, datagrams.size() - used});
        while (run < limit && datagrams[used + run].size() == size) ++run;
      }
      for (std::size_t i = 0; i < run; ++i) {
        pieces[used + i].iov_base = const_cast<std::uint8_t*>(datagrams[used + i].data());
        pieces[used + i].iov_len = datagrams[used + i].size();
      }
      mmsghdr& header = headers[messages];
      header = mmsghdr{};
      header.msg_hdr.msg_name = const_cast<sockaddr*>(to);
      header.msg_hdr.msg_namelen = to ? toLength : 0;
      // Pieces are indexed by datagram and headers by message, so a run's pieces lie side by side
      // from here.
      header.msg_hdr.msg_iov = &pieces[used];
      header.msg_hdr.msg_iovlen = run;
      if (run > 1) {
        SegmentControl& control = controls[messages];
        std::memset(control.bytes, 0, sizeof control.bytes);
        header.msg_hdr.msg_control = control.bytes;
        header.msg_hdr.msg_controllen = sizeof control.bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&header.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits 16 bits: a run of two or more means a size of at most 32,753.
        const auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      counts[messages] = static_cast<std::uint16_t>(run);
      ++messages;
      used += run;
    }
  }
};

}  // namespace

DatagramBatchSender::DatagramBatchSender(int descriptor)
    : descriptor_(descriptor), segmenting_(knowsSegmentation(descriptor)) {}

DatagramBatchSender::Outcome DatagramBatchSender::send(const sockaddr* to, socklen_t toLength,
                                                       std::span<const ByteView> datagrams) {
  // The arrays take roughly 100 KB of the calling thread's stack and aren't initialised; build()
  // fills what it uses.
  Pass pass;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const bool segmenting = this->segmenting();
    pass.build(to, toLength, datagrams.subspan(sent), segmenting);
    int result = 0;
    do {
      result = ::sendmmsg(descriptor_, pass.headers.data(), static_cast<unsigned>(pass.messages),
                          MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      // A refused segmented message sent none of its datagrams: they go again as plain messages.
      if (pass.counts[0] > 1 && isRefusal(errno)) {
        segmenting_.store(false, std::memory_order_relaxed);
        continue;
      }
      return Outcome{sent, errno == EAGAIN};  // EWOULDBLOCK is the same number on Linux
    }
    // Without progress the loop would repeat the same pass forever.
    if (result == 0) break;
    std::uint64_t segmented = 0;
    for (int i = 0; i < result; ++i) {
      // With 60 datagrams of 1,200 bytes, two messages carry 54 and 6: a result of 2 adds 60, a
      // result of 1 adds 54 and leaves 6 for the next pass.
      sent += pass.counts[static_cast<std::size_t>(i)];
      if (pass.counts[static_cast<std::size_t>(i)] > 1) ++segmented;
    }
    if (segmented > 0) segmentedMessages_.fetch_add(segmented, std::memory_order_relaxed);
    // A call that stopped early lost its failing message's error: the next pass starts with that
    // message and learns it (a full buffer ends the send, a refusal falls back).
  }
  return Outcome{sent, false};
}

}  // namespace qs
