/*
 * Guards groups of preference keys with a code computed over their values and kept in the same
 * preferences store. Reads take a snapshot, verify the group's code and hand out the value only
 * when it matches. Writes to guarded keys run inside one update() of the store, which sets an
 * untrusted group's values aside, applies the change and signs last. Failures and resets become
 * events, which go to a handler or wait in a list until one is set. A process-wide registry maps a
 * preferences store to its guard, and the static calls use that guard or fall back to the plain
 * store.
 */
#include "kit/store/protected_defaults.h"

#include <algorithm>
#include <map>

#include "kit/store/integrity_canonical.h"

namespace qs {

namespace {

// The raw pointer stays valid as a key while its entry exists, because the mapped object shares
// ownership of that same store through defaults_.
struct Registry {
  std::mutex lock;
  std::map<const PreferencesStore*, std::shared_ptr<ProtectedDefaults>> objects;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// callers depend on no start-up order.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

// The order of the keys decides the bytes that are signed, and the group's name decides where its
// code is stored. Changing either makes groups signed earlier read as untrusted.
const std::vector<ProtectedDefaults::Group>& ProtectedDefaults::Group::hostGroups() {
  static const std::vector<Group> groups{
      {"pairings", {"pairedPeers", "peerPermissions", "hardenedPeers"}},
      {"settings", {"securitySettings"}},
  };
  return groups;
}

const std::vector<ProtectedDefaults::Group>& ProtectedDefaults::Group::deviceGroups() {
  static const std::vector<Group> groups{
      {"pairings", {"pairedPeers", "hardenedPeers"}},
      {"settings", {"securitySettings"}},
      {"relayOrigin", {"relaySetupBy", "relaySetupByID", "relaySetupServer", "relaySetupTLS"}},
  };
  return groups;
}

std::shared_ptr<ProtectedDefaults> ProtectedDefaults::start(std::shared_ptr<PreferencesStore> defaults,
                                                            std::vector<Group> groups,
                                                            IntegritySecretSource& secret) {
  auto integrity = std::make_shared<const StoreIntegrity>(secret);
  auto made = std::make_shared<ProtectedDefaults>(std::move(defaults), std::move(integrity), std::move(groups));
  // Installed only after the constructor has done its signing, so code that finds the object
  // through installed() never sees it half prepared.
  install(made);
  return made;
}

ProtectedDefaults::ProtectedDefaults(std::shared_ptr<PreferencesStore> defaults,
                                     std::shared_ptr<const StoreIntegrity> integrity, std::vector<Group> groups)
    : defaults_(std::move(defaults)), integrity_(std::move(integrity)), groups_(std::move(groups)) {
  // With a secret in any other state the stored codes are left as they are and judged on each
  // read.
  if (integrity_->secretState() != StoreIntegrity::SecretState::created) return;
  defaults_->update([&](Values& values) {
    for (const auto& g : groups_) {
      // One present key is enough: a lone pairedPeers keeps the whole "pairings" group from being
      // signed here.
      const bool holdsValues = std::any_of(g.keys.begin(), g.keys.end(),
                                           [&](const std::string& key) { return values.count(key) != 0; });
      if (holdsValues) {
        // A code left from a lost secret can never verify again; without it the group reads as
        // unsigned, which is what it is.
        values.erase(integrityKey(g));
      } else {
        // An empty group needs a code too; without one it would read as unsigned instead of
        // trusted and empty.
        signIn(values, g);
      }
    }
  });
}

std::optional<PreferenceValue> ProtectedDefaults::object(const std::string& key) { return read(key).value; }

ProtectedDefaults::Reading ProtectedDefaults::read(const std::string& key) {
  const Group* g = group(key);
  // A key of no group goes straight to the preferences store, without the lock or a check.
  if (g == nullptr) return {State::makeTrusted(), defaults_->object(key)};
  std::lock_guard hold(lock_);
  const Values values = defaults_->snapshot();
  Reading reading{trustOf(values, *g), std::nullopt};
  reportLocked(*g, reading.state);
  // The value stays empty here, so only the state tells an untrusted group from a key that was
  // never set.
  if (!reading.state.trusted) return reading;
  auto found = values.find(key);
  if (found != values.end()) reading.value = found->second;
  return reading;
}

bool ProtectedDefaults::set(std::optional<PreferenceValue> value, const std::string& key) {
  const Group* g = group(key);
  if (g == nullptr) return defaults_->set(key, std::move(value));
  std::lock_guard hold(lock_);
  if (!integrity_->hasSecret()) return false;
  bool quarantined = false;
  const bool written = defaults_->update([&](Values& values) {
    // Set anew on each run, as an edit may run more than once. For the same reason the value is
    // copied below and not moved, or a second run would store a moved-from one.
    quarantined = !trustOf(values, *g).trusted;
    if (quarantined) quarantineIn(values, *g);
    if (value) {
      values.insert_or_assign(key, *value);
    } else {
      values.erase(key);
    }
    // Signing comes after the change so that the code covers the new value; the other way round,
    // the next read would find the group changed.
    signIn(values, *g);
  });
  // The event follows a successful write only, so a failed one announces no reset and keeps the
  // earlier failure report.
  if (written && quarantined) quarantinedLocked(*g);
  return written;
}

ProtectedDefaults::State ProtectedDefaults::state(std::string_view name) {
  const Group* g = groupNamed(name);
  if (g == nullptr) return State::makeTrusted();
  std::lock_guard hold(lock_);
  const State s = trustOf(defaults_->snapshot(), *g);
  reportLocked(*g, s);
  return s;
}

std::vector<std::string> ProtectedDefaults::untrustedGroups() {
  std::lock_guard hold(lock_);
  const Values values = defaults_->snapshot();
  std::vector<std::string> names;
  for (const auto& g : groups_) {
    if (!trustOf(values, g).trusted) names.push_back(g.name);
  }
  return names;
}

void ProtectedDefaults::reset(std::string_view name) {
  const Group* g = groupNamed(name);
  if (g == nullptr) return;
  std::lock_guard hold(lock_);
  if (!integrity_->hasSecret()) return;
  bool quarantined = false;
  const bool written = defaults_->update([&](Values& values) {
    quarantined = !trustOf(values, *g).trusted;
    // A trusted group keeps its values and its code, and the false flag also holds back the event
    // below.
    if (!quarantined) return;
    quarantineIn(values, *g);
    signIn(values, *g);
  });
  if (written && quarantined) quarantinedLocked(*g);
}

// Signs the values as they stand, with no trust check, so the caller must already have decided to
// accept them.
bool ProtectedDefaults::sign(std::string_view name) {
  const Group* g = groupNamed(name);
  if (g == nullptr) return false;
  std::lock_guard hold(lock_);
  if (!integrity_->hasSecret()) return false;
  return defaults_->update([&](Values& values) { signIn(values, *g); });
}

ProtectedDefaults::State ProtectedDefaults::trust(std::string_view name) {
  const Group* g = groupNamed(name);
  if (g == nullptr) return State::makeTrusted();
  std::lock_guard hold(lock_);
  return trustOf(defaults_->snapshot(), *g);
}

// Sets the values aside whatever the group's trust, and needs no secret. It does not sign, so a
// new code for the emptied group takes a separate call to sign().
bool ProtectedDefaults::quarantine(std::string_view name) {
  const Group* g = groupNamed(name);
  if (g == nullptr) return false;
  std::lock_guard hold(lock_);
  const bool written = defaults_->update([&](Values& values) { quarantineIn(values, *g); });
  if (written) quarantinedLocked(*g);
  return written;
}

// The pointer leads into groups_, which is const, so it stays valid as long as this object and can
// be compared by address, as updateKeys() does. A key listed in two groups belongs to the first.
const ProtectedDefaults::Group* ProtectedDefaults::group(std::string_view key) const {
  for (const auto& g : groups_) {
    if (std::find(g.keys.begin(), g.keys.end(), key) != g.keys.end()) return &g;
  }
  return nullptr;
}

void ProtectedDefaults::emit(const Event& event) {
  // The lock is recursive, so methods that already hold it, such as reportLocked(), can come
  // through here.
  std::lock_guard hold(lock_);
  if (onEvent_) {
    onEvent_(event);
  } else {
    earlyEvents_.push_back(event);
  }
}

void ProtectedDefaults::handOverEvents(EventHandler handler) {
  std::lock_guard hold(lock_);
  // Clearing first does two jobs: an empty handler ends here with none set, and events raised
  // during the hand-over go to the list and not to the previous handler.
  onEvent_ = nullptr;
  if (!handler) return;
  // Installed only after the last early event: one the handler raises on this thread meanwhile is
  // kept as early too, and handed over in its turn. Each is copied, as the list may grow.
  for (std::size_t i = 0; i < earlyEvents_.size(); ++i) {
    const Event event = earlyEvents_[i];
    handler(event);
  }
  onEvent_ = std::move(handler);
}

std::vector<ProtectedDefaults::Event> ProtectedDefaults::earlyEvents() {
  std::lock_guard hold(lock_);
  return earlyEvents_;
}

void ProtectedDefaults::install(std::shared_ptr<ProtectedDefaults> entry) {
  if (!entry) return;
  const PreferencesStore* key = entry->defaults_.get();
  // Declared before the guard, so a replaced object is released after the registry lock.
  std::shared_ptr<ProtectedDefaults> replaced;
  std::lock_guard hold(registry().lock);
  auto [slot, inserted] = registry().objects.try_emplace(key, entry);
  if (!inserted) {
    // A second object for the same store takes the first one's place; callers that still hold the
    // first keep it alive.
    replaced = std::move(slot->second);
    slot->second = std::move(entry);
  }
}

void ProtectedDefaults::uninstall(const PreferencesStore& defaults) {
  std::shared_ptr<ProtectedDefaults> removed;
  {
    std::lock_guard hold(registry().lock);
    auto found = registry().objects.find(&defaults);
    if (found == registry().objects.end()) return;
    removed = std::move(found->second);
    registry().objects.erase(found);
  }
  // The last reference may go here, outside the registry lock.
}

std::shared_ptr<ProtectedDefaults> ProtectedDefaults::installed(const PreferencesStore& defaults) {
  std::lock_guard hold(registry().lock);
  auto found = registry().objects.find(&defaults);
  // The caller gets its own reference, so the object outlives an uninstall() that comes right
  // after.
  return found == registry().objects.end() ? nullptr : found->second;
}

bool ProtectedDefaults::updateKeys(const std::vector<std::string>& keys, const Edit& change) {
  // Lists each group once: relaySetupBy and relaySetupServer both lead to "relayOrigin", which is
  // then quarantined and signed a single time.
  std::vector<const Group*> touched;
  for (const auto& key : keys) {
    const Group* g = group(key);
    if (g != nullptr && std::find(touched.begin(), touched.end(), g) == touched.end()) touched.push_back(g);
  }
  std::lock_guard hold(lock_);
  if (!touched.empty() && !integrity_->hasSecret()) return false;
  std::vector<const Group*> quarantined;
  const bool written = defaults_->update([&](Values& values) {
    // Drops what an earlier run of this edit collected, or a group could be announced as reset
    // twice.
    quarantined.clear();
    for (const Group* g : touched) {
      if (!trustOf(values, *g).trusted) {
        quarantineIn(values, *g);
        quarantined.push_back(g);
      }
    }
    // Runs between quarantine and signing: the change finds suspect values already gone, and the
    // codes cover whatever it leaves.
    change(values);
    for (const Group* g : touched) signIn(values, *g);
  });
  if (written) {
    for (const Group* g : quarantined) quarantinedLocked(*g);
  }
  return written;
}

bool ProtectedDefaults::updateKeys(const std::vector<std::string>& keys, const Edit& change, PreferencesStore& on) {
  if (auto registered = installed(on)) return registered->updateKeys(keys, change);
  return on.update(change);
}

bool ProtectedDefaults::set(std::optional<PreferenceValue> value, const std::string& key, PreferencesStore& on) {
  if (auto registered = installed(on)) return registered->set(std::move(value), key);
  return on.set(key, std::move(value));
}

std::optional<PreferenceValue> ProtectedDefaults::object(const std::string& key, PreferencesStore& on) {
  if (auto registered = installed(on)) return registered->object(key);
  return on.object(key);
}

const ProtectedDefaults::Group* ProtectedDefaults::groupNamed(std::string_view name) const {
  for (const auto& g : groups_) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

// The code of group "pairings" is kept under "integrity.pairings".
std::string ProtectedDefaults::integrityKey(const Group& group) {
  return std::string(integrityKeyPrefix) + group.name;
}

// The order of the tests picks the reason. A missing secret hides everything else, a code that is
// absent or not bytes counts as unsigned, and only a code that fails to verify gives "changed".
ProtectedDefaults::State ProtectedDefaults::trustOf(const Values& values, const Group& group) const {
  if (!integrity_->hasSecret()) return State::makeUntrusted(noSecret);
  auto code = values.find(integrityKey(group));
  if (code == values.end() || code->second.asBytes() == nullptr) return State::makeUntrusted(unsignedGroup);
  if (!integrity_->verify(group.name, IntegrityCanonical::groupBytes(group.keys, values), *code->second.asBytes())) {
    return State::makeUntrusted(changed);
  }
  return State::makeTrusted();
}

void ProtectedDefaults::signIn(Values& values, const Group& group) const {
  auto code = integrity_->mac(group.name, IntegrityCanonical::groupBytes(group.keys, values));
  // When no code can be made, the old entry stays and the group is judged against it.
  if (code) values.insert_or_assign(integrityKey(group), PreferenceValue::bytes(std::move(*code)));
}

// The old code stays for the signing that follows.
void ProtectedDefaults::quarantineIn(Values& values, const Group& group) {
  for (const auto& key : group.keys) {
    auto found = values.find(key);
    if (found == values.end()) continue;
    // A suspect pairedPeers moves to "pairedPeers.rejected" and replaces what an earlier
    // quarantine left there.
    values.insert_or_assign(key + std::string(rejectedSuffix), found->second);
    values.erase(key);
  }
}

void ProtectedDefaults::reportLocked(const Group& group, const State& state) {
  // A trusted state stops before the insert, so only failures enter reported_; the insert's result
  // then tells whether this group was reported before.
  if (state.trusted || !reported_.insert(group.name).second) return;
  emit(Event::failed(group.name, state.reason));
}

void ProtectedDefaults::quarantinedLocked(const Group& group) {
  // Erased before the event goes out, so a check made by the handler can already report a new
  // failure.
  reported_.erase(group.name);
  emit(Event::reset(group.name));
}

}  // namespace qs
