#pragma once
// Integrity-guarded groups of preference keys. Each group carries a code (StoreIntegrity) over the
// canonical bytes of its keys' values, stored beside them under "integrity." + the group's name, and
// the values and the code always land in one write of the preferences file. A group whose code is
// missing or does not match is untrusted: its keys read as absent, so every store built on them
// falls back to its strictest meaning, and the failure is reported once as an event. The first write
// into an untrusted group, or a reset by the owner, sets the suspect values aside under key +
// ".rejected", clears them and signs the group afresh.
//
// Trust is computed from the file on every check, never cached, so a change by another program is
// judged by the next read. A check and the value it guards come from one reading of the file.
//
// Only values this install signed are ever trusted: a secret made now (first start, or after the
// secret was lost) signs only groups that hold no values. Signing values found beside a new secret
// would let anyone who deletes the secret have their edits vouched for.
//
// Threads: one recursive lock per object serialises every check, read, write, quarantine and reset.
// The process-wide peer-store lock (peer_store_lock.h) is taken before it, never after. The event
// handler runs on the calling thread while the lock is held: it must only hand the event on (post
// it to a queue) and never wait for another thread that uses this object.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/store/preference_value.h"
#include "kit/store/preferences_store.h"
#include "kit/store/store_integrity.h"

namespace qs {

class ProtectedDefaults {
 public:
  struct Group {
    std::string name;
    std::vector<std::string> keys;  // the order the canonical bytes follow

    friend bool operator==(const Group&, const Group&) = default;

    // "pairings": pairedPeers, peerPermissions, hardenedPeers; "settings": securitySettings.
    static const std::vector<Group>& hostGroups();
    // The device app's groups: "pairings": pairedPeers, hardenedPeers; "settings":
    // securitySettings; "relayOrigin": relaySetupBy, relaySetupByID, relaySetupServer, relaySetupTLS.
    static const std::vector<Group>& deviceGroups();
  };

  struct State {
    bool trusted = true;
    std::string reason;  // when untrusted: noSecret, unsignedGroup or changed

    static State makeTrusted() { return {true, {}}; }
    static State makeUntrusted(std::string_view why) { return {false, std::string(why)}; }
    friend bool operator==(const State&, const State&) = default;
  };

  struct Event {
    enum class Kind {
      failed,  // a check found the group untrusted (once, and again after each quarantine)
      reset,   // the group's suspect values were set aside and the group was signed afresh
    };
    Kind kind = Kind::failed;
    std::string store;   // the group's name
    std::string reason;  // failed only

    static Event failed(std::string_view store, std::string_view reason) {
      return {Kind::failed, std::string(store), std::string(reason)};
    }
    static Event reset(std::string_view store) { return {Kind::reset, std::string(store), {}}; }
    friend bool operator==(const Event&, const Event&) = default;
  };

  // A guarded key's value together with its group's trust, both from one reading of the file.
  struct Reading {
    State state;
    std::optional<PreferenceValue> value;  // absent while the group is untrusted
  };

  using EventHandler = std::function<void(const Event&)>;

  static constexpr std::string_view noSecret = "no-secret";
  static constexpr std::string_view unsignedGroup = "unsigned";
  static constexpr std::string_view changed = "changed";
  static constexpr std::string_view integrityKeyPrefix = "integrity.";
  static constexpr std::string_view rejectedSuffix = ".rejected";

  // Reads or creates the secret, makes the object and installs it in the registry under `defaults`.
  static std::shared_ptr<ProtectedDefaults> start(std::shared_ptr<PreferencesStore> defaults,
                                                  std::vector<Group> groups, IntegritySecretSource& secret);

  // With a secret created just now, signs every group that holds no values and leaves the others
  // unsigned (dropping their codes, made with a lost secret), in one write. Does not install the
  // object.
  ProtectedDefaults(std::shared_ptr<PreferencesStore> defaults, std::shared_ptr<const StoreIntegrity> integrity,
                    std::vector<Group> groups);
  ProtectedDefaults(const ProtectedDefaults&) = delete;
  ProtectedDefaults& operator=(const ProtectedDefaults&) = delete;

