/*
 * Checks that a named secret in an item store survives writes that go wrong, and that a plain copy
 * in the preferences moves there without being lost. SecretStore turns text into bytes on set and
 * back on get, takes the empty text as a removal, and migrate decides between item and preference.
 * Faults come from three places: the fake item store, a wrapper around it and the file system
 * under the preferences. The table tests build new stores for each case, set up state and fault,
 * make the call and then inspect what the stores hold.
 */
#include "kit/identity/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kit/store/file_item_store.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using Migration = SecretStore::Migration;

// The key of the secret in both the item store and the preferences. In the loops below, c.name is
// the label of a case and the bare name is this key.
constexpr std::string_view name = SecretStore::relayKey;
// Distinct enough that finding them in a log line cannot be chance.
const std::string plainSecret = "plain-7f3c9e1b-relay";
const std::string storedSecret = "stored-a41d20c8-relay";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An item store with one fault of a real store: reads that come back other than what was written
// (a store that lost the write, or cannot be read right after it), or writes that fail while
// deletions still work (a full disk).
class FaultyItemStore final : public ItemStore {
 public:
  enum class Fault { readsBackOther, unreadableAfterWrite, writesFail };

  FaultyItemStore(std::shared_ptr<FakeItemStore> inner, Fault fault) : inner_(std::move(inner)), fault_(fault) {}

  ItemLookup read(std::string_view service, std::string_view account) override {
    // Reads work until the first replace, so migration finds the store readable and fails at the
    // check after its write.
    if (written_ && fault_ == Fault::unreadableAfterWrite) return ItemLookup::unavailable();
    return inner_->read(service, account);
  }
  // The read faults depend on replace, which sets written_ and alters the data. A SecretStore that
  // wrote through add would not meet them.
  AddResult add(std::string_view service, std::string_view account, ByteView data) override {
    if (fault_ == Fault::writesFail) return AddResult::failed;
    return inner_->add(service, account, data);
  }
  bool replace(std::string_view service, std::string_view account, ByteView data) override {
    if (fault_ == Fault::writesFail) return false;
    written_ = true;
    Bytes stored(data.begin(), data.end());
    // The altered copy is really stored, so the migration table expects the secret with ! at its
    // end as the item.
    if (fault_ == Fault::readsBackOther) stored.push_back('!');
    return inner_->replace(service, account, stored);
  }
  bool remove(std::string_view service, std::string_view account) override { return inner_->remove(service, account); }

 private:
  std::shared_ptr<FakeItemStore> inner_;
  Fault fault_;
  bool written_ = false;
};

struct Install {
  std::shared_ptr<FakeItemStore> items = std::make_shared<FakeItemStore>();
  std::shared_ptr<FaultFileSystem> files = std::make_shared<FaultFileSystem>();
  // Must come after files, because members are initialised in declaration order and this one is
  // handed that pointer.
  PreferencesStore preferences{"/config/quillspan/preferences.json", files};

  // Looks into the fake directly, past SecretStore and the faulty wrapper, to show what was really
  // kept.
  std::optional<Bytes> item() const { return items->get(SecretStore::service(), name); }
  void putItem(std::string_view text) { items->put(SecretStore::service(), name, bytesOf(text)); }
  std::optional<PreferenceValue> plain() { return preferences.object(std::string(name)); }
};

TEST(SecretStore, ItemsLiveUnderTheSecretsServiceAndTheSecretsName) {
  EXPECT_EQ(SecretStore::service(), std::string(itemServicePrefix) + ".secrets");
  EXPECT_EQ(SecretStore::service(), "org.quillspan.secrets");
  Install install;
  SecretStore store(install.items);
  EXPECT_TRUE(store.set(name, "k\xc3\xa9y"));
  EXPECT_EQ(install.items->get("org.quillspan.secrets", "relayKey"), bytesOf("k\xc3\xa9y"));
}

