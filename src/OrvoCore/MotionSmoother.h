#pragma once

#include <optional>
#include <vector>

namespace orvo {

// Smooths a moving 2-D position and leads it slightly along its recent motion. The approach is
// exponential in time, so the result does not depend on how often position(at:) is called.
class MotionSmoother {
public:
    struct Sample {
        double time;
        double x;
        double y;
        bool operator==(const Sample&) const = default;
    };
    struct Point {
        double x;
        double y;
        bool operator==(const Point&) const = default;
    };

    MotionSmoother(double followTime, double maxLead, double velocityWindow)
        : followTime_(followTime), maxLead_(maxLead), velocityWindow_(velocityWindow) {}

    double followTime() const { return followTime_; }
    double maxLead() const { return maxLead_; }
    double velocityWindow() const { return velocityWindow_; }
    const std::vector<Sample>& samples() const { return samples_; }
    // The last position returned, with the time it was asked for.
    const std::optional<Sample>& shown() const { return shown_; }
    bool isActive() const { return !samples_.empty(); }

    void push(double x, double y, double at);
    // No value before the first push.
    std::optional<Point> position(double at);
    void reset();

    bool operator==(const MotionSmoother&) const = default;

private:
    Point velocity() const;

    double followTime_;
    double maxLead_;
    double velocityWindow_;
    std::vector<Sample> samples_;
    std::optional<Sample> shown_;
};

}  // namespace orvo
