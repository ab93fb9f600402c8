#include "OrvoCore/TiltStepper.h"

#include <cmath>
#include <limits>

namespace orvo {

int TiltStepper::update(double pitch) {
    if (!anchor_) return 0;
    const double steps = std::trunc((pitch - *anchor_) / degreesPerStep_);
    // A zero step size or a non-numeric pitch gives no usable count; converting it to int would be
    // undefined, so it counts as no step and the anchor stays.
    if (!std::isfinite(steps) || steps == 0) return 0;
    constexpr double lowest = std::numeric_limits<int>::min();
    constexpr double highest = std::numeric_limits<int>::max();
    const int whole = static_cast<int>(std::fmin(std::fmax(steps, lowest), highest));
    *anchor_ += whole * degreesPerStep_;
    return whole;
}

}  // namespace orvo
