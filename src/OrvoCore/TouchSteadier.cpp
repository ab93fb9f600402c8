/*
 * Decides after a press whether moves hold the cursor, end the hold or pass through. begin stores
 * the press and arms the hold; move ends it once, by time or by angle. clickPoint measures from
 * the same press time but ignores whether the hold has ended.
 */
#include "OrvoCore/TouchSteadier.h"

#include <cmath>

#include "OrvoCore/PointerMapper.h"

namespace orvo {

void TouchSteadier::begin(double yaw, double pitch, double atX, double atY, double at) {
    anchorX_ = atX;
    anchorY_ = atY;
    downTime_ = at;
    downYaw_ = yaw;
    downPitch_ = pitch;
    started_ = true;
    holding_ = true;
}

TouchSteadier::Decision TouchSteadier::move(double yaw, double pitch, double at) {
    if (!started_ || !holding_) return Decision::follow;
    if (at - downTime_ >= config_.holdSeconds) {
        holding_ = false;
        return Decision::release;
    }
    // Wrapped, so that crossing the end of the yaw range is not taken for a large turn.
    const double yawChange = PointingMath::wrapYawDifference(yaw - downYaw_);
    const double distance = std::hypot(yawChange, pitch - downPitch_);
    if (distance >= config_.breakAwayDegrees) {
        holding_ = false;
        return Decision::release;
    }
    return Decision::hold;
}

std::optional<TouchSteadier::Point> TouchSteadier::clickPoint(double at) const {
    if (started_ && config_.clickWindowSeconds >= at - downTime_) return Point{anchorX_, anchorY_};
    return std::nullopt;
}

}  // namespace orvo
