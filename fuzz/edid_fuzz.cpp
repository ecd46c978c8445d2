// EDID blocks come from monitors (and from anything that can set an output property on the X server).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "platform/linux/edid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = qs::readEdid(qs::ByteView(data, size));
  qs::fuzzCheck(!info || info->name.size() <= 13);
  return 0;
}
