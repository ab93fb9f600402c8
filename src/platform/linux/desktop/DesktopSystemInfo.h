#pragma once

#include <string>
#include <string_view>

#include "platform/SystemInfo.h"

namespace orvo::desktop {

// Facts about the running Linux system. Its version is the kernel's release: every Linux system
// has one, in the same numbering, whereas distributions number (or do not number) their releases
// each their own way.
class DesktopSystemInfo : public SystemInfo {
public:
    DesktopSystemInfo();

    std::string operatingSystemVersion() const override { return version_; }

    // "6.1.0-18-amd64" → "6.1.0": the leading numbers, up to three, padded with zeros to three;
    // "0.0.0" when the release starts with no number.
    static std::string versionFromRelease(std::string_view release);

private:
    std::string version_;
};

}  // namespace orvo::desktop
