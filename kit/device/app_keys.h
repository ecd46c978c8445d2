#pragma once
// The shortcut buttons the device's viewer offers for the application in front on a Mac, keyed by
// the application's bundle identifier (exact text), with a default list for every other identifier.
// There are no rows for Linux applications: a Linux host's front application gets the default list,
// as any unknown identifier does. Constant data built once; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/device/mac_key.h"
#include "kit/wire/input_enums.h"

namespace qs {

struct AppKey {
  std::string title;  // also the button's identity
  std::string symbol;
  MacKey key = MacKey::a;
  KeyModifiers modifiers;

  const std::string& id() const { return title; }
  friend bool operator==(const AppKey&, const AppKey&) = default;
};

namespace AppKeys {

const std::vector<AppKey>& keys(std::optional<std::string_view> bundleID);
bool hasKeys(std::optional<std::string_view> bundleID);
const std::vector<AppKey>& defaultKeys();

}  // namespace AppKeys
}  // namespace qs
