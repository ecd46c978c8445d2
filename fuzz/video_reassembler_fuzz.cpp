// The reassembler fed arbitrary datagrams with virtual time passing between them, interleaved with
// the device's timer, resend requests and statistics windows.
//
// Input: records of one control byte and, for a datagram, a 16-bit big-endian length and that many
// bytes (cut at the end of the input). The control byte's low 2 bits pick the step (datagram,
// poll, resend requests, new window); its upper 6 bits n advance the clock by n * n * 300 us, so
// the timers of 3 ms to one second are all within reach.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/wire/video_reassembler.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qs::VideoReassembler reassembler;
  // Never 0: 0 marks "never asked" in the reassembler's bookkeeping.
  std::uint64_t now = 1'000'000'000;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    const std::uint64_t step = control >> 2;
    now += step * step * 300;
    switch (control & 3) {
      case 0: {
        std::size_t length = 0;
        if (at + 2 <= size) length = (std::size_t{data[at]} << 8) | data[at + 1];
        at = at + 2 <= size ? at + 2 : size;
        if (length > size - at) length = size - at;
        const auto outputs = reassembler.ingest(qs::ByteView(data + at, length), now);
        for (const auto& o : outputs) check((o.kind == qs::VideoReassembler::Output::Kind::frame) == o.frame.has_value());
        at += length;
        break;
      }
      case 1:
        reassembler.poll(now);
        break;
      case 2:
        for (const auto& nack : reassembler.nacks(now)) {
          check(!nack.indices.empty() && nack.indices.size() <= qs::NackDatagram::maxIndices);
          for (std::size_t i = 1; i < nack.indices.size(); ++i) check(nack.indices[i - 1] < nack.indices[i]);
        }
        break;
      default:
        reassembler.resetCounters();
        break;
    }
    const double loss = reassembler.lossPercent();
    check(loss >= 0.0 && loss <= 100.0);
  }
  return 0;
}
