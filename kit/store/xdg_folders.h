#pragma once
// The per-user base folders of the XDG base directory rules: the variable when it holds an absolute
// path (a relative one is ignored, as the rules say), else the fallback under the home folder.

#include <optional>
#include <string>

namespace qs {

namespace XdgFolders {

// $HOME when absolute, else the home folder of the user database; absent when neither is known.
std::optional<std::string> home();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::string> configHome();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::string> dataHome();

}  // namespace XdgFolders

}  // namespace qs
