/*
 * Supplies the angle, quaternion and Euler arithmetic behind the object model's math types. Two
 * scalar helpers carry the Euler operators: sums go through WrapAngle, while differences and
 * comparisons go through AngleDifference. The axis directions are found by building one quaternion
 * per angle, multiplying them and rotating unit vectors with the product. The functions keep no
 * state between calls.
 */
#include "Core/Common/ObjectProperty/Math.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kOneDegree = 0.017453292f;
constexpr float kNormalizeThreshold = 1e-6f;
constexpr float kNearPole = 0.998f;
}  // namespace

float WrapAngle(float angle) {
    const long double turn = kTwoPi;
    const long double turns = std::trunc(static_cast<long double>(angle) / turn);
    float result = static_cast<float>(angle - turn * turns);
    if (static_cast<double>(result) < static_cast<double>(-kPi)) result = result + kTwoPi;
    return result;
}

// Moves `a` by at most one turn towards `b` before subtracting: from 3.0 to -3.0, `from` becomes
// about -3.283 and the result about 0.283. Angles several turns apart must be wrapped first to get
// the shortest way.
float AngleDifference(float a, float b) {
    float from = a;
    if (b > a) {
        if (a < b - kPi) from = a + kTwoPi;
    } else if (a > b + kPi) {
        from = a - kTwoPi;
    }
    return b - from;
}

void Quaternion::Normalize() {
    const float squared = w * w + x * x + y * y + z * z;
    if (std::fabs(squared - 1.0f) <= kNormalizeThreshold || squared == 0.0f) return;
    const float length = std::sqrt(squared);
    w /= length;
    x /= length;
    y /= length;
    z /= length;
}

Quaternion Quaternion::operator*(const Quaternion& o) const {
    Quaternion product;
    product.w = w * o.w - x * o.x - y * o.y - z * o.z;
    product.x = w * o.x + x * o.w + y * o.z - z * o.y;
    product.y = w * o.y - x * o.z + y * o.w + z * o.x;
    product.z = w * o.z + x * o.y - y * o.x + z * o.w;
    product.Normalize();
    return product;
}

// Normalising discards the length of the input, so pass directions only; a zero vector stays zero.
Vector3D Quaternion::Rotate(float vx, float vy, float vz) const {
    const Quaternion pure{0.0f, vx, vy, vz};
    const Quaternion conjugate{w, -x, -y, -z};
    const Quaternion rotated = (*this * pure) * conjugate;
    return Vector3D{rotated.x, rotated.y, rotated.z};
}

Euler& Euler::FromMatrix(const Matrix3x3& matrix) {
    const float* m = matrix.m;
    // Rounding can push the element slightly past 1, for which asin would return NaN.
    const float s = std::clamp(m[7], -1.0f, 1.0f);
    x = -static_cast<float>(std::asin(static_cast<double>(s)));
    // In a rotation matrix the row and column through m[7] have unit length, so the four elements
    // read here fade to zero as m[7] nears 1 or -1. Beyond 0.998 (about 86.4 degrees) z is fixed
    // at 0 and y takes the whole remaining turn.
    if (s > -kNearPole && s < kNearPole) {
        y = -static_cast<float>(std::atan2(static_cast<double>(-m[1]), static_cast<double>(m[4])));
        z = -static_cast<float>(std::atan2(static_cast<double>(-m[6]), static_cast<double>(m[8])));
    } else if (s >= kNearPole) {
        y = -static_cast<float>(std::atan2(static_cast<double>(m[2]), static_cast<double>(m[0])));
        z = 0.0f;
    } else {
        y = static_cast<float>(std::atan2(static_cast<double>(m[2]), static_cast<double>(m[0])));
        z = 0.0f;
    }
    return *this;
}

namespace {
// The negated half angle turns opposite to the usual right-handed sense: pi/2 about axis 2 takes
// (0, 1, 0) to (1, 0, 0).
Quaternion AxisRotation(float angle, int axis) {
    const float half = -angle / 2.0f;
    Quaternion q{std::cos(half), 0.0f, 0.0f, 0.0f};
    const float sine = std::sin(half);
    if (axis == 0) q.x = sine;
    if (axis == 1) q.y = sine;
    if (axis == 2) q.z = sine;
    return q;
}
}  // namespace

void Euler::GetAxes(const Euler& rotation, Vector3D* first, Vector3D* second, Vector3D* third) {
    if (!first && !second && !third) return;
    // The rightmost factor acts first, so a vector is turned about Y, then X, then Z; reordering
    // the factors changes the result.
    const Quaternion q = (AxisRotation(rotation.z, 2) * AxisRotation(rotation.x, 0)) * AxisRotation(rotation.y, 1);
    if (first) *first = q.Rotate(0.0f, 1.0f, 0.0f);
    if (second) *second = q.Rotate(1.0f, 0.0f, 0.0f);
    if (third) *third = q.Rotate(0.0f, 0.0f, 1.0f);
}

Euler& Euler::Normalize() {
    x = WrapAngle(x);
    y = WrapAngle(y);
    z = WrapAngle(z);
    return *this;
}

Euler& Euler::operator+=(const Euler& o) {
    x = WrapAngle(x + o.x);
    y = WrapAngle(y + o.y);
    z = WrapAngle(z + o.z);
    return *this;
}

Euler& Euler::operator-=(const Euler& o) {
    // The subtrahend goes first because AngleDifference returns its second argument less its
    // first.
    x = AngleDifference(o.x, x);
    y = AngleDifference(o.y, y);
    z = AngleDifference(o.z, z);
    return *this;
}

Euler Euler::operator+(const Euler& o) const {
    Euler result = *this;
    return result += o;
}

Euler Euler::operator-(const Euler& o) const {
    Euler result = *this;
    return result -= o;
}

// Scaling does not wrap, so the angles may leave WrapAngle's range until Normalize is called.
Euler& Euler::operator*=(float factor) {
    x *= factor;
    y *= factor;
    z *= factor;
    return *this;
}

Euler& Euler::operator/=(float divisor) {
    x /= divisor;
    y /= divisor;
    z /= divisor;
    return *this;
}

Euler Euler::operator*(float factor) const {
    Euler result = *this;
    return result *= factor;
}

Euler Euler::operator/(float divisor) const {
    Euler result = *this;
    return result /= divisor;
}

bool Euler::IsNear(const Euler& o, float tolerance) const {
    const float differences[] = {AngleDifference(x, o.x), AngleDifference(y, o.y), AngleDifference(z, o.z)};
    for (const float difference : differences) {
        if (std::fabs(difference) > tolerance) return false;
    }
    return true;
}

// Equality with a tolerance is not transitive: 0 equals 0.01 and 0.01 equals 0.02, yet 0 differs
// from 0.02. Do not use it for keys or sorting.
bool Euler::operator==(const Euler& o) const { return IsNear(o, kOneDegree); }
