#pragma once
// The host's preferences: one JSON file of typed values that any program of the same user may read
// and change. It stands where a Mac keeps the application's user defaults.
//
// Every value keeps its kind through a save and a load, so a code computed over values before a save
// still matches after the next load. The file is always written whole (temporary file, sync, rename,
// folder sync), so it is either entirely old or entirely new, and several keys changed by one
// update() land in one write. Each read and each update looks at the file first, so a change made by
// another program is seen by the next read and is the base of the next update, never overwritten
// unseen: an update whose file changed while it was being written starts over on the new contents.
//
// A file that cannot be read makes every read see no values and every update fail (nothing is
// written over a file that was not understood). So does a folder that another user could change
// (PrivateFolder: the file's folder and those above it up to the base must be this user's, with no
// write bit for group or others), and a file that is a symbolic link. A file that is not a valid preferences file reads
// as holding no values; the next update first keeps a copy of it beside the original
// ("preferences.json.corrupt-<UTC time>") and then starts a fresh file. Both are reported to the
// diagnostic log.
//
// All members are safe to call from any thread; updates are serialised.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/base/bytes.h"
#include "kit/store/preference_value.h"
#include "kit/store/private_folder.h"
#include "kit/store/store_file_system.h"

namespace qs {

class PreferencesStore {
 public:
  using Values = PreferenceValue::Map;

  enum class FileState {
    missing,     // no file yet: no values
    valid,       // a well-formed preferences file
    invalid,     // there is a file but it is no preferences file: read as no values
    unreadable,  // the file could not be read: read as no values, updates refused
  };

  // Larger files are not read (they read as unreadable).
  static constexpr std::size_t maxFileBytes = 16u << 20;
  // Lists and maps nested deeper than this make a file invalid, and are never written.
  static constexpr int maxNesting = 48;

  // $XDG_CONFIG_HOME/quillspan/preferences.json (when that variable holds an absolute path), else
  // ~/.config/quillspan/preferences.json; absent when no home folder is known.
  static std::optional<std::string> defaultPath();

  // `base`: the folder the file's folder was made under, checked with every folder below it; by
  // default the parent of the file's folder (for defaultPath() the XDG config folder).
  explicit PreferencesStore(std::string path, std::shared_ptr<StoreFileSystem> files = posixStoreFileSystem(),
                            std::string base = {});
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

  const std::string& path() const { return path_; }

  // The value stored under the key, as the file holds it now.
  std::optional<PreferenceValue> object(const std::string& key);
  // All values, as the file holds them now.
  Values snapshot();
  FileState fileState();

  // Stores a value, or removes the key for an absent value. True once the file holds it durably.
  bool set(const std::string& key, std::optional<PreferenceValue> value);

  // Reads the file, lets `change` edit all values, and writes them back in one write (none when
  // nothing changed). `change` may run more than once (when another program changes the file while
  // the write is under way) and must not call back into this store. False when nothing was written
  // because the file is unreadable, a text is not valid UTF-8, a value is nested deeper than
  // maxNesting, or a step of the write failed.
  bool update(const std::function<void(Values&)>& change);

 private:
  struct Loaded {
    FileState state = FileState::missing;
    Bytes raw;  // the file's bytes as last read
    Values values;
  };

  void refreshLocked();
  bool setAsideLocked(const Bytes& raw);

  const std::string path_;
  const std::shared_ptr<StoreFileSystem> files_;
  PrivateFolder folder_;
  std::mutex mutex_;
  Loaded loaded_;
};

}  // namespace qs
