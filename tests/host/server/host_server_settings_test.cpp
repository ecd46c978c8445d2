// Settings, devices and the integrity and access-log hooks of the server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit/accesslog/access_event.h"
#include "kit/base/base64.h"
#include "kit/store/security_settings.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/recording_diagnostic_sink.h"

namespace qs::test {
namespace {

using SettingWrite = HostServer::SettingWrite;

// A missing field gives the text "<absent>" instead of an exception, so a failed comparison shows
// what was lacking and the test goes on.
std::string field(const AccessLogRecord& record, const std::string& name) {
  auto it = record.fields.find(name);
  return it == record.fields.end() ? std::string("<absent>") : it->second.text();
}

// Makes the "settings" group untrusted by changing its stored map behind the store's back.
void tamperWithSettings(PreferencesStore& defaults) {
  defaults.update([](PreferencesStore::Values& values) {
    // The whole stored map is replaced, not one entry added, so no other setting is left in it
    // either. The 60 is a marker: a server that trusted the changed map would show it, while the
    // tests expect the protective 5.
    values.insert_or_assign(std::string(SecuritySettings::storeKey), PreferenceValue::map({{"idleMinutes", PreferenceValue::text("60")}}));
  });
}

// Each test gets a fresh server that has started and settled, so the records and values a test
// reads begin from the defaults, among them 0 idle minutes and 12 months of retention.
class Settings : public ::testing::Test {
 protected:
  Settings() {
    harness.services().advertiser = nullptr;
    harness.make();
    // Set before start(), so the list may also hold fields reported while starting. A test should
    // therefore look for its field in it, not compare the whole list.
    harness.server().setOnChange([this](HostServer::Field f) { changes.push_back(f); });
    harness.server().start();
    harness.settle();
  }
  // accept() makes the session through the harness's factory, and made() keeps the sessions in
  // order, so the last one belongs to this connection.
  std::shared_ptr<RecordingSession> connect() {
    harness.server().accept(harness.idleConnection(), 1);
    harness.settle();
    return harness.made().back();
  }

