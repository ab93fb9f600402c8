// Version texts from the feed and from the system: two texts split at the first newline. Parsed
// versions keep their stated shape and order consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "OrvoCore/UpdateFeed.h"

using namespace orvo;

namespace {

// Aborts unless there are one to four parts, each from 0 to 999999, with no trailing zero unless
// it is the only part: {0} passes, {1, 2, 0} does not.
void checkShape(const AppVersion& version) {
    const auto& parts = version.parts();
    if (parts.empty() || parts.size() > 4) std::abort();
    if (parts.size() > 1 && parts.back() == 0) std::abort();
    for (int part : parts)
        if (part < 0 || part > 999999) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string_view first = text.substr(0, split);
    // Without a newline, split is npos and first is the whole input. The check is needed because
    // npos + 1 wraps to 0, which would make second a copy of first.
    const std::string_view second = split == std::string_view::npos ? "" : text.substr(split + 1);

    const std::optional<AppVersion> a = AppVersion::parse(first);
    const std::optional<AppVersion> b = AppVersion::parse(second);
    if (a) checkShape(*a);
    if (b) checkShape(*b);
    if (a && b) {
        const auto forward = *a <=> *b;
        const auto backward = *b <=> *a;
        // Swapping the operands must flip the sign, and equality must hold both ways.
        if ((forward == 0) != (backward == 0) || (forward < 0) != (backward > 0)) std::abort();
        if ((forward == 0) != (*a == *b)) std::abort();
    }
    if (a) {
        // The notice carries the same version text that isNewer is given to compare with, so it
        // must never count as newer, with or without a minimum system.
        UpdateNotice notice{std::string(first), "https://example.invalid/", std::nullopt};
        if (b) notice.minimumSystem = std::string(second);
        if (UpdateFeed::isNewer(notice, first, second)) std::abort();
    }
    return 0;
}