TEST(SecretStore, ReadsTheStoredTextOrTheEmptyText) {
  // Invalid UTF-8 becomes U+FFFD, the bytes ef bf bd. The cut but so far valid sequence e2 82
  // gives one of them; ed a0 80 gives three, because a0 may not follow ed and so the bytes do not
  // belong together. One expected text is split into two literals so that its b is not read as
  // part of the hex escape.
  struct Case {
    const char* name;
    std::optional<Bytes> item;
    bool unavailable;
    std::string text;
  } cases[] = {
      {"no item", std::nullopt, false, ""},
      {"a text", bytesOf("secret"), false, "secret"},
      {"an empty item", Bytes{}, false, ""},
      {"an item that cannot be read", bytesOf("secret"), true, ""},
      {"a byte that is never UTF-8", Bytes{'a', 0xff, 'b'}, false, "a\xef\xbf\xbd" "b"},
      {"a cut sequence is one replacement", Bytes{'a', 0xe2, 0x82}, false, "a\xef\xbf\xbd"},
      {"an encoded surrogate", Bytes{0xed, 0xa0, 0x80}, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Install install;
    if (c.item) install.items->put(SecretStore::service(), name, *c.item);
    // get gives the empty text for a missing and for an unreadable item; a caller that must tell
    // them apart needs the status from read.
    install.items->setUnavailable(c.unavailable);
    SecretStore store(install.items);
    EXPECT_EQ(store.get(name), c.text) << c.name;
  }
}

TEST(SecretStore, WritingReplacesAndTheEmptyTextRemoves) {
  Install install;
  SecretStore store(install.items);
  EXPECT_TRUE(store.set(name, "first"));
  EXPECT_TRUE(store.set(name, "second"));
  EXPECT_EQ(store.get(name), "second");
  EXPECT_TRUE(store.set(name, ""));
  EXPECT_EQ(store.get(name), "");
  EXPECT_FALSE(install.item());
  // Removing what is already gone counts as success.
  EXPECT_TRUE(store.set(name, ""));
  EXPECT_EQ(store.read(name).status, ItemLookup::Status::missing);
}

// A failed write must not cost the secret that was stored before it.
TEST(SecretStore, AFailedWriteKeepsTheStoredSecret) {
  struct Case {
    const char* name;
    bool fullDisk;  // else the store refuses every change
    std::string text;
  } cases[] = {
      {"refused", false, "new"},
      {"refused removal", false, ""},
      {"full disk", true, "new"},
  };
  for (const auto& c : cases) {
    Install install;
    install.putItem(storedSecret);
    install.items->setRefusesWrites(!c.fullDisk);
    std::shared_ptr<ItemStore> items = install.items;
    // The full disk refuses adds and replaces but not deletions, which catches a set that deletes
    // the old item first and then fails to write.
    if (c.fullDisk) items = std::make_shared<FaultyItemStore>(install.items, FaultyItemStore::Fault::writesFail);
    EXPECT_FALSE(SecretStore(items).set(name, c.text)) << c.name;
    install.items->setRefusesWrites(false);
    EXPECT_EQ(SecretStore(install.items).get(name), storedSecret) << c.name;
  }
}

// With unavailable the stored secret is in place too, so the test can see that it is untouched
// once the store is readable again.
enum class ItemState { missing, stored, empty, unavailable };
// FaultyItemStore carries out the two read faults, the fake store refusesWrites and the file
// system preferencesRefuseWrites.
enum class Fault { none, refusesWrites, readsBackOther, unreadableAfterWrite, preferencesRefuseWrites };

// The plain copy may go only when the store is known to hold a secret: either a non-empty one was
// there, which wins, or the new one was written and read back equal. Otherwise the preference
// stays, so a failure does not cost the secret. With readsBackOther, for example, the item becomes
// the plain secret plus !, which differs, so the outcome is notStored and the preference keeps its
// text.
TEST(SecretStore, MigrationFromThePlainPreference) {
  struct Case {
    const char* name;
    std::optional<PreferenceValue> plain;
    ItemState item;
    Fault fault;
    Migration outcome;
    std::optional<std::string> itemAfter;  // absent: no item
    bool plainRemoved;
  } cases[] = {
      {"no plain value", std::nullopt, ItemState::missing, Fault::none, Migration::nothingToMove, std::nullopt, false},
      {"empty plain value stays", PreferenceValue::text(""), ItemState::stored, Fault::none, Migration::nothingToMove,
       storedSecret, false},
      {"plain value of another kind", PreferenceValue::bytes(bytesOf(plainSecret)), ItemState::missing, Fault::none,
       Migration::nothingToMove, std::nullopt, false},
      {"moved into an empty store", PreferenceValue::text(plainSecret), ItemState::missing, Fault::none,
       Migration::moved, plainSecret, true},
      {"the stored secret wins", PreferenceValue::text(plainSecret), ItemState::stored, Fault::none,
       Migration::storedSecretKept, storedSecret, true},
      {"an empty item counts as no secret", PreferenceValue::text(plainSecret), ItemState::empty, Fault::none,
       Migration::moved, plainSecret, true},
      {"an unreadable store changes nothing", PreferenceValue::text(plainSecret), ItemState::unavailable,
       Fault::none, Migration::storeUnreadable, storedSecret, false},
      {"a refused write keeps the plain copy", PreferenceValue::text(plainSecret), ItemState::missing,
       Fault::refusesWrites, Migration::notStored, std::nullopt, false},
      {"a refused write over an empty item keeps both", PreferenceValue::text(plainSecret), ItemState::empty,
       Fault::refusesWrites, Migration::notStored, "", false},
      {"a write that reads back otherwise keeps the plain copy", PreferenceValue::text(plainSecret),
       ItemState::missing, Fault::readsBackOther, Migration::notStored, plainSecret + "!", false},
      {"a write that cannot be read back keeps the plain copy", PreferenceValue::text(plainSecret),
       ItemState::missing, Fault::unreadableAfterWrite, Migration::notStored, plainSecret, false},
      {"preferences that cannot be written keep the plain copy", PreferenceValue::text(plainSecret),
       ItemState::missing, Fault::preferencesRefuseWrites, Migration::plainCopyKept, plainSecret, false},
      {"the stored secret wins even when the plain copy stays", PreferenceValue::text(plainSecret),
       ItemState::stored, Fault::preferencesRefuseWrites, Migration::plainCopyKept, storedSecret, false},
  };
  for (const auto& c : cases) {
    ScopedDiagnosticRecorder log;
    Install install;
    ASSERT_TRUE(install.preferences.set(std::string(name), c.plain));
    // A neighbour in the same preferences, to show that migration removes its own key and leaves
    // this one alone.
    ASSERT_TRUE(install.preferences.set("relayServer", PreferenceValue::text("relay.example")));
    if (c.item == ItemState::stored || c.item == ItemState::unavailable) install.putItem(storedSecret);
    if (c.item == ItemState::empty) install.putItem("");
    install.items->setUnavailable(c.item == ItemState::unavailable);
    install.items->setRefusesWrites(c.fault == Fault::refusesWrites);
    // Switched on after the preference writes above, which have to succeed.
    if (c.fault == Fault::preferencesRefuseWrites) install.files->stopAtStep(1);
    std::shared_ptr<ItemStore> items = install.items;
    if (c.fault == Fault::readsBackOther || c.fault == Fault::unreadableAfterWrite) {
      items = std::make_shared<FaultyItemStore>(install.items, c.fault == Fault::readsBackOther
                                                                   ? FaultyItemStore::Fault::readsBackOther
                                                                   : FaultyItemStore::Fault::unreadableAfterWrite);
    }

    EXPECT_EQ(SecretStore(items).migrate(name, install.preferences), c.outcome) << c.name;

    install.items->setUnavailable(false);
    const auto item = install.item();
    // No item and an empty item are kept apart: nullopt for the first, an empty string for the
    // second, as the refused write over an empty item expects.
    EXPECT_EQ(item ? std::optional<std::string>(std::string(item->begin(), item->end())) : std::nullopt, c.itemAfter)
        << c.name;
    // Ends the stop on the file system before the preferences are looked at.
    install.files->resetSteps();
    // A case that began without a plain value also ends without one, hence the second half of the
    // condition.
    EXPECT_EQ(!install.plain().has_value(), c.plainRemoved || !c.plain) << c.name;
    if (!c.plainRemoved) {
      EXPECT_EQ(install.plain(), c.plain) << c.name;
    }
    EXPECT_EQ(install.preferences.object("relayServer"), PreferenceValue::text("relay.example")) << c.name;
    // Checked for every outcome, failures included: a log line may name the secret but must not
    // contain its text.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find(plainSecret), std::string::npos) << c.name << ": " << line;
      EXPECT_EQ(line.find(storedSecret), std::string::npos) << c.name << ": " << line;
    }
  }
}

