// The update feed as the server sends it: any document either gives nothing or a notice whose
// fields hold what the type promises, and deciding whether to offer it never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "OrvoCore/UpdateFeed.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)UpdateFeed::isSecurePage(text);

    const std::optional<UpdateNotice> notice = UpdateFeed::parse(ByteView(data, size));
    if (!notice) return 0;
    if (!AppVersion::parse(notice->version) || !UpdateFeed::isSecurePage(notice->page)) std::abort();
    if (notice->minimumSystem && !AppVersion::parse(*notice->minimumSystem)) std::abort();
    // Never offered to the version it announces, nor to a later one.
    if (UpdateFeed::isNewer(*notice, notice->version, "14.5")) std::abort();
    (void)UpdateFeed::isNewer(*notice, "0.1.0", notice->minimumSystem.value_or("1"));
    return 0;
}
