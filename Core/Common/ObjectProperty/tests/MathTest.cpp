/*
 * Checks angle wrapping and the quaternion and Euler operations against fixed numbers, with angles
 * in radians. Computed results are compared within a tolerance; exact comparison is kept for
 * values that must come through unchanged or are exact in float. The Euler tests use WrapAngle and
 * AngleDifference for their expected values, so a fault in those two shows first in their own
 * tests.
 */
#include "Core/Common/ObjectProperty/Math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kTolerance = 1e-6f;

void ExpectVector(const Vector3D& v, float x, float y, float z) {
    EXPECT_NEAR(v.x, x, kTolerance);
    EXPECT_NEAR(v.y, y, kTolerance);
    EXPECT_NEAR(v.z, z, kTolerance);
}

// The result is not centred on zero. 7 loses one full turn and gives 0.7168, and -7 gives -0.7168,
// which stays negative. The remainder -4 lies below -pi and gains a turn, 2.2832, but 4 stays 4
// although it is above pi.
TEST(MathTest, WrapAngleMovesOnlyLowRemaindersUp) {
    const struct {
        float angle;
        float wrapped;
    } cases[] = {{7.0f, 0.7168145f}, {-7.0f, -0.7168145f}, {-4.0f, 2.2831855f}, {4.0f, 4.0f}, {0.0f, 0.0f}};
    for (const auto& c : cases) EXPECT_NEAR(WrapAngle(c.angle), c.wrapped, kTolerance) << c.angle;
}

// The result is the second angle minus the first: 6.2 - 0.1 = 6.1 is more than half a turn, so a
// full turn is taken off and -0.1832 remains.
TEST(MathTest, AngleDifferenceTakesTheShorterWay) {
    EXPECT_NEAR(AngleDifference(0.1f, 6.2f), -0.1831857f, 1e-5f);
    EXPECT_NEAR(AngleDifference(6.2f, 0.1f), 0.1831857f, 1e-5f);
    EXPECT_NEAR(AngleDifference(1.0f, 2.0f), 1.0f, kTolerance);
}

TEST(MathTest, QuaternionNormalizeAndProduct) {
    Quaternion q{2, 0, 0, 0};
    q.Normalize();
    EXPECT_EQ(q.w, 1.0f);
    // Within the threshold nothing changes.
    const float w = std::sqrt(1.0000005f);
    Quaternion near{w, 0, 0, 0};
    near.Normalize();
    EXPECT_EQ(near.w, w);
    // A zero quaternion has no direction, and dividing by its length would give NaN, so it must
    // stay as it is.
    Quaternion zero;
    zero.Normalize();
    EXPECT_EQ(zero.w, 0.0f);
    EXPECT_FALSE(std::isnan(zero.x));

    const float h = std::sqrt(0.5f);
    const Quaternion unit{h, 0, h, 0};
    const Quaternion product = Quaternion{1, 0, 0, 0} * unit;
    EXPECT_NEAR(product.w, h, kTolerance);
    EXPECT_NEAR(product.y, h, kTolerance);
    // Two quarter turns about Z make a half turn.
    const Quaternion quarter{h, 0, 0, h};
    // With h * h = 0.5, w is 0.5 - 0.5 = 0 and z is 0.5 + 0.5 = 1.
    const Quaternion half = quarter * quarter;
    EXPECT_NEAR(half.w, 0.0f, kTolerance);
    EXPECT_NEAR(half.z, 1.0f, kTolerance);
}

TEST(MathTest, RotateAndAxesGiveUnitVectors) {
    const float h = std::sqrt(0.5f);
    const Quaternion quarterZ{h, 0, 0, h};
    ExpectVector(quarterZ.Rotate(1, 0, 0), 0, 1, 0);
    Vector3D first, second, third;
    // Without rotation the first axis is Y and the second X, so the outputs are not in x, y, z
    // order.
    Euler::GetAxes(Euler{}, &first, &second, &third);
    ExpectVector(first, 0, 1, 0);
    ExpectVector(second, 1, 0, 0);
    ExpectVector(third, 0, 0, 1);
    // A quarter turn about Z (applied as -z/2): X goes to -Y.
    Euler::GetAxes(Euler{0, 0, static_cast<float>(M_PI / 2)}, nullptr, &second, nullptr);
    ExpectVector(second, 0, -1, 0);
    // Each output may be null on its own, and so may all three together.
    Euler::GetAxes(Euler{}, nullptr, nullptr, nullptr);
}

TEST(MathTest, EulerFromMatrix) {
    Euler euler;
    euler.FromMatrix(Matrix3x3{{1, 0, 0, 0, 1, 0, 0, 0, 1}});
    EXPECT_EQ(euler.x, 0.0f);
    EXPECT_EQ(euler.y, 0.0f);
    EXPECT_EQ(euler.z, 0.0f);
    // m[7] above 1 counts as 1: the near-pole branch.
    euler.FromMatrix(Matrix3x3{{0, 0, 1, 0, 1, 0, 0, 1.2f, 1}});
    EXPECT_NEAR(euler.x, -1.5707964f, kTolerance);
    EXPECT_NEAR(euler.y, -1.5707964f, kTolerance);
    EXPECT_EQ(euler.z, 0.0f);
    // Only m[7] differs from the matrix before; at the opposite pole both x and y change sign.
    euler.FromMatrix(Matrix3x3{{0, 0, 1, 0, 1, 0, 0, -1, 1}});
    EXPECT_NEAR(euler.x, 1.5707964f, kTolerance);
    EXPECT_NEAR(euler.y, 1.5707964f, kTolerance);
}

TEST(MathTest, EulerArithmeticAndComparison) {
    Euler a{3.0f, -3.0f, 1.0f};
    const Euler b{4.0f, -4.0f, 0.5f};
    const Euler sum = a + b;
    EXPECT_NEAR(sum.x, WrapAngle(7.0f), kTolerance);
    EXPECT_NEAR(sum.y, WrapAngle(-7.0f), kTolerance);
    // Subtraction takes the shorter way: 0.1 - 6.2 = -6.1 becomes 0.1832.
    const Euler difference = Euler{0.1f, 0, 0} - Euler{6.2f, 0, 0};
    EXPECT_NEAR(difference.x, AngleDifference(6.2f, 0.1f), kTolerance);
    EXPECT_EQ((a * 2.0f).x, 6.0f);
    EXPECT_EQ((a / 2.0f).y, -1.5f);
    // Equality has a tolerance and works around the circle: 6.28 is only about 0.003 short of a
    // full turn.
    EXPECT_TRUE((Euler{0.01f, 0, 6.28f} == Euler{0, 0, 0}));
    // The size of each difference counts, whichever its sign.
    EXPECT_FALSE((Euler{1, 1, 1}.IsNear(Euler{0, 0, 0}, 0.1f)));
    EXPECT_TRUE((Euler{1, 1, 1} != Euler{0, 0, 0}));
    Euler copy;
    // Get fills copy and returns a reference to it, so Set changes copy and leaves a alone.
    a.Get(copy).Set(1, 2, 3);
    EXPECT_EQ(copy.z, 3.0f);
    Euler wrapped{7, -7, 4};
    EXPECT_NEAR(wrapped.Normalize().z, 4.0f, kTolerance);
}

}  // namespace
