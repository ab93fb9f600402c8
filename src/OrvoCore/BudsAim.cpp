#include "OrvoCore/BudsAim.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvo {

namespace {

double degrees(double radians) {
    return radians * 180 / std::numbers::pi;
}
// Smallest tilt calibrate() accepts: 8 degrees.
constexpr double minimumCalibrationAngle = 0.13962634015954636;
// The tilt axis must be at least this much horizontal for the movement to count as a tilt.
constexpr double minimumLevelAxis = 0.7;

double clampUnit(double v) {
    return std::clamp(v, -1.0, 1.0);
}

// Rotation taking orientation q1 to q2: angle in radians and (for a non-zero sine) its axis.
struct RelativeRotation {
    double theta = 0;
    BudsAim::Axis axis{};
};

RelativeRotation relativeRotation(const Quaternion& q1, const Quaternion& q2) {
    const auto r1 = q1.matrix();
    const auto r2 = q2.matrix();
    // m = r2 * r1^T: element (i, j) is row i of r2 dotted with row j of r1.
    std::array<double, 9> m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[3 * i + j] =
                r2[3 * i] * r1[3 * j] + r2[3 * i + 1] * r1[3 * j + 1] + r2[3 * i + 2] * r1[3 * j + 2];
        }
    }
    RelativeRotation result;
    result.theta = std::acos(clampUnit((m[0] + m[4] + m[8] - 1) * 0.5));
    const double s = std::sin(result.theta);
    if (s != 0) {
        result.axis = {(m[7] - m[5]) / (2 * s), (m[2] - m[6]) / (2 * s), (m[3] - m[1]) / (2 * s)};
    }
    return result;
}

double dot(const BudsAim::Axis& a, const BudsAim::Axis& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

std::array<double, 9> Quaternion::matrix() const {
    double qx = 0, qy = 0, qz = 0, qw = 1;
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    if (n > 1e-9 && std::isfinite(n)) {
        qx = x / n;
        qy = y / n;
        qz = z / n;
        qw = w / n;
    }
    return {
        1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz),     2 * (qx * qz + qw * qy),
        2 * (qx * qy + qw * qz),     1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx),
        2 * (qx * qz - qw * qy),     2 * (qy * qz + qw * qx),     1 - 2 * (qx * qx + qy * qy),
    };
}

void BudsAim::setBudAxis(const Axis& axis) {
    budAxis_ = axis;
    heading0.reset();
}

BudsAim::Axis BudsAim::direction(const Quaternion& q) const {
    Axis a = budAxis_;
    const double length = std::sqrt(dot(a, a));
    if (length > 1e-9) {
        for (auto& c : a) c /= length;
    }
    const auto r = q.matrix();
    return {r[0] * a[0] + r[1] * a[1] + r[2] * a[2], r[3] * a[0] + r[4] * a[1] + r[5] * a[2],
            r[6] * a[0] + r[7] * a[1] + r[8] * a[2]};
}

double BudsAim::heading(const Quaternion& q) const {
    const auto d = direction(q);
    return std::atan2(d[0], d[1]);
}

double BudsAim::elevation(const Quaternion& q) const {
    return degrees(std::asin(clampUnit(direction(q)[2])));
}

BudsAim::Angles BudsAim::angles(const Quaternion& q) {
    const double h = heading(q);
    if (!heading0) {
        heading0 = h;
        yawOffset = 0;
        pitchOffset = 0;
    }
    double yaw = degrees(h - *heading0);
    // heading0 is a public field; bring a far-off value near first so the wrap below stays short.
    if (!(std::abs(yaw) <= 720)) yaw = std::fmod(yaw, 360.0);
    while (yaw > 180) yaw -= 360;
    while (yaw < -180) yaw += 360;
    yaw *= gain;
    const double pitch = (elevation(q) - pitchCenter) * pitchGain * gain;

    if (!edges) return {yaw - yawOffset, pitch - pitchOffset};

    const double c = edges->yaw;
    const double f = edges->pitch;
    const double e = yaw - yawOffset;
    if (e > c) yawOffset += e - c;
    if (e < -c) yawOffset += e + c;
    const double a = pitch - pitchOffset;
    if (a > f) pitchOffset += a - f;
    if (a < -f) pitchOffset += a + f;
    // Written out rather than std::clamp, which requires lower <= upper (a negative edge would break it).
    const double outYaw = e > c ? c : (e < -c ? -c : e);
    const double outPitch = a > f ? f : (a < -f ? -f : a);
    return {outYaw, outPitch};
}

void BudsAim::reset(const Quaternion& q) {
    heading0 = heading(q);
    yawOffset = 0;
    pitchOffset = 0;
}

void BudsAim::recenter(const Quaternion& q) {
    heading0 = heading(q);
    yawOffset = 0;
    pitchOffset = (elevation(q) - pitchCenter) * pitchGain * gain;
}

bool BudsAim::calibrate(const Quaternion& from, const Quaternion& to) {
    const auto rotation = relativeRotation(from, to);
    // Negated comparisons so that a NaN never passes as a valid tilt.
    if (!(rotation.theta >= minimumCalibrationAngle)) return false;
    const auto& a = rotation.axis;
    const double h = std::sqrt(a[0] * a[0] + a[1] * a[1]);
    if (!(h > minimumLevelAxis)) return false;
    // An upward tilt of a level pointing direction p turns about p x up; up x that axis gives p back.
    const double vx = -a[1] / h;
    const double vy = a[0] / h;
    const auto r1 = from.matrix();
    setBudAxis({vx * r1[0] + vy * r1[3], vx * r1[1] + vy * r1[4], vx * r1[2] + vy * r1[5]});
    pitchCenter = 0;
    return true;
}

double BudsAim::twist(const Quaternion& from, const Quaternion& to) const {
    const auto rotation = relativeRotation(from, to);
    if (!(rotation.theta > 1e-6)) return 0;
    return degrees(dot(rotation.axis, direction(to)) * rotation.theta);
}

double BudsAim::pointingChange(const Quaternion& from, const Quaternion& to) const {
    return degrees(std::acos(clampUnit(dot(direction(from), direction(to)))));
}

}  // namespace orvo
