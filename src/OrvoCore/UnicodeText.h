#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers that give UTF-8 byte strings the meaning of Unicode text: well-formedness,
// user-perceived characters and canonical equivalence.
namespace orvo::unicode {

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

bool isValidUTF8(std::string_view text);

// The text with every maximal ill-formed subpart replaced by one U+FFFD, the practice the Unicode
// standard recommends, so the same bytes always decode to the same text on every platform.
std::string repairedUTF8(std::string_view bytes);

// The extended grapheme clusters of valid UTF-8 text, in order, as views into it.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// Canonical composition (NFC). Text that is not valid UTF-8 is returned unchanged, so two
// different ill-formed byte strings never collapse into one.
std::string canonical(std::string_view text);

// Canonical equivalence: equal after canonical normalisation.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Order by Unicode scalar values after canonical normalisation (UTF-8 byte order is scalar order).
bool canonicallyLess(std::string_view a, std::string_view b);

}  // namespace orvo::unicode
