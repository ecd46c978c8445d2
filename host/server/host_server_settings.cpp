/*
 * Carries the owner's changes to settings, paired devices and their rights into the stores, and
 * republishes the server's fields from what the stores then hold. A setting passes through
 * writeSetting and, once stored, through settingChanged, which records it and reloads the
 * published copies. Device changes follow the same order: store first, then publish and record,
 * then tell the sessions. The published fields double as working state, since setters compare
 * against them and device lookups go through pairedDevices_, so they must be refreshed before code
 * that reads them.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "kit/accesslog/access_event.h"
#include "kit/accesslog/access_log_device.h"
#include "host/host_log.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

constexpr std::string_view settingLinePrefix = "setting changed: ";
constexpr std::string_view shareRelayLinePrefix = "share remote access with paired devices: ";
// Ends in the first label, so setRights appends the control value directly; every later label
// there brings its own leading space.
constexpr std::string_view rightsLinePrefix = "rights of a device changed: control=";

std::string_view onOff(bool on) { return on ? "on" : "off"; }
std::string_view trueFalse(bool on) { return on ? "true" : "false"; }

// Compares as long long, before a caller narrows the value. With a 32-bit int, 4294967297 cast
// first would turn into 1 and could pass for a listed choice.
template <typename List>
bool isAmong(long long value, const List& choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

}  // namespace

// Call this only after the store has accepted the value: it records the change as made, then
// reloads. With key "relay" and value "removed" the host log reads "setting changed: relay =
// removed".
void HostServer::settingChanged(std::string_view key, std::string_view value) {
  if (services_.stores.accessLog) services_.stores.accessLog->settingChanged(key, value);
  std::string line(settingLinePrefix);
  line += key;
  line += " = ";
  line += value;
  hostLog(line);
  reloadSettings();
}

void HostServer::reloadSettings() {
  publish(Field::requireHardened, requireHardened_, settings_.requireHardened());
  publish(Field::shareRelay, shareRelay_, settings_.shareRelay());
  publish(Field::lockOnEnd, lockOnEnd_, settings_.lockOnEnd());
  publish(Field::idleMinutes, idleMinutes_, static_cast<std::int64_t>(settings_.idleMinutes()));
  publish(Field::confirmConnections, confirmConnections_, settings_.confirmConnections());
  publish(Field::logRetentionMonths, logRetentionMonths_, static_cast<std::int64_t>(settings_.logRetentionMonths()));
  // Without protected defaults the list is published empty, whereas without an access log its
  // status field below keeps the value it had.
  auto& protectedDefaults = services_.stores.protectedDefaults;
  publish(Field::untrustedStores, untrustedStores_,
          protectedDefaults ? protectedDefaults->untrustedGroups() : std::vector<std::string>{});
  if (services_.stores.accessLog) {
    publish(Field::accessLogStatus, accessLogStatus_, services_.stores.accessLog->status());
  }
}

void HostServer::refreshPermissionFlags() {
  // With no permission source the three flags keep their last values instead of turning false.
  if (!services_.permissions) return;
  publish(Field::screenRecordingGranted, screenRecordingGranted_, services_.permissions->screenCapture());
  // The flag names mouse and keyboard, which go through input posting whatever desktop
  // accessibility says; that setting only matters for reading assistant windows, published apart.
  publish(Field::accessibilityGranted, accessibilityGranted_, services_.permissions->inputPosting());
  publish(Field::desktopAccessibility, desktopAccessibility_, services_.permissions->accessibility());
}

// Rebuilds the whole map from pairedDevices_, so a device missing there loses its entry. Refresh
// pairedDevices_ first when the pairings may have changed.
void HostServer::refreshDevicePermissions() {
  std::map<std::string, DevicePermissions> grants;
  for (const auto& [key, name] : pairedDevices_) grants.emplace(key, rights_->permissions(key));
  publish(Field::devicePermissions, devicePermissions_, std::move(grants));
}

// The rule every setter shares. While the settings are untrusted every call writes, so the owner
// can make even the protective value a trusted one. A write that fails is not reported as a change
// (it was never made): the stored value is published again and the caller told.
template <typename Store, typename Value>
HostServer::SettingWrite HostServer::writeSetting(Value current, Value wanted, Store store) {
  // Asking for "on" when it is already on returns unchanged if the settings are trusted; if they
  // are not, the store runs, and success counts as stored and is recorded like a real change.
  if (current == wanted && settings_.isTrusted()) return SettingWrite::unchanged;
  if (!store()) {
    reloadSettings();
    return SettingWrite::failed;
  }
  // No reload here: on success the caller does it through settingChanged.
  return SettingWrite::stored;
}

HostServer::SettingWrite HostServer::setShareRelay(bool on) {
  const auto outcome = writeSetting(shareRelay_, on, [&] { return settings_.setShareRelay(on); });
  if (outcome != SettingWrite::stored) return outcome;
  // Must come before the sessions are told: the reload inside it brings shareRelay_ up to date,
  // and the choice of configuration below reads that field, not the argument.
  settingChanged(SecuritySettings::shareRelayKey, onOff(on));
  std::string line(shareRelayLinePrefix);
  line += onOff(on);
  hostLog(line);
  // Turning sharing off withdraws nothing a device already has.
  const std::optional<RelayConfig> shared = shareRelay_ ? relayInUse_ : std::nullopt;
  forEachSession([shared](ServerSession& session) { session.shareRelay(shared); });
  return outcome;
}

HostServer::SettingWrite HostServer::setIdleMinutes(long long minutes) {
  // A value outside the offered choices ends here, with nothing written, recorded or republished.
  if (!isAmong(minutes, SecuritySettings::idleChoices)) return SettingWrite::ignored;
  // The cast gives both arguments one type, which the shared Value parameter needs; long long and
  // std::int64_t may be distinct types.
  const auto outcome = writeSetting(idleMinutes_, static_cast<std::int64_t>(minutes),
                                    [&] { return settings_.setIdleMinutes(minutes); });
  if (outcome == SettingWrite::stored) settingChanged(SecuritySettings::idleMinutesKey, std::to_string(minutes));
  return outcome;
}

HostServer::SettingWrite HostServer::setLogRetentionMonths(long long months) {
  if (!isAmong(months, AccessLog::retentionChoices)) return SettingWrite::ignored;
  const auto outcome = writeSetting(logRetentionMonths_, static_cast<std::int64_t>(months),
                                    [&] { return settings_.setLogRetentionMonths(months); });
  if (outcome != SettingWrite::stored) return outcome;
  settingChanged(SecuritySettings::logRetentionMonthsKey, std::to_string(months));
  // The log is given the new retention only once the setting is stored, so a failed write leaves
  // it on the old one.
  if (services_.stores.accessLog) services_.stores.accessLog->setRetentionMonths(static_cast<int>(months));
  return outcome;
}

void HostServer::resetUntrustedGroup(std::string_view group) {
  if (services_.stores.protectedDefaults) services_.stores.protectedDefaults->reset(group);
  // Devices come first because the permissions refresh walks pairedDevices_.
  republishDevices();
  refreshDevicePermissions();
  reloadSettings();
}

void HostServer::republishDevices() {
  publish(Field::pairedDevices, pairedDevices_, peers_->all());
  publish(Field::hardenedDevices, hardenedDevices_, marks_->all());
}

bool HostServer::forgetDevice(std::string_view key) {
  const std::string keyText(key);
  auto named = pairedDevices_.find(keyText);
  const bool listed = named != pairedDevices_.end();
  // A key that is not listed can still be forgotten by the store; its record then carries the
  // placeholder name.
  std::string name = listed ? named->second : std::string(unnamedDevice);
  const bool stored = peers_->forget(keyText);
  // A device whose pairing is gone is forgotten, even when its grant or mark stayed behind; one still
  // paired is not: nothing is recorded and its session goes on.
  if (!stored && (!listed || peers_->all().count(keyText) != 0)) {
    republishDevices();
    refreshDevicePermissions();
    return false;
  }
  // A key that yields no device record skips only the log entry; the removal below still goes
  // ahead.
  if (auto device = AccessLogDevice::fromBase64Key(name, keyText); device && services_.stores.accessLog) {
    services_.stores.accessLog->deviceForgotten(*device);
  }
  publish(Field::hardenedDevices, hardenedDevices_, marks_->all());
  // Edits a copy rather than calling refreshDevicePermissions, because pairedDevices_ still lists
  // the device at this point and a refresh would put its entry back.
  auto grants = devicePermissions_;
  grants.erase(keyText);
  publish(Field::devicePermissions, devicePermissions_, std::move(grants));
  publish(Field::pairedDevices, pairedDevices_, peers_->all());
  forEachSession([keyText](ServerSession& session) { session.deviceRemoved(keyText); });
  // Can be false although the device was removed from the published lists: that happens when
  // forget failed but the pairing was gone from the store anyway.
  return stored;
}

bool HostServer::setRights(DevicePermissions grant, std::string_view key) {
  const std::string keyText(key);
  auto named = pairedDevices_.find(keyText);
  // Rights are set only for a device in the published list; for any other key nothing is stored.
  if (named == pairedDevices_.end()) return false;
  // Rights that were not stored are not announced: the panel shows what the store holds.
  if (!rights_->set(grant, keyText)) {
    refreshDevicePermissions();
    return false;
  }
  auto grants = devicePermissions_;
  grants[keyText] = grant;
  publish(Field::devicePermissions, devicePermissions_, std::move(grants));

  std::string line(rightsLinePrefix);
  line += trueFalse(grant.control);
  line += " clipboard=";
  line += trueFalse(grant.clipboard);
  line += " sound=";
  line += trueFalse(grant.audio);
  line += " files=";
  line += trueFalse(grant.files);
  line += " privacy=";
  line += trueFalse(grant.privacy);
  hostLog(line);
  if (auto device = AccessLogDevice::fromBase64Key(named->second, keyText); device && services_.stores.accessLog) {
    services_.stores.accessLog->rightsChanged(*device, grant);
  }
  // Only sessions of this device get the new rights, so they apply to connections already open.
  forEachSession([keyText, grant](ServerSession& session) {
    if (session.peerKey() == keyText) session.rightsChanged(grant);
  });
  return true;
}

void HostServer::reportIntegrityEvent(const ProtectedDefaults::Event& event) {
  std::string line("integrity: the stored ");
  line += event.store;
  std::string_view name;
  // Stays empty for a reset, so only a failure passes a reason to the access log.
  std::optional<std::string> reason;
  switch (event.kind) {
    case ProtectedDefaults::Event::Kind::failed:
      name = AccessEvent::integrityFailed;
      reason = event.reason;
      line += " are not used (";
      line += event.reason;
      line += ")";
      break;
    case ProtectedDefaults::Event::Kind::reset:
      name = AccessEvent::integrityReset;
      line += " were started afresh";
      break;
  }
  if (services_.stores.accessLog) services_.stores.accessLog->integrity(name, event.store, reason);
  hostLog(line);
  // The reload goes through onMain instead of running here, so the published fields may still show
  // the old state when this returns.
  onMain([](HostServer& self) { self.reloadSettings(); });
}

}  // namespace qs
