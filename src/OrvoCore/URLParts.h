#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// The parts of an absolute URL (RFC 3986) that decide how it may be fetched.
struct URLParts {
    std::string scheme;  // lower-cased
    std::string host;    // as written; empty for "file:///path" or "https:path"

    // None when the text is not an absolute URL: no scheme, characters a URL may not hold
    // (spaces included, so surrounding white space makes it invalid), or a malformed part.
    static std::optional<URLParts> parse(std::string_view text);

    bool operator==(const URLParts&) const = default;
};

}  // namespace orvo
