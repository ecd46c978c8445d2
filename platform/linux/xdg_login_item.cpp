#include "platform/linux/xdg_login_item.h"

#include "kit/store/atomic_file.h"
#include "kit/store/xdg_folders.h"

namespace qs {

namespace {

constexpr std::string_view mainGroup = "[Desktop Entry]";
constexpr unsigned folderMode = 0700;
constexpr unsigned entryMode = 0644;

std::string_view trimmed(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool isFolder(StoreFileSystem& files, const std::string& path) {
  StoreFileSystem::Entry entry;
  return files.inspect(path, true, entry) == StoreFileSystem::Status::ok &&
         entry.kind == StoreFileSystem::Entry::Kind::folder;
}

}  // namespace

XdgLoginItem::XdgLoginItem(std::string executable, std::optional<std::string> autostartFolder,
                           std::shared_ptr<StoreFileSystem> files)
    : executable_(std::move(executable)), autostartFolder_(std::move(autostartFolder)), files_(std::move(files)) {}

std::optional<std::string> XdgLoginItem::folder() const {
  if (autostartFolder_) return autostartFolder_;
  auto config = XdgFolders::configHome();
  if (!config) return std::nullopt;
  return *config + "/autostart";
}

std::optional<std::string> XdgLoginItem::entryPath() const {
  auto base = folder();
  if (!base) return std::nullopt;
  std::string path = *base;
  path += "/";
  path += fileName;
  return path;
}

bool XdgLoginItem::isEnabled() const {
  const auto path = entryPath();
  if (!path) return false;
  StoreFileSystem::Entry entry;
  if (files_->inspect(*path, true, entry) != StoreFileSystem::Status::ok) return false;
  const auto read = files_->readFile(*path, maxEntryBytes);
  // There but not readable as an entry (too large, not a regular file): the session may still start
  // it, so it is not shown as off.
  if (read.status != StoreFileSystem::Status::ok) return true;
  return startsAtLogin(std::string_view(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size()));
}

std::optional<std::string> XdgLoginItem::setEnabled(bool on) {
  const auto path = entryPath();
  if (!path) return std::string(noFolderText);
  if (!on) {
    const auto status = files_->remove(*path);
    if (status == StoreFileSystem::Status::ok || status == StoreFileSystem::Status::missing) return std::nullopt;
    // Without the folder there is no entry to remove.
    if (!isFolder(*files_, *folder())) return std::nullopt;
    return std::string(removeText);
  }
  // A file of the folder's name counts as there for makeDirectories; it still holds no entry.
  if (!AtomicFile::makeDirectories(*files_, *folder(), folderMode) || !isFolder(*files_, *folder())) {
    return std::string(folderText);
  }
  const std::string text = entryText(executable_);
  const auto result = AtomicFile::write(*files_, *path,
                                        ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                        AtomicFile::Mode::replace, entryMode);
  if (result != AtomicFile::Result::written) return std::string(writeText);
  return std::nullopt;
}

bool XdgLoginItem::startsAtLogin(std::string_view text) {
  bool inMain = false;
  bool starts = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMain = line == mainGroup;
      continue;
    }
    if (!inMain) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") starts = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") starts = false;
  }
  return starts;
}

std::string XdgLoginItem::execValue(std::string_view path) {
  // The quoting of the Exec key: inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash,
  // and a literal `%` is written `%%` (a lone one would be a field code).
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The key's value is a string first: its escapes are undone before the quoting is read, so they
  // are applied last.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string XdgLoginItem::entryText(std::string_view executable) {
  std::string text(mainGroup);
  text += "\nType=Application\nName=";
  text += entryName;
  text += "\nIcon=";
  text += iconName;
  text += "\nExec=";
  text += execValue(executable);
  text += "\n";
  return text;
}

}  // namespace qs
