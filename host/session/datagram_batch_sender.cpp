#include "host/session/datagram_batch_sender.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace qs {

std::size_t DatagramBatchSender::send(int descriptor, const sockaddr* to, socklen_t toLength,
                                      std::span<const ByteView> datagrams) {
  std::array<mmsghdr, maxBatch> headers;
  std::array<iovec, maxBatch> pieces;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t count = std::min(maxBatch, datagrams.size() - sent);
    for (std::size_t i = 0; i < count; ++i) {
      const ByteView datagram = datagrams[sent + i];
      pieces[i].iov_base = const_cast<std::uint8_t*>(datagram.data());
      pieces[i].iov_len = datagram.size();
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      headers[i].msg_hdr.msg_namelen = to ? toLength : 0;
      headers[i].msg_hdr.msg_iov = &pieces[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int result = 0;
    do {
      result = ::sendmmsg(descriptor, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    if (result <= 0) break;
    sent += static_cast<std::size_t>(result);
    if (static_cast<std::size_t>(result) < count) break;
  }
  return sent;
}

}  // namespace qs
