/*
 * Turns timestamped samples into single tap and twist events. Both detectors keep a short history
 * and the time of their last event between calls, so each stream needs its own instance, fed in
 * time order. A tap is judged against the calm before it, a twist against the oldest orientation
 * still held.
 */
#include "OrvoCore/BudsDetectors.h"

#include <algorithm>
#include <cmath>

namespace orvo {

bool BudsTapDetector::feed(double rotation, const Vector& accel, double at) {
    double jerk = 0;
    if (lastAccel) {
        const double dx = accel[0] - (*lastAccel)[0];
        const double dy = accel[1] - (*lastAccel)[1];
        const double dz = accel[2] - (*lastAccel)[2];
        jerk = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    lastAccel = accel;

    // The calm span is judged on the samples from before this one; the jolt and its immediate lead-in
    // (younger than `lead`) stay out of it.
    std::size_t calmCount = 0;
    double maxJerk = -std::numeric_limits<double>::infinity();
    double maxRotation = -std::numeric_limits<double>::infinity();
    for (const auto& sample : history) {
        const double age = at - sample.t;
        if (age >= lead && age <= window) {
            ++calmCount;
            maxJerk = std::max(maxJerk, sample.jerk);
            maxRotation = std::max(maxRotation, sample.rotation);
        }
    }

    history.push_back({at, rotation, jerk});
    std::erase_if(history, [at](const Sample& sample) { return at - sample.t > 1; });

    // At least three samples must fall in the calm span, so no tap can fire right after the start.
    // With the defaults, a sample at 1.0 s is judged on those from about 0.6 to 0.92 s.
    if (calmCount <= 2) return false;
    if (!(at - lastFired > cooldown)) return false;
    const bool normal = jerk >= threshold && maxJerk < calmJerk && maxRotation < calmRotation;
    const bool strong = jerk >= strongThreshold && maxJerk < strongCalmJerk;
    if (!normal && !strong) return false;
    lastFired = at;
    return true;
}

bool BudsTwistDetector::feed(const Quaternion& q, double at, const BudsAim& aim) {
    history.push_back({at, q});
    std::erase_if(history, [this, at](const Entry& entry) { return at - entry.t > window; });

    if (!(at - lastFired > cooldown)) return false;
    // The entry just added may be the only one, and a twist needs an earlier one to measure from.
    if (history.empty() || !(history.front().t < at)) return false;
    const double degrees = aim.twist(history.front().q, q);
    if (!(std::abs(degrees) >= threshold)) return false;
    lastFired = at;
    history.clear();
    return true;
}

}  // namespace orvo
