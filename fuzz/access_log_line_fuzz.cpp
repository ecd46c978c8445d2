// The access-log line reader on arbitrary bytes: it must never crash, and every line it accepts
// must be exactly the canonical line of the record it returns, with a stable hash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/accesslog/access_log_record.h"
#include "kit/accesslog/access_log_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto record = qs::AccessLogRecord::fromLine(text)) {
    const std::string line = record->line();
    if (line != text) std::abort();
    if (qs::AccessLogRecord::fromLine(line) != record) std::abort();
    if (record->hash() != qs::AccessLogRecord::hashOf(text)) std::abort();
  }
  // The same bytes as a whole month file.
  const auto result = qs::AccessLogVerifier::verifyContents(
      {{"access-2025-03.log", qs::Bytes(data, data + size)}});
  (void)result.summary();
  return 0;
}