  ServerHarness harness;
  std::vector<HostServer::Field> changes;
};

// Every case builds its own harness, so that the store can be changed before the server starts;
// the fixture's started server takes no part. A case's "after" is the value the server shows once
// the call is done, which for an ignored value is still the default 0.
TEST_F(Settings, IdleMinutesTable) {
  struct Case {
    const char* name;
    bool untrusted;
    long long value;
    SettingWrite outcome;
    bool recorded;
    std::int64_t after;
  };
  const Case cases[] = {
      {"a value not offered is ignored", false, 10, SettingWrite::ignored, false, 0},
      {"the current value while trusted writes nothing", false, 0, SettingWrite::unchanged, false, 0},
      {"a new value is stored and reported", false, 15, SettingWrite::stored, true, 15},
      {"the current (protective) value while untrusted is written", true, 5, SettingWrite::stored, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness fresh;
    fresh.services().advertiser = nullptr;
    auto& server = fresh.make();
    // Done before start(), so the server comes up on an untrusted group and already shows 5.
    // Setting 5 then equals the shown value but must still be written, because the stored map is
    // the changed one; while trusted, setting the current 0 is "unchanged" and writes nothing.
    if (c.untrusted) tamperWithSettings(*fresh.defaults());
    server.start();
    fresh.settle();
    // Created after the start has settled, so only lines logged by the setter count.
    ScopedDiagnosticRecorder log;
    EXPECT_EQ(server.setIdleMinutes(c.value), c.outcome);
    const auto records = fresh.records(AccessEvent::settingChanged);
    // An ASSERT, because records[0] is read below and must exist.
    ASSERT_EQ(records.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(field(records[0], "name"), "idleMinutes");
      EXPECT_EQ(field(records[0], "value"), std::to_string(c.value));
      EXPECT_EQ(field(records[0], "by"), "local-user");
      EXPECT_TRUE(log.sink().contains("setting changed: idleMinutes = " + std::to_string(c.value)));
    }
    EXPECT_EQ(server.idleMinutes(), c.after);
    if (c.untrusted) {
      EXPECT_TRUE(server.untrustedStores().empty()) << "writing starts the group afresh";
    }
  }
}

TEST_F(Settings, SharingOffIsReportedAndSessionsAreHandedNothing) {
  auto session = connect();
  ScopedDiagnosticRecorder log;
  // The change has to reach a session that is already open, not only those made later; settle()
  // runs the work this call leaves on the queues before the session is read.
  EXPECT_EQ(harness.server().setShareRelay(false), SettingWrite::stored);
  harness.settle();
  EXPECT_FALSE(harness.server().shareRelay());
  const auto records = harness.records(AccessEvent::settingChanged);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(field(records[0], "name"), "shareRelay");
  EXPECT_EQ(field(records[0], "value"), "off");
  EXPECT_TRUE(log.sink().contains("share remote access with paired devices: off"));
  ASSERT_EQ(session->shared().size(), 2u);  // at intake, then now
  // An empty optional is how a session is told that there is no relay to pass on to its device.
  EXPECT_EQ(session->shared().back(), std::nullopt);
  EXPECT_NE(std::find(changes.begin(), changes.end(), HostServer::Field::shareRelay), changes.end());
}

// The refused 6 comes first, so the single record with the value 24 also shows that a refused
// value leaves none. The retention is read from the log itself as well as from the server, since
// the setting must take effect there and not only be stored.
TEST_F(Settings, RetentionTwentyFourChangesTheLogAndSixDoesNothing) {
  EXPECT_EQ(harness.server().setLogRetentionMonths(6), SettingWrite::ignored);
  EXPECT_EQ(harness.stores().accessLog->retentionMonths(), 12);
  EXPECT_EQ(harness.server().setLogRetentionMonths(24), SettingWrite::stored);
  EXPECT_EQ(harness.stores().accessLog->retentionMonths(), 24);
  EXPECT_EQ(harness.server().logRetentionMonths(), 24);
  const auto records = harness.records(AccessEvent::settingChanged);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(field(records[0], "name"), "logRetentionMonths");
  EXPECT_EQ(field(records[0], "value"), "24");
}

TEST_F(Settings, AFailedWriteIsNeitherRecordedNorShownAndTheCallerIsTold) {
  ScopedDiagnosticRecorder log;
  // The failure lasts: this one call makes both of the writes below fail.
  harness.files().stopAtStep(1);
  EXPECT_EQ(harness.server().setIdleMinutes(30), SettingWrite::failed);
  EXPECT_EQ(harness.server().setShareRelay(false), SettingWrite::failed);
  // These are the values from before the calls. The server may publish a new value only once it is
  // stored, or it would show something that is gone after a restart.
  EXPECT_EQ(harness.server().idleMinutes(), 0);
  EXPECT_TRUE(harness.server().shareRelay());
  EXPECT_TRUE(harness.records(AccessEvent::settingChanged).empty());
  EXPECT_FALSE(log.sink().contains("setting changed"));
  EXPECT_FALSE(log.sink().contains("share remote access"));
}

TEST_F(Settings, DevicesForgottenAndRightsChanged) {
  const Bytes deviceKey(32, 0x42);
  const std::string keyText = base64Encode(deviceKey);
  // Written to the store behind the server's back, so the server does not show the device until
  // something makes it read the pairings again.
  ASSERT_TRUE(PairedPeers(harness.defaults()).pair(deviceKey, "Anna's Phone", DevicePermissions::standard(), false));
  harness.server().resetUntrustedGroup("pairings");  // a trusted group: only republished
  EXPECT_EQ(harness.server().pairedDevices().at(keyText), "Anna's Phone");
  EXPECT_TRUE(harness.records(AccessEvent::integrityReset).empty());
  auto session = connect();
  auto other = connect();
  // Only this session carries the device's key. The other one stays without it and shows below
  // that new rights go to the sessions of that device alone.
  session->setPeerKey(keyText);

  // Rights of a device that is not paired: nothing at all.
  {
    ScopedDiagnosticRecorder log;
    EXPECT_FALSE(harness.server().setRights(DevicePermissions::viewOnly(), base64Encode(Bytes(32, 1))));
    EXPECT_FALSE(log.sink().contains("rights of a device changed"));
  }
  ScopedDiagnosticRecorder log;
  // The order is control, clipboard, sound, files, privacy, as the expected log line spells out.
  DevicePermissions grant{false, true, false, true, true};
  EXPECT_TRUE(harness.server().setRights(grant, keyText));
  harness.settle();
  EXPECT_TRUE(log.sink().contains("rights of a device changed: control=false clipboard=true sound=false files=true privacy=true"));
  EXPECT_EQ(harness.server().devicePermissions().at(keyText), grant);
  // Read through a new PeerPermissions, so this checks what was stored and not just what the
  // server publishes.
  EXPECT_EQ(PeerPermissions(harness.defaults()).permissions(keyText), grant);
  EXPECT_EQ(session->rights(), std::vector<DevicePermissions>{grant});
  EXPECT_TRUE(other->rights().empty());
  ASSERT_EQ(harness.records(AccessEvent::rightsChanged).size(), 1u);

  harness.server().forgetDevice(keyText);
  // This key was never paired. Unlike setRights, forgetting it is still recorded, under the plain
  // name "device" because there is no stored name to use.
  harness.server().forgetDevice(base64Encode(Bytes(32, 7)));
  harness.settle();
  EXPECT_TRUE(harness.server().pairedDevices().empty());
  EXPECT_TRUE(harness.server().devicePermissions().empty());
  EXPECT_EQ(session->removed().front(), keyText);
  const auto forgotten = harness.records(AccessEvent::deviceForgotten);
  ASSERT_EQ(forgotten.size(), 2u);
  EXPECT_EQ(field(forgotten[0], "device"), "Anna's Phone");
  EXPECT_EQ(field(forgotten[1], "device"), "device");
}

// Forgetting writes the pairing, then the grant, then the mark. A device still paired after a failed
// write is not forgotten; one whose pairing went is, even when its grant stayed behind.
TEST(ForgettingADevice, AFailedWriteForgetsOnlyADeviceWhosePairingWent) {
  // The answer and the effect are separate: "returned" is true only when every write was stored,
  // while "forgotten" follows the pairing alone. With the second write failing, the call returns
  // false and yet the device is gone.
  struct Case {
    const char* name;
    int failingWrite;  // 0: none
    bool returned;
    bool forgotten;
  };
  const Case cases[] = {
      {"every write stored", 0, true, true},
      {"the pairing could not be removed", 1, false, false},
      {"the grant could not be removed", 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness harness;
    harness.services().advertiser = nullptr;
    auto& server = harness.make();
    server.start();
    harness.settle();
    const Bytes deviceKey(32, 0x42);
    const std::string keyText = base64Encode(deviceKey);
    const DevicePermissions grant = DevicePermissions::viewOnly();
    // The last argument puts the device among the hardened ones, the mark that must survive when
    // the pairing could not be removed.
    ASSERT_TRUE(PairedPeers(harness.defaults()).pair(deviceKey, "Anna's Phone", grant, true));
    server.resetUntrustedGroup("pairings");  // republishes the devices
    server.accept(harness.idleConnection(), 1);
    harness.settle();
    auto session = harness.made().back();
    session->setPeerKey(keyText);

    // Every write of the preferences takes as many steps as this one.
    harness.files().resetSteps();
    ASSERT_TRUE(PairedPeers(harness.defaults()).add(Bytes(32, 1), "Probe"));
    const int stepsPerWrite = harness.files().steps();
    ASSERT_GT(stepsPerWrite, 0);
    // The count must start again here, because the probe's own steps would otherwise shift the
    // step that is to fail.
    harness.files().resetSteps();
    // Picks the first step of the chosen write. If a write took 4 steps, failing write 2 would
    // give (2 - 1) * 4 + 1 = 5, the step right after the first write's four.
    if (c.failingWrite > 0) harness.files().failStep((c.failingWrite - 1) * stepsPerWrite + 1);

    ScopedDiagnosticRecorder log;
    EXPECT_EQ(server.forgetDevice(keyText), c.returned);
    harness.settle();
    // Looked up by key, not by an empty list, because the probe device stays paired in the store.
    EXPECT_EQ(server.pairedDevices().count(keyText), c.forgotten ? 0u : 1u);
    // When only the grant's removal failed, the grant is still stored, but the server must not
    // show rights for a device that is no longer paired.
    EXPECT_EQ(server.devicePermissions().count(keyText), c.forgotten ? 0u : 1u);
    EXPECT_EQ(harness.records(AccessEvent::deviceForgotten).size(), c.forgotten ? 1u : 0u);
    EXPECT_EQ(session->removed(), c.forgotten ? std::vector<std::string>{keyText} : std::vector<std::string>{});
    // The pairing is removed first, so when that fails the grant and the mark must be left as they
    // were; a paired device would otherwise lose its rights or its mark.
    if (!c.forgotten) {
      EXPECT_EQ(PeerPermissions(harness.defaults()).permissions(keyText), grant);
      EXPECT_EQ(server.hardenedDevices().count(keyText), 1u);
    }
  }
}

TEST_F(Settings, IntegrityFailureShowsTheProtectiveValuesAndAFreshStartIsRecordedOnce) {
  tamperWithSettings(*harness.defaults());
  // The next read reports the failure through the hook; the republishing follows on the main executor.
  harness.server().reloadSettings();
  harness.settle();
  EXPECT_EQ(harness.server().untrustedStores(), std::vector<std::string>{"settings"});
  // The stricter values replace the defaults: 0 minutes becomes 5, sharing goes from on to off and
  // retention from 12 to 24 months. The 60 in the changed map appears nowhere.
  EXPECT_EQ(harness.server().idleMinutes(), 5);
  EXPECT_TRUE(harness.server().lockOnEnd());
  EXPECT_TRUE(harness.server().requireHardened());
  EXPECT_FALSE(harness.server().shareRelay());
  EXPECT_EQ(harness.server().logRetentionMonths(), 24);
  const auto failed = harness.records(AccessEvent::integrityFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "store"), "settings");

  harness.server().resetUntrustedGroup("settings");
  harness.settle();
  EXPECT_TRUE(harness.server().untrustedStores().empty());
  EXPECT_EQ(harness.records(AccessEvent::integrityReset).size(), 1u);
}

TEST_F(Settings, TheAccessLogStatusHookRepublishesOnTheMainExecutor) {
  // A harness of its own, because the fixture's server has already started with a working log.
  ServerHarness fresh;
  fresh.services().advertiser = nullptr;
  // A log whose folder is a plain file fails its first write ("host.start"), which changes its status.
  const auto folder = fresh.stores().accessLog->directory();
  // The folder has to go first, since a file cannot be opened for writing at the path of a
  // directory. The temporary stream closes at the end of its statement, so the plain file is in
  // place before the server starts.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  auto& server = fresh.make();
  server.start();
  fresh.stores().accessLog->flush();
  // flush() gets the write tried, but the server's copy of the status changes only when the main
  // executor runs, so the test has to pump for it.
  ASSERT_TRUE(fresh.pumpUntil([&] { return server.accessLogStatus().writeFailures > 0; }));
  EXPECT_EQ(server.accessLogStatus(), fresh.stores().accessLog->status());
}

}  // namespace
}  // namespace qs::test
