#pragma once

#include <string_view>

namespace orvo::unicode {

// Whether `part` occurs in `text` when case is ignored, as screen names are matched against what
// the user typed: both are case-folded and canonically composed first, so "dell" is found in
// "DELL U2720Q", "strasse" in "Straße", and a decomposed "é" matches a composed one. An empty part
// is found nowhere. Texts that are not valid UTF-8 are compared with only ASCII letters folded.
bool containsIgnoringCase(std::string_view text, std::string_view part);

}  // namespace orvo::unicode
