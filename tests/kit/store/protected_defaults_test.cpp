/*
 * Checks a layer that guards groups of preference keys with one code per group, stored in the same
 * file under "integrity." and the group's name and made with a secret from an item store. The
 * usual course is that a start signs what it may, a plain PreferencesStore on the same path edits
 * the file behind the layer's back, and the guarded object must then refuse the values and report
 * the group once. A write or reset on such a group sets its old values aside under ".rejected" and
 * signs it afresh. Fault and thread tests check that honest writes do not end up looking like
 * edits.
 */
#include "kit/store/protected_defaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "kit/store/file_item_store.h"
#include "kit/store/security_settings.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fault_file_system.h"

namespace qs {
namespace {

using Event = ProtectedDefaults::Event;
using Group = ProtectedDefaults::Group;
using State = ProtectedDefaults::State;
using Values = PreferencesStore::Values;

const std::string prefsPath = "/home/u/.config/quillspan/preferences.json";

PreferenceValue text(std::string v) { return PreferenceValue::text(std::move(v)); }
// The inner key is fixed, so two results differ only in the name, as an edit of one stored pairing
// would.
PreferenceValue peers(std::string name) { return PreferenceValue::map({{"a2V5", text(std::move(name))}}); }
// The flag is stored as the text "1" or "0", not as a boolean or integer. Some cases below rely on
// that when they change the kind and keep the key.
PreferenceValue settingsMap(std::string shareRelay) {
  return PreferenceValue::map({{"shareRelay", text(std::move(shareRelay))}});
}

// States are compared whole, reason included, so a group that is refused for the wrong reason
// fails a test.
const State trusted = State::makeTrusted();
const State noSecret = State::makeUntrusted("no-secret");
// Means that no usable code is stored for the group: it is missing or is not bytes.
const State unsignedGroup = State::makeUntrusted("unsigned");
// Means that a code is there but does not match the group's present values.
const State changed = State::makeUntrusted("changed");

// One install: its preferences file and its item store. Each start() is one run of the host.
class Install {
 public:
  // Default arguments are evaluated at each call, so two installs made without arguments do not
  // share a file system.
  explicit Install(std::shared_ptr<StoreFileSystem> files = std::make_shared<FaultFileSystem>(),
                   std::string path = prefsPath)
      : files_(std::move(files)), path_(std::move(path)) {}
  // The registry outlives a test and is keyed by the store object. Holding the stores in opened_
  // until here keeps them alive while they are registered, so a later store cannot take the place
  // of one in use.
  ~Install() {
    for (const auto& d : opened_) ProtectedDefaults::uninstall(*d);
  }

  // Each call opens a new store object, so nothing is remembered from the run before except what
  // the file and the item store hold. The items and the name "host" stay the same, which lets a
  // second start find the first one's secret.
  std::shared_ptr<ProtectedDefaults> start() {
    auto defaults = std::make_shared<PreferencesStore>(path_, files_);
    opened_.push_back(defaults);
    KeychainIntegritySecret secret(items, "host");
    return ProtectedDefaults::start(defaults, Group::hostGroups(), secret);
  }

  // Another program of the same user, editing the file plainly.
  PreferencesStore outside() { return PreferencesStore(path_, files_); }

  // Public so that a test can erase the secret, put a known one in place or make the item store
  // unavailable between two starts.
  std::shared_ptr<FakeItemStore> items = std::make_shared<FakeItemStore>();

