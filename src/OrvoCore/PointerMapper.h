#pragma once

namespace orvo {

// How far the pointer moves per degree and how strongly it is smoothed.
struct PointerConfig {
    double degreesAcrossWidth;  // rotation that sweeps the full width
    double smoothing;           // fraction of the remaining distance covered per update; 1 = none

    bool operator==(const PointerConfig&) const = default;
};

// One pointing session: the angles and point at the press, and the smoothed pointer position.
// Screen points, origin top left, y downward.
struct PointerState {
    double referenceYaw = 0;
    double referencePitch = 0;
    double anchorX = 0;
    double anchorY = 0;
    double x = 0;
    double y = 0;

    bool operator==(const PointerState&) const = default;
};

// Maps changes of controller angle to a pointer position on an area of the given size.
// Immutable once made; a new screen or new settings make a new mapper.
class PointerMapper {
public:
    PointerMapper(PointerConfig config, double screenWidth, double screenHeight)
        : config_(config), screenWidth_(screenWidth), screenHeight_(screenHeight) {}

    const PointerConfig& config() const { return config_; }
    double screenWidth() const { return screenWidth_; }
    double screenHeight() const { return screenHeight_; }

    // Starts a session with the pointer in the middle of the area.
    PointerState begin(double yaw, double pitch) const;
    // Starts a session with the pointer at the given point (clamped into the area).
    PointerState begin(double yaw, double pitch, double atX, double atY) const;
    // The next state for new angles. Angles that are not finite leave the state as it is.
    PointerState update(const PointerState& state, double yaw, double pitch) const;

    bool operator==(const PointerMapper&) const = default;

private:
    PointerConfig config_;
    double screenWidth_;
    double screenHeight_;
};

namespace PointingMath {

struct YawPitch {
    double yaw;    // degrees
    double pitch;  // degrees, up positive

    bool operator==(const YawPitch&) const = default;
};

// Angles of a direction vector: yaw = atan2(x, y), pitch = asin(z clamped to -1...1).
YawPitch yawPitch(double directionX, double directionY, double directionZ);

// A yaw difference folded into -180...180 (both ends kept as they are), so that turning
// through the sensor frame's ±180° seam does not make the pointer jump.
double wrapYawDifference(double difference);

}  // namespace PointingMath

}  // namespace orvo
