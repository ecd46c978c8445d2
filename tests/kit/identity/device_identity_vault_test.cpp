/*
 * Checks how a device's identity key is stored, moved between forms, locked to its owner and
 * forgotten. The key can lie in one of three items: plain, sealed for the device, or sealed so
 * that the owner must agree. A rig holds the items, a fake sealing and a clock outside the vault,
 * so a second vault on the same rig behaves like the next start of the program. One table test
 * runs the combinations of item states and sealing faults against a model of the expected result,
 * and the later tests look closely at single paths. Throughout, an identity that is stored but
 * cannot be read must not be overwritten or deleted.
 */
#include "kit/identity/device_identity_vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/base64.h"
#include "kit/base/hex.h"
#include "kit/store/file_item_store.h"
#include "kit/identity/secure_enclave_sealing.h"
#include "tests/support/fake_identity_items.h"
#include "tests/support/fake_identity_sealing.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using TimePoint = DeviceLockPolicy::TimePoint;
using Kind = IdentityVaultError::Kind;

const std::string account = "client";
// The plain item uses the bare account name and holds the raw key; the other two add a suffix and
// hold sealed bytes.
const std::string plainItem = account;
const std::string deviceItem = account + ".device";
const std::string lockedItem = account + ".locked";
const std::string reason = "Unlock your identity";

// A fixed key lets a test tell the identity that was stored from one the vault made itself.
const Bytes keyBytes = *hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

// Copies the bytes out, so they can be compared after the identity is gone.
Bytes rawOf(const DeviceIdentity& identity) {
  const auto raw = identity.rawBytes();
  return Bytes(raw->view().begin(), raw->view().end());
}

// Opens what this machine sealed, as a sound element with a willing owner would.
FakeIdentitySealing& inspector() {
  // One sealing shared by all tests and separate from any rig's. Faults and counters set on a rig
  // do not reach it, so the checks can open items even in a case where the vault's own sealing
  // fails.
  static FakeIdentitySealing sealing;
  return sealing;
}

// Sealing here and not through the rig keeps the rig's counters untouched; a later count shows the
// vault's work alone.
Bytes sealFor(ByteView raw, bool ownerRequired) { return inspector().seal(raw, ownerRequired).value(); }

// The key an item holds; absent for no item or for one that holds no key.
std::optional<Bytes> keyIn(const MemoryIdentityItems& items, const std::string& name) {
  // This sees items that are marked unavailable as well; the mark stops the vault, not the test's
  // own look at what is stored.
  const auto bytes = items.get(name);
  if (!bytes) return std::nullopt;
  // A plain item has no structure to check, so its length alone decides. A sealed one must open
  // and then have the right length.
  if (name == plainItem) return bytes->size() == DeviceIdentity::rawSize ? bytes : std::nullopt;
  auto opened = inspector().open(*bytes, {});
  if (!opened.ok() || opened.value().size() != DeviceIdentity::rawSize) return std::nullopt;
  return Bytes(opened.value().view().begin(), opened.value().view().end());
}

// The state that outlives a single vault. Vaults made from it hold a reference back to its clock,
// so a rig must stay where it is while they are in use.
struct Rig {
  std::shared_ptr<MemoryIdentityItems> items = std::make_shared<MemoryIdentityItems>();
  std::shared_ptr<FakeIdentitySealing> sealing = std::make_shared<FakeIdentitySealing>();
  TimePoint now{std::chrono::hours(1000)};

  // Builds a new vault over the same items, with nothing remembered from earlier ones. Without an
  // argument it uses the rig's fake sealing. The 300 is the grace in seconds, and time moves only
  // through advance.
  std::unique_ptr<DeviceIdentityVault> vault(std::shared_ptr<IdentitySealing> with = nullptr, bool deviceBound = true) {
    return std::make_unique<DeviceIdentityVault>(account, items, with ? with : sealing, deviceBound, 300.0,
                                                 [this] { return now; });
  }
  void advance(double seconds) {
    // Converted by way of fractional seconds, so that 300.001 stays distinct from 300.
    now += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& [name, bytes] : items->all()) out.insert(name);
    return out;
  }
};

// Reports a failed result and returns empty bytes instead of throwing the test off course. The
// error text is read only when there is an error.
Bytes identityOf(VaultResult<DeviceIdentity> result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text);
  return result.ok() ? rawOf(result.value()) : Bytes{};
}

// ---------------------------------------------------------------------------------------------
// Every item state of every form, under every kind of sealing, for each operation

enum class ItemState { missing, valid, invalid, unavailable };
// The first mode uses the real sealing class on a machine without the element. The other three use
// the fake one, working or with one of its two directions failing.
enum class SealingMode { noEnclave, available, sealFails, openFails };
enum class Operation { identity, lockOn, lockOff };

const char* nameOf(ItemState s) {
  // Indexed by the enumerator's value, so the texts must stay in the order of the enumerators; the
  // same holds for the two tables below.
  static const char* names[] = {"missing", "valid", "invalid", "unavailable"};
  return names[static_cast<int>(s)];
}
const char* nameOf(SealingMode m) {
  static const char* names[] = {"no secure element", "sealing available", "sealing fails", "opening fails"};
  return names[static_cast<int>(m)];
}
const char* nameOf(Operation o) {
  static const char* names[] = {"identity", "lock on", "lock off"};
  return names[static_cast<int>(o)];
}

