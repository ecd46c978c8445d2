#pragma once
// What kind of computer a host is, from the operating-system text it reports, and the kind the
// device remembers per host id under "hostKinds". Any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kit/store/preferences_store.h"

namespace qs {

// (Built without GNU extensions, so `linux` is no predefined macro here.)
enum class HostKind { mac, windows, linux };

inline constexpr std::array<HostKind, 3> allHostKinds = {HostKind::mac, HostKind::windows, HostKind::linux};

namespace HostKinds {

inline constexpr const char* preferenceKey = "hostKinds";

// Lower-cased, a text beginning with "win" is windows, one beginning with "linux" is linux, every
// other text (also an empty one) mac.
HostKind fromOS(std::string_view os);
std::optional<HostKind> fromRaw(std::string_view raw);
std::string_view rawValue(HostKind kind);
// "Mac" or "PC".
std::string_view label(HostKind kind);
bool isPC(HostKind kind);

std::optional<HostKind> stored(const std::string& hostID, PreferencesStore& defaults);
// An empty host id stores nothing.
void store(HostKind kind, const std::string& hostID, PreferencesStore& defaults);

}  // namespace HostKinds
}  // namespace qs
