#pragma once
// The one vocabulary of the sealed control channel: every plaintext that device and host exchange
// after the pairing verdict is one control message, unless its first byte is 0x01 (file block) or
// 0x02 (picture block). Sorting by that first byte is the receiver's job, done before decode() is
// called; decode() reads JSON only, and a block handed to it simply fails to decode.
//
// JSON form: an object with exactly one member named after the case, whose value is an object (empty
// for the three cases without payload). A single unlabelled value sits under "_0", labelled values
// under their labels; records nest as objects, enumerations are their raw values, bytes are standard
// Base64 text. Every payload key is required; members with other names are disregarded.
//
// Messages are plain values; encode and decode keep no state, so any thread may use them.
// description() and operator<< show only the case name, never the payload, so logging a message does
// not leak typed text, clipboard contents, transcripts or relay keys.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/wire/client_stats.h"
#include "kit/wire/display_info.h"
#include "kit/wire/input_enums.h"
#include "kit/wire/mac_window.h"
#include "kit/wire/stream_info.h"
#include "kit/wire/stream_request.h"

namespace qs {

struct ControlMessage {
  // Cases in declaration order. `caseKey` is the JSON key of the case; a field named `value` is the
  // unlabelled "_0"; every other field is named after its JSON key.

  // to host: start streaming with these parameters, replacing any running stream.
  struct Start {
    static constexpr std::string_view caseKey = "start";
    StreamRequest value;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct RequestKeyframe {
    static constexpr std::string_view caseKey = "requestKeyframe";
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  // to host: a Mac virtual key code pressed or released, with the modifiers held.
  struct Key {
    static constexpr std::string_view caseKey = "key";
    std::uint16_t code = 0;
    bool down = false;
    KeyModifiers modifiers;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // to host: text to type.
  struct Text {
    static constexpr std::string_view caseKey = "text";
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct MouseButton {
    static constexpr std::string_view caseKey = "mouseButton";
    qs::MouseButton button = qs::MouseButton::left;
    bool down = false;
    std::int64_t clickCount = 0;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
  };
  struct Gesture {
    static constexpr std::string_view caseKey = "gesture";
    MacGesture value = MacGesture::missionControl;
    friend bool operator==(const Gesture&, const Gesture&) = default;
  };
  struct Stats {
    static constexpr std::string_view caseKey = "stats";
    ClientStats value;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  struct Ping {
    static constexpr std::string_view caseKey = "ping";
    std::uint64_t value = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Stop {
    static constexpr std::string_view caseKey = "stop";
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct ListWindows {
    static constexpr std::string_view caseKey = "listWindows";
    friend bool operator==(const ListWindows&, const ListWindows&) = default;
  };
  struct FocusWindow {
    static constexpr std::string_view caseKey = "focusWindow";
    std::uint32_t value = 0;
    friend bool operator==(const FocusWindow&, const FocusWindow&) = default;
  };
  struct AssistantRead {
    static constexpr std::string_view caseKey = "assistantRead";
    std::uint32_t value = 0;
    friend bool operator==(const AssistantRead&, const AssistantRead&) = default;
  };
  struct AssistantReply {
    static constexpr std::string_view caseKey = "assistantReply";
    std::uint32_t windowID = 0;
    std::string text;
    friend bool operator==(const AssistantReply&, const AssistantReply&) = default;
  };
  // both ways: clipboard text.
  struct Clipboard {
    static constexpr std::string_view caseKey = "clipboard";
    std::string value;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Started {
    static constexpr std::string_view caseKey = "started";
    StreamInfo value;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct CursorShape {
    static constexpr std::string_view caseKey = "cursorShape";
    Bytes png;
    double hotspotX = 0;
    double hotspotY = 0;
    double pointWidth = 0;
    double pointHeight = 0;
    friend bool operator==(const CursorShape&, const CursorShape&) = default;
  };
  // Fractions of the streamed display's width and height from its top-left corner.
  struct CursorWarp {
    static constexpr std::string_view caseKey = "cursorWarp";
    double x = 0;
    double y = 0;
    friend bool operator==(const CursorWarp&, const CursorWarp&) = default;
  };
  struct Pong {
    static constexpr std::string_view caseKey = "pong";
    std::uint64_t value = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct HostStatus {
    static constexpr std::string_view caseKey = "hostStatus";
    bool screenRecording = false;
    bool accessibility = false;
    friend bool operator==(const HostStatus&, const HostStatus&) = default;
  };
  struct FrontApp {
    static constexpr std::string_view caseKey = "frontApp";
    std::string bundleID;
    std::string name;
    friend bool operator==(const FrontApp&, const FrontApp&) = default;
  };
  struct TextFocus {
    static constexpr std::string_view caseKey = "textFocus";
    bool value = false;
    friend bool operator==(const TextFocus&, const TextFocus&) = default;
  };
  struct HostStats {
    static constexpr std::string_view caseKey = "hostStats";
    double encodeMillis = 0;
    std::int64_t capturedFps = 0;
    friend bool operator==(const HostStats&, const HostStats&) = default;
  };
  struct Windows {
    static constexpr std::string_view caseKey = "windows";
    std::vector<MacWindow> value;
    friend bool operator==(const Windows&, const Windows&) = default;
  };
  struct AssistantText {
    static constexpr std::string_view caseKey = "assistantText";
    std::uint32_t windowID = 0;
    std::string title;
    std::string text;
    friend bool operator==(const AssistantText&, const AssistantText&) = default;
  };
  // message is empty when the reply was typed.
  struct AssistantReplyResult {
    static constexpr std::string_view caseKey = "assistantReplyResult";
    std::uint32_t windowID = 0;
    std::string message;
    friend bool operator==(const AssistantReplyResult&, const AssistantReplyResult&) = default;
  };
  // to device: a whole sentence to show.
  struct Error {
    static constexpr std::string_view caseKey = "error";
    std::string value;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct HostAddresses {
    static constexpr std::string_view caseKey = "hostAddresses";
    std::vector<std::string> value;
    friend bool operator==(const HostAddresses&, const HostAddresses&) = default;
  };
  struct HostInfo {
    static constexpr std::string_view caseKey = "hostInfo";
    std::string os;
    std::string keyboardLayout;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
  };
  struct KeyboardStyle {
    static constexpr std::string_view caseKey = "keyboardStyle";
    std::string value;
    friend bool operator==(const KeyboardStyle&, const KeyboardStyle&) = default;
  };
  struct Permissions {
    static constexpr std::string_view caseKey = "permissions";
    bool control = false;
    bool clipboard = false;
    bool audio = false;
    bool files = false;
    friend bool operator==(const Permissions&, const Permissions&) = default;
  };
  struct ClientCaps {
    static constexpr std::string_view caseKey = "clientCaps";
    std::vector<std::string> value;
    friend bool operator==(const ClientCaps&, const ClientCaps&) = default;
  };
  struct FileOffer {
    static constexpr std::string_view caseKey = "fileOffer";
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const FileOffer&, const FileOffer&) = default;
  };
  struct FileAccept {
    static constexpr std::string_view caseKey = "fileAccept";
    std::uint32_t id = 0;
    friend bool operator==(const FileAccept&, const FileAccept&) = default;
  };
  struct FileProgress {
    static constexpr std::string_view caseKey = "fileProgress";
    std::uint32_t id = 0;
    std::uint64_t received = 0;
    friend bool operator==(const FileProgress&, const FileProgress&) = default;
  };
  struct FileEnd {
    static constexpr std::string_view caseKey = "fileEnd";
    std::uint32_t id = 0;
    Bytes sha256;
    friend bool operator==(const FileEnd&, const FileEnd&) = default;
  };
  struct FileDone {
    static constexpr std::string_view caseKey = "fileDone";
    std::uint32_t id = 0;
    friend bool operator==(const FileDone&, const FileDone&) = default;
  };
  struct FileCancel {
    static constexpr std::string_view caseKey = "fileCancel";
    std::uint32_t id = 0;
    std::string reason;
    friend bool operator==(const FileCancel&, const FileCancel&) = default;
  };
  struct HostMac {
    static constexpr std::string_view caseKey = "hostMac";
    std::vector<std::string> value;
    friend bool operator==(const HostMac&, const HostMac&) = default;
  };
  struct RelayConfig {
    static constexpr std::string_view caseKey = "relayConfig";
    std::string server;
    std::string key;
    bool tls = false;
    friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
  };
  struct HostCaps {
    static constexpr std::string_view caseKey = "hostCaps";
    std::vector<std::string> value;
    friend bool operator==(const HostCaps&, const HostCaps&) = default;
  };
  struct Displays {
    static constexpr std::string_view caseKey = "displays";
    std::vector<DisplayInfo> list;
    std::string selected;
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  struct SelectDisplay {
    static constexpr std::string_view caseKey = "selectDisplay";
    std::string value;
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
  };
  struct ClipOffer {
    static constexpr std::string_view caseKey = "clipOffer";
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    Bytes sha256;
    friend bool operator==(const ClipOffer&, const ClipOffer&) = default;
  };
  struct ClipAccept {
    static constexpr std::string_view caseKey = "clipAccept";
    std::uint32_t id = 0;
    friend bool operator==(const ClipAccept&, const ClipAccept&) = default;
  };
  struct ClipProgress {
    static constexpr std::string_view caseKey = "clipProgress";
    std::uint32_t id = 0;
    std::uint64_t received = 0;
    friend bool operator==(const ClipProgress&, const ClipProgress&) = default;
  };
  struct ClipDone {
    static constexpr std::string_view caseKey = "clipDone";
    std::uint32_t id = 0;
    friend bool operator==(const ClipDone&, const ClipDone&) = default;
  };
  struct ClipCancel {
    static constexpr std::string_view caseKey = "clipCancel";
    std::uint32_t id = 0;
    std::string reason;
    friend bool operator==(const ClipCancel&, const ClipCancel&) = default;
  };
  // to host: cover (true) or uncover the host's displays.
  struct PrivacyScreen {
    static constexpr std::string_view caseKey = "privacyScreen";
    bool value = false;
    friend bool operator==(const PrivacyScreen&, const PrivacyScreen&) = default;
  };
  // reason is a short code for why the screen is off or was refused; empty when there is none.
  struct PrivacyState {
    static constexpr std::string_view caseKey = "privacyState";
    bool allowed = false;
    bool on = false;
    std::string reason;
    friend bool operator==(const PrivacyState&, const PrivacyState&) = default;
  };

  using Payload = std::variant<
      Start, RequestKeyframe, Key, Text, MouseButton, Gesture, Stats, Ping, Stop, ListWindows,
      FocusWindow, AssistantRead, AssistantReply, Clipboard, Started, CursorShape, CursorWarp, Pong,
      HostStatus, FrontApp, TextFocus, HostStats, Windows, AssistantText, AssistantReplyResult, Error,
      HostAddresses, HostInfo, KeyboardStyle, Permissions, ClientCaps, FileOffer, FileAccept,
      FileProgress, FileEnd, FileDone, FileCancel, HostMac, RelayConfig, HostCaps, Displays,
      SelectDisplay, ClipOffer, ClipAccept, ClipProgress, ClipDone, ClipCancel, PrivacyScreen,
      PrivacyState>;

  static constexpr std::size_t caseCount = std::variant_size_v<Payload>;

  // The text of the error for a top-level object that does not hold exactly one case member.
  static constexpr std::string_view invalidKeyCountText = "Invalid number of keys found, expected one.";

  // The most values (scalars and containers alike) one message may keep; members that name no case
  // and no key are skipped and do not count. A window list of a few thousand entries fits.
  static constexpr std::size_t maxElements = 65'536;
  static constexpr std::string_view tooManyElementsText = "The message holds more values than allowed.";

  struct DecodeError {
    enum class Kind {
      dataCorrupted,  // not one JSON text, an integer out of range or with a fraction, bad Base64,
                      // a raw value that names no member
      typeMismatch,   // a value of the wrong JSON type; also the wrong number of case members
      keyNotFound,    // a payload key is missing or null
    };
    Kind kind = Kind::dataCorrupted;
    // Keys from the top object down, joined by "." (list elements as "[i]"); empty for the top object.
    std::string codingPath;
    std::string description;
  };

  Payload payload;

  ControlMessage() = default;
  template <typename Case, typename = std::enable_if_t<std::is_constructible_v<Payload, Case&&>>>
  ControlMessage(Case&& c) : payload(std::forward<Case>(c)) {}  // NOLINT: a case is a message

  // The case's JSON key.
  std::string_view caseName() const;
  template <typename Case>
  bool is() const { return std::holds_alternative<Case>(payload); }
  template <typename Case>
  const Case* as() const { return std::get_if<Case>(&payload); }

  // Compact UTF-8 JSON. Absent when the message cannot be written: a double that is not finite, or a
  // text that is not valid UTF-8. Senders drop such a message (and may log its description()).
  std::optional<Bytes> encoded() const;
  std::optional<std::string> encodedText() const;

  // One message from one JSON text; absent on any failure, with the reason in *error when given.
  // Never throws. The caller limits the size (control frames are at most 4 MiB). Members that name
  // no case and no key are checked for syntax only and never stored, whatever they hold, so decoding
  // takes time linear in the text and keeps at most maxElements values.
  static std::optional<ControlMessage> decode(ByteView bytes, DecodeError* error = nullptr);
  static std::optional<ControlMessage> decode(std::string_view text, DecodeError* error = nullptr);

  // "ControlMessage." and the case name, or "ControlMessage.?" for a message that cannot be encoded.
  std::string description() const;

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ControlMessage& m) {
    return os << m.description();
  }
};

}  // namespace qs
