#pragma once
// An item store in memory. Switches make it behave like an item store that cannot be read right now
// (every read unavailable) or that refuses every change; counters tell what was asked of it.
// Safe to use from several threads.
// Keeps of the item files: reads that can be unavailable, changes that can be refused, and
// add-only creation that never replaces.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/base/bytes.h"
#include "kit/store/item_store.h"

namespace qs {

class FakeItemStore final : public ItemStore {
 public:
  ItemLookup read(std::string_view service, std::string_view account) override {
    std::lock_guard hold(lock_);
    ++reads_;
    if (unavailable_) return ItemLookup::unavailable();
    auto found = items_.find(key(service, account));
    if (found == items_.end()) return ItemLookup::missing();
    return ItemLookup::found(found->second);
  }

  AddResult add(std::string_view service, std::string_view account, ByteView data) override {
    std::lock_guard hold(lock_);
    ++writes_;
    if (refusesWrites_) return AddResult::failed;
    auto [slot, inserted] = items_.try_emplace(key(service, account), data.begin(), data.end());
    return inserted ? AddResult::added : AddResult::exists;
  }

  bool replace(std::string_view service, std::string_view account, ByteView data) override {
    std::lock_guard hold(lock_);
    ++writes_;
    if (refusesWrites_) return false;
    items_.insert_or_assign(key(service, account), Bytes(data.begin(), data.end()));
    return true;
  }

  bool remove(std::string_view service, std::string_view account) override {
    std::lock_guard hold(lock_);
    ++writes_;
    if (refusesWrites_) return false;
    items_.erase(key(service, account));
    return true;
  }

  // Every read reports unavailable while set.
  void setUnavailable(bool on) {
    std::lock_guard hold(lock_);
    unavailable_ = on;
  }
  // add, replace and remove fail without effect while set.
  void setRefusesWrites(bool on) {
    std::lock_guard hold(lock_);
    refusesWrites_ = on;
  }

  // Direct access, as another program or a test would have it; not counted.
  void put(std::string_view service, std::string_view account, Bytes data) {
    std::lock_guard hold(lock_);
    items_.insert_or_assign(key(service, account), std::move(data));
  }
  std::optional<Bytes> get(std::string_view service, std::string_view account) const {
    std::lock_guard hold(lock_);
    auto found = items_.find(key(service, account));
    if (found == items_.end()) return std::nullopt;
    return found->second;
  }
  void erase(std::string_view service, std::string_view account) {
    std::lock_guard hold(lock_);
    items_.erase(key(service, account));
  }

  int reads() const {
    std::lock_guard hold(lock_);
    return reads_;
  }
  // add, replace and remove calls, also refused ones.
  int writes() const {
    std::lock_guard hold(lock_);
    return writes_;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }

  mutable std::mutex lock_;
  std::map<Key, Bytes> items_;
  bool unavailable_ = false;
  bool refusesWrites_ = false;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace qs
