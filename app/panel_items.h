#pragma once
// What the panel shows, as a pure function of what the server publishes: the panel's items from top
// to bottom, each with its exact texts, symbol and tone. An item whose condition is false is not in
// the list. The panel draws the list; tests compare it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/accesslog/access_log.h"
#include "kit/base/bytes.h"
#include "kit/trust/device_permissions.h"

namespace qs {

class HostServer;

// The published fields the panel reads.
struct PanelSnapshot {
  std::string status;
  std::optional<std::string> clientName;
  std::optional<std::string> encryption;
  bool encryptionIsHardened = false;
  std::optional<std::string> streamSummary;
  std::optional<std::string> stats;
  std::optional<std::string> lastError;
  std::optional<std::string> lockProblem;  // a lock that failed, until one succeeds
  bool privacyScreenOn = false;
  bool screenRecordingGranted = false;
  bool accessibilityGranted = false;  // mouse and keyboard: input can be posted
  bool desktopAccessibility = false;  // what reading assistant windows needs besides
  bool waylandSession = false;        // the desktop runs on Wayland, where X11 sees only its own windows
  bool hasPairedDevices = false;
  bool hasFiles = false;  // a transfer, a received file or a file problem
  bool requireHardened = false;
  bool hardenedAvailable = true;
  std::vector<std::string> untrustedStores;

  static PanelSnapshot of(const HostServer& server);
};

enum class PanelTone { primary, secondary, green, orange, red };

struct PanelItem {
  enum class Kind {
    header,
    encryption,
    stream,
    problem,
    privacy,
    divider,
    permission,
    remoteAccess,
    untrustedStore,
    // Places the other sections of the panel fill (paired devices, files, security options, access
    // log, login item, footer), by their position.
    slot,
  };

  Kind kind = Kind::divider;
  std::string text;
  // The header's status, the stream's statistics, why a permission row is red or what it lacks.
  std::optional<std::string> detail;
  std::string symbol;
  PanelTone tone = PanelTone::primary;
  std::optional<std::string> button;
  std::string name;  // a permission's or an untrusted group's name; "screenLock" for the lock's problem
  int slot = 0;

