#pragma once
// The item store as files: one file per item in one folder (mode 0700), each file (mode 0600)
// holding the item's bytes and nothing else. Files are written whole and atomically; creation never
// replaces an existing file. A file's name is the hexadecimal form of the service and of the account,
// so no service or account text can reach another path.
//
// This guards the items against other users only: any program of the same user can read them.
// So the folder is used only while no other user can change it (PrivateFolder: the folder and those
// above it up to the base must be this user's, with no write bit for group or others); otherwise
// every read is unavailable and every change fails. An item file that is a symbolic link, is not
// this user's, or carries a permission bit for group or others reads as unavailable.
//
// Temporary files of writes that never finished (the writer died before its rename) may hold a
// secret: they are removed when the store is opened and whenever an item is removed.
//
// Safe to use from several threads and processes at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "kit/store/item_store.h"
#include "kit/store/private_folder.h"
#include "kit/store/store_file_system.h"

namespace qs {

class FileItemStore final : public ItemStore {
 public:
  // Larger item files read as unavailable.
  static constexpr std::size_t maxItemBytes = 1u << 20;

  // $XDG_DATA_HOME/quillspan/items, else ~/.local/share/quillspan/items; absent without a home.
  static std::optional<std::string> defaultDirectory();

  // hex(service) "-" hex(account) ".item"; absent when that would be longer than a file name may be
  // (service and account together over 124 bytes).
  static std::optional<std::string> fileName(std::string_view service, std::string_view account);

  // `base`: the folder the store's folder was made under, checked with every folder below it (by
  // default the directory's parent; see PrivateFolder). Removes abandoned temporary files.
  explicit FileItemStore(std::string directory,
                         std::shared_ptr<StoreFileSystem> files = posixStoreFileSystem(), std::string base = {});

  // The store in defaultDirectory(), checked from $XDG_DATA_HOME (or ~/.local/share) down; null
  // without a home.
  static std::shared_ptr<FileItemStore> openDefault();

  const std::string& directory() const { return directory_; }

  ItemLookup read(std::string_view service, std::string_view account) override;
  AddResult add(std::string_view service, std::string_view account, ByteView data) override;
  bool replace(std::string_view service, std::string_view account, ByteView data) override;
  bool remove(std::string_view service, std::string_view account) override;

 private:
  std::optional<std::string> pathOf(std::string_view service, std::string_view account) const;

  // Removes abandoned temporary files, once the folder is known to be safe.
  void sweep();

  const std::string directory_;
  const std::shared_ptr<StoreFileSystem> files_;
  PrivateFolder folder_;
};

}  // namespace qs
