#pragma once

#include <filesystem>

namespace orvo::desktop {

// The user's base folders as the XDG base directory rules give them: the variable when it holds an
// absolute path, else the default under the home folder.
std::filesystem::path homeFolder();
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path stateHome();   // $XDG_STATE_HOME or ~/.local/state

}  // namespace orvo::desktop
