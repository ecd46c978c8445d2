// Arbitrary bytes into the datagram opener of each suite, interleaved with genuine datagrams from a
// sealer of the same key, epoch changes, the passing of time and the stream's catch-up. Nothing may
// crash; a genuine datagram with one bit changed never opens; what opens is what was sealed; the
// opener's epoch never goes back.
//
// Input: byte 0 picks the suite, then operations of one byte each, followed by their arguments.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kit/base/bytes.h"
#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/channel/rekey_policy.h"

namespace {

using qs::Bytes;
using qs::ByteView;
using qs::FuzzInput;

Bytes pattern(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + 13 * i);
  return out;
}

struct Sealed {
  Bytes datagram;
  Bytes plaintext;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const bool hardened = (input.byte() & 1) != 0;
  const Bytes key = pattern(32, 1);
  const Bytes salt = pattern(64, 2);
  auto micros = std::make_shared<std::uint64_t>(1'000'000'000);
  const qs::RekeyPolicy policy = qs::RekeyPolicy(0.01, 8, 0.05).withClock([micros] { return *micros; });

  std::unique_ptr<qs::DatagramSealer> sealer = hardened ? std::make_unique<qs::DatagramSealer>(key, salt, policy)
                                                        : std::make_unique<qs::DatagramSealer>(key);
  std::unique_ptr<qs::DatagramOpener> opener = hardened ? std::make_unique<qs::DatagramOpener>(key, salt, policy)
                                                        : std::make_unique<qs::DatagramOpener>(key);
  std::vector<Sealed> sent;

  while (!input.done()) {
    const std::uint16_t epochBefore = opener->epoch();
    switch (input.byte() % 7) {
      case 0: {  // raw bytes
        const ByteView raw = input.bytes(input.byte());
        const auto opened = opener->open(raw);
        if (opened) qs::fuzzCheck(opened->size() + qs::DatagramSealer::overhead == raw.size());
        break;
      }
      case 1: {  // seal a genuine datagram
        const ByteView plaintext = input.bytes(input.byte() % 48);
        if (auto datagram = sealer->seal(plaintext)) sent.push_back({std::move(*datagram), Bytes(plaintext.begin(), plaintext.end())});
        break;
      }
      case 2: {  // deliver a genuine datagram, perhaps again
        if (sent.empty()) break;
        const Sealed& s = sent[input.byte() % sent.size()];
        if (const auto opened = opener->open(s.datagram)) qs::fuzzCheck(*opened == s.plaintext);
        break;
      }
      case 3: {  // a genuine datagram with one bit changed
        if (sent.empty()) break;
        Bytes forged = sent[input.byte() % sent.size()].datagram;
        const std::size_t bit = (std::size_t{input.byte()} << 8 | input.byte()) % (forged.size() * 8);
        forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        qs::fuzzCheck(!opener->open(forged));
        qs::fuzzCheck(opener->epoch() == epochBefore);
        break;
      }
      case 4:  // the sender's stream rotated
        sealer->advance(static_cast<std::uint16_t>(sealer->epoch() + 1 + input.byte() % 2));
        break;
      case 5:  // time passes; the session tick
        *micros += std::uint64_t{input.byte()} * 1'000;
        opener->expirePrevious();
        break;
      default: {  // the receiving stream opened a rotation
        // The stream opener's epoch before its rotation is the datagram opener's, or one behind it
        // when a datagram of the new epoch came first.
        const std::uint16_t behind = input.byte() % 2;
        opener->catchUp(static_cast<std::uint16_t>(epochBefore >= behind ? epochBefore - behind : 0), *micros);
        break;
      }
    }
    qs::fuzzCheck(opener->epoch() >= epochBefore);
  }
  return 0;
}
