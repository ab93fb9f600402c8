/*
 * Reads the kernel release once, at construction, and reduces its text to the three-number version
 * that later queries return.
 */
#include "platform/linux/desktop/DesktopSystemInfo.h"

#include <sys/utsname.h>

#include <algorithm>

namespace orvo::desktop {

DesktopSystemInfo::DesktopSystemInfo() {
    utsname names{};
    // A failed uname gives an empty release, which versionFromRelease turns into "0.0.0".
    version_ = versionFromRelease(uname(&names) == 0 ? std::string_view(names.release) : std::string_view());
}

// "6.05.x" gives "6.5.0": the "x" yields no digits, so the third part keeps its "0".
std::string DesktopSystemInfo::versionFromRelease(std::string_view release) {
    std::string parts[3] = {"0", "0", "0"};
    std::size_t pos = 0;
    for (std::string& part : parts) {
        std::size_t end = pos;
        while (end < release.size() && release[end] >= '0' && release[end] <= '9') ++end;
        if (end == pos) break;
        part = std::string(release.substr(pos, end - pos));
        // Leading zeros would make "05" differ from "5" when compared as text elsewhere.
        part.erase(0, std::min(part.find_first_not_of('0'), part.size() - 1));
        if (end >= release.size() || release[end] != '.') break;
        pos = end + 1;
    }
    return parts[0] + "." + parts[1] + "." + parts[2];
}

}  // namespace orvo::desktop
