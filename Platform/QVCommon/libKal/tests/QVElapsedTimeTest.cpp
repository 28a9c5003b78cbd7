#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/WaitFor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using logtest::LogCapture;

TEST(QVElapsedTimeTest, UpdateAddsTheStepAndAMaximumClampsIt) {
    qvtest::ScopedTimeSource clock(50000);
    QVElapsedTime elapsed;
    clock.Advance(250);
    EXPECT_FLOAT_EQ(elapsed.Update(), 0.25f);
    EXPECT_EQ(elapsed.TotalMilliseconds(), 250);

    clock.Advance(500);
    EXPECT_FLOAT_EQ(elapsed.Update(0.1f), 0.1f);
    EXPECT_DOUBLE_EQ(elapsed.TotalSeconds(), double(0.25f) + double(0.1f));
    EXPECT_EQ(elapsed.TotalMilliseconds(), 350);

    // The clamped half second is not carried into the next step.
    EXPECT_FLOAT_EQ(elapsed.Update(), 0.0f);
    EXPECT_EQ(elapsed.TotalMilliseconds(), 350);

    elapsed.Reset();
    EXPECT_EQ(elapsed.TotalMilliseconds(), 0);
    EXPECT_FLOAT_EQ(elapsed.LastDelta(), 0.0f);
}

TEST(QVElapsedTimeTest, StepAcrossTheThirtyTwoBitWrapIsSmall) {
    qvtest::ScopedTimeSource clock(0xFFFFFFFFu - 295u);  // 296 ms below 2^32
    QVElapsedTime elapsed;
    clock.Set(200);
    EXPECT_EQ(elapsed.CalcDelta(false), 0u);  // nothing sampled since the reset
    EXPECT_DOUBLE_EQ(elapsed.GetSeconds(false), 0.496);
    EXPECT_FLOAT_EQ(elapsed.Update(), 0.496f);
    // The total is the float step's seconds times 1000, truncated.
    EXPECT_NEAR(static_cast<double>(elapsed.TotalMilliseconds()), 496.0, 1.0);
    clock.Advance(4);
    EXPECT_FLOAT_EQ(elapsed.Update(), 0.004f);
}

TEST(QVElapsedTimeTest, MacHostRollbackRepeatsTheLastStepAndWarns) {
    qvtest::ScopedOSVersion mac(1);
    qvtest::ScopedTimeSource clock(500000000);
    LogCapture log;
    QVElapsedTime elapsed;
    clock.Advance(250);
    elapsed.Update();

    clock.Set(1000);  // the host's clock went back by days
    EXPECT_FLOAT_EQ(elapsed.Update(), 0.25f);
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0], "120 Time QVElapsedTime::CalcDelta: Fixing Time Rollback using last elapsed");

    // The previous sample did not move: the next step is measured from it.
    clock.Set(500000250 + 125);
    EXPECT_FLOAT_EQ(elapsed.Update(), 0.125f);
    EXPECT_EQ(elapsed.TotalMilliseconds(), 625);
}

TEST(QVElapsedTimeTest, ElsewhereABackwardStepIsTheUnsignedDifference) {
    qvtest::ScopedOSVersion other(0);
    qvtest::ScopedTimeSource clock(500000000);
    LogCapture log;
    QVElapsedTime elapsed;
    clock.Set(1000);
    EXPECT_DOUBLE_EQ(elapsed.GetSeconds(false), (1000u - 500000000u) * 0.001);
    EXPECT_TRUE(log.Entries().empty());
}

TEST(QVElapsedTimeTest, GetSecondsAddsTheTimeSinceTheLastUpdateWithoutChangingTheTotals) {
    qvtest::ScopedTimeSource clock(1000);
    QVElapsedTime elapsed;
    clock.Advance(2000);
    elapsed.Update();
    clock.Advance(300);
    EXPECT_DOUBLE_EQ(elapsed.GetSeconds(false), double(2.0f) + 0.3);
    EXPECT_DOUBLE_EQ(elapsed.GetSeconds(false), double(2.0f) + 0.3);
    EXPECT_EQ(elapsed.TotalMilliseconds(), 2000);
    // The next update still measures from the previous update.
    EXPECT_FLOAT_EQ(elapsed.Update(), 0.3f);
}

TEST(QVElapsedTimeTest, PreciseSecondsFollowTheCycleCounterOnceCalibrated) {
    QVElapsedTime elapsed;
    {
        qvtest::ScopedTimeSource clock(QV_OS::TimeGetTime() + 6000);
        ASSERT_NE(QV_OS::GetCyclesPerSecond(), 0u);
    }
    elapsed.Update();
    const double total = elapsed.TotalSeconds();
    const double first = elapsed.GetSeconds(true);
    EXPECT_GE(first, total);
    // The cycle counter moves on while the millisecond clock may not.
    EXPECT_TRUE(qvtest::WaitFor([&] { return elapsed.GetSeconds(true) > first; }));
    EXPECT_EQ(elapsed.TotalSeconds(), total);
}

}  // namespace
