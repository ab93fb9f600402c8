/*
 * Turns a controller's identifier and raw display name into a bounded identity, converts it to and
 * from a byte record, and derives the hexadecimal text and short code from the id. The constructor
 * and decode both pass the name through limitedName, so data() can append the stored bytes
 * unchanged. The functions at the end pack a verdict into two bytes and read back only defined
 * values.
 */
#include "OrvoCore/ControllerIdentity.h"

#include <utf8proc.h>

#include <array>

#include "OrvoCore/UnicodeText.h"

namespace orvo {

namespace {

constexpr std::size_t codeCharacters = 4;

}  // namespace

std::string ControllerIdentity::limitedName(std::string_view displayName) {
    const std::string text = unicode::withoutControlCharacters(unicode::repairedUTF8(displayName));
    // Measured after the repair, because U+FFFD takes three bytes and can make the text longer
    // than the input.
    if (text.size() <= ControllerIdentity::maxNameBytes) return text;
    std::string kept;
    for (const auto character : unicode::graphemeClusters(text)) {
        // With 46 bytes kept, a 3-byte character is passed over but a later 2-byte one still fills
        // the limit.
        if (kept.size() + character.size() <= ControllerIdentity::maxNameBytes) kept.append(character);
        if (kept.size() == ControllerIdentity::maxNameBytes) break;  // nothing more can fit
    }
    return kept;
}

namespace {

std::string upperCased(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(bytes + at, size - at, &codepoint);
        if (length <= 0) break;  // cannot happen for repaired text
        std::array<utf8proc_uint8_t, 4> encoded{};
        // The upper-case form may differ in encoded length, so the read position advances by
        // length, not by written.
        const auto written = utf8proc_encode_char(utf8proc_toupper(codepoint), encoded.data());
        result.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written));
        at += length;
    }
    return result;
}

}  // namespace

ControllerIdentity::ControllerIdentity(std::uint64_t identifier, std::string_view displayName)
    : id(identifier), name(limitedName(displayName)) {}

std::optional<ControllerIdentity> ControllerIdentity::decode(ByteView data) {
    const std::optional<std::uint64_t> identifier = readBigEndian64(data);
    if (!identifier || *identifier == 0) return std::nullopt;
    // Cannot run past the end, since an identifier was read; exactly 8 bytes give an empty name.
    const auto nameBytes = data.subspan(bigEndian64Size);
    return ControllerIdentity(
        *identifier, std::string_view(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size()));
}

Bytes ControllerIdentity::data() const {
    Bytes record;
    record.reserve(bigEndian64Size + name.size());
    appendBigEndian64(record, id);
    record.insert(record.end(), name.begin(), name.end());
    return record;
}

std::string ControllerIdentity::idText() const {
    return text(id);
}

std::string ControllerIdentity::text(std::uint64_t identifier) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string result(16, '0');
    for (std::size_t i = 0; i < result.size(); ++i) {
        // Fills from the right, lowest four bits first: for 0x1A2B, i = 0 writes 'b' at index 15
        // and i = 3 writes '1' at index 12.
        result[result.size() - 1 - i] = digits[(identifier >> (4 * i)) & 0xF];
    }
    return result;
}

std::string ControllerIdentity::code() const {
    return code(idText());
}

std::string ControllerIdentity::code(std::string_view ofIDText) {
    const std::string repaired = unicode::repairedUTF8(ofIDText);
    const auto characters = unicode::graphemeClusters(repaired);
    // Also keeps the subtraction below from wrapping on short or empty text.
    if (characters.size() <= codeCharacters) return upperCased(repaired);
    // The clusters point into repaired, so the pointer difference is a byte offset: 12 for a
    // 16-digit id text.
    const auto start =
        static_cast<std::size_t>(characters[characters.size() - codeCharacters].data() - repaired.data());
    return upperCased(std::string_view(repaired).substr(start));
}

std::optional<LinkVerdict> linkVerdictFromRaw(std::uint8_t raw) {
    // A plain range test suffices only while the verdict values stay contiguous.
    if (raw < rawValue(LinkVerdict::approved) || raw > rawValue(LinkVerdict::needsPairing))
        return std::nullopt;
    return static_cast<LinkVerdict>(raw);
}

Bytes stateData(LinkVerdict verdict) {
    return {verdictMessageTag, rawValue(verdict)};
}

std::optional<LinkVerdict> linkVerdictFromStateData(ByteView data) {
    if (data.size() < 2 || data[0] != verdictMessageTag) return std::nullopt;
    return linkVerdictFromRaw(data[1]);
}

}  // namespace orvo