TEST(SecretStore, AMigrationLeftHalfDoneIsFinishedByTheNextStart) {
  ScopedDiagnosticRecorder log;
  Install install;
  ASSERT_TRUE(install.preferences.set(std::string(name), PreferenceValue::text(plainSecret)));
  install.items->setUnavailable(true);
  // A new SecretStore for each call plays the part of a new start; what carries over lies in the
  // item store and the preferences.
  EXPECT_EQ(SecretStore(install.items).migrate(name, install.preferences), Migration::storeUnreadable);
  EXPECT_TRUE(log.contains("secret store: relayKey cannot be read"));
  install.items->setUnavailable(false);
  EXPECT_EQ(SecretStore(install.items).migrate(name, install.preferences), Migration::moved);
  EXPECT_EQ(SecretStore(install.items).get(name), plainSecret);
  EXPECT_FALSE(install.plain());
  EXPECT_EQ(SecretStore(install.items).migrate(name, install.preferences), Migration::nothingToMove);
}

TEST(SecretStore, WorksOverTheFileItemStore) {
  const TempFolder temp("qs-secret-store");
  // An empty path would turn the folder below into /items at the root, so the test stops here.
  ASSERT_FALSE(temp.path().empty());
  const std::string& folder = temp.path();
  {
    auto items = std::make_shared<FileItemStore>(folder + "/items");
    SecretStore store(items);
    EXPECT_EQ(store.read(name).status, ItemLookup::Status::missing);
    EXPECT_TRUE(store.set(name, storedSecret));
    // A second store object over the same folder shows that the secret can be read without the
    // object that wrote it.
    EXPECT_EQ(SecretStore(std::make_shared<FileItemStore>(folder + "/items")).get(name), storedSecret);
    EXPECT_TRUE(store.set(name, ""));
    EXPECT_EQ(store.read(name).status, ItemLookup::Status::missing);
  }
}

}  // namespace
}  // namespace qs
