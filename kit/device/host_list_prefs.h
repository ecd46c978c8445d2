#pragma once
// The device's host list preferences: when each host was last used, the favourites, the aliases the
// user gave, the chosen order, and forgetting a host. Every operation works on the preferences store
// it is given and each change is one read-modify-write of it, so writers in one process never lose a
// change. Values of another shape read as empty (the order as `recent`); the next change writes a
// well-formed value over them. Any thread.
//
// cleanAlias is also applied by the relay settings to the name of the computer that set a relay up.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/store/preferences_store.h"

namespace qs::HostListPrefs {

enum class Sort { recent, name };

inline constexpr const char* lastUsedKey = "hostLastUsed";
inline constexpr const char* favoritesKey = "favoriteHosts";
inline constexpr const char* aliasesKey = "hostAliases";
inline constexpr const char* sortKey = "hostSort";
inline constexpr std::size_t maxAliasLength = 60;  // characters

// Seconds since 1970, with fractions.
using WallClock = std::function<double()>;
double systemWallClock();

// The text without control and format characters (Cc, Cf) and without line breaks (U+000A..U+000D,
// U+0085, U+2028, U+2029).
std::string cleanAlias(std::string_view text);

std::map<std::string, double> lastUsed(PreferencesStore& defaults);
std::map<std::string, double> lastUsedIn(const PreferencesStore::Values& values);
// Records now as the host's last use; an empty host id changes nothing.
void touch(const std::string& hostID, PreferencesStore& defaults, const WallClock& now = systemWallClock);

std::set<std::string> favorites(PreferencesStore& defaults);
bool isFavorite(const std::string& hostID, PreferencesStore& defaults);
// Stored as a list in ascending code-point order.
void setFavorite(const std::string& hostID, bool on, PreferencesStore& defaults);

std::map<std::string, std::string> aliases(PreferencesStore& defaults);
// The alias when one is stored, else the host id.
std::string displayName(const std::string& hostID, PreferencesStore& defaults);
// Cleaned (cleanAlias), trimmed of tabs and space separators, cut to 60 characters; an alias that is
// then empty, or equal to the host id, removes the host's alias.
void setAlias(const std::optional<std::string>& alias, const std::string& hostID, PreferencesStore& defaults);

Sort sort(PreferencesStore& defaults);
void setSort(Sort sort, PreferencesStore& defaults);

// Favourites first; with `recent` the later last use first (none counts as 0); then the display
// names compared by the collator of ICU's default locale ignoring letter case (accents count); then
// the ids in code-point order.
std::vector<std::string> ordered(std::vector<std::string> hostIDs, const std::map<std::string, double>& lastUsed,
                                 Sort sort, PreferencesStore& defaults);

// Removes the host's favourite mark, alias, last use and per-computer settings in one write; its kind
// stays.
void forget(const std::string& hostID, PreferencesStore& defaults);

}  // namespace qs::HostListPrefs
