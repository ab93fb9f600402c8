#include "OrvoCore/PointerMapper.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvo {

namespace {

// Width or height as used for placing the pointer: a size that is not a positive finite number
// is an empty area, so the pointer sits at 0 instead of outside the area or at NaN.
double extent(double size) {
    return std::isfinite(size) && size > 0 ? size : 0;
}

// v if 0 < v else 0 (NaN included), then at most limit.
double clampToArea(double v, double limit) {
    return std::min(v > 0 ? v : 0.0, limit);
}

constexpr double degrees(double radians) {
    return radians * 180.0 / std::numbers::pi;
}

}  // namespace

PointerState PointerMapper::begin(double yaw, double pitch) const {
    const double width = extent(screenWidth_);
    const double height = extent(screenHeight_);
    return begin(yaw, pitch, width / 2, height / 2);
}

PointerState PointerMapper::begin(double yaw, double pitch, double atX, double atY) const {
    const double anchorX = clampToArea(atX, extent(screenWidth_));
    const double anchorY = clampToArea(atY, extent(screenHeight_));
    return PointerState{yaw, pitch, anchorX, anchorY, anchorX, anchorY};
}

PointerState PointerMapper::update(const PointerState& state, double yaw, double pitch) const {
    const double width = extent(screenWidth_);
    const double height = extent(screenHeight_);
    const double span = config_.degreesAcrossWidth;
    // Without a usable span the pointer cannot move; it settles on the anchor.
    const double scale = std::isfinite(span) && span > 0 ? width / span : 0;

    const double yawChange = PointingMath::wrapYawDifference(yaw - state.referenceYaw);
    const double pitchChange = pitch - state.referencePitch;
    // A NaN or infinite angle (or reference) would poison the position for the whole session.
    if (!std::isfinite(yawChange) || !std::isfinite(pitchChange)) return state;

    const double targetX = clampToArea(state.anchorX + yawChange * scale, width);
    const double targetY = clampToArea(state.anchorY - pitchChange * scale, height);

    // Kept within 0...1 so that the pointer stays between its position and the clamped target,
    // i.e. inside the area.
    const double smoothing = std::isnan(config_.smoothing) ? 1.0 : std::clamp(config_.smoothing, 0.0, 1.0);

    PointerState next = state;
    next.x = state.x + smoothing * (targetX - state.x);
    next.y = state.y + smoothing * (targetY - state.y);
    return next;
}

namespace PointingMath {

YawPitch yawPitch(double directionX, double directionY, double directionZ) {
    return YawPitch{degrees(std::atan2(directionX, directionY)),
                    degrees(std::asin(std::clamp(directionZ, -1.0, 1.0)))};
}

double wrapYawDifference(double difference) {
    double d = std::fmod(difference, 360.0);  // keeps the sign of the dividend
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    return d;
}

}  // namespace PointingMath

}  // namespace orvo
