// Relay lines on arbitrary bytes, read one byte at a time as the relay sends them: the reader never
// holds more than 1,024 bytes, every line it accepts is a JSON object that our writer can write
// again, and the fields the registration client reads from answers are read safely.

#include <cstddef>
#include <cstdint>

#include "kit/relay/relay_line.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void readAnswer(const qs::Json& line) {
  check(line.is_object());
  if (auto ok = line.find("ok"); ok != line.end() && ok->is_boolean()) (void)ok->get<bool>();
  for (const char* key : {"error", "reason", "incoming", "nonce"}) {
    if (auto it = line.find(key); it != line.end() && it->is_string()) (void)it->get<std::string>();
  }
  if (auto udp = line.find("udp"); udp != line.end() && udp->is_number_integer()) (void)udp->get<std::int64_t>();
  const qs::Bytes written = qs::Relay::line(line);
  check(!written.empty() && written.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qs::Relay::LineReader reader;
  std::size_t collected = 0;
  for (std::size_t i = 0; i < size; ++i) {
    switch (reader.feed(data[i])) {
      case qs::Relay::LineReader::Step::more:
        check(++collected <= qs::Relay::maxLineBytes);
        break;
      case qs::Relay::LineReader::Step::line:
        if (auto line = reader.take()) readAnswer(*line);
        collected = 0;
        break;
      case qs::Relay::LineReader::Step::failed:
        return 0;
    }
  }
  return 0;
}
