#include "Platform/QVCommon/libKal/CycleCalibration.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Testing/Support/ScopedTimeSource.h"

#include <gtest/gtest.h>

namespace {

TEST(CycleCalibrationTest, ZeroForFiveSecondsThenOneFigureForever) {
    CycleCalibration calibration(1000, 100);
    EXPECT_EQ(calibration.CyclesPerSecond(1000 + 3000000000ull, 1100), 0u);  // 1 s after start
    EXPECT_EQ(calibration.CyclesPerSecond(1000 + 15000000000ull, 5100), 0u);  // exactly 5 s
    EXPECT_EQ(calibration.CyclesPerSecond(1000 + 18000000000ull, 6100), 3000000000u);  // 6 s
    EXPECT_EQ(calibration.CyclesPerSecond(1000 + 99000000000ull, 20100), 3000000000u);
    EXPECT_EQ(calibration.Figure(), 3000000000u);
}

TEST(CycleCalibrationTest, SurvivesTheMillisecondWrapAndLongIntervals) {
    CycleCalibration wrapped(0, 0xFFFFF000u);  // the clock wraps 4096 ms later
    EXPECT_EQ(wrapped.CyclesPerSecond(2000000000ull * 6, 0xFFFFF000u + 6000u), 2000000000u);

    // First asked ten hours after start-up: cycles x 10^6 needs more than
    // 64 bits here.
    CycleCalibration late(0, 0);
    EXPECT_EQ(late.CyclesPerSecond(3000000000ull * 36000, 36000000u), 3000000000u);
}

TEST(CycleCounterTest, ProcessFigureIsMeasuredOnceOnTheMillisecondClock) {
    const uint64_t before = QV_OS::ReadCycleCounter();
    uint64_t figure = 0;
    {
        // Six seconds after whatever the clock read at start-up.
        qvtest::ScopedTimeSource clock(QV_OS::TimeGetTime() + 6000);
        figure = QV_OS::GetCyclesPerSecond();
        clock.Advance(60000);
        EXPECT_EQ(QV_OS::GetCyclesPerSecond(), figure);
    }
    EXPECT_NE(figure, 0u);
    EXPECT_EQ(QV_OS::GetCyclesPerSecond(), figure);
    EXPECT_GT(QV_OS::ReadCycleCounter(), before);
}

}  // namespace
