// Connect links on arbitrary text: a link ID read from a URL is always a valid link ID and the URL it
// came from is the connect link of that ID in another ASCII letter case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kit/device/connect_links.h"

namespace {
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (const auto id = qs::ConnectLinks::linkID(url)) {
    qs::fuzzCheck(qs::ConnectLinks::isValidLinkID(*id));
    qs::fuzzCheck(asciiLower(url) == qs::ConnectLinks::url(qs::ConnectTarget{*id, {}, {}}));
  }
  return 0;
}
