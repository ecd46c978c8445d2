#pragma once
// A folder the store keeps its files in, used only while no other user can change what it holds:
// the folder and every folder above it up to and including its base (the XDG base folder the store's
// folders are made under) must be directories owned by this user with no write bit for group or
// others. The folders below the base must be directories themselves, not symbolic links; the base
// may be a link to such a directory. Folders above the base are the user's own business and are not
// looked at.
//
// A folder found unsafe makes the store unavailable; the reason goes to the diagnostic log, once
// until it changes. Files read from the folder are private when they are this user's and carry no
// permission bit for group or others.
//
// Safe to use from several threads at once.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/store/store_file_system.h"

namespace qs {

class PrivateFolder {
 public:
  enum class State {
    ready,    // every folder is there and safe
    missing,  // the folders that are there are safe, but the folder itself is not there yet
    unsafe,   // a folder is not safe, or could not be checked
  };

  static constexpr unsigned folderMode = 0700;

  // `base` must be the folder itself or a folder above it; otherwise (and when empty) the folder's
  // parent is the base. `owner` begins the diagnostic lines ("item store", "preferences").
  PrivateFolder(std::string path, std::string base, std::shared_ptr<StoreFileSystem> files, std::string owner);

  const std::string& path() const { return path_; }
  const std::string& base() const { return chain_.front(); }

  State check();
  // Creates the missing folders (mode 0700, each parent synced) and checks them; true when ready.
  bool prepare();

  // Whether a file read from the folder may be trusted: this user's and no group or other bits.
  // One that is not is reported (as the folders are) under its path.
  bool isPrivate(const std::string& file, const StoreFileSystem::ReadResult& read);

 private:
  void report(const std::string& folder, std::string_view why);

  const std::string path_;
  const std::shared_ptr<StoreFileSystem> files_;
  const std::string owner_;
  std::vector<std::string> chain_;  // from the base down to the folder

  std::mutex lock_;
  std::string reportedFolder_;         // the last report on a folder, until a check finds all safe
  std::set<std::string> reportedFiles_;
};

}  // namespace qs