 private:
  std::shared_ptr<StoreFileSystem> files_;
  std::string path_;
  std::vector<std::shared_ptr<PreferencesStore>> opened_;
};

// Collects events in the order they arrive. The handler keeps a pointer to this object, so a
// recorder must stay where it is and outlive the last call that can raise an event.
struct Recorder {
  std::vector<Event> events;
  void attach(ProtectedDefaults& p) {
    p.handOverEvents([this](const Event& e) { events.push_back(e); });
  }
};

// ---------------------------------------------------------------------------------------------
// Start-up

TEST(ProtectedDefaults, StartUpBySecretAndStoredValues) {
  enum class Secret { existing, created, unavailable };
  // Whether a start may sign depends on the secret. A secret made in this start signs groups that
  // hold no values; an existing secret signs nothing on its own, since missing codes may mean that
  // someone removed them.
  struct Case {
    const char* name;
    Secret secret;
    bool values;  // pairings and settings hold values from an earlier run
    State pairings;
    State settings;
    bool readable;  // the stored values read back
  } cases[] = {
      {"existing secret, signed values", Secret::existing, true, trusted, trusted, true},
      {"existing secret, no preferences", Secret::existing, false, unsignedGroup, unsignedGroup, false},
      {"secret made now, empty preferences", Secret::created, false, trusted, trusted, false},
      // Values beside a new secret were signed with a lost one: never adopted.
      {"secret made now beside values", Secret::created, true, unsignedGroup, unsignedGroup, false},
      {"secret unavailable, values", Secret::unavailable, true, noSecret, noSecret, false},
      {"secret unavailable, no values", Secret::unavailable, false, noSecret, noSecret, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    if (c.values) {
      auto earlier = install.start();
      ASSERT_TRUE(earlier->set(peers("Pad"), "pairedPeers"));
      ASSERT_TRUE(earlier->set(settingsMap("0"), "securitySettings"));
    }
    if (c.secret == Secret::existing && !c.values) {
      install.start();
      // The first start made the secret and signed the empty groups. Clearing the file takes the
      // codes away again, which leaves a known secret beside an empty file.
      install.outside().update([](Values& v) { v.clear(); });
    }
    // In the row with values, their codes from the lost secret are still in the file at this
    // point, yet the expected reason is "unsigned" and not "changed".
    if (c.secret == Secret::created) install.items->erase(KeychainIntegritySecret::service(), "host");
    if (c.secret == Secret::unavailable) install.items->setUnavailable(true);
    // Taken after the setup and before the start under test, so the comparison at the end covers
    // that start.
    const Values before = install.outside().snapshot();

    auto p = install.start();
    const auto expectedSecret = c.secret == Secret::existing  ? StoreIntegrity::SecretState::existing
                                : c.secret == Secret::created ? StoreIntegrity::SecretState::created
                                                              : StoreIntegrity::SecretState::unavailable;
    EXPECT_EQ(p->integrity().secretState(), expectedSecret);
    // Must come before the lines that ask about a group: a failure is raised when a group is
    // looked at, not when the object starts.
    EXPECT_TRUE(p->earlyEvents().empty()) << "nothing is raised at start-up";
    EXPECT_EQ(p->trust("pairings"), c.pairings);
    EXPECT_EQ(p->trust("settings"), c.settings);

    EXPECT_EQ(p->object("pairedPeers"), c.readable ? std::optional(peers("Pad")) : std::nullopt);
    EXPECT_EQ(p->object("securitySettings"), c.readable ? std::optional(settingsMap("0")) : std::nullopt);
    std::vector<Event> expected;
    // Pairings are looked at first, so their event comes first. Each failed group was asked for
    // its trust and then read, and still gives a single event.
    if (!c.pairings.trusted) expected.push_back(Event::failed("pairings", c.pairings.reason));
    if (!c.settings.trusted) expected.push_back(Event::failed("settings", c.settings.reason));
    EXPECT_EQ(p->earlyEvents(), expected);

    // The stored values are never lost by a start.
    const Values after = install.outside().snapshot();
    // Compares the guarded keys and not the whole file, because a start may add codes of its own.
    for (const auto& key : {"pairedPeers", "securitySettings"}) {
      EXPECT_EQ(after.count(key), before.count(key)) << key;
    }
  }
}

TEST(ProtectedDefaults, ASecretMadeBesideValuesSignsOnlyTheEmptyGroups) {
  Install install;
  // Written before the first start, so the file has a value while no secret exists yet. Nothing
  // can tell who wrote it, and the start must not sign it.
  install.outside().set("pairedPeers", peers("Pad"));
  auto p = install.start();
  ASSERT_EQ(p->integrity().secretState(), StoreIntegrity::SecretState::created);
  EXPECT_EQ(p->trust("pairings"), unsignedGroup);
  EXPECT_EQ(p->trust("settings"), trusted);
  EXPECT_FALSE(p->object("pairedPeers"));
  EXPECT_EQ(p->earlyEvents(), std::vector<Event>{Event::failed("pairings", "unsigned")});
  EXPECT_EQ(p->untrustedGroups(), std::vector<std::string>{"pairings"});
}

// Deleting the secret must not be a way to have edited values vouched for.
TEST(ProtectedDefaults, RemovingTheSecretNeverLetsEditedValuesBeTrusted) {
  Install install;
  {
    auto first = install.start();
    ASSERT_TRUE(first->set(settingsMap("0"), "securitySettings"));
  }
  // The signed value was "0" and the edit turns sharing on. If the next start signed whatever it
  // found with its new secret, this "1" would become a trusted setting.
  install.outside().set("securitySettings", settingsMap("1"));
  install.items->erase(KeychainIntegritySecret::service(), "host");
  auto p = install.start();
  EXPECT_EQ(p->integrity().secretState(), StoreIntegrity::SecretState::created);
  EXPECT_EQ(p->trust("settings"), unsignedGroup);
  EXPECT_EQ(p->trust("pairings"), trusted) << "a group without values is signed";
  // The file still says "1", but the settings object reads through the guard and gets the strict
  // answer.
  EXPECT_FALSE(SecuritySettings(p->defaults()).shareRelay());
}

// ---------------------------------------------------------------------------------------------
// Tampering while the host runs

struct Tampering {
  const char* name;
  // Works on the raw values of the file, codes included, so an edit can reach what the guarded
  // object would not hand out.
  std::function<void(Values&)> edit;
  State expected;
};

// The edits start from settings signed with shareRelay "1". Those that take away a usable code
// give "unsigned"; those that leave a code which no longer fits give "changed". Removing the value
// alone is "changed", because the code also vouches for what is absent.
std::vector<Tampering> tamperings() {
  return {
      {"value changed", [](Values& v) { v.insert_or_assign("securitySettings", settingsMap("0")); }, changed},
      {"value's kind changed",
       [](Values& v) {
         v.insert_or_assign("securitySettings", PreferenceValue::map({{"shareRelay", PreferenceValue::integer(0)}}));
       },
       changed},
      {"value removed", [](Values& v) { v.erase("securitySettings"); }, changed},
      {"code changed",
       [](Values& v) {
         Bytes code = *v.at("integrity.settings").asBytes();
         // Flips a single bit and keeps the length, so the bytes still look like a code and only
         // the comparison can reject them.
         code[5] ^= 0x10;
         v.insert_or_assign("integrity.settings", PreferenceValue::bytes(code));
       },
       changed},
      {"code removed", [](Values& v) { v.erase("integrity.settings"); }, unsignedGroup},
      {"code stored as text",
       [](Values& v) { v.insert_or_assign("integrity.settings", text("not bytes")); }, unsignedGroup},
      {"code of another group", [](Values& v) { v.insert_or_assign("integrity.settings", v.at("integrity.pairings")); },
       changed},
  };
}

TEST(ProtectedDefaults, OutsideEditsReadAsUntrustedAndTheSettingsTurnStrict) {
  for (const auto& t : tamperings()) {
    SCOPED_TRACE(t.name);
    Install install;
    auto p = install.start();
    Recorder recorder;
    recorder.attach(*p);
    // Sharing is turned on first because that is the loose choice. The strict answer, false, then
    // differs from the stored value and cannot be mistaken for it.
    ASSERT_TRUE(p->set(settingsMap("1"), "securitySettings"));
    const SecuritySettings settings(p->defaults());
    ASSERT_TRUE(settings.shareRelay());

    install.outside().update(t.edit);

    // Two reads in a row, so that the single event expected below also proves that a known failure
    // is not reported again.
    EXPECT_FALSE(p->object("securitySettings"));
    EXPECT_FALSE(p->object("securitySettings"));
    EXPECT_EQ(p->state("settings"), t.expected);
    EXPECT_EQ(recorder.events, std::vector<Event>{Event::failed("settings", t.expected.reason)}) << "reported once";
    EXPECT_EQ(p->trust("pairings"), trusted);
    EXPECT_FALSE(settings.isTrusted());
    // The settings object was built before the edit and still answers strictly, so it looks the
    // values up on each question. In an untrusted group these fixed answers replace whatever the
    // file says.
    EXPECT_TRUE(settings.requireHardened());
    EXPECT_FALSE(settings.shareRelay());
    EXPECT_TRUE(settings.lockOnEnd());
    EXPECT_TRUE(settings.confirmConnections());
    EXPECT_EQ(settings.idleMinutes(), 5);
    EXPECT_EQ(settings.logRetentionMonths(), 24);
  }
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same on disk, with the file edited as text by another program while the store is open.
TEST(ProtectedDefaults, TextEditsOfTheRealFileAreNoticed) {
  namespace fs = std::filesystem;
  // mkdtemp writes the generated name over the six X characters, so it needs a buffer it may
  // change.
  std::string pattern = (fs::temp_directory_path() / "qs-protected-XXXXXX").string();
  const std::string folder = ::mkdtemp(pattern.data());
  const std::string path = folder + "/quillspan/preferences.json";
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    State expected;
  } cases[] = {
      {"text value", R"("shareRelay":{"text":"1"})", R"("shareRelay":{"text":"0"})", changed},
      {"kind", R"("shareRelay":{"text":"1"})", R"("shareRelay":{"integer":1})", changed},
      {"code key renamed", R"("integrity.settings")", R"("integrity.settingz")", unsignedGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case has an install of its own and with it a new secret. A file left by the case
      // before would count as values beside a new secret, which is why it is removed after the
      // block.
      Install install(posixStoreFileSystem(), path);
      auto p = install.start();
      ASSERT_TRUE(p->set(settingsMap("1"), "securitySettings"));
      ASSERT_EQ(p->state("settings"), trusted);
      std::string contents = readWhole(path);
      const auto at = contents.find(c.from);
      // Stops the case if the file is no longer spelled as the table expects; replacing at npos
      // would throw.
      ASSERT_NE(at, std::string::npos) << contents;
      contents.replace(at, std::strlen(c.from), c.to);
      // The stream is a temporary, so it is closed at the end of this statement and the new text
      // is on its way to the file before the next read.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
      EXPECT_EQ(p->state("settings"), c.expected);
      EXPECT_FALSE(p->object("securitySettings"));
    }
    fs::remove(path);
  }
  fs::remove_all(folder);
}

TEST(ProtectedDefaults, WritingIntoATamperedGroupSetsTheOldValuesAsideAndSignsAfresh) {
  Install install;
  auto p = install.start();
  Recorder recorder;
  recorder.attach(*p);
  ASSERT_TRUE(p->set(settingsMap("1"), "securitySettings"));
  install.outside().set("securitySettings", settingsMap("tampered"));
  // This read finds the edit and raises the failure; the write below then adds the reset event.
  EXPECT_FALSE(p->object("securitySettings"));

  ASSERT_TRUE(p->set(settingsMap("0"), "securitySettings"));
  EXPECT_EQ(recorder.events,
            (std::vector<Event>{Event::failed("settings", "changed"), Event::reset("settings")}));
  EXPECT_EQ(p->state("settings"), trusted);
  EXPECT_EQ(p->object("securitySettings"), settingsMap("0"));
  // The edited value is kept, not dropped, and a plain store can read it under the key with
  // ".rejected" added.
  EXPECT_EQ(install.outside().object("securitySettings.rejected"), settingsMap("tampered"));

  // A later failure is reported again.
  install.outside().set("securitySettings", settingsMap("again"));
  EXPECT_FALSE(p->object("securitySettings"));
  EXPECT_EQ(recorder.events.back(), Event::failed("settings", "changed"));
  // Failed, reset, failed: signing afresh also clears the memory of having reported, so a new edit
  // is news again.
  EXPECT_EQ(recorder.events.size(), 3u);
}

TEST(ProtectedDefaults, QuarantineKeepsOnlyKeysThatHeldValues) {
  Install install;
  auto p = install.start();
  ASSERT_TRUE(p->set(peers("Pad"), "pairedPeers"));
  ASSERT_TRUE(p->set(PreferenceValue::list({text("a2V5")}), "hardenedPeers"));
  // This key's own entry has no value in this test, so the quarantine has nothing to put here and
  // must leave the older copy as it is.
  install.outside().set("peerPermissions.rejected", text("from an earlier quarantine"));
  install.outside().set("pairedPeers", peers("Intruder"));

  ASSERT_TRUE(p->set(peers("Phone"), "pairedPeers"));
  const Values v = install.outside().snapshot();
  EXPECT_EQ(v.at("pairedPeers.rejected"), peers("Intruder"));
  // This value was not edited, but one code covers the whole group and cannot say which key was
  // changed, so it is set aside with the rest.
  EXPECT_EQ(v.at("hardenedPeers.rejected"), PreferenceValue::list({text("a2V5")}));
  EXPECT_EQ(v.at("peerPermissions.rejected"), text("from an earlier quarantine"));
  EXPECT_EQ(v.count("hardenedPeers"), 0u) << "the whole group starts afresh";
  EXPECT_EQ(v.at("pairedPeers"), peers("Phone"));
  EXPECT_EQ(p->state("pairings"), trusted);
}

TEST(ProtectedDefaults, ResetStartsAnUntrustedGroupAfreshAndLeavesATrustedOneAlone) {
  auto files = std::make_shared<FaultFileSystem>();
  Install install(files);
  auto p = install.start();
  Recorder recorder;
  recorder.attach(*p);
  ASSERT_TRUE(p->set(settingsMap("1"), "securitySettings"));

  files->resetSteps();
  p->reset("settings");
  // An unknown name is ignored in the same way as a trusted group: no write and no event.
  p->reset("no such group");
  EXPECT_EQ(files->steps(), 0) << "a trusted group is not written";
  EXPECT_TRUE(recorder.events.empty());

  install.outside().update([](Values& v) { v.erase("integrity.settings"); });
  p->reset("settings");
  // No read came between the edit and the reset, and the reset does not report the failure it
  // clears up, so there is just the one event.
  EXPECT_EQ(recorder.events, std::vector<Event>{Event::reset("settings")});
  EXPECT_EQ(p->state("settings"), trusted);
  // Trusted again but empty, since the old value went to the rejected key.
  EXPECT_FALSE(p->object("securitySettings"));
  EXPECT_EQ(install.outside().object("securitySettings.rejected"), settingsMap("1"));
}

TEST(ProtectedDefaults, WithoutSecretGuardedWritesAreDroppedAndResetDoesNothing) {
  auto files = std::make_shared<FaultFileSystem>();
  Install install(files);
  install.items->setUnavailable(true);
  auto p = install.start();
  // Taken after the start, so the comparison covers the dropped write, the reset and the refused
  // signing.
  const auto before = files->fileBytes(prefsPath);
  EXPECT_FALSE(p->set(settingsMap("0"), "securitySettings"));
  p->reset("settings");
  EXPECT_FALSE(p->sign("settings"));
  EXPECT_EQ(files->fileBytes(prefsPath), before);
  EXPECT_EQ(p->untrustedGroups(), (std::vector<std::string>{"pairings", "settings"}));
  // Without the secret there is no key to compute with, so the result is empty and not a code made
  // in some other way.
  EXPECT_FALSE(p->mac("accessLog", Bytes{1}));
  // Keys of no group still work.
  EXPECT_TRUE(p->set(text("relay.example"), "relayServer"));
  EXPECT_EQ(p->object("relayServer"), text("relay.example"));
}

TEST(ProtectedDefaults, KeysOfNoGroupAreReadAndWrittenPlainly) {
  Install install;
  auto p = install.start();
  Recorder recorder;
  recorder.attach(*p);
  EXPECT_FALSE(p->protects("relayServer"));
  EXPECT_TRUE(p->protects("peerPermissions"));
  ASSERT_TRUE(p->set(text("relay.example"), "relayServer"));
  install.outside().set("relayServer", text("edited"));
  EXPECT_EQ(p->object("relayServer"), text("edited"));
  // state expects a group's name; one that names no group counts as trusted. A misspelled group
  // name would therefore read as trusted too, so callers must take care with the spelling.
  EXPECT_EQ(p->state("relayServer"), trusted);
  EXPECT_EQ(p->state("accessLog"), trusted) << "a name of no group";
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(p->trust("pairings"), trusted);
}

TEST(ProtectedDefaults, TheHandlerGetsTheEarlyEventsFirstThenTheLaterOnes) {
  Install install;
  // Stored before any secret exists, so the start below leaves pairings unsigned while it signs
  // the empty settings.
  install.outside().set("pairedPeers", peers("Pad"));
  auto p = install.start();
  p->state("pairings");
  // The second question raises nothing new. With no handler yet, the first event waits in the
  // early list.
  p->state("pairings");
  Recorder recorder;
  recorder.attach(*p);
  // The empty settings group was signed at the start, so a value that appears later contradicts
  // its code: the reason is "changed" and not "unsigned".
  install.outside().set("securitySettings", settingsMap("1"));
  p->state("settings");
  EXPECT_EQ(p->earlyEvents(), std::vector<Event>{Event::failed("pairings", "unsigned")}) << "kept";
  EXPECT_EQ(recorder.events,
            (std::vector<Event>{Event::failed("pairings", "unsigned"), Event::failed("settings", "changed")}));
}

// The handler runs under the object's lock; being recursive, the lock lets it call back in.
TEST(ProtectedDefaults, TheHandlerMayCallBackIntoTheObject) {
  Install install;
  auto p = install.start();
  std::vector<std::string> seen;
  // Captures p by reference. A copy of the shared pointer inside the handler would make the object
  // own itself, and it would not be freed.
  p->handOverEvents([&](const Event& e) {
    if (e.kind == Event::Kind::failed) seen = p->untrustedGroups();
  });
  install.outside().update([](Values& v) { v.erase("integrity.pairings"); });
  // The read finds the missing code and calls the handler before it returns, so untrustedGroups
  // runs in the middle of object on the same thread.
  p->object("pairedPeers");
  EXPECT_EQ(seen, std::vector<std::string>{"pairings"});
}

TEST(ProtectedDefaults, TheMacOfAnyNameIsTheIntegrityMac) {
  Install install;
  // Put in place before the start, which then finds this secret instead of making one. That is
  // what lets the test compute the expected code from the same 32 bytes.
  install.items->put(KeychainIntegritySecret::service(), "host", Bytes(32, 9));
  auto p = install.start();
  EXPECT_EQ(p->mac("accessLog", Bytes{1, 2}), StoreIntegrity(Bytes(32, 9)).mac("accessLog", Bytes{1, 2}));
}

// ---------------------------------------------------------------------------------------------
// Registry

TEST(ProtectedDefaults, RegistryIsKeyedByThePreferencesObject) {
  auto files = std::make_shared<FaultFileSystem>();
  auto items = std::make_shared<FakeItemStore>();
  auto a = std::make_shared<PreferencesStore>("/a.json", files);
  auto b = std::make_shared<PreferencesStore>("/b.json", files);
  KeychainIntegritySecret secret(items, "host");
  auto first = ProtectedDefaults::start(a, Group::hostGroups(), secret);
  EXPECT_EQ(ProtectedDefaults::installed(*a), first);
  EXPECT_EQ(ProtectedDefaults::installed(*b), nullptr);

  // Without a registered object, the shared write is plain, also for a guarded key.
  EXPECT_TRUE(ProtectedDefaults::set(settingsMap("1"), "securitySettings", *b));
  EXPECT_EQ(b->object("securitySettings"), settingsMap("1"));
  EXPECT_FALSE(b->object("integrity.settings"));
  EXPECT_EQ(ProtectedDefaults::object("securitySettings", *b), settingsMap("1"));

  // With one, it goes through the object and signs.
  EXPECT_TRUE(ProtectedDefaults::set(settingsMap("0"), "securitySettings", *a));
  EXPECT_TRUE(a->object("integrity.settings"));
  EXPECT_EQ(first->state("settings"), trusted);
  // Writing through the store itself goes round the guard, and the code no longer fits. The static
  // read next to it notices, because it takes the registered object.
  a->set("securitySettings", settingsMap("edited"));
  EXPECT_FALSE(ProtectedDefaults::object("securitySettings", *a));

  auto second = std::make_shared<ProtectedDefaults>(a, std::make_shared<StoreIntegrity>(Bytes(32, 1)),
                                                    Group::hostGroups());
  ProtectedDefaults::install(second);
  EXPECT_EQ(ProtectedDefaults::installed(*a), second) << "a later install replaces the entry";
  ProtectedDefaults::uninstall(*a);
  EXPECT_EQ(ProtectedDefaults::installed(*a), nullptr);
  // Removing an entry that is already gone must do no harm.
  ProtectedDefaults::uninstall(*a);
}

// Several keys of one group change in one write that also signs the group, so a failure or crash at
// any step leaves all of them old or all new, and the group trusted either way.
TEST(ProtectedDefaults, SeveralKeysOfAGroupChangeTogetherOrNotAtAll) {
  const std::vector<std::string> keys = {"relaySetupBy", "relaySetupServer"};
  // The inner function owns its two strings and copies them on each call. It must not move them
  // out, because an update may run its function again when the file changed in between.
  const auto edit = [](std::string by, std::string server) {
    return [by = std::move(by), server = std::move(server)](PreferencesStore::Values& values) {
      values.insert_or_assign("relaySetupBy", text(by));
      values.insert_or_assign("relaySetupServer", text(server));
    };
  };
  for (int at = 1;; ++at) {
    SCOPED_TRACE("crash at step " + std::to_string(at));
    auto files = std::make_shared<FaultFileSystem>();
    // The items are kept apart from the file system that crashes, so the secret survives and just
    // the preferences file is at stake.
    auto items = std::make_shared<FakeItemStore>();
    KeychainIntegritySecret secret(items, "device");
    auto store = std::make_shared<PreferencesStore>(prefsPath, files);
    auto p = ProtectedDefaults::start(store, Group::deviceGroups(), secret);
    ASSERT_TRUE(ProtectedDefaults::updateKeys(keys, edit("host", "old.example"), *store));
    ASSERT_EQ(p->state("relayOrigin"), trusted);

    // Armed after the old pair is stored, so the stop falls within the update that follows or is
    // not reached at all.
    files->stopAtStep(at);
    (void)ProtectedDefaults::updateKeys(keys, edit("device", "new.example"), *store);
    const bool reached = files->stopped();
    files->powerCut(FaultFileSystem::PowerCut::syncedOnly);
    // The old store must leave the registry before the restart, which registers a new store for
    // the same file.
    ProtectedDefaults::uninstall(*store);

    auto reopened = std::make_shared<PreferencesStore>(prefsPath, files);
    auto restarted = ProtectedDefaults::start(reopened, Group::deviceGroups(), secret);
    EXPECT_EQ(restarted->state("relayOrigin"), trusted);
    const auto by = restarted->object("relaySetupBy");
    const auto server = restarted->object("relaySetupServer");
    // A mix such as "device" beside "old.example" would mean that the two keys had been written
    // separately.
    EXPECT_TRUE((by == text("host") && server == text("old.example")) ||
                (by == text("device") && server == text("new.example")));
    ProtectedDefaults::uninstall(*reopened);
    // With the stop not reached, the update ran to its end and the new pair is the only right
    // answer.
    if (!reached) {
      EXPECT_EQ(by, text("device"));
      break;
    }
  }
}

// Without the integrity secret a write that touches a group writes nothing at all, not even the
// plain keys beside it.
TEST(ProtectedDefaults, SeveralKeysWithoutTheSecretWriteNothing) {
  auto files = std::make_shared<FaultFileSystem>();
  auto store = std::make_shared<PreferencesStore>(prefsPath, files);
  MemoryIntegritySecret none;
  none.unavailable = true;
  // Built directly and not registered, so the update below is called on the object and not through
  // the static functions.
  auto p = std::make_shared<ProtectedDefaults>(store, std::make_shared<StoreIntegrity>(none), Group::deviceGroups());
  // The list mixes one key of the relayOrigin group with one of no group. Writing only the plain
  // key would leave half a change behind, so the guarded key holds back the whole write.
  EXPECT_FALSE(p->updateKeys({"relaySetupBy", "plainKey"}, [](PreferencesStore::Values& values) {
    values.insert_or_assign("relaySetupBy", text("device"));
    values.insert_or_assign("plainKey", text("x"));
  }));
  EXPECT_FALSE(store->object("relaySetupBy"));
  EXPECT_FALSE(store->object("plainKey"));
}

// A group's name is part of the key its code is stored under. If a group were renamed, files
// signed earlier would have no code under the new name and would read as unsigned, so the tables
// are spelled out here in full.
TEST(ProtectedDefaults, GroupsAreTheHostsAndTheDevicesTables) {
  EXPECT_EQ(Group::hostGroups(), (std::vector<Group>{{"pairings", {"pairedPeers", "peerPermissions", "hardenedPeers"}},
                                                     {"settings", {"securitySettings"}}}));
  EXPECT_EQ(Group::deviceGroups(),
            (std::vector<Group>{{"pairings", {"pairedPeers", "hardenedPeers"}},
                                {"settings", {"securitySettings"}},
                                {"relayOrigin", {"relaySetupBy", "relaySetupByID", "relaySetupServer", "relaySetupTLS"}}}));
}

// ---------------------------------------------------------------------------------------------
// Faults while writing

// A guarded write puts the value and its group's code into one file write, so no failure or crash
// at any step can leave a value beside a code that does not match it.
TEST(ProtectedDefaults, AFailureOrCrashAtAnyStepOfAWriteNeverReadsAsTampered) {
  enum class Fault { fail, crashSyncedOnly, crashAllEntries };
  for (const auto fault : {Fault::fail, Fault::crashSyncedOnly, Fault::crashAllEntries}) {
    for (int at = 1;; ++at) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at step " + std::to_string(at));
      auto files = std::make_shared<FaultFileSystem>();
      Install install(files);
      ASSERT_TRUE(install.start()->set(settingsMap("1"), "securitySettings"));
      // A second start on a signed file with an existing secret. The fault is armed after it, so
      // the step numbers belong to the write of "0".
      auto p = install.start();
      if (fault == Fault::fail) {
        files->failStep(at);
      } else {
        files->stopAtStep(at);
      }
      const bool written = p->set(settingsMap("0"), "securitySettings");
      // A failed step does not stop the file system, so in that mode the number of steps tells
      // whether the fault was met.
      const bool reached = fault == Fault::fail ? files->steps() >= at : files->stopped();
      if (fault != Fault::fail) {
        files->powerCut(fault == Fault::crashSyncedOnly ? FaultFileSystem::PowerCut::syncedOnly
                                                        : FaultFileSystem::PowerCut::allEntries);
      }

      auto restarted = install.start();
      // The old and the new value are both fine here, but each must come with its own code. One
      // without the other would show up as "changed".
      EXPECT_EQ(restarted->state("settings"), trusted);
      EXPECT_EQ(restarted->state("pairings"), trusted);
      const auto value = restarted->object("securitySettings");
      EXPECT_TRUE(value == settingsMap("1") || value == settingsMap("0"));
      if (written) {
        EXPECT_EQ(value, settingsMap("0"));
      }
      if (!reached) break;
    }
  }
}

// The first start makes the secret and signs the empty groups; a crash anywhere in it leaves each
// group signed or unsigned (strict), never changed, and never trusted with unvouched values.
TEST(ProtectedDefaults, ACrashDuringTheFirstStartNeverLeavesAChangedGroup) {
  for (const auto cut : {FaultFileSystem::PowerCut::syncedOnly, FaultFileSystem::PowerCut::allEntries}) {
    for (int stop = 1;; ++stop) {
      SCOPED_TRACE("stop at step " + std::to_string(stop));
      auto files = std::make_shared<FaultFileSystem>();
      // The secret is kept in files on the same file system, so here a crash can strike while it
      // is stored as well as while the groups are signed.
      auto items = std::make_shared<FileItemStore>("/home/u/.local/share/quillspan/items", files);
      // One run of the host with the object built directly, so the registry is not involved. The
      // call after the cut gets new store objects and sees only what the disk kept.
      auto startOnce = [&] {
        auto defaults = std::make_shared<PreferencesStore>(prefsPath, files);
        KeychainIntegritySecret secret(items, "host");
        auto p = std::make_shared<ProtectedDefaults>(defaults, std::make_shared<StoreIntegrity>(secret),
                                                     Group::hostGroups());
        return p;
      };
      files->stopAtStep(stop);
      startOnce();
      const bool reached = files->stopped();
      files->powerCut(cut);
      auto p = startOnce();
      for (const auto* name : {"pairings", "settings"}) {
        const State s = p->trust(name);
        // "Unsigned" is possible when the secret reached the disk and the codes did not: the next
        // start then finds an existing secret and does not sign on its own.
        EXPECT_TRUE(s == trusted || s == unsignedGroup) << name << ": " << s.reason;
      }
      if (!reached) {
        EXPECT_EQ(p->trust("settings"), trusted);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(ProtectedDefaults, ConcurrentWritersAndReadersKeepEveryGroupTrusted) {
  Install install;
  auto p = install.start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          // Reading the map, adding to it and writing it back are separate calls. Without the lock
          // held across them, two threads could start from the same map and one addition would be
          // lost. The lock is recursive, so the calls inside may take it again.
          std::lock_guard hold(p->lock());
          auto current = p->object("pairedPeers");
          // The first writer finds no value yet and starts from an empty map.
          PreferenceValue::Map map = current && current->asMap() ? *current->asMap() : PreferenceValue::Map{};
          map.insert_or_assign("t" + std::to_string(t) + "-" + std::to_string(i), text("x"));
          p->set(PreferenceValue::map(map), "pairedPeers");
        } else {
          p->set(settingsMap(std::to_string(i)), "securitySettings");
          // Reads one group while other threads write it, to show that a reader does not meet a
          // value beside the wrong code.
          p->object("pairedPeers");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(p->untrustedGroups().empty());
  // Two of the four threads, 0 and 2, add 20 differently named entries each, which makes 40.
  EXPECT_EQ(p->object("pairedPeers")->asMap()->size(), 40u);
  EXPECT_TRUE(p->earlyEvents().empty());
}

// Events raised on another thread while the handler is handed over: each reaches the handler exactly
// once, and in the order raised, whether it was early or not.
TEST(ProtectedDefaults, HandingOverWhileEventsAreRaisedLosesNone) {
  constexpr int raised = 2000;
  // Each round hands over at a later moment: round 0 at once, round 5 after at least 1000 of the
  // 2000 events and round 9 after at least 1800. This varies how many events are early and how
  // many come directly.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Install install;
    auto p = install.start();
    std::atomic<int> emitted{0};
    std::thread raiser([&] {
      for (int i = 0; i < raised; ++i) {
        p->emit(Event::failed("pairings", std::to_string(i)));
        // Raised after emit has returned, so the count does not run ahead of the events that were
        // really raised.
        ++emitted;
      }
    });
    while (emitted.load() < round * raised / 10) std::this_thread::yield();
    Recorder recorder;
    recorder.attach(*p);
    // The raising thread also appends to the recorder, so it must have ended before the list is
    // read here.
    raiser.join();
    ASSERT_EQ(recorder.events.size(), static_cast<std::size_t>(raised));
    for (int i = 0; i < raised; ++i) {
      // The number in the reason shows the order: a lost, repeated or overtaken event would shift
      // it away from its index.
      ASSERT_EQ(recorder.events[static_cast<std::size_t>(i)], Event::failed("pairings", std::to_string(i)));
    }
    EXPECT_LE(p->earlyEvents().size(), recorder.events.size());
  }
}

}  // namespace
}  // namespace qs
