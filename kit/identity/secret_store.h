#pragma once
// Small text secrets the owner enters (today one: the relay access key, "relayKey") kept in the item
// store instead of the preferences: one item per secret, service itemServicePrefix + ".secrets",
// account = the secret's name, data = the text's UTF-8 bytes. The empty text stands for a secret
// that is not set; there is no separate absent value.
//
// A write puts the new bytes in place of the old ones atomically, so a write the store refuses
// leaves the secret that was stored before. Migration from an older plain preference never loses
// the secret: the plain copy is removed only once the item store is seen to hold a non-empty secret
// (the one just written, read back byte for byte, or one that was already there, which wins), and an
// item store that cannot be read right now changes nothing.
//
// Secrets never reach the diagnostic log; only their names do. No state of its own; the item store
// serialises its items.

#include <memory>
#include <string>
#include <string_view>

#include "kit/store/item_store.h"
#include "kit/store/preferences_store.h"

namespace qs {

class SecretStore {
 public:
  static constexpr std::string_view relayKey = "relayKey";

  enum class Migration {
    nothingToMove,     // the preferences hold no text, or the empty text, under the name
    storedSecretKept,  // a non-empty secret was already stored; the plain copy was removed
    moved,             // the plain text was stored, read back and the plain copy removed
    storeUnreadable,   // the item cannot be read right now; nothing was changed
    notStored,         // the write failed or did not read back; the plain copy stays
    plainCopyKept,     // the secret is stored but the preference could not be removed
  };

  // itemServicePrefix followed by ".secrets".
  static std::string service();

  explicit SecretStore(std::shared_ptr<ItemStore> items);

  // The stored text (invalid UTF-8 sequences read as U+FFFD), or the empty text when there is no
  // item or it cannot be read.
  std::string get(std::string_view name);
  // The item as it is, telling a missing item from one that cannot be read.
  ItemLookup read(std::string_view name);
  // Stores the text; the empty text removes the secret. True when the store now holds what was
  // asked; callers that need no outcome may ignore it.
  bool set(std::string_view name, std::string_view text);
  // Moves a text the preferences hold under the same name into the store.
  Migration migrate(std::string_view name, PreferencesStore& from);

 private:
  std::shared_ptr<ItemStore> items_;
};

}  // namespace qs
