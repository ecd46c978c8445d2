#include "kit/wire/control_message.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kit/base/base64.h"

namespace qs {
namespace {

using M = ControlMessage;

constexpr std::string_view notJsonText = "The given data was not valid JSON.";
constexpr std::string_view notObjectText = "Expected a JSON object at the top level.";
constexpr std::string_view missingKeyText = "No value associated with this key.";
constexpr std::string_view wrongTypeText = "The value has the wrong JSON type.";
constexpr std::string_view outOfRangeText = "The number does not fit the field's integer type.";
constexpr std::string_view notWholeText = "The number is not a whole number.";
constexpr std::string_view badBase64Text = "The text is not valid Base64.";
constexpr std::string_view invalidValueText = "The value names no member of its enumeration.";

std::string rawText(std::string_view raw) { return std::string(raw); }
Json base64Json(const Bytes& b) { return base64Encode(b); }

// ---- writing: one overload per case fills the case's payload object ----

void writePayload(Json& o, const M::Start& m) { o["_0"] = m.value.toJson(); }
void writePayload(Json&, const M::RequestKeyframe&) {}
void writePayload(Json& o, const M::Key& m) {
  o["code"] = m.code;
  o["down"] = m.down;
  o["modifiers"] = m.modifiers.rawValue;
}
void writePayload(Json& o, const M::Text& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::MouseButton& m) {
  o["button"] = rawValue(m.button);
  o["down"] = m.down;
  o["clickCount"] = m.clickCount;
}
void writePayload(Json& o, const M::Gesture& m) { o["_0"] = rawText(rawValue(m.value)); }
void writePayload(Json& o, const M::Stats& m) { o["_0"] = m.value.toJson(); }
void writePayload(Json& o, const M::Ping& m) { o["_0"] = m.value; }
void writePayload(Json&, const M::Stop&) {}
void writePayload(Json&, const M::ListWindows&) {}
void writePayload(Json& o, const M::FocusWindow& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::AssistantRead& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::AssistantReply& m) {
  o["windowID"] = m.windowID;
  o["text"] = m.text;
}
void writePayload(Json& o, const M::Clipboard& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::Started& m) { o["_0"] = m.value.toJson(); }
void writePayload(Json& o, const M::CursorShape& m) {
  o["png"] = base64Json(m.png);
  o["hotspotX"] = m.hotspotX;
  o["hotspotY"] = m.hotspotY;
  o["pointWidth"] = m.pointWidth;
  o["pointHeight"] = m.pointHeight;
}
void writePayload(Json& o, const M::CursorWarp& m) {
  o["x"] = m.x;
  o["y"] = m.y;
}
void writePayload(Json& o, const M::Pong& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::HostStatus& m) {
  o["screenRecording"] = m.screenRecording;
  o["accessibility"] = m.accessibility;
}
void writePayload(Json& o, const M::FrontApp& m) {
  o["bundleID"] = m.bundleID;
  o["name"] = m.name;
}
void writePayload(Json& o, const M::TextFocus& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::HostStats& m) {
  o["encodeMillis"] = m.encodeMillis;
  o["capturedFps"] = m.capturedFps;
}
void writePayload(Json& o, const M::Windows& m) {
  Json list = Json::array();
  for (const MacWindow& w : m.value) list.push_back(w.toJson());
  o["_0"] = std::move(list);
}
void writePayload(Json& o, const M::AssistantText& m) {
  o["windowID"] = m.windowID;
  o["title"] = m.title;
  o["text"] = m.text;
}
void writePayload(Json& o, const M::AssistantReplyResult& m) {
  o["windowID"] = m.windowID;
  o["message"] = m.message;
}
void writePayload(Json& o, const M::Error& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::HostAddresses& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::HostInfo& m) {
  o["os"] = m.os;
  o["keyboardLayout"] = m.keyboardLayout;
}
void writePayload(Json& o, const M::KeyboardStyle& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::Permissions& m) {
  o["control"] = m.control;
  o["clipboard"] = m.clipboard;
  o["audio"] = m.audio;
  o["files"] = m.files;
}
void writePayload(Json& o, const M::ClientCaps& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::FileOffer& m) {
  o["id"] = m.id;
  o["name"] = m.name;
  o["size"] = m.size;
}
void writePayload(Json& o, const M::FileAccept& m) { o["id"] = m.id; }
void writePayload(Json& o, const M::FileProgress& m) {
  o["id"] = m.id;
  o["received"] = m.received;
}
void writePayload(Json& o, const M::FileEnd& m) {
  o["id"] = m.id;
  o["sha256"] = base64Json(m.sha256);
}
void writePayload(Json& o, const M::FileDone& m) { o["id"] = m.id; }
void writePayload(Json& o, const M::FileCancel& m) {
  o["id"] = m.id;
  o["reason"] = m.reason;
}
void writePayload(Json& o, const M::HostMac& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::RelayConfig& m) {
  o["server"] = m.server;
  o["key"] = m.key;
  o["tls"] = m.tls;
}
void writePayload(Json& o, const M::HostCaps& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::Displays& m) {
  Json list = Json::array();
  for (const DisplayInfo& d : m.list) list.push_back(d.toJson());
  o["list"] = std::move(list);
  o["selected"] = m.selected;
}
void writePayload(Json& o, const M::SelectDisplay& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::ClipOffer& m) {
  o["id"] = m.id;
  o["size"] = m.size;
  o["width"] = m.width;
  o["height"] = m.height;
  o["sha256"] = base64Json(m.sha256);
}
void writePayload(Json& o, const M::ClipAccept& m) { o["id"] = m.id; }
void writePayload(Json& o, const M::ClipProgress& m) {
  o["id"] = m.id;
  o["received"] = m.received;
}
void writePayload(Json& o, const M::ClipDone& m) { o["id"] = m.id; }
void writePayload(Json& o, const M::ClipCancel& m) {
  o["id"] = m.id;
  o["reason"] = m.reason;
}
void writePayload(Json& o, const M::PrivacyScreen& m) { o["_0"] = m.value; }
void writePayload(Json& o, const M::PrivacyState& m) {
  o["allowed"] = m.allowed;
  o["on"] = m.on;
  o["reason"] = m.reason;
}

// ---- reading: one overload per case reads every key of the case's payload object ----
// Every key is read before the result is judged, so the failure the reader keeps is the first key
// in the order of the case's fields.

template <typename Case>
struct Tag {};

template <typename... T>
bool all(const std::optional<T>&... v) {
  return (v.has_value() && ...);
}

std::optional<M::Start> readPayload(JsonObjectReader& r, Tag<M::Start>) {
  auto sub = r.object("_0");
  if (!sub) return std::nullopt;
  auto v = StreamRequest::fromJson(*sub);
  if (!v) return std::nullopt;
  return M::Start{*v};
}
std::optional<M::RequestKeyframe> readPayload(JsonObjectReader&, Tag<M::RequestKeyframe>) {
  return M::RequestKeyframe{};
}
std::optional<M::Key> readPayload(JsonObjectReader& r, Tag<M::Key>) {
  auto code = r.uint16("code");
  auto down = r.boolean("down");
  auto modifiers = r.uint8("modifiers");
  if (!all(code, down, modifiers)) return std::nullopt;
  return M::Key{*code, *down, KeyModifiers(*modifiers)};
}
std::optional<M::Text> readPayload(JsonObjectReader& r, Tag<M::Text>) {
  auto v = r.text("_0");
  if (!v) return std::nullopt;
  return M::Text{std::move(*v)};
}
std::optional<M::MouseButton> readPayload(JsonObjectReader& r, Tag<M::MouseButton>) {
  auto button = r.enumerated<std::uint8_t>("button", mouseButtonFromRaw);
  auto down = r.boolean("down");
  auto clickCount = r.int64("clickCount");
  if (!all(button, down, clickCount)) return std::nullopt;
  return M::MouseButton{*button, *down, *clickCount};
}
std::optional<M::Gesture> readPayload(JsonObjectReader& r, Tag<M::Gesture>) {
  auto v = r.enumerated<std::string>("_0", macGestureFromRaw);
  if (!v) return std::nullopt;
  return M::Gesture{*v};
}
std::optional<M::Stats> readPayload(JsonObjectReader& r, Tag<M::Stats>) {
  auto sub = r.object("_0");
  if (!sub) return std::nullopt;
  auto v = ClientStats::fromJson(*sub);
  if (!v) return std::nullopt;
  return M::Stats{*v};
}
std::optional<M::Ping> readPayload(JsonObjectReader& r, Tag<M::Ping>) {
  auto v = r.uint64("_0");
  if (!v) return std::nullopt;
  return M::Ping{*v};
}
std::optional<M::Stop> readPayload(JsonObjectReader&, Tag<M::Stop>) { return M::Stop{}; }
std::optional<M::ListWindows> readPayload(JsonObjectReader&, Tag<M::ListWindows>) {
  return M::ListWindows{};
}
std::optional<M::FocusWindow> readPayload(JsonObjectReader& r, Tag<M::FocusWindow>) {
  auto v = r.uint32("_0");
  if (!v) return std::nullopt;
  return M::FocusWindow{*v};
}
std::optional<M::AssistantRead> readPayload(JsonObjectReader& r, Tag<M::AssistantRead>) {
  auto v = r.uint32("_0");
  if (!v) return std::nullopt;
  return M::AssistantRead{*v};
}
std::optional<M::AssistantReply> readPayload(JsonObjectReader& r, Tag<M::AssistantReply>) {
  auto windowID = r.uint32("windowID");
  auto text = r.text("text");
  if (!all(windowID, text)) return std::nullopt;
  return M::AssistantReply{*windowID, std::move(*text)};
}
std::optional<M::Clipboard> readPayload(JsonObjectReader& r, Tag<M::Clipboard>) {
  auto v = r.text("_0");
  if (!v) return std::nullopt;
  return M::Clipboard{std::move(*v)};
}
std::optional<M::Started> readPayload(JsonObjectReader& r, Tag<M::Started>) {
  auto sub = r.object("_0");
  if (!sub) return std::nullopt;
  auto v = StreamInfo::fromJson(*sub);
  if (!v) return std::nullopt;
  return M::Started{*v};
}
std::optional<M::CursorShape> readPayload(JsonObjectReader& r, Tag<M::CursorShape>) {
  auto png = r.bytes("png");
  auto hotspotX = r.real("hotspotX");
  auto hotspotY = r.real("hotspotY");
  auto pointWidth = r.real("pointWidth");
  auto pointHeight = r.real("pointHeight");
  if (!all(png, hotspotX, hotspotY, pointWidth, pointHeight)) return std::nullopt;
  return M::CursorShape{std::move(*png), *hotspotX, *hotspotY, *pointWidth, *pointHeight};
}
std::optional<M::CursorWarp> readPayload(JsonObjectReader& r, Tag<M::CursorWarp>) {
  auto x = r.real("x");
  auto y = r.real("y");
  if (!all(x, y)) return std::nullopt;
  return M::CursorWarp{*x, *y};
}
std::optional<M::Pong> readPayload(JsonObjectReader& r, Tag<M::Pong>) {
  auto v = r.uint64("_0");
  if (!v) return std::nullopt;
  return M::Pong{*v};
}
std::optional<M::HostStatus> readPayload(JsonObjectReader& r, Tag<M::HostStatus>) {
  auto screenRecording = r.boolean("screenRecording");
  auto accessibility = r.boolean("accessibility");
  if (!all(screenRecording, accessibility)) return std::nullopt;
  return M::HostStatus{*screenRecording, *accessibility};
}
std::optional<M::FrontApp> readPayload(JsonObjectReader& r, Tag<M::FrontApp>) {
  auto bundleID = r.text("bundleID");
  auto name = r.text("name");
  if (!all(bundleID, name)) return std::nullopt;
  return M::FrontApp{std::move(*bundleID), std::move(*name)};
}
std::optional<M::TextFocus> readPayload(JsonObjectReader& r, Tag<M::TextFocus>) {
  auto v = r.boolean("_0");
  if (!v) return std::nullopt;
  return M::TextFocus{*v};
}
std::optional<M::HostStats> readPayload(JsonObjectReader& r, Tag<M::HostStats>) {
  auto encodeMillis = r.real("encodeMillis");
  auto capturedFps = r.int64("capturedFps");
  if (!all(encodeMillis, capturedFps)) return std::nullopt;
  return M::HostStats{*encodeMillis, *capturedFps};
}
std::optional<M::Windows> readPayload(JsonObjectReader& r, Tag<M::Windows>) {
  auto v = r.objects("_0", [](JsonObjectReader& w) { return MacWindow::fromJson(w); });
  if (!v) return std::nullopt;
  return M::Windows{std::move(*v)};
}
std::optional<M::AssistantText> readPayload(JsonObjectReader& r, Tag<M::AssistantText>) {
  auto windowID = r.uint32("windowID");
  auto title = r.text("title");
  auto text = r.text("text");
  if (!all(windowID, title, text)) return std::nullopt;
  return M::AssistantText{*windowID, std::move(*title), std::move(*text)};
}
std::optional<M::AssistantReplyResult> readPayload(JsonObjectReader& r,
                                                   Tag<M::AssistantReplyResult>) {
  auto windowID = r.uint32("windowID");
  auto message = r.text("message");
  if (!all(windowID, message)) return std::nullopt;
  return M::AssistantReplyResult{*windowID, std::move(*message)};
}
std::optional<M::Error> readPayload(JsonObjectReader& r, Tag<M::Error>) {
  auto v = r.text("_0");
  if (!v) return std::nullopt;
  return M::Error{std::move(*v)};
}
std::optional<M::HostAddresses> readPayload(JsonObjectReader& r, Tag<M::HostAddresses>) {
  auto v = r.list<std::string>("_0");
  if (!v) return std::nullopt;
  return M::HostAddresses{std::move(*v)};
}
std::optional<M::HostInfo> readPayload(JsonObjectReader& r, Tag<M::HostInfo>) {
  auto os = r.text("os");
  auto keyboardLayout = r.text("keyboardLayout");
  if (!all(os, keyboardLayout)) return std::nullopt;
  return M::HostInfo{std::move(*os), std::move(*keyboardLayout)};
}
std::optional<M::KeyboardStyle> readPayload(JsonObjectReader& r, Tag<M::KeyboardStyle>) {
  auto v = r.text("_0");
  if (!v) return std::nullopt;
  return M::KeyboardStyle{std::move(*v)};
}
std::optional<M::Permissions> readPayload(JsonObjectReader& r, Tag<M::Permissions>) {
  auto control = r.boolean("control");
  auto clipboard = r.boolean("clipboard");
  auto audio = r.boolean("audio");
  auto files = r.boolean("files");
  if (!all(control, clipboard, audio, files)) return std::nullopt;
  return M::Permissions{*control, *clipboard, *audio, *files};
}
std::optional<M::ClientCaps> readPayload(JsonObjectReader& r, Tag<M::ClientCaps>) {
  auto v = r.list<std::string>("_0");
  if (!v) return std::nullopt;
  return M::ClientCaps{std::move(*v)};
}
std::optional<M::FileOffer> readPayload(JsonObjectReader& r, Tag<M::FileOffer>) {
  auto id = r.uint32("id");
  auto name = r.text("name");
  auto size = r.uint64("size");
  if (!all(id, name, size)) return std::nullopt;
  return M::FileOffer{*id, std::move(*name), *size};
}
std::optional<M::FileAccept> readPayload(JsonObjectReader& r, Tag<M::FileAccept>) {
  auto id = r.uint32("id");
  if (!id) return std::nullopt;
  return M::FileAccept{*id};
}
std::optional<M::FileProgress> readPayload(JsonObjectReader& r, Tag<M::FileProgress>) {
  auto id = r.uint32("id");
  auto received = r.uint64("received");
  if (!all(id, received)) return std::nullopt;
  return M::FileProgress{*id, *received};
}
std::optional<M::FileEnd> readPayload(JsonObjectReader& r, Tag<M::FileEnd>) {
  auto id = r.uint32("id");
  auto sha256 = r.bytes("sha256");
  if (!all(id, sha256)) return std::nullopt;
  return M::FileEnd{*id, std::move(*sha256)};
}
std::optional<M::FileDone> readPayload(JsonObjectReader& r, Tag<M::FileDone>) {
  auto id = r.uint32("id");
  if (!id) return std::nullopt;
  return M::FileDone{*id};
}
std::optional<M::FileCancel> readPayload(JsonObjectReader& r, Tag<M::FileCancel>) {
  auto id = r.uint32("id");
  auto reason = r.text("reason");
  if (!all(id, reason)) return std::nullopt;
  return M::FileCancel{*id, std::move(*reason)};
}
std::optional<M::HostMac> readPayload(JsonObjectReader& r, Tag<M::HostMac>) {
  auto v = r.list<std::string>("_0");
  if (!v) return std::nullopt;
  return M::HostMac{std::move(*v)};
}
std::optional<M::RelayConfig> readPayload(JsonObjectReader& r, Tag<M::RelayConfig>) {
  auto server = r.text("server");
  auto key = r.text("key");
  auto tls = r.boolean("tls");
  if (!all(server, key, tls)) return std::nullopt;
  return M::RelayConfig{std::move(*server), std::move(*key), *tls};
}
std::optional<M::HostCaps> readPayload(JsonObjectReader& r, Tag<M::HostCaps>) {
  auto v = r.list<std::string>("_0");
  if (!v) return std::nullopt;
  return M::HostCaps{std::move(*v)};
}
std::optional<M::Displays> readPayload(JsonObjectReader& r, Tag<M::Displays>) {
  auto list = r.objects("list", [](JsonObjectReader& d) { return DisplayInfo::fromJson(d); });
  auto selected = r.text("selected");
  if (!all(list, selected)) return std::nullopt;
  return M::Displays{std::move(*list), std::move(*selected)};
}
std::optional<M::SelectDisplay> readPayload(JsonObjectReader& r, Tag<M::SelectDisplay>) {
  auto v = r.text("_0");
  if (!v) return std::nullopt;
  return M::SelectDisplay{std::move(*v)};
}
std::optional<M::ClipOffer> readPayload(JsonObjectReader& r, Tag<M::ClipOffer>) {
  auto id = r.uint32("id");
  auto size = r.uint64("size");
  auto width = r.int64("width");
  auto height = r.int64("height");
  auto sha256 = r.bytes("sha256");
  if (!all(id, size, width, height, sha256)) return std::nullopt;
  return M::ClipOffer{*id, *size, *width, *height, std::move(*sha256)};
}
std::optional<M::ClipAccept> readPayload(JsonObjectReader& r, Tag<M::ClipAccept>) {
  auto id = r.uint32("id");
  if (!id) return std::nullopt;
  return M::ClipAccept{*id};
}
std::optional<M::ClipProgress> readPayload(JsonObjectReader& r, Tag<M::ClipProgress>) {
  auto id = r.uint32("id");
  auto received = r.uint64("received");
  if (!all(id, received)) return std::nullopt;
  return M::ClipProgress{*id, *received};
}
std::optional<M::ClipDone> readPayload(JsonObjectReader& r, Tag<M::ClipDone>) {
  auto id = r.uint32("id");
  if (!id) return std::nullopt;
  return M::ClipDone{*id};
}
std::optional<M::ClipCancel> readPayload(JsonObjectReader& r, Tag<M::ClipCancel>) {
  auto id = r.uint32("id");
  auto reason = r.text("reason");
  if (!all(id, reason)) return std::nullopt;
  return M::ClipCancel{*id, std::move(*reason)};
}
std::optional<M::PrivacyScreen> readPayload(JsonObjectReader& r, Tag<M::PrivacyScreen>) {
  auto v = r.boolean("_0");
  if (!v) return std::nullopt;
  return M::PrivacyScreen{*v};
}
std::optional<M::PrivacyState> readPayload(JsonObjectReader& r, Tag<M::PrivacyState>) {
  auto allowed = r.boolean("allowed");
  auto on = r.boolean("on");
  auto reason = r.text("reason");
  if (!all(allowed, on, reason)) return std::nullopt;
  return M::PrivacyState{*allowed, *on, std::move(*reason)};
}

// ---- the case table, built from the variant's alternatives so it cannot drift from them ----

using Decoder = std::optional<ControlMessage> (*)(JsonObjectReader&);

template <typename Case>
std::optional<ControlMessage> decodeCase(JsonObjectReader& payload) {
  auto c = readPayload(payload, Tag<Case>{});
  if (!c) return std::nullopt;
  return ControlMessage(std::move(*c));
}

struct CaseEntry {
  std::string_view key;
  Decoder decode;
};

template <std::size_t... I>
constexpr std::array<CaseEntry, sizeof...(I)> makeCaseTable(std::index_sequence<I...>) {
  return {CaseEntry{std::variant_alternative_t<I, M::Payload>::caseKey,
                    &decodeCase<std::variant_alternative_t<I, M::Payload>>}...};
}

// Sorted by key for lookup by exact text.
std::array<CaseEntry, M::caseCount> sortedCaseTable() {
  auto table = makeCaseTable(std::make_index_sequence<M::caseCount>{});
  std::sort(table.begin(), table.end(),
            [](const CaseEntry& a, const CaseEntry& b) { return a.key < b.key; });
  return table;
}

const CaseEntry* findCase(std::string_view key) {
  static const std::array<CaseEntry, M::caseCount> table = sortedCaseTable();
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const CaseEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

M::DecodeError errorFor(const JsonReadFailure& failure) {
  using Kind = M::DecodeError::Kind;
  switch (failure.error) {
    case JsonReadError::missingKey: return {Kind::keyNotFound, failure.path, std::string(missingKeyText)};
    case JsonReadError::wrongType: return {Kind::typeMismatch, failure.path, std::string(wrongTypeText)};
    case JsonReadError::outOfRange: return {Kind::dataCorrupted, failure.path, std::string(outOfRangeText)};
    case JsonReadError::notWholeNumber: return {Kind::dataCorrupted, failure.path, std::string(notWholeText)};
    case JsonReadError::badBase64: return {Kind::dataCorrupted, failure.path, std::string(badBase64Text)};
    case JsonReadError::invalidValue: break;
  }
  return {Kind::dataCorrupted, failure.path, std::string(invalidValueText)};
}

std::optional<ControlMessage> fail(M::DecodeError* error, M::DecodeError e) {
  if (error) *error = std::move(e);
  return std::nullopt;
}

}  // namespace

std::string_view ControlMessage::caseName() const {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseKey; }, payload);
}

