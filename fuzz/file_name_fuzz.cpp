// The file-name check on arbitrary bytes: whatever it accepts is a plain name that is safe to create
// in the download folder, cut from the end of the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/transfer/file_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto name = qs::FileNames::sanitize(input);
  if (!name) return 0;
  if (name->empty() || name->size() > 200 || *name == "." || *name == "..") std::abort();
  if (input.substr(input.size() - name->size()) != *name) std::abort();
  for (unsigned char c : *name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) std::abort();
  }
  return 0;
}
