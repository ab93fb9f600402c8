#pragma once

#include <string>

#include "platform/SystemInfo.h"

namespace orvo::sim {

// System facts a test sets freely.
class SimSystemInfo : public SystemInfo {
public:
    std::string operatingSystemVersion() const override { return version; }

    std::string version = "14.5.0";
};

}  // namespace orvo::sim
