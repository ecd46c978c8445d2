#include "kit/identity/identity_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kit/base/hex.h"
#include "kit/store/file_item_store.h"
#include "tests/support/fake_identity_sealing.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

const std::string host(IdentityStore::hostAccount);
const Bytes keyBytes = *hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

Bytes rawOf(const DeviceIdentity& identity) {
  const auto raw = identity.rawBytes();
  return Bytes(raw->view().begin(), raw->view().end());
}

Bytes loaded(std::shared_ptr<ItemStore> items, std::shared_ptr<IdentitySealing> sealing = nullptr) {
  const auto identity = IdentityStore::loadOrCreate(host, std::move(items), std::move(sealing));
  EXPECT_TRUE(identity.has_value());
  return identity ? rawOf(*identity) : Bytes{};
}

TEST(IdentityStore, ItemsLiveUnderTheIdentityService) {
  EXPECT_EQ(IdentityStore::service(), std::string(itemServicePrefix) + ".identity");
  EXPECT_EQ(IdentityStore::service(), "org.quillspan.identity");
  EXPECT_EQ(host, "host");
  EXPECT_EQ(IdentityStore::clientAccount, "client");
}

// This host has no secure element: the identity is kept as the plain item, and stays the same.
TEST(IdentityStore, TheHostKeepsItsIdentityAsThePlainItem) {
  auto items = std::make_shared<FakeItemStore>();
  EXPECT_FALSE(IdentityStore::exists(host, items));
  EXPECT_FALSE(IdentityStore::mayAdoptStores(host, items));
  const Bytes key = loaded(items);
  EXPECT_EQ(items->get(IdentityStore::service(), "host"), key);
  EXPECT_FALSE(items->get(IdentityStore::service(), "host.device"));
  EXPECT_EQ(loaded(items), key);
  EXPECT_EQ(loaded(items), key);
  EXPECT_TRUE(IdentityStore::exists(host, items));
  EXPECT_TRUE(IdentityStore::mayAdoptStores(host, items));
}

TEST(IdentityStore, WithSealingTheFirstLoadStoresOnlyTheSealedForm) {
  auto items = std::make_shared<FakeItemStore>();
  auto sealing = std::make_shared<FakeIdentitySealing>();
  const Bytes key = loaded(items, sealing);
  EXPECT_FALSE(items->get(IdentityStore::service(), "host"));
  EXPECT_TRUE(items->get(IdentityStore::service(), "host.device"));
  EXPECT_EQ(IdentityStore::hostVault(host, items, sealing)->storageDescription(),
            "sealed for the Secure Enclave of this device");
  EXPECT_FALSE(IdentityStore::mayAdoptStores(host, items, sealing));
  EXPECT_TRUE(IdentityStore::exists(host, items, sealing));
  EXPECT_EQ(loaded(items, sealing), key);

  // An older plain identity is moved at the first load where sealing works, and stays the same.
  auto older = std::make_shared<FakeItemStore>();
  older->put(IdentityStore::service(), "host", keyBytes);
  EXPECT_TRUE(IdentityStore::mayAdoptStores(host, older, sealing));
  EXPECT_EQ(loaded(older, sealing), keyBytes);
  EXPECT_FALSE(IdentityStore::mayAdoptStores(host, older, sealing));
  EXPECT_EQ(loaded(older, sealing), keyBytes);
}

TEST(IdentityStore, OnlyAFoundPlainItemMayAdopt) {
  struct Case {
    const char* name;
    const char* account;
    bool unavailable;
    bool mayAdopt;
    bool exists;
  } cases[] = {
      {"no item", nullptr, false, false, false},
      {"the plain item", "host", false, true, true},
      {"a plain item that cannot be read", "host", true, false, false},
      {"only the sealed item", "host.device", false, false, true},
      {"only the owner-locked item", "host.locked", false, false, true},
      {"another account's plain item", "client", false, false, false},
  };
  for (const auto& c : cases) {
    auto items = std::make_shared<FakeItemStore>();
    if (c.account != nullptr) items->put(IdentityStore::service(), c.account, keyBytes);
    items->setUnavailable(c.unavailable);
    EXPECT_EQ(IdentityStore::mayAdoptStores(host, items), c.mayAdopt) << c.name;
    EXPECT_EQ(IdentityStore::exists(host, items), c.exists) << c.name;
    EXPECT_EQ(items->writes(), 0) << c.name;
  }
}

