#pragma once
// Decoding of the text other programs put in their window properties (titles, class names), and the
// one rule that names a window's application. The bytes come from any program on the display, so
// every function takes any bytes and answers valid UTF-8; none throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

// A UTF8_STRING property (_NET_WM_NAME, _GTK_APPLICATION_ID): up to the first NUL, ill-formed
// sequences replaced.
std::string windowTextFromUtf8(std::string_view bytes);
// A STRING property (WM_NAME, WM_CLASS): ISO Latin-1 up to the first NUL.
std::string windowTextFromLatin1(std::string_view bytes);

// WM_CLASS: the instance name and the class name, each NUL-terminated (a missing last NUL is
// tolerated). Absent when the class name is missing or empty.
struct WmClass {
  std::string instance;
  std::string className;
};
std::optional<WmClass> parseWmClass(std::string_view bytes);

// /proc/<pid>/comm: the process name without its line feed.
std::string processNameFromComm(std::string_view bytes);
// processNameFromComm of /proc/<pid>/comm; empty when the process is gone.
std::string processNameOf(std::int32_t pid);

// The application of a window, from what it publishes: the id is the first non-empty of the GTK
// application id, the KDE desktop file, the WM_CLASS class and the process name; the shown name is
// the class, else the process name.
struct WindowApplication {
  std::string id;
  std::string name;
};
WindowApplication windowApplication(std::string_view gtkApplicationID, std::string_view kdeDesktopFile,
                                    std::string_view wmClassName, std::string_view processName);

}  // namespace qs