// Puts one item into the wanted state before a vault exists. What counts as invalid depends on the
// form, because the forms break in different ways.
void place(Rig& rig, const std::string& name, ItemState state) {
  const bool plain = name == plainItem;
  const bool ownerRequired = name == lockedItem;
  switch (state) {
    case ItemState::missing:
      return;
    case ItemState::valid:
    case ItemState::unavailable:
      // An unavailable item holds a valid key that cannot be reached for now. That makes it the
      // dangerous state: a vault that took it for missing would replace a good identity.
      rig.items->put(name, plain ? keyBytes : sealFor(keyBytes, ownerRequired));
      rig.items->setUnavailable(name, state == ItemState::unavailable);
      return;
    case ItemState::invalid:
      if (plain) {
        // One byte short of a key.
        rig.items->put(name, Bytes(31, 0x33));
      } else if (ownerRequired) {
        // Six bytes are too few to contain a sealed key, so this cannot open.
        rig.items->put(name, Bytes{'Q', 'S', 'S', 'E', '1', 0});
      } else {
        // Well formed, but sealed under another machine key, as if the item had been copied from a
        // different computer.
        FakeIdentitySealing otherMachine(Bytes(SoftwareEnclaveSealing::machineKeySize, 0x77));
        rig.items->put(name, otherMachine.seal(keyBytes, false).value());
      }
      return;
  }
}

// Items that hold a key and could be read during the operation.
int readableForms(const MemoryIdentityItems& items, const std::set<std::string>& unreadable) {
  int forms = 0;
  for (const auto& name : {plainItem, deviceItem, lockedItem}) {
    // Items the vault could not read are left out, since the vault cannot be held to tidying up
    // what it did not see.
    if (unreadable.count(name) == 0 && keyIn(items, name)) ++forms;
  }
  return forms;
}

bool holdsKey(const MemoryIdentityItems& items, const Bytes& key) {
  // Unlike the count above, this includes items that could not be read: the key must survive there
  // too.
  const std::string forms[] = {plainItem, deviceItem, lockedItem};
  return std::any_of(std::begin(forms), std::end(forms), [&](const std::string& name) { return keyIn(items, name) == key; });
}

// What one combination should lead to. An error left empty means that failure is expected but its
// exact kind is not checked.
struct Expected {
  bool ok = true;
  std::optional<IdentityVaultError> error;  // when the exact error is known
  bool unchanged = false;                   // no item may change
  std::optional<std::string> form;          // the one readable form after a completed move
  bool returnsStoredKey = false;            // the stored key is returned, or is the one moved
};

// A refusal goes with untouched items; the one failure that may change them is written out
// separately below.
Expected refused(std::optional<IdentityVaultError> error) { return {false, std::move(error), true, std::nullopt, false}; }

// A second statement of the vault's rules, derived from the starting states alone. If the vault's
// behaviour is changed on purpose, the same rule has to be changed here, and the order of the
// checks in each case matters because the first that applies decides the error.
Expected expectedOf(ItemState plain, ItemState device, ItemState locked, SealingMode mode, Operation op) {
  // When only sealing fails, items sealed earlier can still be opened.
  const bool opens = mode == SealingMode::available || mode == SealingMode::sealFails;
  const bool deviceUsable = device == ItemState::valid && opens;
  // Present but of no use: invalid, unavailable, or sealed with nothing to open it. It may still
  // hold the identity, so it is not the same as missing.
  const bool deviceUnusable = !deviceUsable && device != ItemState::missing;
  // An unavailable locked item is not counted as found, because the vault cannot tell whether it
  // is there.
  const bool lockedFound = locked == ItemState::valid || locked == ItemState::invalid;
  // What loading without the owner lock holds in hand.
  const bool handIsStoredKey = deviceUsable || (plain == ItemState::valid);
  // The identity in hand is temporary when the real one may be in an item that could not be used.
  // With the plain item missing and the device item invalid it is temporary; with a valid plain
  // item that key is used instead. If all three are missing neither flag is set, and a new
  // identity is made that may be stored.
  const bool handIsTemporary = !deviceUsable && (plain == ItemState::unavailable ||
                                                 (plain != ItemState::valid && (deviceUnusable || locked == ItemState::unavailable)));
  const auto cannotRead = IdentityVaultError::failed(DeviceIdentityVault::cannotRead);

  Expected e;
  switch (op) {
    case Operation::identity:
      // A locked item takes precedence over the other two. It either opens or the load fails; the
      // vault does not fall back to another form, and loading writes nothing.
      if (lockedFound) {
        e.ok = locked == ItemState::valid && opens;
        e.unchanged = true;
        e.returnsStoredKey = e.ok;
      } else {
        // Nothing is stored while the owner-locked item, which may hold the identity, cannot be read.
        e.unchanged = handIsTemporary || locked == ItemState::unavailable;
        // False here requires the returned key to differ from the fixed one, so a temporary or new
        // identity cannot pass for the stored one.
        e.returnsStoredKey = handIsStoredKey;
      }
      return e;
    case Operation::lockOn:
      e.unchanged = true;
      // Checked first: with this item unreadable, the vault cannot say whether the lock is already
      // on.
      if (locked == ItemState::unavailable) return refused(cannotRead);
      // The lock is already on, so the call succeeds without opening the item. That is true even
      // when the item is invalid or there is no secure element.
      if (lockedFound) return e;
      if (mode == SealingMode::noEnclave) {
        return refused(IdentityVaultError::unavailable(SecureEnclaveSealing::noSecureEnclave));
      }
      // Locking a temporary identity would push the real one aside, so the reading error is
      // reported instead.
      if (handIsTemporary) return refused(cannotRead);
      if (mode == SealingMode::sealFails) {
        // Not marked unchanged, because loading comes before sealing and may already have stored a
        // new identity.
        return Expected{false, IdentityVaultError::failed(DeviceIdentityVault::notStoredForOwner), false, std::nullopt, false};
      }
      e.unchanged = false;
      e.form = lockedItem;
      e.returnsStoredKey = handIsStoredKey;
      return e;
    case Operation::lockOff:
      e.unchanged = true;
      if (locked == ItemState::unavailable) return refused(cannotRead);
      // Without a locked item the lock is off already, so this succeeds and does nothing.
      if (locked == ItemState::missing) return e;
      // The key cannot be brought out of the locked item, so there is nothing to move and the item
      // stays.
      if (locked == ItemState::invalid || !opens) return refused(std::nullopt);
      // The sealed form is preferred if sealing works and its item may be written. Otherwise the
      // plain form is used. With sealing available but both of those items unavailable there is
      // nowhere to write, and the lock stays on.
      if (mode == SealingMode::available && device != ItemState::unavailable) {
        e.form = deviceItem;
      } else if (plain != ItemState::unavailable) {
        e.form = plainItem;
      } else {
        return refused(IdentityVaultError::failed(DeviceIdentityVault::notStored));
      }
      e.unchanged = false;
      e.returnsStoredKey = true;
      return e;
  }
  return e;
}

