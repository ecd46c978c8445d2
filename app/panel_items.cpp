/*
 * Turns the server's state and the stored device data into plain values and texts, without
 * touching a widget. PanelSnapshot::of reads the server once, and panelItems then builds the
 * ordered list from that snapshot without going back to the server. Sections with content of their
 * own appear in the list only as numbered slots; the functions after panelItems prepare texts and
 * values for them, such as the device entries, the progress of a transfer, the idle choices and
 * the footer's ID.
 */
#include "app/panel_items.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "kit/channel/cipher_suite.h"
#include "kit/channel/device_identity.h"
#include "kit/store/security_settings.h"
#include "kit/trust/privacy_screen.h"
#include "app/untrusted_store_text.h"
#include "host/server/host_server.h"

namespace qs {

// Leaves waylandSession at false, since it is not read from the server; a caller that wants the
// Wayland reason in the screen recording row has to set it on the result.
PanelSnapshot PanelSnapshot::of(const HostServer& server) {
  PanelSnapshot s;
  s.status = server.status();
  s.clientName = server.clientName();
  s.encryption = server.encryption();
  s.encryptionIsHardened = server.encryptionIsHardened();
  s.streamSummary = server.streamSummary();
  s.stats = server.stats();
  s.lastError = server.lastError();
  s.lockProblem = server.lockProblem();
  s.privacyScreenOn = server.privacyScreenOn();
  s.screenRecordingGranted = server.screenRecordingGranted();
  s.accessibilityGranted = server.accessibilityGranted();
  s.desktopAccessibility = server.desktopAccessibility();
  s.hasPairedDevices = !server.pairedDevices().empty();
  s.hasFiles = !server.transfers().empty() || !server.receivedFiles().empty() || server.fileProblem().has_value();
  s.requireHardened = server.requireHardened();
  s.hardenedAvailable = CipherSuite::hardenedAvailable();
  s.untrustedStores = server.untrustedStores();
  return s;
}

// The prefix ends with a space and the suffix starts with one, so the key names go in between
// without a separator.
std::string privacyNoticeText() {
  std::string text(PanelTexts::privacyPrefix);
  text += PrivacyScreen::endKeysPC;
  text += PanelTexts::privacySuffix;
  return text;
}

namespace {

// Relies on the defaults of PanelItem, whose kind is divider; changing that default would change
// what this returns.
PanelItem divider() { return PanelItem{}; }

PanelItem slotItem(int number) {
  PanelItem item;
  item.kind = PanelItem::Kind::slot;
  item.slot = number;
  return item;
}

PanelItem permissionRow(std::string_view name, bool granted) {
  PanelItem item;
  item.kind = PanelItem::Kind::permission;
  item.name = std::string(name);
  item.text = std::string(name);
  item.symbol = granted ? "checkmark.circle.fill" : "xmark.circle.fill";
  item.tone = granted ? PanelTone::green : PanelTone::red;
  return item;
}

// Nothing on this computer grants the capture: a red row only says why, where that is known.
PanelItem screenRecordingRow(const PanelSnapshot& s) {
  auto item = permissionRow(PanelTexts::screenRecording, s.screenRecordingGranted);
  if (!s.screenRecordingGranted && s.waylandSession) item.detail = std::string(PanelTexts::waylandSession);
  return item;
}

// Mouse and keyboard go through input posting, which nothing here grants either; "Grant…" switches
// on the desktop accessibility that reading assistant windows needs besides, and shows while it is off.
PanelItem accessibilityRow(const PanelSnapshot& s) {
  auto item = permissionRow(PanelTexts::accessibility, s.accessibilityGranted);
  // Depends on a different flag than the row's colour. With input posting granted and desktop
  // accessibility off, the row is green and still shows the detail and the "Grant…" button; with
  // the two reversed it is red and has neither.
  if (!s.desktopAccessibility) {
    item.detail = std::string(PanelTexts::assistantNeedsAccessibility);
    item.button = std::string(PanelTexts::grant);
  }
  return item;
}

}  // namespace

std::vector<PanelItem> panelItems(const PanelSnapshot& s) {
  std::vector<PanelItem> items;
  using Kind = PanelItem::Kind;

  // The braces here and below fill the fields by position: kind, text, detail, symbol, tone,
  // button, name, slot. A field inserted in the middle of PanelItem shifts the values after it, so
  // these lists have to change with the struct.
  items.push_back(PanelItem{Kind::header, std::string(PanelTexts::title), s.status, "rectangle.on.rectangle.angled",
                            PanelTone::primary, std::nullopt, {}, 0});
  // The client's name is only a condition here and is not shown: an encryption text without a
  // connected client's name gives no row.
  if (s.clientName && s.encryption) {
    items.push_back(PanelItem{Kind::encryption, *s.encryption, std::nullopt,
                              s.encryptionIsHardened ? "lock.shield.fill" : "lock.fill",
                              s.encryptionIsHardened ? PanelTone::green : PanelTone::secondary, std::nullopt, {}, 0});
  }
  // The statistics are the detail of this row, so they do not appear while there is no stream
  // summary.
  if (s.streamSummary) {
    items.push_back(
        PanelItem{Kind::stream, *s.streamSummary, s.stats, {}, PanelTone::primary, std::nullopt, {}, 0});
  }
  if (s.lastError) {
    items.push_back(PanelItem{Kind::problem, *s.lastError, std::nullopt, "exclamationmark.triangle",
                              PanelTone::orange, std::nullopt, {}, 0});
  }
  // A line of its own: it stays until a lock succeeds, whatever comes and goes in the other one.
  if (s.lockProblem) {
    items.push_back(PanelItem{Kind::problem, *s.lockProblem, std::nullopt, "exclamationmark.triangle",
                              PanelTone::orange, std::nullopt, std::string(PanelTexts::screenLockProblem), 0});
  }
  if (s.privacyScreenOn) {
    items.push_back(PanelItem{Kind::privacy, privacyNoticeText(), std::nullopt, "eye.slash.fill", PanelTone::orange,
                              std::nullopt, {}, 0});
  }
  items.push_back(divider());
  items.push_back(screenRecordingRow(s));
  items.push_back(accessibilityRow(s));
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
  // The order of this list is the order on the panel; the slot numbers only identify the sections
  // and nothing here sorts by them.
  for (int number : {PanelSlot::lockOnEnd, PanelSlot::requireHardened, PanelSlot::confirmConnections,
                     PanelSlot::idleLimit, PanelSlot::accessLog}) {
    items.push_back(slotItem(number));
  }
  // Directly follows the five option slots, and appears only when the option is on and this
  // computer cannot meet it.
  if (s.requireHardened && !s.hardenedAvailable) items.push_back(slotItem(PanelSlot::hardenedWarning));
  items.push_back(slotItem(PanelSlot::loginItem));
  items.push_back(slotItem(PanelSlot::footer));
  return items;
}

// Screen is always named, because it is no field of the rights. With control and files granted the
// result is "Screen · control · files"; with nothing granted it is just "Screen".
std::string permissionSummary(const DevicePermissions& rights) {
  std::string text = "Screen";
  const std::pair<bool, std::string_view> words[] = {{rights.control, "control"},
                                                     {rights.clipboard, "clipboard"},
                                                     {rights.audio, "sound"},
                                                     {rights.files, "files"},
                                                     {rights.privacy, "privacy screen"}};
  for (const auto& [on, word] : words) {
    if (!on) continue;
    text += DeviceTexts::summarySeparator;
    text += word;
  }
  return text;
}

std::string allowMenuHelp() {
  std::string text(DeviceTexts::allowHelpPrefix);
  text += PrivacyScreen::endKeysPC;
  text += DeviceTexts::allowHelpSuffix;
  return text;
}

std::string filePickerTitle(const std::optional<std::string>& clientName) {
  std::string text(DeviceTexts::pickerPrefix);
  if (clientName) {
    text += *clientName;
  } else {
    text += DeviceTexts::pickerNoName;
  }
  return text;
}

std::vector<DeviceEntry> deviceEntries(const std::map<std::string, std::string>& paired,
                                       const std::map<std::string, DevicePermissions>& grants,
                                       const std::optional<std::string>& connectedKey,
                                       const std::set<std::string>& hardened) {
  std::vector<DeviceEntry> entries;
  entries.reserve(paired.size());
  // The list follows the pairings alone: a grant, a hardened mark or a connected key without a
  // pairing produces no entry. The map yields its keys in order, and the stable sort below keeps
  // that order for devices that share a name, so they do not change places between calls.
  for (const auto& [key, name] : paired) {
    DeviceEntry entry;
    entry.key = key;
    entry.name = name;
    entry.connected = connectedKey && *connectedKey == key;
    entry.hardened = hardened.contains(key);
    auto grant = grants.find(key);
    entry.rights = grant == grants.end() ? DevicePermissions::standard() : grant->second;
    entry.summary = permissionSummary(entry.rights);
    entry.canSendFiles = entry.connected && entry.rights.files;
    entries.push_back(std::move(entry));
  }
  // std::string compares bytes as unsigned char: UTF-8 byte order, upper case before lower case.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DeviceEntry& a, const DeviceEntry& b) { return a.name < b.name; });
  return entries;
}

// Maps any pair of counts onto 0 to 1000. A size of 0 counts as 1, which avoids a division by
// zero, and a transferred count above the size is cut to it: 1 of 3 gives 333, and 5 of 3 gives
// 1000.
int progressValue(std::uint64_t transferred, std::uint64_t size) {
  const std::uint64_t total = std::max<std::uint64_t>(size, 1);
  const std::uint64_t done = std::min(transferred, total);
  // Divides first where a product could overflow (sizes reach 2^64 - 1 in a peer's offer).
  if (done > UINT64_MAX / progressScale) {
    // The divisor cannot be zero, as total is at least done, which is above UINT64_MAX / 1000
    // here. For a size of 2^64 - 1 with 2^63 transferred, total / 1000 is 18446744073709551 and
    // the result is 500.
    return static_cast<int>(std::min<std::uint64_t>(done / (total / progressScale), progressScale));
  }
  return static_cast<int>(done * progressScale / total);
}

std::string receivedFileText(std::string_view name, std::string_view device) {
  std::string text = "“";
  text += name;
  text += "” from ";
  text += device;
  return text;
}

std::optional<FileLineRef> parseFileLineID(std::string_view lineID) {
  // Splits at the last dash, so a session id may contain dashes itself: "ab-cd-7" gives session
  // "ab-cd" and transfer 7. An empty part on either side is refused.
  const auto dash = lineID.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= lineID.size()) return std::nullopt;
  const auto digits = lineID.substr(dash + 1);
  FileLineRef ref;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ref.transferID);
  // The end check refuses trailing characters, as in "ab-7x", which from_chars alone would accept
  // as 7. A number that does not fit 32 bits, such as 4294967296, comes back as an error and is
  // refused too.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  ref.sessionID = std::string(lineID.substr(0, dash));
  return ref;
}

std::vector<IdleChoice> idleChoices() {
  std::vector<IdleChoice> choices{{0, std::string(OptionTexts::idleNever)}};
  for (int minutes : SecuritySettings::idleChoices) {
    // Zero already stands at the front as "Never", so a zero or negative setting would only add a
    // second, misleading entry.
    if (minutes <= 0) continue;
    std::string label = std::to_string(minutes);
    label += OptionTexts::idleSuffix;
    choices.push_back(IdleChoice{minutes, std::move(label)});
  }
  return choices;
}

std::optional<std::string> accessLogWarning(const AccessLog::Status& status) {
  // Checked first, so a log with both a marker problem and failed writes reports only the marker
  // problem.
  if (status.markerProblem) return std::string(OptionTexts::logTampered);
  if (status.writeFailures > 0 || status.dropped > 0) return std::string(OptionTexts::logUnwritable);
  return std::nullopt;
}

std::string footerID(ByteView publicKey) {
  std::string text(OptionTexts::idPrefix);
  text += DeviceIdentity::fingerprint(publicKey);
  return text;
}

}  // namespace qs
