// Arbitrary bytes into the stream opener of each suite, interleaved with genuine control messages
// from the peer's sealer (which rotates every few messages). Nothing may crash. Under the hardened
// suite a message that fails to open changes nothing, so every genuine message still opens, in
// order, to what was sealed; under the standard suite that holds until the first failure.
//
// Input: byte 0 picks the suite, then operations of one byte each, followed by their arguments.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "kit/base/bytes.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/rekey_policy.h"
#include "kit/channel/session_ciphers.h"
#include "kit/channel/session_keys.h"
#include "kit/channel/stream_cipher.h"

namespace {

using qs::Bytes;
using qs::ByteView;
using qs::FuzzInput;

qs::SecretBytes pattern(std::size_t size, std::uint8_t first) {
  qs::SecretBytes out(size);
  for (std::size_t i = 0; i < size; ++i) out.data()[i] = static_cast<std::uint8_t>(first + 13 * i);
  return out;
}

struct Pending {
  Bytes message;
  Bytes plaintext;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  qs::SessionKeys keys;
  keys.suite = (input.byte() & 1) != 0 ? qs::CipherSuite::pq1 : qs::CipherSuite::classic;
  keys.clientToHost = pattern(32, 1);
  keys.hostToClient = pattern(32, 2);
  keys.datagramClientToHost = pattern(32, 3);
  keys.datagramHostToClient = pattern(32, 4);
  if (keys.suite.isHardened()) {
    const qs::SecretBytes salt = pattern(64, 5);
    keys.rekeySalt.assign(salt.view().begin(), salt.view().end());
  }
  auto micros = std::make_shared<std::uint64_t>(1'000'000'000);
  const qs::RekeyPolicy policy = qs::RekeyPolicy(0.01, 4, 0.05).withClock([micros] { return *micros; });
  auto host = qs::ciphers(keys, qs::SessionKeys::Side::host, policy);
  auto device = qs::ciphers(keys, qs::SessionKeys::Side::device, policy);
  qs::fuzzCheck(host && device);
  qs::StreamCipher& sealer = host->sealer;
  qs::StreamCipher& opener = device->opener;

  std::deque<Pending> inFlight;
  bool inStep = true;
  while (!input.done()) {
    const std::uint16_t epochBefore = opener.epoch();
    const std::uint64_t counterBefore = opener.counter();
    switch (input.byte() % 5) {
      case 0:
      case 1: {  // raw bytes, or a genuine message with one bit changed
        Bytes message;
        if (input.byte() % 2 == 0 || inFlight.empty()) {
          const ByteView raw = input.bytes(input.byte());
          message.assign(raw.begin(), raw.end());
        } else {
          message = inFlight.front().message;
          const std::size_t bit = (std::size_t{input.byte()} << 8 | input.byte()) % (message.size() * 8);
          message[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        const auto opened = opener.open(message);
        if (!opened && keys.suite.isHardened()) qs::fuzzCheck(opener.epoch() == epochBefore && opener.counter() == counterBefore);
        // Bytes that open are a genuine message the input happened to repeat; either suite's count
        // then runs ahead of the queue, as does the standard count after any failure.
        if (opened || !keys.suite.isHardened()) inStep = false;
        break;
      }
      case 2: {  // the peer seals a message
        const ByteView plaintext = input.bytes(input.byte() % 64);
        auto sealed = sealer.seal(plaintext);
        qs::fuzzCheck(sealed.ok());
        inFlight.push_back({std::move(sealed.value()), Bytes(plaintext.begin(), plaintext.end())});
        break;
      }
      case 3: {  // the next genuine message arrives
        if (inFlight.empty()) break;
        const Pending next = std::move(inFlight.front());
        inFlight.pop_front();
        const auto opened = opener.open(next.message);
        if (inStep) qs::fuzzCheck(opened.ok() && opened.value() == next.plaintext);
        break;
      }
      default:
        *micros += std::uint64_t{input.byte()} * 100;
        break;
    }
  }
  return 0;
}
