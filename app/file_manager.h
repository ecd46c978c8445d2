#pragma once
// Shows a file in the desktop's file manager: org.freedesktop.FileManager1.ShowItems on the
// session bus, which opens the folder with the file selected; where no file manager answers that
// call, the folder is opened the desktop's usual way (xdg-open). Returns at once; main thread only.

#include <string>

namespace qs::FileManager {

inline constexpr const char* service = "org.freedesktop.FileManager1";
inline constexpr const char* objectPath = "/org/freedesktop/FileManager1";
inline constexpr const char* interface = "org.freedesktop.FileManager1";

void showItem(const std::string& path);

}  // namespace qs::FileManager
