// The saved-ramps file is read back at start-up after a crash; any content must be refused cleanly
// or read into ramps that write back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/linux/saved_ramps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ramps = qs::readSavedRamps(text)) {
    qs::fuzzCheck(qs::readSavedRamps(qs::writeSavedRamps(*ramps)) == ramps);
  }
  return 0;
}
