#pragma once
// The login item as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/quillspan-host.desktop. The
// desktop session starts every entry of that folder at login unless the entry hides itself
// (Hidden=true, or GNOME's X-GNOME-Autostart-enabled=false).
//
// Switching on writes the whole entry atomically (the folder is made when missing), so a crash
// leaves the old entry or the new one, never half of one; switching off removes it, and a missing
// entry is already off. The entry starts the executable the application hands in, quoted by the
// Desktop Entry rules, so a path with blanks, quotes, dollars or percent signs starts that path and
// nothing else. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/platform/login_item.h"
#include "kit/store/store_file_system.h"

namespace qs {

class XdgLoginItem final : public LoginItem {
 public:
  static constexpr std::string_view fileName = "quillspan-host.desktop";
  static constexpr std::string_view entryName = "Quillspan Host";
  static constexpr std::string_view iconName = "quillspan-host";
  // Longer entries are not read: such a file is no entry of ours, and it is on.
  static constexpr std::size_t maxEntryBytes = 64 * 1024;

  static constexpr std::string_view noFolderText = "No configuration folder is known.";
  static constexpr std::string_view folderText = "The autostart folder cannot be made.";
  static constexpr std::string_view writeText = "The autostart entry cannot be written.";
  static constexpr std::string_view removeText = "The autostart entry cannot be removed.";

  // `executable`: the absolute path the entry starts. `autostartFolder`: absent for the XDG one,
  // read at each call (so a changed $XDG_CONFIG_HOME counts).
  explicit XdgLoginItem(std::string executable, std::optional<std::string> autostartFolder = std::nullopt,
                        std::shared_ptr<StoreFileSystem> files = posixStoreFileSystem());

  bool isEnabled() const override;
  std::optional<std::string> setEnabled(bool on) override;

  // The entry's path, absent when no configuration folder is known.
  std::optional<std::string> entryPath() const;

  // ---- The entry's text ----
  // Whether an entry with this text starts at login: false when its [Desktop Entry] group says
  // Hidden=true or X-GNOME-Autostart-enabled=false. Any bytes are accepted.
  static bool startsAtLogin(std::string_view text);
  // The Exec value that starts exactly `path`, with no arguments.
  static std::string execValue(std::string_view path);
  // The whole entry for `executable`.
  static std::string entryText(std::string_view executable);

 private:
  std::optional<std::string> folder() const;

  std::string executable_;
  std::optional<std::string> autostartFolder_;
  std::shared_ptr<StoreFileSystem> files_;
};

}  // namespace qs
