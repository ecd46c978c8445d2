/*
 * Exercises the record of paired devices together with the two stores that belong to it, the
 * hardened marks and the granted rights, all kept in one set of preferences. A fresh pairing
 * writes to all of them, forgetting clears all of them, and readmission changes only a device that
 * is still paired. The first tests cover stored shapes, tampering and a missing secret. The later
 * ones inject file faults, power cuts and competing threads, and check that a device is never left
 * paired with rights it was not given. Tests that depend on trust call protect() before the first
 * write.
 */
#include "kit/trust/paired_peers.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "kit/base/base64.h"
#include "kit/trust/hardened_peers.h"
#include "kit/trust/peer_permissions.h"
#include "tests/kit/trust/peer_store_fixture.h"

namespace qs {
namespace {

using Names = PairedPeers::Names;

// Builds the well-formed stored shape, a map from key text to name text. It serves both to plant
// entries from outside and to compare what was kept as rejected.
PreferenceValue namesValue(const Names& names) {
  PreferenceValue::Map map;
  for (const auto& [k, v] : names) map.emplace(k, PreferenceValue::text(v));
  return PreferenceValue::map(map);
}

// Everything the peer stores hold about one device.
struct Trace {
  bool paired;
  bool marked;
  // True when an entry exists, whatever it grants. Reading the rights would not tell, since a
  // device with no entry reads as having the standard ones.
  bool hasRights;
  friend bool operator==(const Trace&, const Trace&) = default;
};

// Builds the three stores anew on the host's defaults, so the answer comes from what is stored and
// not from an object a test has used. These are three separate reads with no common lock, so the
// racing tests call it only after both threads are joined.
Trace traceOf(PeerStoreHost& host, ByteView key) {
  const std::string text = PairedPeers::keyText(key);
  return {PairedPeers(host.defaults).isPaired(key), HardenedPeers(host.defaults).contains(key),
          PeerPermissions(host.defaults).stored().count(text) != 0};
}

const Trace nothing{false, false, false};

TEST(PairedPeers, KeysAreTheBase64TextOfTheIdentityKey) {
  const Bytes key = deviceKey(1);
  EXPECT_EQ(PairedPeers::keyText(key), base64Encode(key));
  PeerStoreHost host;
  host.protect();
  const PairedPeers peers(host.defaults);
  ASSERT_TRUE(peers.add(key, "Pad"));
  EXPECT_EQ(peers.all(), (Names{{base64Encode(key), "Pad"}}));
  EXPECT_TRUE(peers.isPaired(key));
  EXPECT_EQ(peers.name(key), std::optional<std::string>("Pad"));
  EXPECT_FALSE(peers.isPaired(deviceKey(2)));
  // An unknown key gives no value at all, which a caller can tell from a device whose name is
  // empty.
  EXPECT_EQ(peers.name(deviceKey(2)), std::nullopt);
}

TEST(PairedPeers, AddingWritesOnlyWhenTheNameChanges) {
  for (const bool isProtected : {false, true}) {
    SCOPED_TRACE(isProtected ? "protected" : "plain preferences");
    PeerStoreHost host;
    if (isProtected) host.protect();
    const PairedPeers peers(host.defaults);
    const Bytes key = deviceKey(1);

    // protect() has already run, so the steps counted from here belong to the add. This first add
    // has to show some steps, or the zero for the repeated name would prove nothing.
    host.files->resetSteps();
    ASSERT_TRUE(peers.add(key, "Pad"));
    EXPECT_GT(host.files->steps(), 0);

    host.files->resetSteps();
    ASSERT_TRUE(peers.add(key, "Pad"));
    EXPECT_EQ(host.files->steps(), 0) << "the same name again writes nothing";

    // The new name replaces the old one under the same key, so there is still one entry.
    ASSERT_TRUE(peers.add(key, "Kitchen Pad"));
    EXPECT_EQ(peers.name(key), std::optional<std::string>("Kitchen Pad"));
    EXPECT_EQ(peers.all().size(), 1u);
  }
}

TEST(PairedPeers, RemoveKeepsTheOthersAndWritesBackEvenWithoutTheKey) {
  PeerStoreHost host;
  host.protect();
  const PairedPeers peers(host.defaults);
  ASSERT_TRUE(peers.add(deviceKey(1), "One"));
  ASSERT_TRUE(peers.add(deviceKey(2), "Two"));
  ASSERT_TRUE(peers.remove(PairedPeers::keyText(deviceKey(1))));
  EXPECT_EQ(peers.all(), (Names{{PairedPeers::keyText(deviceKey(2)), "Two"}}));
  // No entry has this key text; the call still succeeds and the other device stays.
  ASSERT_TRUE(peers.remove("bm90IGEga2V5"));
  EXPECT_EQ(peers.all().size(), 1u);

  // Written back although nothing was there: into a tampered group that is the write that starts it
  // afresh.
  host.outside().set("pairedPeers", namesValue({{"aW50cnVkZXI=", "Intruder"}}));
  ASSERT_FALSE(host.pairingsTrusted());
  // Unlike HardenedPeers::remove, which skips the write when the mark is absent, this one writes
  // regardless. Here that write restores trust and moves the planted map to
  // "pairedPeers.rejected".
  ASSERT_TRUE(peers.remove("bm90IGEga2V5"));
  EXPECT_TRUE(host.pairingsTrusted());
  // Neither the planted entry nor the device added earlier survives: the new group starts from
  // what an untrusted one reads as, which is nothing.
  EXPECT_TRUE(peers.all().empty());
  EXPECT_EQ(host.outside().object("pairedPeers.rejected"), namesValue({{"aW50cnVkZXI=", "Intruder"}}));
}

TEST(PairedPeers, StoredValuesOfAnyOtherShapeReadAsNoDevices) {
  const std::string k = PairedPeers::keyText(deviceKey(1));
  // A map counts only if each name in it is text. In the third case the good "Pad" entry is
  // dropped together with the integer beside it; nothing is salvaged from a partly valid value.
  const std::pair<const char*, PreferenceValue> cases[] = {
      {"a text", PreferenceValue::text("Pad")},
      {"a list of texts", PreferenceValue::list({PreferenceValue::text(k)})},
      {"a map with a name that is no text",
       PreferenceValue::map({{k, PreferenceValue::text("Pad")}, {"b3RoZXI=", PreferenceValue::integer(1)}})},
      {"a map of maps", PreferenceValue::map({{k, PreferenceValue::map({})}})},
      {"bytes", PreferenceValue::bytes({1, 2})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // protect() is not called, so the empty reading below comes from the shape alone and not from
    // a lack of trust.
    PeerStoreHost host;
    host.outside().set("pairedPeers", value);
    const PairedPeers peers(host.defaults);
    EXPECT_TRUE(peers.all().empty());
    EXPECT_FALSE(peers.isPaired(deviceKey(1)));
    // The next write replaces the value with a well-formed map.
    ASSERT_TRUE(peers.add(deviceKey(2), "Two"));
    EXPECT_EQ(peers.all(), (Names{{PairedPeers::keyText(deviceKey(2)), "Two"}}));
  }
}

TEST(PairedPeers, ATamperedGroupReadsAsNoDevicesUntilTheFirstWrite) {
  PeerStoreHost host;
  host.protect();
  const PairedPeers peers(host.defaults);
  ASSERT_TRUE(peers.add(deviceKey(1), "Pad"));
  ASSERT_TRUE(HardenedPeers(host.defaults).add(deviceKey(1)));

  // The planted map repeats the genuine entry beside the false one, so the test shows that a known
  // device is refused as well once the group has been edited.
  const Names planted{{PairedPeers::keyText(deviceKey(1)), "Pad"}, {PairedPeers::keyText(deviceKey(9)), "Planted"}};
  host.outside().set("pairedPeers", namesValue(planted));
  EXPECT_TRUE(peers.all().empty());
  EXPECT_FALSE(peers.isPaired(deviceKey(9))) << "an entry added behind the host's back is not believed";
  EXPECT_FALSE(peers.isPaired(deviceKey(1)));
  // The mark's own value was not touched, but it shares the group with the pairings, and trust is
  // lost for the group as a whole.
  EXPECT_FALSE(HardenedPeers(host.defaults).contains(deviceKey(1)));

  ASSERT_TRUE(peers.add(deviceKey(2), "New"));
  EXPECT_TRUE(host.pairingsTrusted());
  EXPECT_EQ(peers.all(), (Names{{PairedPeers::keyText(deviceKey(2)), "New"}}));
  // The edited value is set aside unchanged, with both of its entries, while the live map holds
  // only the new device.
  EXPECT_EQ(host.outside().object("pairedPeers.rejected"), namesValue(planted));
  EXPECT_TRUE(HardenedPeers(host.defaults).all().empty()) << "the whole group starts afresh";
}

TEST(PairedPeers, WithoutAnIntegritySecretPairingsAreNotRemembered) {
  PeerStoreHost host;
  // Has to come before protect(), which fetches the secret from these items.
  host.items->setUnavailable(true);
  host.protect();
  const PairedPeers peers(host.defaults);
  EXPECT_FALSE(peers.add(deviceKey(1), "Pad"));
  EXPECT_FALSE(peers.pair(deviceKey(1), "Pad", DevicePermissions::standard(), true));
  EXPECT_FALSE(peers.isPaired(deviceKey(1)));
  // The refused calls must not fall back to a plain write, so the file holds no pairings at all.
  EXPECT_FALSE(host.outside().object("pairedPeers"));
}

TEST(PairedPeers, AFreshPairingStoresPairingMarkAndGrant) {
  struct Case {
    const char* name;
    // No value means that the caller chose no grant; the device then reads as having the standard
    // rights, as the last case shows.
    std::optional<DevicePermissions> grant;
    bool hardened;
    bool marked;
    DevicePermissions rights;
  } cases[] = {
      {"standard suite, grant chosen", DevicePermissions::viewOnly(), false, false, DevicePermissions::viewOnly()},
      {"hardened suite, grant chosen", DevicePermissions::viewOnly(), true, true, DevicePermissions::viewOnly()},
      {"hardened suite, no grant", std::nullopt, true, true, DevicePermissions::standard()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerStoreHost host;
    host.protect();
    const PairedPeers peers(host.defaults);
    // The mark follows the `hardened` argument and the rights follow the grant, each independently
    // of the other.
    ASSERT_TRUE(peers.pair(deviceKey(1), "Pad", c.grant, c.hardened));
    EXPECT_EQ(peers.name(deviceKey(1)), std::optional<std::string>("Pad"));
    EXPECT_EQ(HardenedPeers(host.defaults).contains(deviceKey(1)), c.marked);
    EXPECT_EQ(PeerPermissions(host.defaults).permissions(PairedPeers::keyText(deviceKey(1))), c.rights);
  }
}

// A fresh pairing writes the chosen grant before the pairing: a write that fails, or a process that
// stops at any step (and a power cut after it), never leaves the device paired with rights it was not
// given.
TEST(PairedPeers, AFaultAtAnyStepOfAFreshPairingNeverGivesMoreThanTheGrant) {
  // With `fail` one file step reports an error and the process carries on. The other two stop at
  // that step and then cut the power; they differ only in the PowerCut mode that decides what
  // survives on disk.
  enum class Fault { fail, crashSyncedOnly, crashAllEntries };
  for (const auto fault : {Fault::fail, Fault::crashSyncedOnly, Fault::crashAllEntries}) {
    for (const bool hardened : {false, true}) {
      // Has no upper bound because the number of steps in a pairing is not fixed here. If a
      // pairing took six steps, rounds 1 to 6 would each hit one and round 7 would finish
      // untouched, which ends the loop at the break below.
      for (int at = 1;; ++at) {
        SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + (hardened ? ", hardened" : ", standard") +
                     ", step " + std::to_string(at));
        PeerStoreHost host;
        host.protect();
        const Bytes key = deviceKey(1);
        const std::string text = PairedPeers::keyText(key);
        // The fault is set only after protect(), so start-up runs undisturbed and the pairing is
        // what gets hit.
        if (fault == Fault::fail) {
          host.files->failStep(at);
        } else {
          host.files->stopAtStep(at);
        }
        const bool stored = PairedPeers(host.defaults).pair(key, "Pad", DevicePermissions::viewOnly(), hardened);
        // An injected failure was reached if at least that many steps were counted; a stop is
        // reported by the file system itself.
        const bool reached = fault == Fault::fail ? host.files->steps() >= at : host.files->stopped();
        // Only a reported failure has to make pair return false. After a stop the returned value
        // is not judged here; the checks below look at what a restart would read.
        if (fault == Fault::fail && reached) {
          EXPECT_FALSE(stored);
        }

        // What the next start of the host reads.
        std::shared_ptr<PreferencesStore> defaults = host.defaults;
        std::optional<std::shared_ptr<PreferencesStore>> restarted;
        // After a failure the process is still running, so its own store is read. After a stop a
        // new store is opened on the same path, files and items, and protection is started on it
        // before anything is read, as at a real start.
        if (fault != Fault::fail) {
          host.files->powerCut(fault == Fault::crashSyncedOnly ? FaultFileSystem::PowerCut::syncedOnly
                                                               : FaultFileSystem::PowerCut::allEntries);
          restarted = std::make_shared<PreferencesStore>(host.path, host.files);
          KeychainIntegritySecret secret(host.items, "host");
          ProtectedDefaults::start(*restarted, ProtectedDefaults::Group::hostGroups(), secret);
          defaults = *restarted;
        }
        const PairedPeers peers(defaults);
        // Not being paired is an acceptable result of a fault. Being paired without the view-only
        // grant is not: if the pairing were written first, a stop before the grant would leave the
        // device reading the standard rights.
        if (peers.isPaired(key)) {
          EXPECT_EQ(PeerPermissions(defaults).permissions(text), DevicePermissions::viewOnly())
              << "paired with rights that were not chosen";
        }
        // A returned true is a promise: pairing and mark must still be there, even after a power
        // cut that keeps only what was synced.
        if (stored) {
          EXPECT_TRUE(peers.isPaired(key));
          EXPECT_EQ(HardenedPeers(defaults).contains(key), hardened);
        }
        // The host's destructor uninstalls only the protection of its own defaults, so the one
        // registered for the restarted store has to be removed here.
        if (restarted) ProtectedDefaults::uninstall(**restarted);
        // The fault lay beyond the last step, so this was an undisturbed pairing. It has to
        // succeed, and larger step numbers would add nothing.
        if (!reached) {
          EXPECT_TRUE(stored);
          break;
        }
      }
    }
  }
}

TEST(PairedPeers, ForgettingRemovesPairingRightsAndMarkAndLeavesOthers) {
  PeerStoreHost host;
  host.protect();
  const PairedPeers peers(host.defaults);
  ASSERT_TRUE(peers.pair(deviceKey(1), "One", DevicePermissions::viewOnly(), true));
  ASSERT_TRUE(peers.pair(deviceKey(2), "Two", DevicePermissions::viewOnly(), true));
  ASSERT_TRUE(peers.forget(PairedPeers::keyText(deviceKey(1))));
  EXPECT_EQ(traceOf(host, deviceKey(1)), nothing);
  // Both devices were paired alike, so a removal that reached beyond its own key would show up
  // here.
  EXPECT_EQ(traceOf(host, deviceKey(2)), (Trace{true, true, true}));
  EXPECT_TRUE(host.pairingsTrusted());
}

// A pairing that could not be removed keeps the device's grant and mark: without its grant it would
// read the standard one, control among it.
TEST(PairedPeers, ForgettingThatFailsLeavesTheDeviceWhole) {
  PeerStoreHost host;
  host.protect();
  const PairedPeers peers(host.defaults);
  ASSERT_TRUE(peers.pair(deviceKey(1), "One", DevicePermissions::viewOnly(), true));
  // Hits the first file step of forget. As the grant and the mark must survive, the pairing has to
  // be removed first and a failure there has to end the call.
  host.files->failStep(1);
  EXPECT_FALSE(peers.forget(PairedPeers::keyText(deviceKey(1))));
  EXPECT_EQ(traceOf(host, deviceKey(1)), (Trace{true, true, true}));
  EXPECT_EQ(PeerPermissions(host.defaults).permissions(PairedPeers::keyText(deviceKey(1))),
            DevicePermissions::viewOnly());
}

// A known device let in again without a prompt only renames an entry that still exists, and marks
// it only while it is still paired.
TEST(PairedPeers, ReadmittingNeverBringsBackADeviceThatIsNotPaired) {
  enum class Before { paired, neverPaired, forgotten };
  struct Case {
    const char* name;
    Before before;
    bool hardened;
    // What readmit is expected to return: true only if the device was still paired when it was
    // called.
    bool letIn;
    std::optional<std::string> storedName;
    bool marked;
  } cases[] = {
      {"paired, standard suite, new name", Before::paired, false, true, "Renamed", false},
      {"paired, hardened suite", Before::paired, true, true, "Renamed", true},
      {"never paired", Before::neverPaired, true, false, std::nullopt, false},
      {"forgotten before it was let in", Before::forgotten, true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerStoreHost host;
    host.protect();
    const PairedPeers peers(host.defaults);
    if (c.before != Before::neverPaired) {
      // Paired without the hardened suite, so a mark found at the end can only come from readmit.
      ASSERT_TRUE(peers.pair(deviceKey(1), "Pad", std::nullopt, false));
    }
    if (c.before == Before::forgotten) {
      ASSERT_TRUE(peers.forget(PairedPeers::keyText(deviceKey(1))));
    }

    // Clears the steps of the pairing and forgetting above, which would otherwise hide whether
    // readmit wrote anything.
    host.files->resetSteps();
    EXPECT_EQ(peers.readmit(deviceKey(1), "Renamed", c.hardened), c.letIn);
    if (!c.letIn) {
      EXPECT_EQ(host.files->steps(), 0) << "nothing is written for a device that is not paired";
    }
    EXPECT_EQ(peers.name(deviceKey(1)), c.storedName);
    EXPECT_EQ(HardenedPeers(host.defaults).contains(deviceKey(1)), c.marked);
  }
}

TEST(PairedPeers, ReadmittingUnderAnUntrustedGroupLetsNobodyIn) {
  PeerStoreHost host;
  host.protect();
  const PairedPeers peers(host.defaults);
  ASSERT_TRUE(peers.pair(deviceKey(1), "Pad", std::nullopt, false));
  // Takes away the integrity record and leaves the pairings as they are. The entry is still in the
  // file, but the group is no longer trusted, so readmit sees no paired device.
  host.outside().set("integrity.pairings", std::nullopt);
  EXPECT_FALSE(peers.readmit(deviceKey(1), "Pad", true));
  EXPECT_FALSE(host.pairingsTrusted()) << "nothing was written, so nothing was quarantined";
}

// The session that lets a known device in and the panel that forgets it run on different threads.
// Whichever comes first, the device ends up forgotten.
TEST(PairedPeers, ForgettingRacingWithReadmissionAlwaysLeavesTheDeviceForgotten) {
  PeerStoreHost host;
  host.protect();
  const PairedPeers peers(host.defaults);
  const Bytes key = deviceKey(1);
  const std::string text = PairedPeers::keyText(key);
  // This device takes no part in the race; the trace after the last round shows that the rewrites
  // of the shared values never dropped it.
  ASSERT_TRUE(peers.pair(deviceKey(2), "Bystander", DevicePermissions::viewOnly(), true));
  for (int round = 0; round < 150; ++round) {
    // The previous round left the device forgotten, so it is paired again. Alternating the suite
    // lets rounds start with and without a mark, while readmit always asks for one.
    ASSERT_TRUE(peers.pair(key, "Pad", DevicePermissions::viewOnly(), round % 2 == 0));
    // Counts both threads in and releases them together, so that either may come first.
    std::latch start(2);
    // Written by the session thread and read only after join, which orders the two accesses, so a
    // plain bool is enough.
    bool letIn = false;
    std::thread session([&] {
      start.arrive_and_wait();
      letIn = peers.readmit(key, "Pad (" + std::to_string(round) + ")", true);
    });
    std::thread panel([&] {
      start.arrive_and_wait();
      peers.forget(text);
    });
    session.join();
    panel.join();
    // If readmit comes first, forget removes the renamed and marked device. If forget comes first,
    // readmit finds no pairing and writes nothing. Both orders end with no trace.
    ASSERT_EQ(traceOf(host, key), nothing) << "round " << round << (letIn ? ", let in first" : ", forgotten first");
  }
  EXPECT_EQ(traceOf(host, deviceKey(2)), (Trace{true, true, true}));
  EXPECT_TRUE(host.pairingsTrusted());
}

// A fresh pairing approved at the computer may race with forgetting the same key (the device was
// paired and asked to pair again). Forgetting holds the lock across its three removals, so the
// device ends up either wholly paired again or wholly forgotten, never paired without its mark and
// its grant.
TEST(PairedPeers, ForgettingRacingWithAFreshPairingNeverSplitsTheDevice) {
  PeerStoreHost host;
  host.protect();
  const PairedPeers peers(host.defaults);
  const Bytes key = deviceKey(1);
  const std::string text = PairedPeers::keyText(key);
  for (int round = 0; round < 150; ++round) {
    // Each round starts with the standard grant and the racing pairing asks for view only, so a
    // leftover of the old grant would be visible at the end.
    ASSERT_TRUE(peers.pair(key, "Pad", DevicePermissions::standard(), true));
    std::latch start(2);
    std::thread prompt([&] {
      start.arrive_and_wait();
      peers.pair(key, "Pad", DevicePermissions::viewOnly(), true);
    });
    std::thread panel([&] {
      start.arrive_and_wait();
      peers.forget(text);
    });
    prompt.join();
    panel.join();
    const Trace trace = traceOf(host, key);
    // Pairing then forgetting leaves nothing; forgetting then pairing leaves all three parts. Any
    // mix would mean that the two calls had interleaved.
    ASSERT_TRUE(trace == nothing || trace == (Trace{true, true, true})) << "round " << round;
    if (trace.paired) {
      // A device that is still paired was paired last, so its rights must be those of the racing
      // call and not the ones it had before.
      ASSERT_EQ(PeerPermissions(host.defaults).permissions(text), DevicePermissions::viewOnly());
    }
  }
}

}  // namespace
}  // namespace qs
