/*
 * Gives paired computers random link IDs, builds and parses the links that carry them, and picks
 * the route to a target. targets() creates and prunes table entries; target() only looks up what
 * is stored, so a newly paired computer has no working link until targets() has run. An ID parsed
 * by linkID() can be given to target(), which follows it through the table to a key text and from
 * there to the current name in the paired list.
 */
#include "kit/device/connect_links.h"

#include <algorithm>
#include <map>
#include <set>

#include "kit/base/base64.h"
#include "kit/base/hex.h"
#include "kit/device/device_preferences.h"
#include "kit/base/text_case.h"
#include "kit/store/protected_defaults.h"

namespace qs {

// Only whether knownAddresses is empty matters, and only when there is neither a nearby match nor
// a relay; no address is tried here.
ConnectRoute ConnectRoutes::choose(const ConnectTarget& target, const std::vector<std::string>& nearbyNames,
                                   const std::vector<std::string>& knownAddresses, bool relay) {
  if (std::find(nearbyNames.begin(), nearbyNames.end(), target.name) != nearbyNames.end()) {
    return ConnectRoute::nearby;
  }
  if (relay) return ConnectRoute::relay;
  if (!knownAddresses.empty()) return ConnectRoute::knownAddress;
  return ConnectRoute::unreachable;
}

namespace ConnectLinks {
namespace {

using Values = PreferencesStore::Values;
using Table = std::map<std::string, std::string>;  // link ID -> key text

constexpr std::size_t linkIDLength = 16;
constexpr std::string_view caseFreePart = "quillspan://connect?";
constexpr std::string_view itemName = "computer=";

// Valid link IDs only; an entry whose key is no text is dropped.
Table tableIn(const Values& values) {
  Table out;
  const PreferenceValue::Map* map = DevicePreferences::mapAt(values, preferenceKey);
  if (map == nullptr) return out;
  for (const auto& [id, key] : *map) {
    if (isValidLinkID(id) && key.asText() != nullptr) out.emplace(id, *key.asText());
  }
  return out;
}

PreferenceValue tableValue(const Table& table) {
  PreferenceValue::Map map;
  for (const auto& [id, key] : table) map.emplace(id, PreferenceValue::text(key));
  return PreferenceValue::map(std::move(map));
}

// With no guard installed for this store the answer is true.
bool pairingsTrusted(PreferencesStore& defaults) {
  const auto guard = ProtectedDefaults::installed(defaults);
  return !guard || guard->read(std::string(PairedPeers::key)).state.trusted;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isValidLinkID(std::string_view text) {
  return text.size() == linkIDLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> newLinkID(RandomSource& random) {
  // Each byte gives two digits, so 8 bytes fill the 16 characters that isValidLinkID() asks for.
  const auto bytes = randomBytes(random, linkIDLength / 2);
  if (!bytes) return std::nullopt;
  return hexDigits(*bytes);
}

std::vector<ConnectTarget> targets(const PairedPeers& peers, PreferencesStore& defaults, RandomSource& random) {
  // Trust is checked around the reading, so a list that read empty because it was untrusted never
  // prunes the table.
  const bool trustedBefore = pairingsTrusted(defaults);
  const PairedPeers::Names paired = peers.all();
  if (!trustedBefore || !pairingsTrusted(defaults)) return {};

  Table table;
  defaults.update([&](Values& values) {
    // The store may run this function more than once, so the result of an earlier run is cleared
    // first.
    table.clear();
    std::set<std::string> linked;
    for (const auto& [id, key] : tableIn(values)) {  // ascending link ID: the smallest stays
      // Entries of computers no longer paired drop out here. insert() fails for a key that is
      // already linked, so its later IDs go as well.
      if (paired.count(key) != 0 && linked.insert(key).second) table.emplace(id, key);
    }
    for (const auto& entry : paired) {  // ascending key text
      if (linked.count(entry.first) != 0) continue;
      for (;;) {
        const auto id = newLinkID(random);
        if (!id) break;  // no randomness: this computer stays without a link for now
        // emplace() fails when the ID is already taken, and the loop then draws another, so an
        // existing link is never turned over to a different computer.
        if (table.emplace(*id, entry.first).second) break;
      }
    }
    const auto stored = values.find(preferenceKey);
    const PreferenceValue fresh = tableValue(table);
    if (stored == values.end() || !(stored->second == fresh)) values.insert_or_assign(preferenceKey, fresh);
  });

  std::vector<ConnectTarget> out;
  for (const auto& [id, keyText] : table) {
    const auto name = paired.find(keyText);
    auto key = base64Decode(keyText);
    // A key text that does not decode yields no target, though its table entry stays.
    if (name == paired.end() || !key) continue;
    out.push_back(ConnectTarget{id, std::move(*key), name->second});
  }
  // The link ID breaks ties, so two computers named Studio and studio keep their order from call
  // to call.
  std::sort(out.begin(), out.end(), [](const ConnectTarget& a, const ConnectTarget& b) {
    const std::string left = lowerCased(a.name);
    const std::string right = lowerCased(b.name);
    if (left != right) return left < right;
    return a.linkID < b.linkID;
  });
  return out;
}

std::optional<ConnectTarget> target(std::string_view linkID, const PairedPeers& peers, PreferencesStore& defaults) {
  if (!isValidLinkID(linkID)) return std::nullopt;
  const Table table = tableIn(defaults.snapshot());
  const auto found = table.find(std::string(linkID));
  if (found == table.end()) return std::nullopt;
  // While the paired list reads as empty no name is found here, but the table entry remains for a
  // later call.
  const PairedPeers::Names paired = peers.all();
  const auto name = paired.find(found->second);
  if (name == paired.end()) return std::nullopt;
  auto key = base64Decode(found->second);
  if (!key) return std::nullopt;
  return ConnectTarget{std::string(linkID), std::move(*key), name->second};
}

std::string url(const ConnectTarget& target) { return std::string(urlPrefix) + target.linkID; }

std::optional<std::string> linkID(std::string_view url) {
  // The exact length, 29 + 16 = 45, is checked first: it keeps the indexing and substr() calls
  // below within the text and rules out anything after the ID.
  if (url.size() != urlPrefix.size() + linkIDLength) return std::nullopt;
  for (std::size_t i = 0; i < caseFreePart.size(); ++i) {
    // Only the input is folded, so caseFreePart itself must stay lower case.
    if (asciiLower(url[i]) != caseFreePart[i]) return std::nullopt;
  }
  if (url.substr(caseFreePart.size(), itemName.size()) != itemName) return std::nullopt;
  const std::string_view value = url.substr(urlPrefix.size());
  if (!isValidLinkID(value)) return std::nullopt;
  return std::string(value);
}

void forget(const std::string& peerKey, PreferencesStore& defaults) {
  defaults.update([&](Values& values) {
    Table table = tableIn(values);
    std::erase_if(table, [&](const auto& entry) { return entry.second == peerKey; });
    values.insert_or_assign(preferenceKey, tableValue(table));
  });
}

}  // namespace ConnectLinks
}  // namespace qs
