#pragma once
// The item store as files: one file per item in one folder (mode 0700), each file (mode 0600)
// holding the item's bytes and nothing else. Files are written whole and atomically; creation never
// replaces an existing file. A file's name is the hexadecimal form of the service and of the account,
// so no service or account text can reach another path.
//
// This guards the items against other users only: any program of the same user can read them.
// Safe to use from several threads and processes at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "kit/store/item_store.h"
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

  explicit FileItemStore(std::string directory,
                         std::shared_ptr<StoreFileSystem> files = posixStoreFileSystem());

  const std::string& directory() const { return directory_; }

  ItemLookup read(std::string_view service, std::string_view account) override;
  AddResult add(std::string_view service, std::string_view account, ByteView data) override;
  bool replace(std::string_view service, std::string_view account, ByteView data) override;
  bool remove(std::string_view service, std::string_view account) override;

 private:
  std::optional<std::string> pathOf(std::string_view service, std::string_view account) const;

  const std::string directory_;
  const std::shared_ptr<StoreFileSystem> files_;
};

}  // namespace qs
