#pragma once

namespace orvo {

// The two clocks the logic reads. No component reads a system clock directly, so the simulated
// platform can run every timing in virtual time.
class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic seconds since some fixed point (boot); never goes back. Pointing, watchdogs,
    // statistics and gestures measure with it.
    virtual double uptime() const = 0;
    // Wall-clock seconds since 1970-01-01 UTC; may jump when the user sets the clock.
    virtual double now() const = 0;
    // Seconds east of UTC of the local time zone at the present moment (Seoul: +32400), so local
    // times of day can be formatted without reading the system's zone.
    virtual double utcOffset() const = 0;
};

}  // namespace orvo
