// Window-property text from any program on the display: titles (UTF-8 and Latin-1), WM_CLASS and a
// process name decode to valid UTF-8 and name an application, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kit/base/utf8.h"
#include "platform/linux/window_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string utf8 = qs::windowTextFromUtf8(bytes);
  const std::string latin1 = qs::windowTextFromLatin1(bytes);
  const std::string comm = qs::processNameFromComm(bytes);
  qs::fuzzCheck(qs::isValidUtf8(utf8) && qs::isValidUtf8(latin1) && qs::isValidUtf8(comm));
  qs::fuzzCheck(utf8.find('\0') == std::string::npos && latin1.find('\0') == std::string::npos);
  auto wmClass = qs::parseWmClass(bytes);
  if (wmClass) qs::fuzzCheck(!wmClass->className.empty() && qs::isValidUtf8(wmClass->className) &&
                             qs::isValidUtf8(wmClass->instance));
  const qs::WindowApplication app =
      qs::windowApplication(utf8, latin1, wmClass ? wmClass->className : std::string(), comm);
  qs::fuzzCheck(qs::isValidUtf8(app.id) && qs::isValidUtf8(app.name));
  return 0;
}