  const std::shared_ptr<PreferencesStore>& defaults() const { return defaults_; }
  const StoreIntegrity& integrity() const { return *integrity_; }
  const std::vector<Group>& groups() const { return groups_; }
  std::recursive_mutex& lock() { return lock_; }

  // The key's value; absent when the key belongs to an untrusted group (reported once).
  std::optional<PreferenceValue> object(const std::string& key);
  // The same with the trust it was read under (trusted for a key of no group).
  Reading read(const std::string& key);
  // Writes the value (an absent one removes the key). In a group: quarantines the group first when
  // it is untrusted, and signs it in the same write; dropped without a secret. True when written.
  bool set(std::optional<PreferenceValue> value, const std::string& key);
  // The group's trust, reporting a failure once; a name of no group is trusted.
  State state(std::string_view group);
  // The names of the untrusted groups, in group order (nothing is reported).
  std::vector<std::string> untrustedGroups();
  // With a secret, quarantines and signs an untrusted group; a trusted one is left alone.
  void reset(std::string_view group);
  // The code of any data under any store name ("accessLog", for one).
  std::optional<Bytes> mac(std::string_view store, ByteView data) const { return integrity_->mac(store, data); }

  // Building blocks. sign() and quarantine() write at once; trust() reports nothing.
  bool sign(std::string_view group);
  State trust(std::string_view group);
  bool quarantine(std::string_view group);
  const Group* group(std::string_view key) const;
  bool protects(std::string_view key) const { return group(key) != nullptr; }
  void emit(const Event& event);

  // Events raised while no handler is set are kept, in order, in earlyEvents (never emptied here).
  // handOverEvents() gives the handler every early event, in order, and installs it, all under the
  // lock: an event raised meanwhile on another thread waits and then goes to the handler after
  // them, never lost and never ahead of them. Called again, it hands the early events to the new
  // handler too; an empty handler removes the handler.
  void handOverEvents(EventHandler handler);
  std::vector<Event> earlyEvents();

  // The process-wide registry, keyed by the preferences store object. It holds its objects strongly.
  static void install(std::shared_ptr<ProtectedDefaults> entry);
  static void uninstall(const PreferencesStore& defaults);
  static std::shared_ptr<ProtectedDefaults> installed(const PreferencesStore& defaults);

  // The writes and reads of every store over preferences: through the object registered for the
  // preferences store, else plainly.
  static bool set(std::optional<PreferenceValue> value, const std::string& key, PreferencesStore& on);
  static std::optional<PreferenceValue> object(const std::string& key, PreferencesStore& on);

  // One read-modify-write of several keys: `change` edits the values (it may run more than once and
  // must change only the listed keys); each group of a listed key is quarantined first when untrusted
  // and signed in the same write. Through the object registered for the store, else plainly. False
  // when nothing was written (a listed key in a group and no secret: nothing at all is written).
  using Edit = std::function<void(PreferencesStore::Values&)>;
  bool updateKeys(const std::vector<std::string>& keys, const Edit& change);
  static bool updateKeys(const std::vector<std::string>& keys, const Edit& change, PreferencesStore& on);

 private:
  using Values = PreferencesStore::Values;

  const Group* groupNamed(std::string_view name) const;
  static std::string integrityKey(const Group& group);
  State trustOf(const Values& values, const Group& group) const;
  void signIn(Values& values, const Group& group) const;
  static void quarantineIn(Values& values, const Group& group);
  void reportLocked(const Group& group, const State& state);
  void quarantinedLocked(const Group& group);

  const std::shared_ptr<PreferencesStore> defaults_;
  const std::shared_ptr<const StoreIntegrity> integrity_;
  const std::vector<Group> groups_;
  std::recursive_mutex lock_;
  std::set<std::string> reported_;
  EventHandler onEvent_;
  std::vector<Event> earlyEvents_;
};

}  // namespace qs
