#pragma once
// The arrangement of the device's shortcut bar for one kind of host: the user's custom shortcuts,
// the order of the buttons and the hidden ones. normalized() is applied to every layout read from
// or written to storage, so oversized or hostile data never reaches the bar: at most 24 valid
// shortcuts with distinct ids, and at most 200 order and hidden ids of at most 80 bytes each, each
// naming a built-in button or a kept shortcut, without repeats. Plain values; any thread.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/device/bar_button.h"
#include "kit/device/custom_shortcut.h"

namespace qs {

struct ShortcutBarLayout {
  static constexpr std::size_t maxCustom = 24;
  static constexpr std::size_t maxIDs = 200;
  static constexpr std::size_t maxIDBytes = 80;
  static constexpr std::string_view customPrefix = "custom:";

  // One button of the bar: built in, or a custom shortcut ("custom:" + its id).
  struct Entry {
    std::variant<BarButton, CustomShortcut> value;

    std::string id() const;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  std::vector<CustomShortcut> custom;
  std::vector<std::string> order;
  std::vector<std::string> hidden;

  friend bool operator==(const ShortcutBarLayout&, const ShortcutBarLayout&) = default;

  // The user's order first, then the shortcuts and buttons it does not name in default order; ids
  // that name nothing (also buttons of the other kind of host) are skipped. Hidden ones included.
  std::vector<Entry> entries(bool pc) const;
  std::vector<Entry> visibleEntries(bool pc) const;
  bool isHidden(std::string_view entryID) const;

  // Sanitises and appends the shortcut as the first button; false (nothing changed) when it is
  // unusable, 24 are there already, or its id is taken.
  bool addCustom(const CustomShortcut& shortcut, bool pc);
  // Replaces the shortcut of the same id with the sanitised one; false when unusable or none.
  bool updateCustom(const CustomShortcut& shortcut);
  void removeCustom(std::string_view id);
  // Moves the entries at these positions of entries(pc) (those outside the list ignored) to the
  // destination, the common list-move rule; the result becomes the order.
  void move(const std::set<std::size_t>& fromOffsets, std::size_t toOffset, bool pc);
  void setHidden(std::string_view entryID, bool hide);

  ShortcutBarLayout normalized() const;
};

}  // namespace qs