TEST(DeviceIdentityVault, EveryItemStateAndSealingKeepsTheStoredIdentity) {
  const ItemState states[] = {ItemState::missing, ItemState::valid, ItemState::invalid, ItemState::unavailable};
  const SealingMode modes[] = {SealingMode::noEnclave, SealingMode::available, SealingMode::sealFails,
                               SealingMode::openFails};
  const Operation operations[] = {Operation::identity, Operation::lockOn, Operation::lockOff};
  // Four states for each of three items, four sealing modes and three operations give 4 * 4 * 4 *
  // 4 * 3 = 768 runs, each with its own rig.
  for (const ItemState plain : states) {
    for (const ItemState device : states) {
      for (const ItemState locked : states) {
        for (const SealingMode mode : modes) {
          for (const Operation op : operations) {
            SCOPED_TRACE(std::string("plain ") + nameOf(plain) + ", device " + nameOf(device) + ", locked " +
                         nameOf(locked) + ", " + nameOf(mode) + ", " + nameOf(op));
            Rig rig;
            place(rig, plainItem, plain);
            place(rig, deviceItem, device);
            place(rig, lockedItem, locked);
            std::set<std::string> unreadable;
            if (plain == ItemState::unavailable) unreadable.insert(plainItem);
            if (device == ItemState::unavailable) unreadable.insert(deviceItem);
            if (locked == ItemState::unavailable) unreadable.insert(lockedItem);
            // Faults are set after the items are placed; the items themselves were sealed by the
            // separate inspector, so they are sound.
            rig.sealing->setSealFails(mode == SealingMode::sealFails);
            rig.sealing->setOpenFails(mode == SealingMode::openFails);
            std::shared_ptr<IdentitySealing> sealing = rig.sealing;
            if (mode == SealingMode::noEnclave) sealing = std::make_shared<SecureEnclaveSealing>();

            // All three figures are taken before a vault exists, so they describe purely what was
            // placed.
            const auto before = rig.items->all();
            const int formsBefore = readableForms(*rig.items, unreadable);
            const bool keyStoredBefore = holdsKey(*rig.items, keyBytes);
            const Expected expected = expectedOf(plain, device, locked, mode, op);

            ScopedDiagnosticRecorder log;
            // Collects the fixed key and any key handed out, for the search of the log at the end.
            std::vector<Bytes> keysSeen{keyBytes};
            auto vault = rig.vault(sealing);
            bool ok = false;
            switch (op) {
              case Operation::identity: {
                auto result = vault->identity(reason);
                ok = result.ok();
                if (ok) {
                  keysSeen.push_back(rawOf(result.value()));
                  // Compares two truths: the stored key must come back when expected and must not
                  // when it is not.
                  EXPECT_EQ(rawOf(result.value()) == keyBytes, expected.returnsStoredKey);
                  // The second call on the same vault must give the same key, including a
                  // temporary one that is held in memory alone.
                  EXPECT_EQ(rawOf(vault->identity(reason).value()), rawOf(result.value()));
                } else if (expected.error) {
                  EXPECT_EQ(result.error(), *expected.error);
                }
                break;
              }
              case Operation::lockOn:
              case Operation::lockOff: {
                auto result = vault->setLock(op == Operation::lockOn, reason);
                ok = result.ok();
                if (!ok && expected.error) {
  EXPECT_EQ(result.error(), *expected.error);
}
                break;
              }
            }
            EXPECT_EQ(ok, expected.ok);

            // Items that could not be read are never written or deleted.
            for (const auto& name : unreadable) EXPECT_EQ(rig.items->get(name), before.at(name)) << name;
            if (expected.unchanged) {
  EXPECT_EQ(rig.items->all(), before);
}
            // The stored identity survives.
            if (keyStoredBefore) {
  EXPECT_TRUE(holdsKey(*rig.items, keyBytes));
}
            // No operation adds a form beside one that is there; a completed move leaves one.
            const int formsAfter = readableForms(*rig.items, unreadable);
            // With no readable form beforehand one new one may appear; with several, their number
            // may fall but not grow.
            EXPECT_LE(formsAfter, std::max(1, formsBefore));
            if (ok && expected.form) {
              // After a completed switch the old forms must be gone. A leftover unlocked copy
              // would make the owner lock pointless.
              EXPECT_EQ(formsAfter, 1);
              EXPECT_TRUE(keyIn(*rig.items, *expected.form));
              EXPECT_EQ(keyIn(*rig.items, *expected.form) == keyBytes, expected.returnsStoredKey);
            }
            // Repeated loads return the same key, also across vaults once it is stored.
            rig.items->setUnavailable(false);
            // The marks are put back, so the repeat meets the same unreadable items as the first
            // run.
            for (const auto& name : unreadable) rig.items->setUnavailable(name, true);
            // A new vault remembers nothing, so it shows what the operation left in the items.
            auto again = rig.vault(sealing);
            auto first = again->identity(reason);
            // May fail legitimately, for example with a locked item that does not open; there is
            // then nothing to compare.
            if (first.ok()) {
              keysSeen.push_back(rawOf(first.value()));
              EXPECT_EQ(rawOf(again->identity(reason).value()), rawOf(first.value()));
              // Only a stored key can be the same in yet another vault. A temporary identity is
              // made anew by each one.
              if (holdsKey(*rig.items, rawOf(first.value()))) {
                EXPECT_EQ(identityOf(rig.vault(sealing)->identity(reason)), rawOf(first.value()));
              }
            }
            // Key bytes never reach the log.
            for (const auto& line : log.lines()) {
              // Keys are searched for as hex and as base64, the two text forms in which they would
              // most easily slip into a message.
              for (const auto& key : keysSeen) {
                EXPECT_EQ(line.find(hexDigits(key)), std::string::npos) << line;
                EXPECT_EQ(line.find(base64Encode(key)), std::string::npos) << line;
              }
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Loading and creating

TEST(DeviceIdentityVault, AFirstLoadWithSealingStoresOnlyTheSealedForm) {
  Rig rig;
  auto vault = rig.vault();
  // Asking about storage must not create an identity: the vault still reports none until the first
  // load.
  EXPECT_EQ(vault->storageDescription(), "none yet");
  EXPECT_FALSE(vault->hasStoredIdentity());
  const Bytes key = identityOf(vault->identity(reason));
  // The sealed item is the single one left, so no plain copy of a new key remains behind.
  EXPECT_EQ(rig.names(), std::set<std::string>{deviceItem});
  EXPECT_EQ(keyIn(*rig.items, deviceItem), key);
  EXPECT_EQ(vault->storageDescription(), "sealed for the Secure Enclave of this device");
  EXPECT_FALSE(vault->hasPlainItem());
  EXPECT_TRUE(vault->hasStoredIdentity());
  EXPECT_FALSE(vault->isLockEnabled());
  EXPECT_FALSE(vault->wouldAsk());
  // A second vault opens the item without asking the owner, as the count below confirms.
  EXPECT_EQ(identityOf(rig.vault()->identity(reason)), key);
  EXPECT_EQ(rig.sealing->ownerAsked(), 0);
}

// The plain item is deleted last, after the sealed one has been written, read back, opened and
// compared. A stop at any earlier point leaves the old key usable.
TEST(DeviceIdentityVault, APlainIdentityIsSealedVerifiedAndItsPlainItemDeleted) {
  Rig rig;
  rig.items->put(plainItem, keyBytes);
  auto vault = rig.vault();
  EXPECT_TRUE(vault->hasPlainItem());
  EXPECT_EQ(vault->storageDescription(), "Keychain item, this device only, after first unlock");
  // Taken after the status questions above, so the difference of one belongs to the move itself.
  const int opensBefore = rig.sealing->opens();
  EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes);
  EXPECT_EQ(rig.sealing->opens(), opensBefore + 1);  // the read-back blob was opened and compared
  EXPECT_EQ(rig.names(), std::set<std::string>{deviceItem});
  EXPECT_EQ(keyIn(*rig.items, deviceItem), keyBytes);
  EXPECT_FALSE(vault->hasPlainItem());

  auto next = rig.vault();
  EXPECT_EQ(identityOf(next->identity(reason)), keyBytes);
  EXPECT_EQ(rig.names(), std::set<std::string>{deviceItem});
}

// Breaks the move at four different steps. Each time the load must still succeed with the plain
// key, because failing to seal is no reason to refuse the identity.
TEST(DeviceIdentityVault, AMoveThatDoesNotVerifyKeepsThePlainItem) {
  struct Case {
    const char* name;
    // Plain function pointers are enough, since the lambdas capture nothing and receive the rig.
    void (*fault)(Rig&);
  } cases[] = {
      {"sealing fails", [](Rig& rig) { rig.sealing->setSealFails(true); }},
      {"the sealed item is refused", [](Rig& rig) { rig.items->setRefusesWrites(deviceItem, true); }},
      {"the sealed item reads back otherwise", [](Rig& rig) { rig.items->setAltersWrites(true); }},
      {"the sealed item does not open", [](Rig& rig) { rig.sealing->setOpenFails(true); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.items->put(plainItem, keyBytes);
    c.fault(rig);
    EXPECT_EQ(identityOf(rig.vault()->identity(reason)), keyBytes) << c.name;
    // With the last two faults the sealed item is accepted by the store and fails its check
    // afterwards. Finding the plain item alone shows that the failed copy does not stay behind.
    EXPECT_EQ(rig.names(), std::set<std::string>{plainItem}) << c.name;
    EXPECT_EQ(rig.items->get(plainItem), keyBytes) << c.name;
  }
}

TEST(DeviceIdentityVault, WithoutSealingTheIdentityStaysPlain) {
  struct Case {
    const char* name;
    bool secureElement;
    bool deviceBound;
  } cases[] = {
      {"no secure element", false, true},
      {"not device-bound", true, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::shared_ptr<IdentitySealing> sealing = rig.sealing;
    if (!c.secureElement) sealing = std::make_shared<SecureEnclaveSealing>();
    auto vault = rig.vault(sealing, c.deviceBound);
    const Bytes key = identityOf(vault->identity(reason));
    EXPECT_EQ(rig.names(), std::set<std::string>{plainItem}) << c.name;
    EXPECT_EQ(rig.items->get(plainItem), key) << c.name;
    EXPECT_EQ(vault->storageDescription(), DeviceIdentityVault::describedPlain) << c.name;
    EXPECT_TRUE(vault->hasPlainItem()) << c.name;
    EXPECT_EQ(identityOf(rig.vault(sealing, c.deviceBound)->identity(reason)), key) << c.name;
    EXPECT_EQ(rig.names(), std::set<std::string>{plainItem}) << c.name;
    // In the second case this shows that a working sealing was not even tried.
    EXPECT_EQ(rig.sealing->seals(), 0) << c.name;
  }
}

TEST(DeviceIdentityVault, AStoreThatRefusesWritesGivesAnIdentityStoredNowhere) {
  ScopedDiagnosticRecorder log;
  Rig rig;
  rig.items->setRefusesWrites(true);
  auto vault = rig.vault();
  const Bytes key = identityOf(vault->identity(reason));
  EXPECT_TRUE(rig.items->all().empty());
  // The vault keeps its identity in memory, so it stays the same for this vault's life. The next
  // line shows that another vault makes a different one.
  EXPECT_EQ(identityOf(vault->identity(reason)), key);
  EXPECT_NE(identityOf(rig.vault()->identity(reason)), key);
  EXPECT_TRUE(log.contains("could not be stored"));
}

// A store that cannot be read may hold the identity: it is neither written nor deleted, the run
// uses a temporary identity, and the log says so. Each new vault tries again.
TEST(DeviceIdentityVault, AnUnreadableStoreIsLeftUntouchedAndSaysSo) {
  ScopedDiagnosticRecorder log;
  Rig rig;
  rig.items->put(plainItem, keyBytes);
  rig.items->setUnavailable(true);
  auto vault = rig.vault();
  const Bytes first = identityOf(vault->identity(reason));
  // A different key proves that the vault did not get at the stored one and made its own.
  EXPECT_NE(first, keyBytes);
  EXPECT_EQ(identityOf(vault->identity(reason)), first);
  const Bytes second = identityOf(rig.vault()->identity(reason));
  EXPECT_NE(second, first);
  // Neither writing nor deleting is allowed here; either could destroy the identity that is
  // waiting behind the failed read.
  EXPECT_EQ(rig.items->writes(), 0);
  EXPECT_EQ(rig.items->removes(), 0);
  EXPECT_TRUE(log.contains("identity client: the stored identity cannot be read right now"));
  rig.items->setUnavailable(false);
  EXPECT_EQ(rig.items->get(plainItem), keyBytes);
  EXPECT_EQ(identityOf(rig.vault()->identity(reason)), keyBytes);
}

TEST(DeviceIdentityVault, AnUnopenableSealedItemIsKeptAndAValidPlainItemUsedInstead) {
  Rig rig;
  FakeIdentitySealing otherMachine(Bytes(SoftwareEnclaveSealing::machineKeySize, 0x77));
  // Kept byte for byte, to show later that the vault did not touch the item it could not open.
  const Bytes foreign = otherMachine.seal(keyBytes, false).value();
  rig.items->put(deviceItem, foreign);

  const Bytes temporary = identityOf(rig.vault()->identity(reason));
  EXPECT_EQ(rig.names(), std::set<std::string>{deviceItem});
  // The temporary key was not stored beside the sealed item, so another vault comes up with
  // another one.
  EXPECT_NE(identityOf(rig.vault()->identity(reason)), temporary);

  // A key different from the one inside the foreign item, so the result shows which item was used.
  const Bytes plainKey(32, 0x42);
  rig.items->put(plainItem, plainKey);
  EXPECT_EQ(identityOf(rig.vault()->identity(reason)), plainKey);
  EXPECT_EQ(rig.items->get(deviceItem), foreign);
  // The plain key cannot move to the sealed form, because its place is taken by an item that may
  // not be overwritten. It therefore stays plain.
  EXPECT_EQ(rig.items->get(plainItem), plainKey);
}

TEST(DeviceIdentityVault, APlainItemWithoutAValidKeyCountsAsMissing) {
  // Empty, one byte short and one byte long. The length is exact, so a longer item is not cut down
  // to a key.
  for (const std::size_t size : {0u, 31u, 33u}) {
    Rig rig;
    rig.items->put(plainItem, Bytes(size, 0x42));
    const Bytes key = identityOf(rig.vault()->identity(reason));
    // The wrong-sized item counts as missing, not as unreadable, so a new identity may be stored
    // and the second vault finds it.
    EXPECT_EQ(keyIn(*rig.items, deviceItem), key) << size;
    EXPECT_EQ(identityOf(rig.vault()->identity(reason)), key) << size;
  }
}

TEST(DeviceIdentityVault, ConcurrentCallersGetOneIdentity) {
  Rig rig;
  auto vault = rig.vault();
  // Sized in advance: each thread writes to its own element, and the references stay valid because
  // the vector does not grow.
  std::vector<Bytes> keys(8);
  std::vector<std::thread> threads;
  for (auto& key : keys) threads.emplace_back([&vault, &key] { key = rawOf(vault->identity(reason).value()); });
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
  EXPECT_EQ(keyIn(*rig.items, deviceItem), keys.front());
  // Two threads creating at once would show up as a second write, even if all callers ended up
  // with the same key.
  EXPECT_EQ(rig.items->writes(), 1);
}

// ---------------------------------------------------------------------------------------------
// The owner lock

TEST(DeviceIdentityVault, SwitchingToTheStateItIsInChangesNothing) {
  Rig rig;
  rig.items->put(deviceItem, sealFor(keyBytes, false));
  // There is no locked item, so the lock is already off; the device item need not be opened to
  // know that.
  EXPECT_TRUE(rig.vault()->setLock(false, reason).ok());
  rig.items->put(lockedItem, sealFor(keyBytes, true));
  EXPECT_TRUE(rig.vault()->setLock(true, reason).ok());
  // Items placed directly by the test are not counted, so zero means the vault did nothing.
  EXPECT_EQ(rig.items->writes(), 0);
  EXPECT_EQ(rig.items->removes(), 0);
  EXPECT_EQ(rig.sealing->ownerAsked(), 0);
}

// Covers both ways of getting no consent. They give different errors, so a caller can tell that
// nobody could be asked from an owner who declined.
TEST(DeviceIdentityVault, SwitchingTheLockOnNeedsTheOwner) {
  struct Case {
    const char* name;
    OwnerCheck check;
    bool ownerSays;
    IdentityVaultError error;
  } cases[] = {
      {"nobody can be asked", OwnerCheck::unavailable(SecureEnclaveSealing::noLoginPassword), true,
       IdentityVaultError::unavailable("This Mac has no login password that could be asked.")},
      {"the owner cancels", OwnerCheck::of(OwnerCheck::Kind::touchID), false, IdentityVaultError::cancelled()},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.items->put(deviceItem, sealFor(keyBytes, false));
    rig.sealing->setOwnerCheck(c.check);
    rig.sealing->setOwnerAnswers(c.ownerSays);
    auto vault = rig.vault();
    EXPECT_EQ(vault->ownerCheck(), c.check) << c.name;
    auto result = vault->setLock(true, reason);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // The device form is still the one there is, so an identity does not become harder to reach
    // through a refusal.
    EXPECT_EQ(rig.names(), std::set<std::string>{deviceItem}) << c.name;
    EXPECT_EQ(rig.items->writes(), 0) << c.name;
  }
}

TEST(DeviceIdentityVault, SwitchingTheLockOnLeavesOnlyTheLockedForm) {
  for (const std::string& from : {plainItem, deviceItem}) {
    Rig rig;
    rig.items->put(from, from == plainItem ? keyBytes : sealFor(keyBytes, false));
    // The plain case uses a vault that is not bound to the device. Otherwise loading would first
    // move the key to the device form, and the switch would not start from plain.
    auto vault = rig.vault(nullptr, from == deviceItem);
    ASSERT_TRUE(vault->setLock(true, reason).ok()) << from;
    EXPECT_EQ(rig.sealing->lastReason(), reason) << from;
    EXPECT_EQ(rig.names(), std::set<std::string>{lockedItem}) << from;
    EXPECT_EQ(keyIn(*rig.items, lockedItem), keyBytes) << from;
    EXPECT_TRUE(vault->isLockEnabled()) << from;
    EXPECT_EQ(vault->storageDescription(), "sealed for the Secure Enclave, owner authentication required") << from;
    // Read after the switch, which may itself have asked, so the next checks measure only what the
    // loads add.
    const int asked = rig.sealing->ownerAsked();
    EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes) << from;
    EXPECT_EQ(rig.sealing->ownerAsked(), asked) << from;  // just unlocked
    // The unlocked state belongs to one vault. A new one has to ask once, although the first could
    // still use its key.
    auto next = rig.vault();
    EXPECT_TRUE(next->wouldAsk()) << from;
    EXPECT_EQ(identityOf(next->identity(reason)), keyBytes) << from;
    EXPECT_EQ(rig.sealing->ownerAsked(), asked + 1) << from;
  }
}

// Breaks the switch while sealing, while writing and while reading back. The old form may be
// deleted only after the locked one has proved good, so it must be intact each time.
TEST(DeviceIdentityVault, ALockedFormThatCannotBeStoredLeavesTheOldForm) {
  struct Case {
    const char* name;
    void (*fault)(Rig&);
  } cases[] = {
      {"sealing fails", [](Rig& rig) { rig.sealing->setSealFails(true); }},
      {"the locked item is refused", [](Rig& rig) { rig.items->setRefusesWrites(lockedItem, true); }},
      {"the locked item reads back otherwise", [](Rig& rig) { rig.items->setAltersWrites(true); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    const Bytes device = sealFor(keyBytes, false);
    rig.items->put(deviceItem, device);
    c.fault(rig);
    auto result = rig.vault()->setLock(true, reason);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), IdentityVaultError::failed("The identity could not be stored for the owner.")) << c.name;
    EXPECT_EQ(rig.names(), std::set<std::string>{deviceItem}) << c.name;
    // Compared byte for byte: the old item was not even sealed again.
    EXPECT_EQ(rig.items->get(deviceItem), device) << c.name;
  }
}

TEST(DeviceIdentityVault, SwitchingTheLockOff) {
  struct Case {
    const char* name;
    bool deviceBound;
    bool ownerSays;
    bool refuseWrites;
    std::optional<IdentityVaultError> error;
    std::set<std::string> after;
  } cases[] = {
      {"to the sealed form", true, true, false, std::nullopt, {deviceItem}},
      {"to the plain form when not device-bound", false, true, false, std::nullopt, {plainItem}},
      {"the owner cancels", true, false, false, IdentityVaultError::cancelled(), {lockedItem}},
      {"nothing can be stored", true, true, true, IdentityVaultError::failed("The identity could not be stored."),
       {lockedItem}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.items->put(lockedItem, sealFor(keyBytes, true));
    rig.sealing->setOwnerAnswers(c.ownerSays);
    rig.items->setRefusesWrites(c.refuseWrites);
    auto vault = rig.vault(nullptr, c.deviceBound);
    auto result = vault->setLock(false, reason);
    // Consent is needed to open the locked item, and one question must do for the entire switch.
    EXPECT_EQ(rig.sealing->ownerAsked(), 1) << c.name;
    EXPECT_EQ(rig.sealing->lastReason(), reason) << c.name;
    EXPECT_EQ(result.ok(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
    EXPECT_EQ(rig.names(), c.after) << c.name;
    for (const auto& name : c.after) EXPECT_EQ(keyIn(*rig.items, name), keyBytes) << c.name;
    if (result.ok()) {
      EXPECT_FALSE(vault->isLockEnabled()) << c.name;
      EXPECT_FALSE(vault->wouldAsk()) << c.name;
      EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes) << c.name;
      // After the switch the key comes without another question, so the count is still one.
      EXPECT_EQ(rig.sealing->ownerAsked(), 1) << c.name;
    }
  }
}

TEST(DeviceIdentityVault, AfterUnlockingTheGraceRunsWhileTheIdentityRests) {
  struct Case {
    const char* name;
    // Runs between the unlock and the wait; null means that nothing happens in between.
    void (*between)(Rig&, DeviceIdentityVault&);
    double wait;
    // The limit is inclusive: 300 seconds do not ask, 300.001 do. While a session is active the
    // time does not count, so 10000 seconds pass unnoticed, and resting starts a new 300. A second
    // resting call must not restart it: 200 + 101 is 301 and asks, whereas a restart would have
    // left just 101.
    bool asks;
  } cases[] = {
      {"exactly the grace after the unlock", nullptr, 300, false},
      {"just past the grace", nullptr, 300.001, true},
      {"301 s after the unlock", nullptr, 301, true},
      {"in use stops the grace", [](Rig&, DeviceIdentityVault& v) { v.sessionActive(); }, 10000, false},
      {"resting again starts it afresh",
       [](Rig& rig, DeviceIdentityVault& v) {
         v.sessionActive();
         rig.advance(1000);
         v.sessionResting();
       },
       300, false},
      {"resting twice keeps the first start",
       [](Rig& rig, DeviceIdentityVault& v) {
         v.sessionActive();
         v.sessionResting();
         rig.advance(200);
         v.sessionResting();
       },
       101, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.items->put(lockedItem, sealFor(keyBytes, true));
    auto vault = rig.vault();
    EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes) << c.name;
    EXPECT_EQ(rig.sealing->ownerAsked(), 1) << c.name;
    if (c.between) c.between(rig, *vault);
    rig.advance(c.wait);
    // Checked before loading, because a load that asks also unlocks the vault again and would
    // change the answer.
    EXPECT_EQ(vault->wouldAsk(), c.asks) << c.name;
    EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes) << c.name;
    EXPECT_EQ(rig.sealing->ownerAsked(), c.asks ? 2 : 1) << c.name;
  }
}

TEST(DeviceIdentityVault, ARefusedUnlockIsCancelledAndForgetsTheIdentity) {
  Rig rig;
  rig.items->put(lockedItem, sealFor(keyBytes, true));
  auto vault = rig.vault();
  EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes);
  // One second past the grace, so the next load has to ask.
  rig.advance(301);
  rig.sealing->setOwnerAnswers(false);
  auto refused = vault->identity(reason);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), IdentityVaultError::cancelled());
  // The refusal leaves no usable key in the vault. Falling back to the one from before would make
  // the question meaningless.
  EXPECT_TRUE(vault->wouldAsk());
  rig.sealing->setOwnerAnswers(true);
  // A refusal is not final; the same vault asks again on the next load.
  EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes);
  EXPECT_FALSE(vault->wouldAsk());
}

TEST(DeviceIdentityVault, ResetForgetsEveryForm) {
  Rig rig;
  rig.items->put(plainItem, keyBytes);
  rig.items->put(deviceItem, sealFor(keyBytes, false));
  rig.items->put(lockedItem, sealFor(keyBytes, true));
  auto vault = rig.vault();
  // Loaded first, so the reset has a key in memory to forget as well as the three items.
  EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes);
  vault->resetIdentity();
  EXPECT_TRUE(rig.items->all().empty());
  EXPECT_FALSE(vault->hasStoredIdentity());
  EXPECT_FALSE(vault->wouldAsk());
  const Bytes fresh = identityOf(vault->identity(reason));
  // A different key shows that neither memory nor an item kept the old one.
  EXPECT_NE(fresh, keyBytes);
  EXPECT_EQ(keyIn(*rig.items, deviceItem), fresh);
}

// ---------------------------------------------------------------------------------------------
// Identities that may not be the stored one

// Locking a temporary identity would seal it over the real one and delete the items that hold it.
TEST(DeviceIdentityVault, TheLockIsNotSwitchedOnForATemporaryIdentity) {
  Rig rig;
  rig.items->put(plainItem, keyBytes);
  rig.items->setUnavailable(plainItem, true);
  auto vault = rig.vault();
  const Bytes temporary = identityOf(vault->identity(reason));
  // Asserted, because the rest of the test is only meaningful if the vault holds a temporary
  // identity.
  ASSERT_NE(temporary, keyBytes);
  auto refused = vault->setLock(true, reason);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), IdentityVaultError::failed("The stored identity cannot be read right now."));
  EXPECT_EQ(rig.items->writes(), 0);
  EXPECT_EQ(rig.items->removes(), 0);
  EXPECT_EQ(identityOf(vault->identity(reason)), temporary);

  // Once the item can be read again, the real identity is the one locked.
  rig.items->setUnavailable(plainItem, false);
  // The same vault is used on purpose: it must look at the items again and not lock the temporary
  // identity it still holds.
  ASSERT_TRUE(vault->setLock(true, reason).ok());
  EXPECT_EQ(rig.names(), std::set<std::string>{lockedItem});
  EXPECT_EQ(keyIn(*rig.items, lockedItem), keyBytes);
  // The vault has replaced its temporary identity by the stored one.
  EXPECT_EQ(identityOf(vault->identity(reason)), keyBytes);
}

// An identity made while nothing could be stored may be locked, but what other items hold by then
// was never seen by the vault and is not deleted on its behalf.
TEST(DeviceIdentityVault, LockingAnIdentityThatWasNeverStoredDeletesNothing) {
  Rig rig;
  // The locked item is not refused, so the identity can be locked even though it could not be
  // stored in either other form.
  rig.items->setRefusesWrites(plainItem, true);
  rig.items->setRefusesWrites(deviceItem, true);
  auto vault = rig.vault();
  const Bytes unstored = identityOf(vault->identity(reason));
  EXPECT_TRUE(rig.items->all().empty());

  rig.items->setRefusesWrites(plainItem, false);
  rig.items->setRefusesWrites(deviceItem, false);
  // These keys appear after the vault has made its identity, as if something else had written
  // them.
  rig.items->put(plainItem, keyBytes);
  rig.items->put(deviceItem, sealFor(keyBytes, false));
  ASSERT_TRUE(vault->setLock(true, reason).ok());
  // The vault locks the identity it has been using, not the one that turned up later.
  EXPECT_EQ(keyIn(*rig.items, lockedItem), unstored);
  EXPECT_EQ(rig.items->get(plainItem), keyBytes);
  EXPECT_EQ(keyIn(*rig.items, deviceItem), keyBytes);
  // Removing the other items is part of a normal switch, but here they hold a key the vault never
  // loaded, and deleting them would lose it.
  EXPECT_EQ(rig.items->removes(), 0);
}

// The owner-locked item may hold the real identity while it cannot be read: nothing is stored
// beside it, and neither switch of the lock claims a state it did not see.
TEST(DeviceIdentityVault, AnUnreadableLockedItemStopsEveryWrite) {
  Rig rig;
  const Bytes locked = sealFor(keyBytes, true);
  rig.items->put(lockedItem, locked);
  rig.items->setUnavailable(lockedItem, true);
  auto vault = rig.vault();
  // The vault gives a temporary identity here and does not fail, because it could not see that a
  // lock exists.
  EXPECT_NE(identityOf(vault->identity(reason)), keyBytes);
  // Both directions must fail: switching on could overwrite the item, and switching off would
  // claim that there is no lock.
  for (const bool on : {true, false}) {
    auto result = vault->setLock(on, reason);
    ASSERT_FALSE(result.ok()) << on;
    EXPECT_EQ(result.error(), IdentityVaultError::failed(DeviceIdentityVault::cannotRead)) << on;
  }
  EXPECT_EQ(rig.items->writes(), 0);
  EXPECT_EQ(rig.items->removes(), 0);
  EXPECT_EQ(rig.names(), std::set<std::string>{lockedItem});
  EXPECT_EQ(rig.items->get(lockedItem), locked);
}

// ---------------------------------------------------------------------------------------------
// The device app's vault

TEST(DeviceIdentityVault, TheDeviceVaultIsOnePerProcessUnderTheClientAccount) {
  const TempFolder temp("qs-device-vault");
  ASSERT_FALSE(temp.path().empty());
  const std::string& folder = temp.path();
  ScopedEnvironment env;
  // Must be set before the first call to device() in the process. That vault is created once and
  // shared, so a later change would come too late for it.
  env.set("XDG_DATA_HOME", folder.c_str());
  const auto vault = DeviceIdentityVault::device();
  ASSERT_TRUE(vault);
  // Compares the pointers: a second vault would hold its own identity and its own unlocked state.
  EXPECT_EQ(DeviceIdentityVault::device(), vault);
  EXPECT_EQ(vault->account(), "client");
  EXPECT_TRUE(vault->deviceBound());
  EXPECT_EQ(vault->ownerCheck(), OwnerCheck::unavailable(SecureEnclaveSealing::noSecureEnclave));
  const Bytes key = identityOf(vault->identity(reason));
  // A separate store on the same folder reads what really reached the disk, not what the vault
  // remembers.
  FileItemStore files(folder + "/quillspan/items");
  const auto item = files.read("org.quillspan.identity", "client");
  ASSERT_EQ(item.status, ItemLookup::Status::found);
  // Without a secure element the key lies in the plain form, so the item's bytes are the key
  // itself.
  EXPECT_EQ(Bytes(item.data.view().begin(), item.data.view().end()), key);
  // With nothing to seal for the owner, the lock is refused with a reason that can be shown,
  // instead of being switched on without effect.
  EXPECT_EQ(vault->setLock(true, reason).error(), IdentityVaultError::unavailable("This device has no Secure Enclave."));
}

}  // namespace
}  // namespace qs
