/*
 * Reads a version feed into a notice, and decides whether to offer that notice and when a check is
 * due. parse gives a notice only when its version passes AppVersion::parse and its page passes
 * isSecurePage, yet it stores the texts as they were written. isNewer therefore parses the
 * versions again to compare them as numbers. shouldCheck stands apart and works from times alone.
 */
#include "OrvoCore/UpdateFeed.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvo {

namespace {

constexpr std::size_t maximumComponents = 4;
// Six digits keep a component at 999999 or below, so the sum built up in AppVersion::parse cannot
// overflow an int.
constexpr std::size_t maximumDigits = 6;

// Only text is folded, so lowerCase must already be in lower case.
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerCase) {
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

std::string_view rangeText(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) return {};
    return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

// The string under key, when the object has one.
const std::string* stringMember(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

std::optional<AppVersion> AppVersion::parse(std::string_view text) {
    std::vector<int> parts;
    std::size_t start = 0;
    while (true) {
        // After the last dot find gives npos, which min turns into the end of the text. A trailing
        // dot still leads to one more, empty piece, so "1." is rejected, as is an empty text.
        const std::size_t stop = std::min(text.find('.', start), text.size());
        const std::string_view piece = text.substr(start, stop - start);
        if (piece.empty() || piece.size() > maximumDigits || parts.size() == maximumComponents)
            return std::nullopt;
        int value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        parts.push_back(value);
        if (stop == text.size()) break;
        start = stop + 1;
    }
    while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
    // 1.2.0 arrives here as 1, 2. The defaulted equality compares the vectors as they are, so
    // without the trimming 1.2 and 1.2.0 would be unequal although neither is less.
    return AppVersion(std::move(parts));
}

std::strong_ordering AppVersion::operator<=>(const AppVersion& other) const {
    const std::size_t length = std::max(parts_.size(), other.parts_.size());
    for (std::size_t i = 0; i < length; ++i) {
        // Numbers are compared, not digits: 1.10 comes after 1.9.
        const int mine = i < parts_.size() ? parts_[i] : 0;
        const int theirs = i < other.parts_.size() ? other.parts_[i] : 0;
        if (mine != theirs) return mine <=> theirs;
    }
    return std::strong_ordering::equal;
}

namespace UpdateFeed {

bool isSecurePage(std::string_view page) {
    UriUriA uri;
    const char* errorPosition = nullptr;
    // The explicit end keeps an embedded NUL from cutting the text short: it is simply invalid.
    if (uriParseSingleUriExA(&uri, page.data(), page.data() + page.size(), &errorPosition) != URI_SUCCESS) {
        return false;
    }
    // Worked out before the free below, while the ranges in uri may still be read.
    const bool secure =
        equalsIgnoringAsciiCase(rangeText(uri.scheme), "https") && !rangeText(uri.hostText).empty();
    uriFreeUriMembersA(&uri);
    return secure;
}

std::optional<UpdateNotice> parse(ByteView data) {
    if (data.size() > maximumBytes) return std::nullopt;
    // Without exceptions: a document that is not JSON, or not valid UTF-8, comes back discarded.
    const nlohmann::json document = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;

    const std::string* version = stringMember(document, "version");
    if (version == nullptr || !AppVersion::parse(*version)) return std::nullopt;

    const std::string* page = stringMember(document, "page");
    if (page == nullptr || !isSecurePage(*page)) return std::nullopt;

    // A missing or malformed minimum is dropped, and the notice still stands without it.
    std::optional<std::string> minimumSystem;
    if (const std::string* minimum = stringMember(document, "minimumSystem");
        minimum && AppVersion::parse(*minimum)) {
        minimumSystem = *minimum;
    }
    // The texts are copied here, since the pointers reach into document, which ends with this
    // function.
    return UpdateNotice{*version, *page, std::move(minimumSystem)};
}

bool isNewer(const UpdateNotice& notice, std::string_view current, std::string_view system) {
    const auto offered = AppVersion::parse(notice.version);
    const auto running = AppVersion::parse(current);
    if (!offered || !running || !(*running < *offered)) return false;
    if (!notice.minimumSystem) return true;
    const auto minimum = AppVersion::parse(*notice.minimumSystem);
    if (!minimum) return true;
    // A system version that cannot be read does not hold the update back.
    const auto installed = AppVersion::parse(system);
    return !(installed && *installed < *minimum);
}

bool shouldCheck(std::optional<double> lastChecked, double now) {
    if (!lastChecked) return true;
    // With the interval of 86400, an elapsed time of 86399 means no check and 86400 means one is
    // due.
    const double elapsed = now - *lastChecked;
    // Negative: the clock went backwards. Not a number (a damaged stored date): check rather
    // than never again.
    return !(elapsed >= 0 && elapsed < checkInterval);
}

}  // namespace UpdateFeed

}  // namespace orvo
