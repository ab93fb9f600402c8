#include "OrvoCore/URLParts.h"

#include <uriparser/Uri.h>

namespace orvo {

namespace {

std::string rangeText(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) return {};
    return std::string(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

}  // namespace

std::optional<URLParts> URLParts::parse(std::string_view text) {
    UriUriA uri;
    const char* errorPosition = nullptr;
    // The explicit end keeps an embedded NUL from cutting the text short: it is simply invalid.
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPosition) != URI_SUCCESS) {
        return std::nullopt;
    }
    URLParts parts{rangeText(uri.scheme), rangeText(uri.hostText)};
    uriFreeUriMembersA(&uri);
    if (parts.scheme.empty()) return std::nullopt;  // a relative reference
    for (char& c : parts.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return parts;
}

}  // namespace orvo
