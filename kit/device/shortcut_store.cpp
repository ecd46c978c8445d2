/*
 * Carries the shortcut bar's layout between memory and a preferences value holding JSON text.
 * Loading goes through the size check, strict decoding and normalizing, in that order, and a
 * failed step ends in the empty layout. Saving normalizes first and then encodes. Both directions
 * choose the key by the kind of host, so the two layouts are stored apart.
 */
#include "kit/device/shortcut_store.h"

#include "kit/base/strict_json.h"

namespace qs::ShortcutStore {
namespace {

// The layout is three levels deep; anything deeper is no layout.
constexpr int maxDepth = 8;

std::optional<CustomShortcut> decodeShortcut(JsonObjectReader& object) {
  auto id = object.text("id");
  auto name = object.text("name");
  auto keyCode = object.uint16("keyCode");
  auto modifiers = object.uint8("modifiers");
  auto symbol = object.text("symbol");
  // One absent field makes the whole shortcut absent, so no partly filled one is ever built.
  if (!id || !name || !keyCode || !modifiers || !symbol) return std::nullopt;
  return CustomShortcut{std::move(*id), std::move(*name), *keyCode, *modifiers, std::move(*symbol)};
}

}  // namespace

std::optional<ShortcutBarLayout> decode(ByteView data) {
  auto reader = JsonObjectReader::parse(data, maxDepth);
  if (!reader) return std::nullopt;
  auto custom = reader->objects("custom", decodeShortcut);
  auto order = reader->list<std::string>("order");
  auto hidden = reader->list<std::string>("hidden");
  // The lists must be present but may be empty: the test is for a missing result, not for missing
  // entries.
  if (!custom || !order || !hidden || !reader->ok()) return std::nullopt;
  return ShortcutBarLayout{std::move(*custom), std::move(*order), std::move(*hidden)};
}

std::optional<Bytes> encode(const ShortcutBarLayout& layout) {
  Json custom = Json::array();
  for (const CustomShortcut& shortcut : layout.custom) {
    custom.push_back(Json{{"id", shortcut.id},
                          {"name", shortcut.name},
                          {"keyCode", shortcut.keyCode},
                          {"modifiers", shortcut.modifiers},
                          {"symbol", shortcut.symbol}});
  }
  const Json object = {{"custom", std::move(custom)}, {"order", layout.order}, {"hidden", layout.hidden}};
  const auto text = dumpJson(object);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

ShortcutBarLayout read(ByteView data) {
  // Tested before parsing, so an oversized value costs no parsing work. Exactly 65,536 bytes are
  // still accepted.
  if (data.size() > maxStoredBytes) return {};
  const auto layout = decode(data);
  return layout ? layout->normalized() : ShortcutBarLayout{};
}

ShortcutBarLayout load(bool pc, PreferencesStore& defaults) {
  const auto value = defaults.object(pc ? pcKey : macKey);
  // A stored value that is not of the bytes type is treated like an absent one.
  if (!value || value->asBytes() == nullptr) return {};
  return read(*value->asBytes());
}

void save(const ShortcutBarLayout& layout, bool pc, PreferencesStore& defaults) {
  const ShortcutBarLayout clean = layout.normalized();
  const char* key = pc ? pcKey : macKey;
  // Tested on the normalized copy, so a layout that normalizing empties also removes the key;
  // load() then returns the same empty layout for the absent key.
  if (clean.custom.empty() && clean.order.empty() && clean.hidden.empty()) {
    defaults.set(key, std::nullopt);
    return;
  }
  if (auto data = encode(clean)) defaults.set(key, PreferenceValue::bytes(std::move(*data)));
}

}  // namespace qs::ShortcutStore
