#include "app/panel_items.h"

#include "kit/channel/cipher_suite.h"
#include "kit/trust/privacy_screen.h"
#include "app/untrusted_store_text.h"
#include "host/server/host_server.h"

namespace qs {

PanelSnapshot PanelSnapshot::of(const HostServer& server) {
  PanelSnapshot s;
  s.status = server.status();
  s.clientName = server.clientName();
  s.encryption = server.encryption();
  s.encryptionIsHardened = server.encryptionIsHardened();
  s.streamSummary = server.streamSummary();
  s.stats = server.stats();
  s.lastError = server.lastError();
  s.privacyScreenOn = server.privacyScreenOn();
  s.screenRecordingGranted = server.screenRecordingGranted();
  s.accessibilityGranted = server.accessibilityGranted();
  s.hasPairedDevices = !server.pairedDevices().empty();
  s.hasFiles = !server.transfers().empty() || !server.receivedFiles().empty() || server.fileProblem().has_value();
  s.requireHardened = server.requireHardened();
  s.hardenedAvailable = CipherSuite::hardenedAvailable();
  s.untrustedStores = server.untrustedStores();
  return s;
}

std::string privacyNoticeText() {
  std::string text(PanelTexts::privacyPrefix);
  text += PrivacyScreen::endKeysPC;
  text += PanelTexts::privacySuffix;
  return text;
}

namespace {

PanelItem divider() { return PanelItem{}; }

PanelItem slotItem(int number) {
  PanelItem item;
  item.kind = PanelItem::Kind::slot;
  item.slot = number;
  return item;
}

PanelItem permissionRow(std::string_view name, bool granted, bool grantable) {
  PanelItem item;
  item.kind = PanelItem::Kind::permission;
  item.name = std::string(name);
  item.text = std::string(name);
  item.symbol = granted ? "checkmark.circle.fill" : "xmark.circle.fill";
  item.tone = granted ? PanelTone::green : PanelTone::red;
  // Only what this computer can grant gets a button: nothing grants access to the X server.
  if (!granted && grantable) item.button = std::string(PanelTexts::grant);
  return item;
}

}  // namespace

std::vector<PanelItem> panelItems(const PanelSnapshot& s) {
  std::vector<PanelItem> items;
  using Kind = PanelItem::Kind;

  items.push_back(PanelItem{Kind::header, std::string(PanelTexts::title), s.status, "rectangle.on.rectangle.angled",
                            PanelTone::primary, std::nullopt, {}, 0});
  if (s.clientName && s.encryption) {
    items.push_back(PanelItem{Kind::encryption, *s.encryption, std::nullopt,
                              s.encryptionIsHardened ? "lock.shield.fill" : "lock.fill",
                              s.encryptionIsHardened ? PanelTone::green : PanelTone::secondary, std::nullopt, {}, 0});
  }
  if (s.streamSummary) {
    items.push_back(
        PanelItem{Kind::stream, *s.streamSummary, s.stats, {}, PanelTone::primary, std::nullopt, {}, 0});
  }
  if (s.lastError) {
    items.push_back(PanelItem{Kind::problem, *s.lastError, std::nullopt, "exclamationmark.triangle",
                              PanelTone::orange, std::nullopt, {}, 0});
  }
  if (s.privacyScreenOn) {
    items.push_back(PanelItem{Kind::privacy, privacyNoticeText(), std::nullopt, "eye.slash.fill", PanelTone::orange,
                              std::nullopt, {}, 0});
  }
  items.push_back(divider());
  items.push_back(permissionRow(PanelTexts::screenRecording, s.screenRecordingGranted, false));
  items.push_back(permissionRow(PanelTexts::accessibility, s.accessibilityGranted, true));
  items.push_back(divider());
  PanelItem remote;
  remote.kind = Kind::remoteAccess;
  items.push_back(remote);
  if (s.hasPairedDevices) items.push_back(slotItem(PanelSlot::pairedDevices));
  if (s.hasFiles) items.push_back(slotItem(PanelSlot::files));
  items.push_back(divider());
  for (const auto& name : s.untrustedStores) {
    PanelItem notice;
    notice.kind = Kind::untrustedStore;
    notice.name = name;
    notice.text = untrustedStoreText(name);
    notice.symbol = "exclamationmark.shield";
    notice.tone = PanelTone::orange;
    notice.button = std::string(untrustedStoreButton(name));
    items.push_back(std::move(notice));
  }
  for (int number : {PanelSlot::lockOnEnd, PanelSlot::requireHardened, PanelSlot::confirmConnections,
                     PanelSlot::idleLimit, PanelSlot::accessLog}) {
    items.push_back(slotItem(number));
  }
  if (s.requireHardened && !s.hardenedAvailable) items.push_back(slotItem(PanelSlot::hardenedWarning));
  items.push_back(slotItem(PanelSlot::loginItem));
  items.push_back(slotItem(PanelSlot::footer));
  return items;
}

}  // namespace qs
