#pragma once
// Where the identity vault keeps its items: one item per account of one service. A read tells an
// item that is there from one that is not and from one that may be there but cannot be read right
// now; the vault never replaces an item it could not read.

#include <memory>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/store/item_store.h"

namespace qs {

using IdentityItemLookup = ItemLookup;

class IdentityItemStore {
 public:
  virtual ~IdentityItemStore() = default;
  virtual IdentityItemLookup read(std::string_view account) = 0;
  // Creates the item or puts the bytes in place of the old ones; true when stored.
  virtual bool write(std::string_view account, ByteView bytes) = 0;
  // The outcome is not reported: a later read tells.
  virtual void remove(std::string_view account) = 0;
};

// The items of one service of the item store.
class KeychainIdentityItems final : public IdentityItemStore {
 public:
  KeychainIdentityItems(std::shared_ptr<ItemStore> items, std::string service)
      : items_(std::move(items)), service_(std::move(service)) {}

  const std::string& service() const { return service_; }

  IdentityItemLookup read(std::string_view account) override { return items_->read(service_, account); }
  // One atomic replacement, so a failed write leaves the old item as it was.
  bool write(std::string_view account, ByteView bytes) override { return items_->replace(service_, account, bytes); }
  void remove(std::string_view account) override { items_->remove(service_, account); }

 private:
  std::shared_ptr<ItemStore> items_;
  std::string service_;
};

}  // namespace qs
