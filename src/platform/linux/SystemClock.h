#pragma once

#include <atomic>
#include <limits>

#include "platform/Clock.h"

namespace orvo::desktop {

// The machine's clocks: uptime from the monotonic clock, now from the wall clock, and the local
// zone's offset as the C library knows it (TZ or /etc/localtime).
class SystemClock : public Clock {
public:
    double uptime() const override;
    double now() const override;
    double utcOffset() const override;

private:
    // Uptime of the last look for a changed zone.
    mutable std::atomic<double> zoneChecked_{-std::numeric_limits<double>::infinity()};
};

}  // namespace orvo::desktop
