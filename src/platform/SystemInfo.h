#pragma once

#include <string>

namespace orvo {

// Facts about the running operating system.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    // The system's version as major, minor and patch numbers in decimal joined by full stops
    // ("14.5.0"), compared with the lowest system an announced update runs on.
    virtual std::string operatingSystemVersion() const = 0;
};

}  // namespace orvo