// An identity item that cannot be read is not replaced by a new identity at every start: each run
// uses a temporary one, says so, and leaves the item for a later run that can read it.
TEST(IdentityStore, AnUnreadableIdentityItemIsLeftAloneAndReported) {
  ScopedDiagnosticRecorder log;
  auto items = std::make_shared<FakeItemStore>();
  items->put(IdentityStore::service(), "host", keyBytes);
  items->setUnavailable(true);
  const Bytes first = loaded(items);
  const Bytes second = loaded(items);
  EXPECT_NE(first, keyBytes);
  EXPECT_NE(second, first);
  EXPECT_EQ(items->writes(), 0);
  EXPECT_TRUE(log.contains("identity host: the stored identity cannot be read right now"));
  for (const auto& line : log.lines()) {
    for (const Bytes& key : {keyBytes, first, second}) EXPECT_EQ(line.find(hexDigits(key)), std::string::npos);
  }
  items->setUnavailable(false);
  EXPECT_EQ(loaded(items), keyBytes);
}

// The host cannot open an owner-locked identity without a secure element; it runs with a temporary
// identity and leaves the item as it is.
TEST(IdentityStore, AnIdentityTheHostCannotOpenGivesATemporaryOne) {
  ScopedDiagnosticRecorder log;
  auto items = std::make_shared<FakeItemStore>();
  FakeIdentitySealing elsewhere;
  const Bytes locked = elsewhere.seal(keyBytes, true).value();
  items->put(IdentityStore::service(), "host.locked", locked);
  const Bytes first = loaded(items);
  EXPECT_NE(first, keyBytes);
  EXPECT_NE(loaded(items), first);
  EXPECT_EQ(items->writes(), 0);
  EXPECT_EQ(items->get(IdentityStore::service(), "host.locked"), locked);
  EXPECT_TRUE(log.contains("identity host: The key that sealed the stored identity is not on this device."));
}

TEST(IdentityStore, WorksOverTheFileItemStore) {
  const TempFolder temp("qs-identity-store");
  ASSERT_FALSE(temp.path().empty());
  const std::string& folder = temp.path();
  const Bytes key = loaded(std::make_shared<FileItemStore>(folder + "/items"));
  auto reopened = std::make_shared<FileItemStore>(folder + "/items");
  EXPECT_EQ(loaded(reopened), key);
  const auto item = reopened->read(IdentityStore::service(), "host");
  ASSERT_EQ(item.status, ItemLookup::Status::found);
  EXPECT_EQ(Bytes(item.data.view().begin(), item.data.view().end()), key);
}

// A write of the key that died before its rename left the key in a temporary file beside the items;
// resetting the identity removes that too.
TEST(IdentityStore, AResetLeavesNoUnfinishedWriteOfTheKeyBehind) {
  const std::string folder = "/home/u/.local/share/quillspan/items";
  auto files = std::make_shared<FaultFileSystem>();
  auto items = std::make_shared<FileItemStore>(folder, files);
  loaded(items);
  files->stopAtStep(4);  // create, write, sync, rename
  EXPECT_FALSE(items->replace(IdentityStore::service(), host, keyBytes));
  files->powerCut(FaultFileSystem::PowerCut::allEntries);
  ASSERT_EQ(files->filesIn(folder).size(), 2u) << "the item and the unfinished write";

  IdentityStore::hostVault(host, items)->resetIdentity();
  EXPECT_EQ(files->filesIn(folder), std::vector<std::string>{});
}

}  // namespace
}  // namespace qs
