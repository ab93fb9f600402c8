#pragma once

#include "platform/Clock.h"

namespace orvo::sim {

// Time that moves only when a test moves it. Uptime starts well above zero, as on a machine that
// has been running for a while, because the logic treats a time of 0 as "never".
class VirtualClock : public Clock {
public:
    static constexpr double startUptime = 1000.0;
    static constexpr double startNow = 1709280000.0;  // 2024-03-01 08:00:00 UTC

    double uptime() const override { return uptime_; }
    double now() const override { return uptime_ + wallMinusUptime_; }
    double utcOffset() const override { return utcOffset_; }

    // Moves both clocks forward; a negative amount is ignored (uptime never goes back). Prefer
    // VirtualRunLoop::advance, which also runs the timers that fall due on the way.
    void advance(double seconds) {
        if (seconds > 0) uptime_ += seconds;
    }
    // Moves both clocks to the given uptime, if it lies ahead.
    void advanceTo(double uptime) {
        if (uptime > uptime_) uptime_ = uptime;
    }
    // Sets the wall clock, as when the user changes the date; uptime is not affected.
    void setNow(double secondsSince1970) { wallMinusUptime_ = secondsSince1970 - uptime_; }
    void setUtcOffset(double seconds) { utcOffset_ = seconds; }

private:
    double uptime_ = startUptime;
    double wallMinusUptime_ = startNow - startUptime;
    double utcOffset_ = 0;
};

}  // namespace orvo::sim
