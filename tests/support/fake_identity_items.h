#pragma once
// Identity items in memory. The two switches of the whole store make it behave like an item store
// that cannot be read (`unavailable`) or that refuses every change (`refusesWrites`); the per-account
// switches do the same for single items, and `altersWrites` stores something other than what was
// written (a store that does not read back what it was given). Counters tell what was asked of it.
// Every operation runs under one lock.
// Keeps of the item store: a store that is unreadable or read-only as a whole or per item, and one
// that reads back something else than it was given.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/identity/identity_item_store.h"

namespace qs {

class MemoryIdentityItems final : public IdentityItemStore {
 public:
  IdentityItemLookup read(std::string_view account) override {
    std::lock_guard hold(lock_);
    ++reads_;
    if (unavailable_ || unavailableAccounts_.count(std::string(account)) != 0) return ItemLookup::unavailable();
    auto found = items_.find(std::string(account));
    if (found == items_.end()) return ItemLookup::missing();
    return ItemLookup::found(found->second);
  }

  bool write(std::string_view account, ByteView bytes) override {
    std::lock_guard hold(lock_);
    ++writes_;
    if (refusesWrites_ || refusedAccounts_.count(std::string(account)) != 0) return false;
    Bytes stored(bytes.begin(), bytes.end());
    if (altersWrites_ && !stored.empty()) stored.back() ^= 0x01;
    items_.insert_or_assign(std::string(account), std::move(stored));
    return true;
  }

  void remove(std::string_view account) override {
    std::lock_guard hold(lock_);
    ++removes_;
    if (refusesWrites_ || refusedAccounts_.count(std::string(account)) != 0) return;
    items_.erase(std::string(account));
  }

  void setUnavailable(bool on) { with([&] { unavailable_ = on; }); }
  void setRefusesWrites(bool on) { with([&] { refusesWrites_ = on; }); }
  void setAltersWrites(bool on) { with([&] { altersWrites_ = on; }); }
  void setUnavailable(std::string_view account, bool on) { with([&] { toggle(unavailableAccounts_, account, on); }); }
  void setRefusesWrites(std::string_view account, bool on) { with([&] { toggle(refusedAccounts_, account, on); }); }

  // Direct access, as another program or a test would have it; not counted.
  void put(std::string_view account, Bytes bytes) { with([&] { items_.insert_or_assign(std::string(account), bytes); }); }
  std::optional<Bytes> get(std::string_view account) const {
    std::lock_guard hold(lock_);
    auto found = items_.find(std::string(account));
    if (found == items_.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::string, Bytes> all() const {
    std::lock_guard hold(lock_);
    return items_;
  }

  int reads() const { return counted(reads_); }
  int writes() const { return counted(writes_); }
  int removes() const { return counted(removes_); }

 private:
  template <typename F>
  void with(F&& f) {
    std::lock_guard hold(lock_);
    f();
  }
  int counted(const int& counter) const {
    std::lock_guard hold(lock_);
    return counter;
  }
  static void toggle(std::set<std::string>& set, std::string_view account, bool on) {
    if (on) {
      set.insert(std::string(account));
    } else {
      set.erase(std::string(account));
    }
  }

  mutable std::mutex lock_;
  std::map<std::string, Bytes> items_;
  bool unavailable_ = false;
  bool refusesWrites_ = false;
  bool altersWrites_ = false;
  std::set<std::string> unavailableAccounts_;
  std::set<std::string> refusedAccounts_;
  int reads_ = 0;
  int writes_ = 0;
  int removes_ = 0;
};

}  // namespace qs
