/*
 * Searches text for a part by folding both into one form and then comparing bytes. The usual path
 * folds through utf8proc. When either text is not valid UTF-8, both go through the ASCII fold
 * instead, so that the two sides are never compared in different forms.
 */
#include "OrvoCore/TextSearch.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace orvo::unicode {

namespace {

std::string asciiFolded(std::string_view text) {
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return folded;
}

// Case-folded NFC, or none when the text is not valid UTF-8.
std::optional<std::string> folded(std::string_view text) {
    utf8proc_uint8_t* out = nullptr;
    const auto options =
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
    const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                 static_cast<utf8proc_ssize_t>(text.size()), &out, options);
    // On an error utf8proc_map hands back no buffer, so there is nothing to free here.
    if (length < 0) return std::nullopt;
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    // utf8proc allocates the buffer with malloc, so it goes back through free.
    std::free(out);
    return result;
}

}  // namespace

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    if (part.empty()) return false;
    auto foldedText = folded(text);
    auto foldedPart = folded(part);
    if (!foldedText || !foldedPart) return asciiFolded(text).find(asciiFolded(part)) != std::string::npos;
    return foldedText->find(*foldedPart) != std::string::npos;
}

}  // namespace orvo::unicode
