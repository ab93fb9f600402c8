#pragma once

#include <string>
#include <string_view>

#include "platform/BundleInfo.h"

namespace orvo {

// The text in the user's language; the text itself when no catalog translates it.
std::string L(std::string_view text);

// Where the catalogs live (dir/<language>/LC_MESSAGES/orvo.mo). Only a platform that installs
// catalogs outside the system's default folder needs to call it; the locale itself is chosen by
// the entry point (setlocale).
void bindLocalization(const std::string& dir);

}  // namespace orvo
