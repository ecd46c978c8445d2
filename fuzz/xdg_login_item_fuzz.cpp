// The autostart entry is read from a folder any program of the user may write: any bytes must be
// read without a crash, a hiding line added at the end must always win, and an entry written for
// any executable path must read as on and keep each key on its own line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/linux/xdg_login_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qs::XdgLoginItem::startsAtLogin(text);

  std::string hidden(text);
  hidden += "\n[Desktop Entry]\nHidden=true\n";
  qs::fuzzCheck(!qs::XdgLoginItem::startsAtLogin(hidden));

  const std::string entry = qs::XdgLoginItem::entryText(text);
  qs::fuzzCheck(qs::XdgLoginItem::startsAtLogin(entry));
  std::size_t lines = 0;
  for (char c : entry) lines += c == '\n' ? 1 : 0;
  qs::fuzzCheck(lines == 5);
  return 0;
}
