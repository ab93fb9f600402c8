/*
 * Checks, repairs, filters, splits and compares UTF-8 text. Validation and repair share one
 * hand-written scanner, `sequenceAt`, whose signed result tells them how far to advance and
 * whether those bytes were well formed. Filtering, cluster splitting and composition decode
 * through utf8proc instead, and each has its own fallback for text that is not valid UTF-8. Both
 * comparisons reduce their arguments to the same composed form, so equality and ordering agree
 * with each other.
 */
#include "OrvoCore/UnicodeText.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace orvo::unicode {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const utf8proc_uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

// Length of the well-formed sequence starting at text[at], or of the maximal ill-formed subpart
// there (negated). Follows the table of well-formed byte sequences in the Unicode standard.
std::ptrdiff_t sequenceAt(std::string_view text, std::size_t at) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative in the
    // range checks below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;

    std::size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;  // a continuation byte, C0, C1 or F5...FF never starts a sequence
    }

    // Stops at the first byte that does not fit, leaving it to start the next sequence. E2 82 41
    // gives -2, so the 41 survives as "A"; E0 80 gives -1, because 80 is below the A0 that E0
    // requires, and the 80 is then judged by itself.
    std::size_t taken = 1;
    while (taken < length && at + taken < text.size()) {
        const unsigned char next = byte(at + taken);
        const bool fits = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) break;
        ++taken;
    }
    return taken == length ? static_cast<std::ptrdiff_t>(length) : -static_cast<std::ptrdiff_t>(taken);
}

// `utf8proc_map` allocates its result with malloc, so it must go back through free, not delete.
struct FreeDeleter {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

}  // namespace

bool isValidUTF8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto length = sequenceAt(text, at);
        if (length < 0) return false;
        at += static_cast<std::size_t>(length);
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto length = sequenceAt(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            text.append(replacementCharacter);
            // The negated length is at least 1, so the loop advances on bad input too, with one
            // replacement per ill-formed subpart.
            at += static_cast<std::size_t>(-length);
        }
    }
    return text;
}

std::string withoutControlCharacters(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    const auto* bytes = bytesOf(text);
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(bytes + at, size - at, &codepoint);
        if (length <= 0) break;  // not valid text: nothing more is kept
        const auto category = utf8proc_category(codepoint);
        // The zero-width non-joiner and joiner are format characters too, but they shape words in
        // some scripts and hold emoji sequences together. Tabs and line breaks are in category CC
        // and do get dropped.
        const bool joiner = codepoint == 0x200C || codepoint == 0x200D;
        const bool dropped = category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_ZL ||
                             category == UTF8PROC_CATEGORY_ZP ||
                             (category == UTF8PROC_CATEGORY_CF && !joiner);
        if (!dropped)
            kept.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length)));
        at += length;
    }
    return kept;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    // Carried from call to call because some breaks depend on more than two neighbours, such as
    // flags made of paired regional indicators. It must start at 0 for each text.
    utf8proc_int32_t state = 0;
    // Negative means no codepoint has been read, so no break is tested before the first one and no
    // empty cluster arises.
    utf8proc_int32_t previous = -1;
    std::size_t clusterStart = 0;
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(bytesOf(text) + at, size - at, &codepoint);
        if (length <= 0) {
            // Not valid UTF-8: the rest is one opaque piece rather than a split sequence.
            break;
        }
        const auto position = static_cast<std::size_t>(at);
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            clusters.push_back(text.substr(clusterStart, position - clusterStart));
            clusterStart = position;
        }
        previous = codepoint;
        at += length;
    }
    // Closes the last cluster, which no later break would do. After invalid bytes it also holds
    // the cluster still open: "ab" followed by FF yields "a" and then "b" with the FF.
    if (clusterStart < text.size()) clusters.push_back(text.substr(clusterStart));
    return clusters;
}

std::string canonical(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    utf8proc_uint8_t* mapped = nullptr;
    // Composes, so "e" plus U+0301 (65 CC 81) becomes "é" (C3 A9). The length is passed
    // explicitly, so an embedded NUL does not end the text.
    const auto length = utf8proc_map(bytesOf(text), static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                     static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    // Takes ownership before the check below, so each return path frees the buffer.
    const std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owner(mapped);
    // Text that cannot be mapped stands for itself, so the comparisons fall back to its raw bytes.
    if (length < 0 || mapped == nullptr) return std::string(text);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Composition leaves ASCII unchanged, so two differing ASCII texts cannot become equal.
    if (isASCII(a) && isASCII(b)) return false;
    return canonical(a) == canonical(b);
}

bool canonicallyLess(std::string_view a, std::string_view b) {
    // Gives the same order as the composed path without allocating, which keeps the ordering
    // consistent when ASCII and other texts are sorted together.
    if (isASCII(a) && isASCII(b)) return a < b;
    return canonical(a) < canonical(b);
}

}  // namespace orvo::unicode