std::optional<std::string> ControlMessage::encodedText() const {
  Json body = Json::object();
  std::visit([&body](const auto& c) { writePayload(body, c); }, payload);
  Json top = Json::object();
  top[std::string(caseName())] = std::move(body);
  return dumpJson(top);
}

std::optional<Bytes> ControlMessage::encoded() const {
  auto text = encodedText();
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

std::optional<ControlMessage> ControlMessage::decode(std::string_view text, DecodeError* error) {
  using Kind = DecodeError::Kind;
  auto document = parseJson(text);
  if (!document) return fail(error, {Kind::dataCorrupted, "", std::string(notJsonText)});
  auto top = JsonObjectReader::over(*document);
  if (!top) return fail(error, {Kind::typeMismatch, "", std::string(notObjectText)});

  const CaseEntry* found = nullptr;
  int caseMembers = 0;
  for (std::string_view key : top->keys()) {
    const CaseEntry* entry = findCase(key);
    if (!entry) continue;
    found = entry;
    if (++caseMembers > 1) break;
  }
  if (caseMembers != 1) {
    return fail(error, {Kind::typeMismatch, "", std::string(invalidKeyCountText)});
  }

  auto body = top->object(found->key);
  std::optional<ControlMessage> message;
  if (body) message = found->decode(*body);
  if (message) return message;
  if (top->failure()) return fail(error, errorFor(*top->failure()));
  return fail(error, {Kind::dataCorrupted, std::string(found->key), std::string(invalidValueText)});
}

std::optional<ControlMessage> ControlMessage::decode(ByteView bytes, DecodeError* error) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

std::string ControlMessage::description() const {
  if (!encodedText()) return "ControlMessage.?";
  return "ControlMessage." + std::string(caseName());
}

}  // namespace qs
