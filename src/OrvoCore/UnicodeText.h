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

// Valid UTF-8 text without the characters that steer or break how text around them shows: control
// characters (C0, DEL, C1), format characters (bidirectional overrides and isolates, marks, tags,
// soft hyphen...) except the zero-width joiner and non-joiner that scripts and emoji need, and the
// line and paragraph separators.
std::string withoutControlCharacters(std::string_view text);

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
