#pragma once

#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "OrvoCore/BudsAim.h"

namespace orvo {

// Recognises a tap on the buds case: a jolt in acceleration out of a calm moment. Rotation is the length
// of the rotation-rate vector, acceleration the raw triple, both in the units of BudsProtocol::motion.
// Times are monotonic seconds supplied by the caller.
struct BudsTapDetector {
    using Vector = std::array<double, 3>;

    struct Sample {
        double t = 0;
        double rotation = 0;
        double jerk = 0;
        bool operator==(const Sample&) const = default;
    };

    double threshold = 12;        // jerk needed for a normal tap
    double calmJerk = 3;          // every calm-span jerk must be below this (normal tap)
    double calmRotation = 2.5;    // every calm-span rotation must be below this (normal tap)
    double strongThreshold = 25;  // jerk needed for a strong tap
    double strongCalmJerk = 10;   // every calm-span jerk must be below this (strong tap)
    double lead = 0.08;           // s: the calm span ends this long before the judged sample
    double window = 0.4;          // s: and starts this long before it
    double cooldown = 0.6;        // s: no second tap within this time
    std::vector<Sample> history;  // samples of the last second
    std::optional<Vector> lastAccel;
    double lastFired = -std::numeric_limits<double>::infinity();

    // True when this sample completes a tap.
    bool feed(double rotation, const Vector& accel, double at);

    bool operator==(const BudsTapDetector&) const = default;
};

// Recognises a quick twist of the buds about their pointing direction, in either direction.
struct BudsTwistDetector {
    struct Entry {
        double t = 0;
        Quaternion q;
        bool operator==(const Entry&) const = default;
    };

    double window = 0.35;        // s: how far back the twist is measured
    double threshold = 45;       // degrees
    double cooldown = 1.2;       // s: no second twist within this time
    std::vector<Entry> history;  // orientations of the last window
    double lastFired = -std::numeric_limits<double>::infinity();

    // True when a twist is recognised; aim supplies the pointing axis.
    bool feed(const Quaternion& q, double at, const BudsAim& aim);

    bool operator==(const BudsTwistDetector&) const = default;
};

}  // namespace orvo
