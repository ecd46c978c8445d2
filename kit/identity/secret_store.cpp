/*
 * Maps each secret to one item and moves older plain preferences into such items. Reads and writes
 * go straight to the item store, with the empty text turned into a removal. Migration runs in a
 * strict order: look at the item, write it if needed, read it back, and only then remove the
 * preference. Stopping at any step leaves at least one copy of the secret.
 */
#include "kit/identity/secret_store.h"

#include <algorithm>

#include "kit/base/diagnostic_log.h"
#include "kit/base/utf8.h"

namespace qs {

namespace {

constexpr std::string_view secretsSuffix = ".secrets";

ByteView utf8Bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void report(std::string_view name, std::string_view what) {
  diagnosticLog("secret store: " + std::string(name) + " " + std::string(what));
}

}  // namespace

std::string SecretStore::service() { return std::string(itemServicePrefix) + std::string(secretsSuffix); }

SecretStore::SecretStore(std::shared_ptr<ItemStore> items) : items_(std::move(items)) {}

ItemLookup SecretStore::read(std::string_view name) { return items_->read(service(), name); }

std::string SecretStore::get(std::string_view name) {
  const ItemLookup item = read(name);
  // Missing and unreadable items both end here; callers that must tell them apart use read.
  if (item.status != ItemLookup::Status::found) return {};
  const ByteView bytes = item.data.view();
  return toValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool SecretStore::set(std::string_view name, std::string_view text) {
  if (text.empty()) return items_->remove(service(), name);
  return items_->replace(service(), name, utf8Bytes(text));
}

SecretStore::Migration SecretStore::migrate(std::string_view name, PreferencesStore& from) {
  const std::string key(name);
  const auto plain = from.object(key);
  const std::string* text = plain ? plain->asText() : nullptr;
  // A preference of another type also counts as nothing to move and stays untouched.
  if (text == nullptr || text->empty()) return Migration::nothingToMove;

  const ItemLookup stored = read(name);
  if (stored.status == ItemLookup::Status::unavailable) {
    report(name, "cannot be read from the item store; its plain copy in the preferences was left in place");
    return Migration::storeUnreadable;
  }
  Migration outcome = Migration::storedSecretKept;
  // An item that is found but empty counts as not set, so the plain text may replace it.
  if (stored.status != ItemLookup::Status::found || stored.data.empty()) {
    const ByteView written = utf8Bytes(*text);
    // A refused write is turned into an unavailable lookup, so it shares the failure branch with a
    // bad read-back.
    const ItemLookup back = items_->replace(service(), name, written) ? read(name) : ItemLookup::unavailable();
    if (back.status != ItemLookup::Status::found ||
        !std::equal(back.data.view().begin(), back.data.view().end(), written.begin(), written.end())) {
      report(name, "could not be stored; its plain copy in the preferences was left in place");
      return Migration::notStored;
    }
    outcome = Migration::moved;
  }
  // After a failure here, the next migrate finds the stored secret, skips the write and retries
  // just this removal.
  if (!from.set(key, std::nullopt)) {
    report(name, "is stored, but its plain copy could not be removed from the preferences");
    return Migration::plainCopyKept;
  }
  report(name, outcome == Migration::moved ? "was moved from the preferences into the item store"
                                           : "was already stored; its plain copy in the preferences was removed");
  return outcome;
}

}  // namespace qs
