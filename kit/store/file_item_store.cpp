/*
 * Keeps each item in a file of its own, named after its service and account. A call first derives
 * the path, then has folder_ judge the directory before it touches an item: read() and remove()
 * only check it, while add() and replace() prepare it. Changes go through AtomicFile::write(), and
 * sweep() clears what unfinished writes left. The class has no lock or cache of its own, so calls
 * meet only on disk.
 */
#include "kit/store/file_item_store.h"

#include "kit/base/diagnostic_log.h"
#include "kit/base/hex.h"
#include "kit/store/atomic_file.h"
#include "kit/store/xdg_folders.h"

namespace qs {

namespace {

constexpr std::size_t maxFileName = 255;
constexpr std::string_view itemSuffix = ".item";
constexpr unsigned itemMode = 0600;
constexpr std::string_view diagnosticName = "item store";

ByteView textBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string> FileItemStore::defaultDirectory() {
  auto data = XdgFolders::dataHome();
  if (!data) return std::nullopt;
  return *data + "/quillspan/items";
}

std::optional<std::string> FileItemStore::fileName(std::string_view service, std::string_view account) {
  // Hex doubles the length, and the dash and suffix add 1 + 5. With 124 bytes in total the name
  // takes 254 and fits; with 125 it would take 256.
  if (2 * (service.size() + account.size()) + 1 + itemSuffix.size() > maxFileName) return std::nullopt;
  // A dash is no hex digit, so the split stays unambiguous: "ab" with "c" gives "6162-63", "a"
  // with "bc" gives "61-6263".
  return hexDigits(textBytes(service)) + "-" + hexDigits(textBytes(account)) + std::string(itemSuffix);
}

std::shared_ptr<FileItemStore> FileItemStore::openDefault() {
  auto data = XdgFolders::dataHome();
  if (!data) return nullptr;
  // Passing the data folder as base puts the "quillspan" folder in between under the check as
  // well.
  return std::make_shared<FileItemStore>(*data + "/quillspan/items", posixStoreFileSystem(), *data);
}

// folder_ is built from directory_ and files_, so both must stay declared before it in the class.
FileItemStore::FileItemStore(std::string directory, std::shared_ptr<StoreFileSystem> files, std::string base)
    : directory_(std::move(directory)),
      files_(std::move(files)),
      folder_(directory_, std::move(base), files_, std::string(diagnosticName)) {
  if (folder_.check() == PrivateFolder::State::ready) sweep();
}

void FileItemStore::sweep() {
  // A failed sweep is only logged; opening the store or removing an item goes on.
  if (!AtomicFile::sweepTemporaries(*files_, directory_)) {
    // Appended: g++ 12 at -O2 misreads the chained `+` form as an out-of-bounds copy.
    std::string line(diagnosticName);
    line += ": cannot remove every unfinished write in ";
    line += directory_;
    diagnosticLog(line);
  }
}

std::optional<std::string> FileItemStore::pathOf(std::string_view service, std::string_view account) const {
  auto name = fileName(service, account);
  if (!name) return std::nullopt;
  return directory_ + "/" + *name;
}

ItemLookup FileItemStore::read(std::string_view service, std::string_view account) {
  auto path = pathOf(service, account);
  // A name that is too long is unavailable rather than missing, so it is not taken for proof that
  // no item exists.
  if (!path) return ItemLookup::unavailable();
  switch (folder_.check()) {
    case PrivateFolder::State::ready:
      break;
    case PrivateFolder::State::missing:
      return ItemLookup::missing();
    case PrivateFolder::State::unsafe:
      return ItemLookup::unavailable();
  }
  auto file = files_->readFile(*path, maxItemBytes);
  switch (file.status) {
    case StoreFileSystem::Status::ok: {
      ItemLookup found = folder_.isPrivate(*path, file) ? ItemLookup::found(file.bytes) : ItemLookup::unavailable();
      // The lookup is built first, because this clears the buffer whether or not the file was
      // accepted.
      secureWipe(file.bytes);
      return found;
    }
    case StoreFileSystem::Status::missing:
      return ItemLookup::missing();
    case StoreFileSystem::Status::exists:
    case StoreFileSystem::Status::failed:
      break;
  }
  return ItemLookup::unavailable();
}

ItemStore::AddResult FileItemStore::add(std::string_view service, std::string_view account, ByteView data) {
  auto path = pathOf(service, account);
  if (!path || !folder_.prepare()) return AddResult::failed;
  // The name is claimed by the final rename, so of two callers adding the same item at once, one
  // gets added and the other exists.
  switch (AtomicFile::write(*files_, *path, data, AtomicFile::Mode::createOnly, itemMode)) {
    case AtomicFile::Result::written:
      return AddResult::added;
    case AtomicFile::Result::exists:
      return AddResult::exists;
    // Conflict comes only from a beforeCommit check, and none is passed here.
    case AtomicFile::Result::conflict:
    case AtomicFile::Result::failed:
      break;
  }
  return AddResult::failed;
}

// Does not ask for an existing item: if there is none, the rename creates it.
bool FileItemStore::replace(std::string_view service, std::string_view account, ByteView data) {
  auto path = pathOf(service, account);
  return path && folder_.prepare() &&
         AtomicFile::write(*files_, *path, data, AtomicFile::Mode::replace, itemMode) ==
             AtomicFile::Result::written;
}

bool FileItemStore::remove(std::string_view service, std::string_view account) {
  auto path = pathOf(service, account);
  if (!path) return false;
  switch (folder_.check()) {
    case PrivateFolder::State::ready:
      break;
    case PrivateFolder::State::missing:
      return true;
    case PrivateFolder::State::unsafe:
      return false;
  }
  // An unfinished write of this item may have left its bytes in a temporary file.
  sweep();
  switch (files_->remove(*path)) {
    case StoreFileSystem::Status::ok:
      // The removal is reported only once the folder is synced, since a power cut before that
      // could bring the entry back.
      return files_->syncDirectory(directory_) == StoreFileSystem::Status::ok;
    case StoreFileSystem::Status::missing:
      return true;
    case StoreFileSystem::Status::exists:
    case StoreFileSystem::Status::failed:
      break;
  }
  return false;
}

}  // namespace qs
