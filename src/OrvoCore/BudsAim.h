#pragma once

#include <array>
#include <optional>

namespace orvo {

// An orientation as the buds report it; not necessarily of unit length.
struct Quaternion {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 1;

    // Row-major rotation matrix (element 3*i + j is row i, column j) of the normalised quaternion; a
    // quaternion too short (or not finite) to normalise counts as the identity. It turns a vector in the
    // buds' frame into the world frame, where z points up.
    std::array<double, 9> matrix() const;

    bool operator==(const Quaternion&) const = default;
};

// Turns buds orientations into yaw and pitch in degrees relative to a reference direction.
class BudsAim {
public:
    using Axis = std::array<double, 3>;

    struct Angles {
        double yaw = 0;
        double pitch = 0;
        bool operator==(const Angles&) const = default;
    };

    // Half-widths of the output box, in degrees.
    struct Edges {
        double yaw = 0;
        double pitch = 0;
        bool operator==(const Edges&) const = default;
    };

    // Pointing geometry of buds held in their open case.
    static constexpr Axis caseAxis = {-0.66, 0.75, 0.02};
    static constexpr double caseCenterPitch = -8;
    static constexpr double casePitchGain = 0.6;
    static constexpr double caseGain = 1.1;

    std::optional<double> heading0;        // radians; absent: the next orientation becomes the reference
    double yawOffset = 0;                  // degrees, subtracted from the scaled yaw
    double pitchOffset = 0;                // degrees, subtracted from the scaled pitch
    std::optional<Edges> edges;            // absent: unbounded
    double pitchCenter = caseCenterPitch;  // elevation in degrees that counts as level
    double pitchGain = casePitchGain;
    double gain = caseGain;

    BudsAim() = default;

    // Pointing direction in the buds' frame (need not be unit length).
    const Axis& budAxis() const { return budAxis_; }
    // A new axis makes the old reference meaningless, so the next angles() takes a new one.
    void setBudAxis(const Axis& axis);

    bool isReady() const { return heading0.has_value(); }

    // Takes the reference from q when there is none; with edges, drags the offsets along so the output
    // stays inside the box.
    Angles angles(const Quaternion& q);
    // Reference = heading of q, both offsets 0.
    void reset(const Quaternion& q);
    // Reference = heading of q, and q reads as pitch 0.
    void recenter(const Quaternion& q);
    // Learns budAxis from an upward tilt from `from` to `to`; false (nothing changed) when the movement
    // is below 8 degrees or not mostly about a level axis.
    bool calibrate(const Quaternion& from, const Quaternion& to);
    // Signed degrees of the rotation from `from` to `to` about the pointing direction at `to`.
    double twist(const Quaternion& from, const Quaternion& to) const;
    // Degrees between the pointing directions at `from` and at `to`.
    double pointingChange(const Quaternion& from, const Quaternion& to) const;

    bool operator==(const BudsAim&) const = default;

private:
    Axis budAxis_ = caseAxis;

    Axis direction(const Quaternion& q) const;
    double heading(const Quaternion& q) const;
    double elevation(const Quaternion& q) const;
};

}  // namespace orvo
