#pragma once

#include <filesystem>
#include <optional>

namespace orvo::desktop {

// The folder holding the program's message catalogs (<folder>/<language>/LC_MESSAGES/orvo.mo) for
// a program at `executable`: <prefix>/share/locale beside an installed program's bin folder, else
// the build tree's "locale" folder found upwards from the program (for the program and the tests
// run from the build folder). None when neither has a catalog.
std::optional<std::filesystem::path> findLocaleFolder(const std::filesystem::path& executable);

// What the entry point calls before it shows anything: takes the language from the usual locale
// variables (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) and returns the catalog folder findLocaleFolder
// finds for the running program, for the entry point to bind. Without a language (no locale, C or
// POSIX) the texts are Korean, the source language, through the Korean catalog, which words the
// texts that name the Mac for this computer; a language without a catalog shows the source texts
// as they stand.
std::optional<std::filesystem::path> setUpLocale();

}  // namespace orvo::desktop
