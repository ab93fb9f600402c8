#include "OrvoCore/MotionSmoother.h"

#include <algorithm>
#include <cmath>

namespace orvo {

void MotionSmoother::push(double x, double y, double at) {
    const double keep = 3 * velocityWindow_;
    std::erase_if(samples_, [&](const Sample& s) { return at - s.time > keep; });
    // Appended after the sweep so that a negative window cannot drop the sample just taken.
    samples_.push_back({at, x, y});
}

MotionSmoother::Point MotionSmoother::velocity() const {
    const Sample& latest = samples_.back();
    for (auto it = samples_.rbegin() + 1; it != samples_.rend(); ++it) {
        const double dt = latest.time - it->time;
        // dt must also be positive: with a zero window, samples taken at the same instant would
        // otherwise divide by zero.
        if (dt >= velocityWindow_ && dt > 0) {
            return {(latest.x - it->x) / dt, (latest.y - it->y) / dt};
        }
    }
    return {0, 0};
}

std::optional<MotionSmoother::Point> MotionSmoother::position(double at) {
    if (samples_.empty()) return std::nullopt;
    const Sample& latest = samples_.back();
    Point result{latest.x, latest.y};
    if (shown_) {
        const Point v = velocity();
        const double age = at - latest.time;
        const double lead = age >= 0 ? std::min(maxLead_, age) : std::min(maxLead_, 0.0);
        const Point target{latest.x + lead * v.x, latest.y + lead * v.y};
        const double alpha =
            followTime_ > 0 ? 1 - std::exp(-std::max(at - shown_->time, 0.0) / followTime_) : 1;
        result = {shown_->x + alpha * (target.x - shown_->x), shown_->y + alpha * (target.y - shown_->y)};
    }
    shown_ = Sample{at, result.x, result.y};
    return result;
}

void MotionSmoother::reset() {
    samples_.clear();
    shown_.reset();
}

}  // namespace orvo
