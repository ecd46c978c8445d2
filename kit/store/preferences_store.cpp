/*
 * Keeps typed values in one JSON file and mirrors that file in `loaded_`, which the public calls
 * share under `mutex_`. Reads go through refreshLocked(), which checks the folder, reads the bytes
 * and decodes them only when they differ from the mirror. update() refreshes too, edits a copy of
 * the values, encodes it and replaces the file only while the bytes it started from are still
 * there, starting again otherwise. An invalid file is copied aside before it is replaced. The
 * encoder and decoder must stay exact inverses, nesting limit included, or a saved file could not
 * be read back.
 */
#include "kit/store/preferences_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include "kit/base/base64.h"
#include "kit/base/diagnostic_log.h"
#include "kit/base/hex.h"
#include "kit/base/strict_json.h"
#include "kit/store/atomic_file.h"
#include "kit/store/xdg_folders.h"

namespace qs {

namespace {

// The file: {"quillspanPreferences": 1, "values": {key: tagged value, ...}}, where a tagged value is
// an object with exactly one member whose name gives the kind.
constexpr std::string_view formatKey = "quillspanPreferences";
constexpr std::int64_t formatVersion = 1;
constexpr std::string_view valuesKey = "values";

// Encoder and decoder share these names, and they are stored in files: changing one turns every
// file that uses it invalid.
constexpr std::string_view booleanTag = "bool";
constexpr std::string_view integerTag = "integer";
constexpr std::string_view realTag = "real";
constexpr std::string_view textTag = "text";
constexpr std::string_view bytesTag = "bytes";
constexpr std::string_view listTag = "list";
constexpr std::string_view mapTag = "map";

// Bounds the retries in update(), so a file that keeps changing cannot hold the lock forever.
constexpr int writeAttempts = 4;
constexpr int setAsideAttempts = 100;

Json tagged(std::string_view tag, Json value) {
  Json out = Json::object();
  out[std::string(tag)] = std::move(value);
  return out;
}

// JSON numbers lose the sign of zero and cannot hold NaN or the infinities; those reals travel as
// the 16 hexadecimal digits of their bit pattern instead.
Json encodeReal(double v) {
  // -0.0 equals 0.0, so only the sign bit reveals it; it is then written as "8000000000000000".
  if (std::isfinite(v) && !(v == 0.0 && std::signbit(v))) return Json(v);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  Bytes big(8);
  // Highest byte first: i = 0 shifts by 56 and i = 7 by 0, the order decodeReal() reads back.
  for (int i = 0; i < 8; ++i) big[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return Json(hexDigits(big));
}

Json encodeValue(const PreferenceValue& value) {
  switch (value.kind()) {
    case PreferenceValue::Kind::boolean:
      return tagged(booleanTag, Json(*value.asBoolean()));
    case PreferenceValue::Kind::integer:
      return tagged(integerTag, Json(*value.asInteger()));
    case PreferenceValue::Kind::real:
      return tagged(realTag, encodeReal(*value.asReal()));
    case PreferenceValue::Kind::text:
      return tagged(textTag, Json(*value.asText()));
    case PreferenceValue::Kind::bytes:
      return tagged(bytesTag, Json(base64Encode(*value.asBytes())));
    case PreferenceValue::Kind::list: {
      Json items = Json::array();
      for (const auto& item : *value.asList()) items.push_back(encodeValue(item));
      return tagged(listTag, std::move(items));
    }
    case PreferenceValue::Kind::map: {
      Json entries = Json::object();
      for (const auto& [key, item] : *value.asMap()) entries[key] = encodeValue(item);
      return tagged(mapTag, std::move(entries));
    }
  }
  return Json();
}

std::optional<double> decodeReal(const Json& j) {
  if (j.is_number_float()) return j.get<double>();
  // nlohmann counts unsigned numbers as integers too; ask for the unsigned ones first.
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  // Whole numbers are accepted as reals because another program may write 1.0 as 1; the tag, not
  // the number's spelling, decides the kind.
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
  if (!j.is_string()) return std::nullopt;
  auto big = hexDecode(j.get_ref<const std::string&>());
  // Exactly 8 bytes, so a shorter or longer digit string is refused rather than padded or cut.
  if (!big || big->size() != 8) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::uint8_t b : *big) bits = bits << 8 | b;
  return std::bit_cast<double>(bits);
}

// `depth` is 1 for a value directly under a key and grows by one per enclosing list or map. One
// unreadable element makes the whole value absent, and parseFile() then refuses the whole file.
std::optional<PreferenceValue> decodeValue(const Json& j, int depth) {
  if (!j.is_object() || j.size() != 1 || depth > PreferencesStore::maxNesting) return std::nullopt;
  const auto only = j.begin();
  const std::string& tag = only.key();
  const Json& inner = only.value();
  if (tag == booleanTag) {
    if (!inner.is_boolean()) return std::nullopt;
    return PreferenceValue::boolean(inner.get<bool>());
  }
  if (tag == integerTag) {
    // A non-negative literal parses as unsigned. 9223372036854775808 (2^63) is refused, since the
    // cast would make it negative; negative literals take the signed path below, and 2.0 is no
    // integer at all.
    if (inner.is_number_unsigned()) {
      if (inner.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return PreferenceValue::integer(static_cast<std::int64_t>(inner.get<std::uint64_t>()));
    }
    if (!inner.is_number_integer()) return std::nullopt;
    return PreferenceValue::integer(inner.get<std::int64_t>());
  }
  if (tag == realTag) {
    auto v = decodeReal(inner);
    if (!v) return std::nullopt;
    return PreferenceValue::real(*v);
  }
  if (tag == textTag) {
    if (!inner.is_string()) return std::nullopt;
    return PreferenceValue::text(inner.get<std::string>());
  }
  if (tag == bytesTag) {
    if (!inner.is_string()) return std::nullopt;
    auto bytes = base64Decode(inner.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return PreferenceValue::bytes(std::move(*bytes));
  }
  if (tag == listTag) {
    if (!inner.is_array()) return std::nullopt;
    PreferenceValue::List items;
    items.reserve(inner.size());
    for (const auto& element : inner) {
      auto item = decodeValue(element, depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
    return PreferenceValue::list(std::move(items));
  }
  if (tag == mapTag) {
    if (!inner.is_object()) return std::nullopt;
    PreferenceValue::Map entries;
    for (const auto& [key, element] : inner.items()) {
      auto item = decodeValue(element, depth + 1);
      if (!item) return std::nullopt;
      entries.emplace(key, std::move(*item));
    }
    return PreferenceValue::map(std::move(entries));
  }
  // An unknown tag is an error, not something to skip: a skipped value would vanish from the file
  // at the next update.
  return std::nullopt;
}

// Absent, with the reason in `why`, unless the bytes are a complete preferences file.
std::optional<PreferencesStore::Values> parseFile(ByteView raw, std::string& why) {
  // Each tagged value adds two levels of JSON nesting; the file's top adds two more.
  auto top = parseJson(raw, 2 * PreferencesStore::maxNesting + 6);
  if (!top) {
    why = "not JSON";
    return std::nullopt;
  }
  // On anything but an object, find() returns end(), so both lookups may come before the
  // is_object() test. Two members in total, with both names found, leaves no room for an unknown
  // third.
  const auto version = top->find(formatKey);
  const auto values = top->find(valuesKey);
  if (!top->is_object() || top->size() != 2 || version == top->end() || values == top->end() ||
      !version->is_number_integer() || version->get<std::int64_t>() != formatVersion ||
      !values->is_object()) {
    why = "not a preferences file of version 1";
    return std::nullopt;
  }
  PreferencesStore::Values out;
  for (const auto& [key, element] : values->items()) {
    auto value = decodeValue(element, 1);
    if (!value) {
      why = "the value of \"" + key + "\" cannot be read";
      return std::nullopt;
    }
    out.emplace(key, std::move(*value));
  }
  return out;
}

// 1 for a value that holds no other values; a list or map adds one level to its deepest element.
int nesting(const PreferenceValue& value) {
  int deepest = 0;
  if (const auto* list = value.asList()) {
    for (const auto& item : *list) deepest = std::max(deepest, nesting(item));
  } else if (const auto* map = value.asMap()) {
    for (const auto& [key, item] : *map) deepest = std::max(deepest, nesting(item));
  }
  return deepest + 1;
}

// Absent when a text is not valid UTF-8 or a value is nested deeper than a file may be read back.
std::optional<Bytes> serializeFile(const PreferencesStore::Values& values) {
  Json entries = Json::object();
  for (const auto& [key, value] : values) {
    // Without this check a value of 49 levels would be written and then make the whole file
    // invalid at the next read.
    if (nesting(value) > PreferencesStore::maxNesting) return std::nullopt;
    entries[key] = encodeValue(value);
  }
  Json top = Json::object();
  top[std::string(formatKey)] = formatVersion;
  top[std::string(valuesKey)] = std::move(entries);
  auto text = dumpJson(top);
  if (!text) return std::nullopt;
  text->push_back('\n');
  return Bytes(text->begin(), text->end());
}

// Resolves to one second only, so two calls can give the same text; setAsideLocked() adds a number
// when the name is taken.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[32] = "unknown-time";
  if (::gmtime_r(&now, &parts) != nullptr) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

std::optional<std::string> PreferencesStore::defaultPath() {
  auto config = XdgFolders::configHome();
  if (!config) return std::nullopt;
  return *config + "/quillspan/preferences.json";
}

// `path` and `files` are moved from first, so `folder_` is built from the members `path_` and
// `files_`. That relies on their being declared before it in the class.
PreferencesStore::PreferencesStore(std::string path, std::shared_ptr<StoreFileSystem> files, std::string base)
    : path_(std::move(path)),
      files_(std::move(files)),
      folder_(AtomicFile::parentOf(path_), std::move(base), files_, "preferences") {}

std::optional<PreferenceValue> PreferencesStore::object(const std::string& key) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  auto found = loaded_.values.find(key);
  if (found == loaded_.values.end()) return std::nullopt;
  return found->second;
}

// One refresh serves all keys. Separate object() calls may each see a different version of the
// file.
PreferencesStore::Values PreferencesStore::snapshot() {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return loaded_.values;
}

PreferencesStore::FileState PreferencesStore::fileState() {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return loaded_.state;
}

bool PreferencesStore::set(const std::string& key, std::optional<PreferenceValue> value) {
  return update([&](Values& values) {
    if (value) {
      // Copied, not moved, because update() may run this again after a conflict and the value must
      // still be there.
      values.insert_or_assign(key, *value);
    } else {
      values.erase(key);
    }
  });
}

bool PreferencesStore::update(const std::function<void(Values&)>& change) {
  std::lock_guard lock(mutex_);
  for (int attempt = 0; attempt < writeAttempts; ++attempt) {
    refreshLocked();
    if (loaded_.state == FileState::unreadable) return false;
    // The edit works on a copy, so `loaded_` still describes the file if the write fails or
    // conflicts.
    Values next = loaded_.values;
    // Runs with `mutex_` held, which is not recursive: a call back into this store would deadlock.
    change(next);
    // An invalid file gets no shortcut: it reads as no values, so an edit that adds nothing looks
    // unchanged, yet the file must still be replaced.
    if (loaded_.state != FileState::invalid && next == loaded_.values) return true;
    auto bytes = serializeFile(next);
    if (!bytes) {
      diagnosticLog("preferences: not written, a text or key is not valid UTF-8 or a value is nested too deeply");
      return false;
    }
    // The copy must exist before the original is replaced, otherwise its contents would be lost.
    // If it cannot be made, nothing is written.
    if (loaded_.state == FileState::invalid && !setAsideLocked(loaded_.raw)) return false;
    if (!folder_.prepare()) {
      diagnosticLog("preferences: no safe folder for " + path_);
      return false;
    }
    const FileState baseState = loaded_.state;
    const Bytes& baseRaw = loaded_.raw;
    // Tells whether the disk still holds what `next` was built on. If the base was a missing file
    // and another program has since created one, the read succeeds but `baseState` is missing, so
    // the answer is no and the new file survives.
    auto unchangedOnDisk = [&] {
      auto now = files_->readFile(path_, maxFileBytes);
      if (now.status == StoreFileSystem::Status::missing) return baseState == FileState::missing;
      return now.status == StoreFileSystem::Status::ok && baseState != FileState::missing &&
             now.bytes == baseRaw;
    };
    switch (AtomicFile::write(*files_, path_, *bytes, AtomicFile::Mode::replace, 0600, unchangedOnDisk)) {
      case AtomicFile::Result::written:
        // The mirror takes exactly the bytes written, so the next refresh finds them equal and
        // need not parse them.
        loaded_ = Loaded{FileState::valid, std::move(*bytes), std::move(next)};
        return true;
      case AtomicFile::Result::conflict:
        // Continues the for loop, not the switch: the next attempt reads the new contents and
        // applies `change` to them.
        continue;
      case AtomicFile::Result::exists:
      case AtomicFile::Result::failed:
        diagnosticLog("preferences: writing " + path_ + " failed");
        return false;
    }
  }
  diagnosticLog("preferences: not written, " + path_ + " kept changing while it was being written");
  return false;
}

// Call with `mutex_` held. Afterwards `loaded_` matches the file in one of the four states, with
// values only when it is valid.
void PreferencesStore::refreshLocked() {
  const PrivateFolder::State folder = folder_.check();
  // The file is not opened unless the folder is ready; a folder that exists but is not ready ends
  // as unreadable below.
  auto read = folder == PrivateFolder::State::ready ? files_->readFile(path_, maxFileBytes)
                                                    : StoreFileSystem::ReadResult{};
  if (folder == PrivateFolder::State::missing || read.status == StoreFileSystem::Status::missing) {
    loaded_ = Loaded{};
    return;
  }
  if (read.status != StoreFileSystem::Status::ok) {
    // Logged on entering the state only, not at every read while it lasts.
    if (loaded_.state != FileState::unreadable) {
      diagnosticLog("preferences: cannot read " + path_ + "; reading no values and writing nothing");
    }
    loaded_ = Loaded{FileState::unreadable, {}, {}};
    return;
  }
  // Equal bytes keep the earlier outcome, which also stops an invalid file from being logged at
  // each read. Missing and unreadable are left out because their `raw` is empty: a zero-length
  // file would match it and never be parsed.
  if (loaded_.state != FileState::missing && loaded_.state != FileState::unreadable &&
      read.bytes == loaded_.raw) {
    return;
  }
  std::string why;
  if (auto values = parseFile(read.bytes, why)) {
    loaded_ = Loaded{FileState::valid, std::move(read.bytes), std::move(*values)};
    return;
  }
  diagnosticLog("preferences: " + path_ + " is not valid (" + why + "); reading no values");
  // The bytes are kept though no values are: update() copies them aside and compares them with the
  // disk before replacing the file.
  loaded_ = Loaded{FileState::invalid, std::move(read.bytes), {}};
}

// Tries the plain name, then "-1" to "-99". Creating only, never replacing, keeps earlier copies
// intact.
bool PreferencesStore::setAsideLocked(const Bytes& raw) {
  const std::string stem = path_ + ".corrupt-" + utcStamp();
  for (int n = 0; n < setAsideAttempts; ++n) {
    const std::string name = n == 0 ? stem : stem + "-" + std::to_string(n);
    switch (AtomicFile::write(*files_, name, raw, AtomicFile::Mode::createOnly, 0600)) {
      case AtomicFile::Result::written:
        diagnosticLog("preferences: kept the invalid file as " + name);
        return true;
      case AtomicFile::Result::exists:
        continue;
      case AtomicFile::Result::conflict:
      case AtomicFile::Result::failed:
        break;
    }
    // Reached after a failure other than a taken name, where another name would not help; it
    // leaves the loop for the report below.
    break;
  }
  diagnosticLog("preferences: cannot keep a copy of the invalid " + path_ + "; leaving it in place");
  return false;
}

}  // namespace qs
