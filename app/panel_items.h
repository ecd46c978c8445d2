#pragma once
// What the panel shows, as a pure function of what the server publishes: the panel's items from top
// to bottom, each with its exact texts, symbol and tone. An item whose condition is false is not in
// the list. The panel draws the list; tests compare it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  bool privacyScreenOn = false;
  bool screenRecordingGranted = false;
  bool accessibilityGranted = false;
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
  std::optional<std::string> detail;  // the header's status, the stream's statistics
  std::string symbol;
  PanelTone tone = PanelTone::primary;
  std::optional<std::string> button;
  std::string name;  // a permission's or an untrusted group's name
  int slot = 0;

  friend bool operator==(const PanelItem&, const PanelItem&) = default;
};

namespace PanelTexts {
inline constexpr std::string_view title = "Quillspan";
inline constexpr std::string_view screenRecording = "Screen Recording";
inline constexpr std::string_view accessibility = "Accessibility (mouse & keyboard)";
inline constexpr std::string_view grant = "Grant…";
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

}  // namespace qs
