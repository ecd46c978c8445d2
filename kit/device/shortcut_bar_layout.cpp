/*
 * Combines the stored order, the custom shortcuts and the built-in buttons into the list the bar
 * shows, and edits that arrangement. entries() is the base: visibleEntries filters it, while
 * addCustom and move write its resolved sequence back as the new order. Order and hidden lists
 * hold entry ids, in which custom shortcuts carry a prefix, whereas the shortcuts themselves hold
 * the bare id.
 */
#include "kit/device/shortcut_bar_layout.h"

#include <algorithm>
#include <map>
#include <utility>

namespace qs {

std::string ShortcutBarLayout::Entry::id() const {
  if (const auto* button = std::get_if<BarButton>(&value)) return std::string(BarButtons::rawValue(*button));
  return std::string(customPrefix) + std::get<CustomShortcut>(value).id;
}

std::vector<ShortcutBarLayout::Entry> ShortcutBarLayout::entries(bool pc) const {
  std::map<std::string, Entry> byID;
  // The sequence is the stored order, then all shortcuts, then all available buttons, with
  // repeats. With order {"custom:b"} and shortcuts a and b, the result is b, a, then the buttons.
  std::vector<std::string> sequence = order;
  for (const CustomShortcut& shortcut : custom) {
    Entry entry{shortcut};
    sequence.push_back(entry.id());
    byID.insert_or_assign(entry.id(), std::move(entry));
  }
  for (BarButton button : BarButtons::available(pc)) {
    Entry entry{button};
    sequence.push_back(entry.id());
    byID.insert_or_assign(entry.id(), std::move(entry));
  }
  std::vector<Entry> out;
  std::set<std::string> taken;
  for (const std::string& id : sequence) {
    const auto found = byID.find(id);
    // The first occurrence of an id decides its place; an id without an entry is skipped.
    if (found != byID.end() && taken.insert(id).second) out.push_back(found->second);
  }
  return out;
}

std::vector<ShortcutBarLayout::Entry> ShortcutBarLayout::visibleEntries(bool pc) const {
  std::vector<Entry> out = entries(pc);
  std::erase_if(out, [&](const Entry& entry) { return isHidden(entry.id()); });
  return out;
}

bool ShortcutBarLayout::isHidden(std::string_view entryID) const {
  return std::find(hidden.begin(), hidden.end(), entryID) != hidden.end();
}

bool ShortcutBarLayout::addCustom(const CustomShortcut& shortcut, bool pc) {
  const auto clean = shortcut.sanitised();
  if (!clean || custom.size() >= maxCustom) return false;
  if (std::any_of(custom.begin(), custom.end(), [&](const CustomShortcut& c) { return c.id == clean->id; })) {
    return false;
  }
  custom.push_back(*clean);
  const std::string newID = Entry{*clean}.id();
  std::vector<std::string> newOrder = {newID};
  // The new shortcut is already in `custom`, so entries() returns it too and it must be left out
  // here. Ids that name no entry for this `pc` value drop out of the stored order.
  for (const Entry& entry : entries(pc)) {
    if (entry.id() != newID) newOrder.push_back(entry.id());
  }
  order = std::move(newOrder);
  return true;
}

bool ShortcutBarLayout::updateCustom(const CustomShortcut& shortcut) {
  const auto clean = shortcut.sanitised();
  if (!clean) return false;
  for (CustomShortcut& existing : custom) {
    if (existing.id == clean->id) {
      // The id stays the same, so the shortcut keeps its place and its hidden state.
      existing = *clean;
      return true;
    }
  }
  return false;
}

void ShortcutBarLayout::removeCustom(std::string_view id) {
  std::erase_if(custom, [&](const CustomShortcut& c) { return c.id == id; });
  // `id` is the bare shortcut id, while order and hidden hold it with the prefix.
  const std::string entryID = std::string(customPrefix) + std::string(id);
  std::erase(order, entryID);
  std::erase(hidden, entryID);
}

void ShortcutBarLayout::move(const std::set<std::size_t>& fromOffsets, std::size_t toOffset, bool pc) {
  std::vector<std::string> ids;
  for (const Entry& entry : entries(pc)) ids.push_back(entry.id());
  std::vector<std::string> moving;
  // The set iterates in ascending order, so the moved entries keep their relative order.
  for (std::size_t offset : fromOffsets) {
    if (offset < ids.size()) moving.push_back(ids[offset]);
  }
  if (moving.empty()) return;
  // toOffset counts positions before the removal, so it is lowered by the moved offsets in front
  // of it. Moving {0} to 3 in A B C D gives before 1 and position 2 in B C D, hence B C A D. The
  // offsets are distinct, so `before` cannot exceed toOffset and the subtraction cannot wrap.
  const auto before = static_cast<std::size_t>(
      std::count_if(fromOffsets.begin(), fromOffsets.end(), [&](std::size_t offset) { return offset < toOffset; }));
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (fromOffsets.count(i) == 0) rest.push_back(ids[i]);
  }
  const std::size_t at = std::min(toOffset - before, rest.size());
  rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(at), moving.begin(), moving.end());
  order = std::move(rest);
}

void ShortcutBarLayout::setHidden(std::string_view entryID, bool hide) {
  // Erasing first keeps the id from being listed twice when it is hidden again.
  std::erase(hidden, entryID);
  if (hide) hidden.emplace_back(entryID);
}

ShortcutBarLayout ShortcutBarLayout::normalized() const {
  ShortcutBarLayout out;
  std::set<std::string> keptIDs;
  for (const CustomShortcut& shortcut : custom) {
    // Only kept shortcuts count towards the limit; unusable ones and repeats take no place, and
    // the first shortcut with an id wins.
    if (out.custom.size() == maxCustom) break;
    auto clean = shortcut.sanitised();
    if (!clean || keptIDs.count(clean->id) != 0) continue;
    keptIDs.insert(clean->id);
    out.custom.push_back(std::move(*clean));
  }
  const auto cleanIDs = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    // The limit applies to the ids looked at, not those kept, so the 201st is dropped even when
    // earlier ones were rejected.
    for (std::size_t i = 0; i < ids.size() && i < maxIDs; ++i) {
      const std::string& id = ids[i];
      if (id.size() > maxIDBytes) continue;
      const bool names = BarButtons::fromRaw(id).has_value() ||
                         (id.rfind(customPrefix, 0) == 0 && keptIDs.count(id.substr(customPrefix.size())) != 0);
      if (names && seen.insert(id).second) kept.push_back(id);
    }
    return kept;
  };
  // This must follow the loop over the shortcuts, because cleanIDs accepts a custom id only if
  // keptIDs holds it.
  out.order = cleanIDs(order);
  out.hidden = cleanIDs(hidden);
  return out;
}

}  // namespace qs
