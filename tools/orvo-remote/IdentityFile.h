#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvo::remote {

// $XDG_CONFIG_HOME/orvo-remote/identity (a relative XDG_CONFIG_HOME is ignored), else under
// ~/.config, else in the current folder.
std::filesystem::path defaultIdentityFile();

// The identifier kept in the file: 16 hexadecimal digits. A missing or unreadable file gets a
// new random identifier (never 0). The identifier is this controller's credential with the
// receiver: the file is readable by this user only, and written under a fresh name (never an
// existing file or a link someone put there) that is renamed over it once complete. No value,
// and `error` says why, when the new file cannot be written.
std::optional<std::uint64_t> loadOrCreateIdentifier(const std::filesystem::path& file, std::string& error);

}  // namespace orvo::remote