  friend bool operator==(const PanelItem&, const PanelItem&) = default;
};

namespace PanelTexts {
inline constexpr std::string_view title = "Quillspan";
// The name of the problem line a lock that failed stands in.
inline constexpr std::string_view screenLockProblem = "screenLock";
inline constexpr std::string_view screenRecording = "Screen Recording";
inline constexpr std::string_view accessibility = "Accessibility (mouse & keyboard)";
inline constexpr std::string_view grant = "Grant…";
inline constexpr std::string_view waylandSession = "Wayland session: log in with an X11 session";
inline constexpr std::string_view assistantNeedsAccessibility =
    "Reading assistant windows also needs desktop accessibility.";
// What a screen reader says for a permission row's symbol.
inline constexpr std::string_view granted = "Granted";
inline constexpr std::string_view notGranted = "Not granted";
inline constexpr std::string_view privacyPrefix = "Privacy screen is on: this computer's displays show black. ";
inline constexpr std::string_view privacySuffix = " ends it and locks the computer.";
}  // namespace PanelTexts

// The slots by position.
namespace PanelSlot {
inline constexpr int pairedDevices = 11;
inline constexpr int files = 12;
inline constexpr int lockOnEnd = 15;
inline constexpr int requireHardened = 16;
inline constexpr int confirmConnections = 17;
inline constexpr int idleLimit = 18;
inline constexpr int accessLog = 19;
inline constexpr int hardenedWarning = 20;
inline constexpr int loginItem = 21;
inline constexpr int footer = 22;
}  // namespace PanelSlot

std::vector<PanelItem> panelItems(const PanelSnapshot& snapshot);

// The privacy notice, naming the keys that end the privacy screen on this keyboard.
std::string privacyNoticeText();

// ---- Paired devices ----

namespace DeviceTexts {
inline constexpr std::string_view heading = "Paired devices";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view forget = "Forget";
inline constexpr std::string_view sendFile = "Send file…";
inline constexpr std::string_view allow = "Allow";
inline constexpr std::string_view hardenedHelp =
    "This device has used hardened encryption: it is refused with standard encryption. “Forget” removes the "
    "pairing and with it this mark.";
inline constexpr std::string_view hardenedLabel = "Hardened encryption";
inline constexpr std::string_view allowHelpPrefix =
    "Privacy screen (experimental): the device may make this computer's displays show black while it works. "
    "Keyboard and mouse here keep working; ";
inline constexpr std::string_view allowHelpSuffix =
    " ends it at this computer and locks it; and the computer is locked when such a session ends.";
inline constexpr std::string_view pickerPrefix = "Choose the files to send to ";
inline constexpr std::string_view pickerNoName = "the device";
inline constexpr std::string_view noDevice = "No device is connected.";
inline constexpr std::string_view summarySeparator = " · ";
}  // namespace DeviceTexts

// One item of the "Allow" menu; `title` is a menu text, where "&&" stands for "&".
struct RightToggle {
  DeviceRight right;
  std::string_view title;
  bool dividerBefore = false;
};
inline constexpr RightToggle rightToggles[] = {
    {DeviceRight::control, "Control (mouse && keyboard)"}, {DeviceRight::clipboard, "Clipboard"},
    {DeviceRight::audio, "Sound"},                          {DeviceRight::files, "Transfer files"},
    {DeviceRight::privacy, "Privacy screen (experimental)", true},
};

// "Screen", then a word for each right granted, joined by " · ".
std::string permissionSummary(const DevicePermissions& rights);
std::string allowMenuHelp();
std::string filePickerTitle(const std::optional<std::string>& clientName);

struct DeviceEntry {
  std::string key;
  std::string name;
  bool connected = false;
  bool hardened = false;
  DevicePermissions rights;  // the stored grant, else the standard one
  std::string summary;
  bool canSendFiles = false;  // connected and allowed files
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// The paired devices by name, compared as UTF-8 bytes (so "iPad" comes before "iphone").
std::vector<DeviceEntry> deviceEntries(const std::map<std::string, std::string>& paired,
                                       const std::map<std::string, DevicePermissions>& grants,
                                       const std::optional<std::string>& connectedKey,
                                       const std::set<std::string>& hardened);

// ---- Files ----

namespace FileTexts {
inline constexpr std::string_view heading = "Files";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view show = "Show";
inline constexpr std::string_view incomingSymbol = "arrow.down.circle";
inline constexpr std::string_view outgoingSymbol = "arrow.up.circle";
}  // namespace FileTexts

// A progress bar's range: QProgressBar holds an int, so every size maps onto 0…progressScale.
inline constexpr int progressScale = 1000;
int progressValue(std::uint64_t transferred, std::uint64_t size);
// "“name” from device".
std::string receivedFileText(std::string_view name, std::string_view device);
// The session a transfer line belongs to: the line id is the session id, "-", the transfer id.
// Absent for a line id of another form.
struct FileLineRef {
  std::string sessionID;
  std::uint32_t transferID = 0;
};
std::optional<FileLineRef> parseFileLineID(std::string_view lineID);

// ---- Security options, access log, login item, footer ----

namespace OptionTexts {
inline constexpr std::string_view lockOnEnd = "Lock this computer when a session ends";
inline constexpr std::string_view requireHardened = "Require hardened encryption";
inline constexpr std::string_view requireHardenedHelp =
    "Only devices with hardened encryption (X25519 + ML-KEM-1024, AES-256-GCM) may connect or pair. Older apps, and "
    "iPhones, iPads and Macs before iOS 26 / macOS 26, are refused. A device that has used hardened encryption once "
    "is refused with the standard one in any case.";
inline constexpr std::string_view confirmConnections = "Confirm every connection at this computer";
inline constexpr std::string_view confirmConnectionsHelp =
    "A paired device is only let in after somebody at this computer has clicked “Allow” for that connection, also "
    "through the relay. No answer within a minute counts as “Deny”.";
inline constexpr std::string_view idleTitle = "End session after";
inline constexpr std::string_view idleHelp =
    "Ends a session when the device has sent no keyboard, pointer or file activity for this long. Watching alone "
    "does not count. “Lock this computer when a session ends” applies.";
inline constexpr std::string_view idleNever = "Never";
inline constexpr std::string_view idleSuffix = " minutes without input";
inline constexpr std::string_view accessLog = "Access log…";
inline constexpr std::string_view logTampered = "The log is not as this computer left it";
inline constexpr std::string_view logUnwritable = "The log cannot be written";
inline constexpr std::string_view hardenedWarning =
    "This computer cannot use hardened encryption: with this option on, no device can connect.";
inline constexpr std::string_view loginItem = "Start Quillspan Host at login";
inline constexpr std::string_view loginItemFailedPrefix = "Could not change the login item: ";
inline constexpr std::string_view settingNotSaved = "Could not save the setting.";
inline constexpr std::string_view idPrefix = "ID ";
inline constexpr std::string_view disconnect = "Disconnect";
inline constexpr std::string_view quit = "Quit";
}  // namespace OptionTexts

struct IdleChoice {
  int minutes;
  std::string label;
  friend bool operator==(const IdleChoice&, const IdleChoice&) = default;
};
std::vector<IdleChoice> idleChoices();
// The warning beside "Access log…", absent while the log is healthy.
std::optional<std::string> accessLogWarning(const AccessLog::Status& status);
// "ID " and the fingerprint of the host's public signing key.
std::string footerID(ByteView publicKey);

}  // namespace qs
