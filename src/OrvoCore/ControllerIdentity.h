#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCore/Bytes.h"

namespace orvo {

// Who a controller is: the identifier it chose and its display name. The identity text of the
// identifier is the controller's key everywhere on the receiver.
struct ControllerIdentity {
    static constexpr std::size_t maxNameBytes = 48;

    std::uint64_t id = 0;
    std::string name;  // valid UTF-8, at most maxNameBytes bytes

    // The name as limitedName gives it.
    ControllerIdentity(std::uint64_t identifier, std::string_view displayName);

    // A name from a controller made safe to store, show and log: ill-formed UTF-8 replaced with
    // U+FFFD, control and format characters (a right-to-left override, say) removed, then whole
    // user-perceived characters kept while they fit in maxNameBytes; one that does not fit is
    // skipped and later, shorter ones may still follow. Every link names controllers with it.
    static std::string limitedName(std::string_view displayName);

    // Identity record: 8-byte big-endian id, then the name in UTF-8 up to the end. No value when
    // shorter than 8 bytes or when the id is 0; a bad name never makes it fail.
    static std::optional<ControllerIdentity> decode(ByteView data);
    Bytes data() const;

    // 16 lower-case hexadecimal digits with leading zeros.
    std::string idText() const;
    static std::string text(std::uint64_t identifier);

    // The short code users compare on both devices: the last four characters of the identity
    // text, upper-cased.
    std::string code() const;
    static std::string code(std::string_view ofIDText);

    bool operator==(const ControllerIdentity&) const = default;
};

// The receiver's answer to a controller that presented its identity.
enum class LinkVerdict : std::uint8_t {
    approved = 1,
    pending = 2,
    denied = 3,
    needsPairing = 4,
};

constexpr std::uint8_t rawValue(LinkVerdict verdict) {
    return static_cast<std::uint8_t>(verdict);
}
std::optional<LinkVerdict> linkVerdictFromRaw(std::uint8_t raw);

// Verdict message on the controller state characteristic: [2, raw value]. Byte 0 tells it apart
// from the receiver state record, which starts with 1.
inline constexpr std::uint8_t verdictMessageTag = 2;
Bytes stateData(LinkVerdict verdict);
// Bytes after the second are ignored.
std::optional<LinkVerdict> linkVerdictFromStateData(ByteView data);

}  // namespace orvo
