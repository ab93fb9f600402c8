#pragma once

// Rotations built from first principles (half-angle quaternions, Rodrigues' formula), so that tests of
// the buds math do not check the code against itself; plus readable printing of the buds value types.

#include <array>
#include <cmath>
#include <numbers>
#include <ostream>

#include "OrvoCore/BudsAim.h"

namespace orvo {

inline void PrintTo(const Quaternion& q, std::ostream* os) {
    *os << "Quaternion(x: " << q.x << ", y: " << q.y << ", z: " << q.z << ", w: " << q.w << ")";
}

inline void PrintTo(const BudsAim::Angles& a, std::ostream* os) {
    *os << "(yaw: " << a.yaw << ", pitch: " << a.pitch << ")";
}

}  // namespace orvo

namespace orvo::testmath {

using Vec = std::array<double, 3>;

inline double radians(double degrees) {
    return degrees * std::numbers::pi / 180;
}

inline double dot(const Vec& a, const Vec& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline Vec unit(const Vec& v) {
    const double n = std::sqrt(dot(v, v));
    return {v[0] / n, v[1] / n, v[2] / n};
}

// Right-handed rotation by `degrees` about `axis` (normalised here).
inline Quaternion axisAngle(const Vec& axis, double degrees) {
    const Vec k = unit(axis);
    const double half = radians(degrees) / 2;
    const double s = std::sin(half);
    return Quaternion{k[0] * s, k[1] * s, k[2] * s, std::cos(half)};
}

// Hamilton product: the rotation b followed by the rotation a.
inline Quaternion multiply(const Quaternion& a, const Quaternion& b) {
    return Quaternion{
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    };
}

// Rodrigues' formula: v rotated by `degrees` about `axis`.
inline Vec rotate(const Vec& axis, double degrees, const Vec& v) {
    const Vec k = unit(axis);
    const double c = std::cos(radians(degrees));
    const double s = std::sin(radians(degrees));
    const Vec kv = cross(k, v);
    const double kd = dot(k, v);
    return {v[0] * c + kv[0] * s + k[0] * kd * (1 - c), v[1] * c + kv[1] * s + k[1] * kd * (1 - c),
            v[2] * c + kv[2] * s + k[2] * kd * (1 - c)};
}

inline const Vec worldX = {1, 0, 0};
inline const Vec worldY = {0, 1, 0};
inline const Vec worldZ = {0, 0, 1};

}  // namespace orvo::testmath
