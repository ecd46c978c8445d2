/*
 * Translates control messages to and from JSON text: an object with one member, whose key names
 * the case and whose value is the payload object. encodedText() writes through writePayload();
 * decode() parses only what messageSelection() names, finds the case by its key and lets that
 * entry's function fill the payload. Both directions walk the same fieldsOf() list, and Codec<T>
 * handles each value. The case table and the selection are built on first use and only read
 * afterwards.
 */
#include "kit/wire/control_message.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kit/base/base64.h"

namespace qs {
namespace {

using M = ControlMessage;

// These texts are fixed and quote nothing from the received data; where a value failed is told by
// the error's path instead.
constexpr std::string_view notJsonText = "The given data was not valid JSON.";
constexpr std::string_view tooDeepText = "The data nests arrays and objects deeper than allowed.";
constexpr std::string_view notObjectText = "Expected a JSON object at the top level.";
constexpr std::string_view missingKeyText = "No value associated with this key.";
constexpr std::string_view wrongTypeText = "The value has the wrong JSON type.";
constexpr std::string_view outOfRangeText = "The number does not fit the field's integer type.";
constexpr std::string_view notWholeText = "The number is not a whole number.";
constexpr std::string_view badBase64Text = "The text is not valid Base64.";
constexpr std::string_view invalidValueText = "The value names no member of its enumeration.";

// ---- how each kind of value travels ----
// Codec<T>::write gives a value's JSON form; Codec<T>::read reads it from a member of a payload
// object (a failure is recorded in the reader); Codec<T>::selection says what of a text the value
// needs, so the reader stores nothing else.

template <typename T>
struct Codec;

// Base of the codecs whose value has no inner members to pick, so the selection stays empty.
struct Scalar {
  static JsonSelection selection() { return {}; }
};

template <typename T>
struct PlainCodec : Scalar {
  static Json write(const T& v) { return Json(v); }
  static std::optional<T> read(JsonObjectReader& r, std::string_view key) { return r.value<T>(key); }
};
// Codec itself has no general definition, so each plain type is listed. A message field of a type
// without a codec fails to compile rather than travelling in some unintended form.
template <>
struct Codec<bool> : PlainCodec<bool> {};
template <>
struct Codec<std::uint16_t> : PlainCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : PlainCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : PlainCodec<std::uint64_t> {};
template <>
struct Codec<std::int64_t> : PlainCodec<std::int64_t> {};
template <>
struct Codec<double> : PlainCodec<double> {};
template <>
struct Codec<std::string> : PlainCodec<std::string> {};

// Bytes travel as one Base64 string, not as an array of numbers. Being a full specialization, this
// is chosen over the list codec below even if Bytes is itself a std::vector.
template <>
struct Codec<Bytes> : Scalar {
  static Json write(const Bytes& v) { return base64Encode(v); }
  static std::optional<Bytes> read(JsonObjectReader& r, std::string_view key) { return r.bytes(key); }
};

// Every bit of the byte is kept, also bits that name no modifier.
template <>
struct Codec<KeyModifiers> : Scalar {
  static Json write(KeyModifiers v) { return v.rawValue; }
  static std::optional<KeyModifiers> read(JsonObjectReader& r, std::string_view key) {
    auto raw = r.uint8(key);
    if (!raw) return std::nullopt;
    return KeyModifiers(*raw);
  }
};

// The button travels as its raw number and the gesture below as its raw text; on reading, the
// FromRaw function decides which raw values name a member.
template <>
struct Codec<MouseButton> : Scalar {
  static Json write(MouseButton v) { return rawValue(v); }
  static std::optional<MouseButton> read(JsonObjectReader& r, std::string_view key) {
    return r.enumerated<std::uint8_t>(key, mouseButtonFromRaw);
  }
};

template <>
struct Codec<MacGesture> : Scalar {
  static Json write(MacGesture v) { return std::string(rawValue(v)); }
  static std::optional<MacGesture> read(JsonObjectReader& r, std::string_view key) {
    return r.enumerated<std::string>(key, macGestureFromRaw);
  }
};

// The payload records write and read themselves; a nested object in a message.
template <typename T>
concept Record = requires(const T& v, JsonObjectReader& r) {
  { v.toJson() } -> std::same_as<Json>;
  { T::fromJson(r) } -> std::same_as<std::optional<T>>;
};

// Chosen for any type that meets Record, so a new payload record needs no codec of its own, only
// toJson() and fromJson().
template <Record T>
struct Codec<T> {
  static Json write(const T& v) { return v.toJson(); }
  static std::optional<T> read(JsonObjectReader& r, std::string_view key) {
    auto object = r.object(key);
    if (!object) return std::nullopt;
    return T::fromJson(*object);
  }
  // The shape of the record's written form names exactly the keys it reads; every record's values
  // are scalars.
  static JsonSelection selection() {
    JsonSelection s;
    // A default-constructed record supplies the key names; its values are not used. toJson() must
    // therefore write every key even at default values, because a key left out here would not be
    // kept from the text and fromJson() would miss it. ClientStats, for example, yields
    // framesDecoded, framesLost, chunksRecovered and lossPercent.
    const Json shape = T{}.toJson();
    for (auto it = shape.begin(); it != shape.end(); ++it) s.member(it.key(), Scalar::selection());
    return s;
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Json write(const std::vector<T>& list) {
    Json out = Json::array();
    for (const T& v : list) out.push_back(Codec<T>::write(v));
    return out;
  }
  static std::optional<std::vector<T>> read(JsonObjectReader& r, std::string_view key) {
    // Records are read element by element through their own fromJson(); other element types go
    // through the reader's typed list.
    if constexpr (Record<T>) {
      return r.objects(key, [](JsonObjectReader& element) { return T::fromJson(element); });
    } else {
      return r.list<T>(key);
    }
  }
  static JsonSelection selection() { return JsonSelection().elements(Codec<T>::selection()); }
};

// ---- the field list of every case ----
// One list per case drives writing, reading and what of a text is kept, so the directions cannot
// drift apart. A case's single unlabelled value is its member `value`, under "_0"; the cases without
// payload have no field; every other field's key is its member's name.

template <typename Case>
struct Tag {};

// Ties a JSON key to a pointer to member, so generic code can reach the field in any instance as
// c.*member and still know its type T for choosing the codec.
template <typename Case, typename T>
struct Field {
  using Value = T;
  std::string_view key;
  T Case::*member;
};

// Picked for cases without data members; their payload is written as an empty object.
template <typename Case>
  requires std::is_empty_v<Case>
constexpr std::tuple<> fieldsOf(Tag<Case>) {
  return {};
}

// Picked for any case with a member called `value`, unless an overload for that very case exists
// below, since a non-template function wins over a template. A case with other fields needs its
// own overload, or its use in the table does not compile.
template <typename Case>
  requires requires { &Case::value; }
constexpr auto fieldsOf(Tag<Case>) {
  return std::tuple{Field<Case, decltype(Case::value)>{"_0", &Case::value}};
}

// The key is the member's name turned into text: QS_LABELLED(Key, down) gives the key "down" with
// &M::Key::down. Renaming such a member therefore changes the format on the wire, and both sides
// must agree on it.
#define QS_LABELLED(Case, name) Field<M::Case, decltype(M::Case::name)>{#name, &M::Case::name}

constexpr auto fieldsOf(Tag<M::Key>) {
  return std::tuple{QS_LABELLED(Key, code), QS_LABELLED(Key, down), QS_LABELLED(Key, modifiers)};
}
constexpr auto fieldsOf(Tag<M::MouseButton>) {
  return std::tuple{QS_LABELLED(MouseButton, button), QS_LABELLED(MouseButton, down),
                    QS_LABELLED(MouseButton, clickCount)};
}
constexpr auto fieldsOf(Tag<M::AssistantReply>) {
  return std::tuple{QS_LABELLED(AssistantReply, windowID), QS_LABELLED(AssistantReply, text)};
}
constexpr auto fieldsOf(Tag<M::CursorShape>) {
  return std::tuple{QS_LABELLED(CursorShape, png), QS_LABELLED(CursorShape, hotspotX),
                    QS_LABELLED(CursorShape, hotspotY), QS_LABELLED(CursorShape, pointWidth),
                    QS_LABELLED(CursorShape, pointHeight)};
}
constexpr auto fieldsOf(Tag<M::CursorWarp>) {
  return std::tuple{QS_LABELLED(CursorWarp, x), QS_LABELLED(CursorWarp, y)};
}
constexpr auto fieldsOf(Tag<M::HostStatus>) {
  return std::tuple{QS_LABELLED(HostStatus, screenRecording), QS_LABELLED(HostStatus, accessibility)};
}
constexpr auto fieldsOf(Tag<M::FrontApp>) {
  return std::tuple{QS_LABELLED(FrontApp, bundleID), QS_LABELLED(FrontApp, name)};
}
constexpr auto fieldsOf(Tag<M::HostStats>) {
  return std::tuple{QS_LABELLED(HostStats, encodeMillis), QS_LABELLED(HostStats, capturedFps)};
}
constexpr auto fieldsOf(Tag<M::AssistantText>) {
  return std::tuple{QS_LABELLED(AssistantText, windowID), QS_LABELLED(AssistantText, title),
                    QS_LABELLED(AssistantText, text)};
}
constexpr auto fieldsOf(Tag<M::AssistantReplyResult>) {
  return std::tuple{QS_LABELLED(AssistantReplyResult, windowID), QS_LABELLED(AssistantReplyResult, message)};
}
constexpr auto fieldsOf(Tag<M::HostInfo>) {
  return std::tuple{QS_LABELLED(HostInfo, os), QS_LABELLED(HostInfo, keyboardLayout)};
}
constexpr auto fieldsOf(Tag<M::Permissions>) {
  return std::tuple{QS_LABELLED(Permissions, control), QS_LABELLED(Permissions, clipboard),
                    QS_LABELLED(Permissions, audio), QS_LABELLED(Permissions, files)};
}
constexpr auto fieldsOf(Tag<M::FileOffer>) {
  return std::tuple{QS_LABELLED(FileOffer, id), QS_LABELLED(FileOffer, name), QS_LABELLED(FileOffer, size)};
}
constexpr auto fieldsOf(Tag<M::FileAccept>) { return std::tuple{QS_LABELLED(FileAccept, id)}; }
constexpr auto fieldsOf(Tag<M::FileProgress>) {
  return std::tuple{QS_LABELLED(FileProgress, id), QS_LABELLED(FileProgress, received)};
}
constexpr auto fieldsOf(Tag<M::FileEnd>) {
  return std::tuple{QS_LABELLED(FileEnd, id), QS_LABELLED(FileEnd, sha256)};
}
constexpr auto fieldsOf(Tag<M::FileDone>) { return std::tuple{QS_LABELLED(FileDone, id)}; }
constexpr auto fieldsOf(Tag<M::FileCancel>) {
  return std::tuple{QS_LABELLED(FileCancel, id), QS_LABELLED(FileCancel, reason)};
}
constexpr auto fieldsOf(Tag<M::RelayConfig>) {
  return std::tuple{QS_LABELLED(RelayConfig, server), QS_LABELLED(RelayConfig, key),
                    QS_LABELLED(RelayConfig, tls)};
}
constexpr auto fieldsOf(Tag<M::Displays>) {
  return std::tuple{QS_LABELLED(Displays, list), QS_LABELLED(Displays, selected)};
}
constexpr auto fieldsOf(Tag<M::ClipOffer>) {
  return std::tuple{QS_LABELLED(ClipOffer, id), QS_LABELLED(ClipOffer, size), QS_LABELLED(ClipOffer, width),
                    QS_LABELLED(ClipOffer, height), QS_LABELLED(ClipOffer, sha256)};
}
constexpr auto fieldsOf(Tag<M::ClipAccept>) { return std::tuple{QS_LABELLED(ClipAccept, id)}; }
constexpr auto fieldsOf(Tag<M::ClipProgress>) {
  return std::tuple{QS_LABELLED(ClipProgress, id), QS_LABELLED(ClipProgress, received)};
}
constexpr auto fieldsOf(Tag<M::ClipDone>) { return std::tuple{QS_LABELLED(ClipDone, id)}; }
constexpr auto fieldsOf(Tag<M::ClipCancel>) {
  return std::tuple{QS_LABELLED(ClipCancel, id), QS_LABELLED(ClipCancel, reason)};
}
constexpr auto fieldsOf(Tag<M::PrivacyState>) {
  return std::tuple{QS_LABELLED(PrivacyState, allowed), QS_LABELLED(PrivacyState, on),
                    QS_LABELLED(PrivacyState, reason)};
}

#undef QS_LABELLED

// Calls visit for each field of Case, in the order of its list.
template <typename Case, typename Visit>
void forEachField(Visit&& visit) {
  // The fold over the comma operator runs strictly left to right, which is what gives
  // readPayload() its fixed order of failures. An empty list makes no call at all.
  std::apply([&](const auto&... field) { (visit(field), ...); }, fieldsOf(Tag<Case>{}));
}

template <typename Case>
Json writePayload(const Case& c) {
  Json payload = Json::object();
  // T is deduced from the field, so each one is written by the codec of its own member type.
  forEachField<Case>([&]<typename T>(const Field<Case, T>& f) {
    payload[std::string(f.key)] = Codec<T>::write(c.*f.member);
  });
  return payload;
}

// Every field is read before the result is judged, so the failure the reader keeps is that of the
// first failing key in the list's order.
template <typename Case>
std::optional<Case> readPayload(JsonObjectReader& payload) {
  // Starts from default values and is handed out only if every field was read, so a partly filled
  // case never leaves this function.
  Case c{};
  bool ok = true;
  forEachField<Case>([&]<typename T>(const Field<Case, T>& f) {
    auto v = Codec<T>::read(payload, f.key);
    if (v) {
      c.*f.member = std::move(*v);
    } else {
      ok = false;
    }
  });
  if (!ok) return std::nullopt;
  return c;
}

template <typename Case>
JsonSelection payloadSelection() {
  JsonSelection s;
  forEachField<Case>([&]<typename T>(const Field<Case, T>& f) { s.member(f.key, Codec<T>::selection()); });
  return s;
}

// ---- the case table, built from the variant's alternatives so it cannot drift from them ----

template <typename Case>
std::optional<ControlMessage> decodeCase(JsonObjectReader& payload) {
  auto c = readPayload<Case>(payload);
  if (!c) return std::nullopt;
  return ControlMessage(std::move(*c));
}

// One row per message case: its key on the wire and the two functions instantiated for its type.
// This is where a key known only at run time leads back to a compile-time type.
struct CaseEntry {
  std::string_view key;
  std::optional<ControlMessage> (*decode)(JsonObjectReader&);
  JsonSelection (*selection)();
};

// Expands to one entry for each index of the variant, so adding an alternative to the payload adds
// its row here without further work.
template <std::size_t... I>
constexpr std::array<CaseEntry, sizeof...(I)> makeCaseTable(std::index_sequence<I...>) {
  return {CaseEntry{std::variant_alternative_t<I, M::Payload>::caseKey,
                    &decodeCase<std::variant_alternative_t<I, M::Payload>>,
                    &payloadSelection<std::variant_alternative_t<I, M::Payload>>}...};
}

// Sorted by key for lookup by exact text.
std::array<CaseEntry, M::caseCount> sortedCaseTable() {
  auto table = makeCaseTable(std::make_index_sequence<M::caseCount>{});
  std::sort(table.begin(), table.end(),
            [](const CaseEntry& a, const CaseEntry& b) { return a.key < b.key; });
  return table;
}

const std::array<CaseEntry, M::caseCount>& caseTable() {
  // A local static is initialized once, even if several threads make the first call together, and
  // is const from then on.
  static const std::array<CaseEntry, M::caseCount> table = sortedCaseTable();
  return table;
}

const CaseEntry* findCase(std::string_view key) {
  const auto& table = caseTable();
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const CaseEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound() gives the first key not less than the one sought, which may be a different,
  // larger key, or the end when all are smaller. Both count as not found.
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

// What of a text decoding needs: the case members, and in each the keys of its case.
const JsonSelection& messageSelection() {
  static const JsonSelection selection = [] {
    JsonSelection s;
    // Taken from the same table that findCase() searches, so each case member kept from a text has
    // an entry there; decode() relies on this.
    for (const CaseEntry& entry : caseTable()) s.member(entry.key, entry.selection());
    return s;
  }();
  return selection;
}

M::DecodeError errorFor(JsonParseError error) {
  using Kind = M::DecodeError::Kind;
  switch (error) {
    case JsonParseError::tooDeep: return {Kind::dataCorrupted, "", std::string(tooDeepText)};
    case JsonParseError::tooManyElements:
      return {Kind::dataCorrupted, "", std::string(M::tooManyElementsText)};
    // Leaves the switch for the general "not valid JSON" text, which also serves any value not
    // named above.
    case JsonParseError::invalid: break;
  }
  return {Kind::dataCorrupted, "", std::string(notJsonText)};
}

// Keeps the reader's path, so the caller learns which field failed. A missing key and a wrong type
// get kinds of their own; the remaining failures, where a value is present but unusable, are
// reported as dataCorrupted.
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

// The error pointer may be null when the caller wants no details. Returning the empty result lets
// decode() report and leave in one statement.
std::optional<ControlMessage> fail(M::DecodeError* error, M::DecodeError e) {
  if (error) *error = std::move(e);
  return std::nullopt;
}

}  // namespace

std::string_view ControlMessage::caseName() const {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseKey; }, payload);
}

std::optional<std::string> ControlMessage::encodedText() const {
  Json top = Json::object();
  // The case name becomes the only key of the outer object, which is the shape decode() insists
  // on.
  top[std::string(caseName())] = std::visit([](const auto& c) { return writePayload(c); }, payload);
  return dumpJson(top);
}

std::optional<Bytes> ControlMessage::encoded() const {
  auto text = encodedText();
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

std::optional<ControlMessage> ControlMessage::decode(std::string_view text, DecodeError* error) {
  using Kind = DecodeError::Kind;
  // The limits on depth and number of elements are applied by the parser, so a text beyond them is
  // turned away before any payload is read.
  auto document = parseJsonSelected(text, messageSelection(), {jsonDefaultMaxDepth, maxElements});
  if (!document) return fail(error, errorFor(document.failure()));
  auto top = JsonObjectReader::over(document.value());
  if (!top) return fail(error, {Kind::typeMismatch, "", std::string(notObjectText)});

  // Members that name no case were not kept.
  const auto caseKeys = top->keys();
  // Counts only known cases: {"stats": {...}, "x": 1} leaves one key and goes on, while {"x": 1}
  // alone leaves none and fails here, as do two different known cases together.
  if (caseKeys.size() != 1) return fail(error, {Kind::typeMismatch, "", std::string(invalidKeyCountText)});
  // Used below without a null check: the key passed the selection, which was built from the
  // entries searched here.
  const CaseEntry* found = findCase(caseKeys.front());

  // Absent if the member is not an object; decoding is then skipped and the reader's failure is
  // reported below.
  auto body = top->object(found->key);
  std::optional<ControlMessage> message;
  if (body) message = found->decode(*body);
  if (message) return message;
  if (top->failure()) return fail(error, errorFor(*top->failure()));
  // Covers a payload that was rejected without a failure in the reader, so a caller who asked for
  // an error always receives one.
  return fail(error, {Kind::dataCorrupted, std::string(found->key), std::string(invalidValueText)});
}

std::optional<ControlMessage> ControlMessage::decode(ByteView bytes, DecodeError* error) {
  // Views the bytes as text in place, without a copy; the length is passed along, so no
  // terminating zero is needed.
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

std::string ControlMessage::description() const {
  // Encodes the message just to learn whether that works. The result names the case only, so
  // payload content such as key codes or assistant text does not appear in it.
  if (!encodedText()) return "ControlMessage.?";
  return "ControlMessage." + std::string(caseName());
}

}  // namespace qs
