// Control-message decoding on any bytes up to the 4 MiB frame limit. A text that decodes must encode
// again, and that encoding must decode to an equal message with the same text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/wire/control_message.h"

namespace {

constexpr std::size_t maxFrame = 4 * 1024 * 1024;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > maxFrame) return 0;
  qs::ControlMessage::DecodeError error;
  auto message = qs::ControlMessage::decode(qs::ByteView(data, size), &error);
  if (!message) {
    require(!error.description.empty());
    return 0;
  }
  auto encoded = message->encoded();
  require(encoded.has_value());
  require(!encoded->empty() && encoded->front() == '{');
  auto again = qs::ControlMessage::decode(qs::ByteView(*encoded));
  require(again.has_value());
  require(*again == *message);
  require(again->encoded() == encoded);
  require(message->description() == "ControlMessage." + std::string(message->caseName()));
  return 0;
}
