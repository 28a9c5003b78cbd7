#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

TEST(TempDirTest, WritesReadsAndRemovesItsFolder) {
    std::string path;
    {
        qvtest::TempDir dir;
        path = dir.Path();
        ASSERT_TRUE(std::filesystem::is_directory(path));
        dir.Write("sub/a.txt", "hello");
        EXPECT_EQ(dir.Read("sub/a.txt"), "hello");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaitForTest, SeesAConditionSetByAnotherThread) {
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(qvtest::WaitFor([&] { return flag.load(); }));
    setter.join();
}

TEST(WaitForTest, GivesUpAfterTheTimeout) {
    EXPECT_FALSE(qvtest::WaitFor([] { return false; }, std::chrono::milliseconds(20)));
}

TEST(WaitForTest, PumpRunsBeforeEveryCheck) {
    int pumps = 0;
    EXPECT_TRUE(qvtest::PumpUntil([&] { ++pumps; }, [&] { return pumps == 3; }));
    EXPECT_EQ(pumps, 3);
}

TEST(ScopedTimeSourceTest, ControlsTheClockAndNestsBackToTheSystemClock) {
    {
        qvtest::ScopedTimeSource outer(1000);
        EXPECT_EQ(QV_OS::TimeGetTime(), 1000u);
        {
            qvtest::ScopedTimeSource inner(0xFFFFFFF0u);
            inner.Advance(0x20);
            EXPECT_EQ(QV_OS::TimeGetTime(), 0x10u);
        }
        outer.Advance(5);
        EXPECT_EQ(QV_OS::TimeGetTime(), 1005u);
    }
    // Back on the system's monotonic clock, which never stands still for long.
    const uint32_t first = QV_OS::TimeGetTime();
    EXPECT_TRUE(qvtest::WaitFor([&] { return QV_OS::TimeGetTime() != first; }));
}

TEST(ScopedTimeSourceTest, WallClockAndOSCodeOverridesRestoreOnExit) {
    const int realCode = QV_OS::GetOSVersion();
    {
        qvtest::ScopedWallClock wall(86400000);
        qvtest::ScopedOSVersion mac(QV_OS::kOSCodeCompatMac);
        EXPECT_EQ(QV_OS::GetWallTimeMs(), 86400000u);
        EXPECT_EQ(QV_OS::GetOSVersion(), QV_OS::kOSCodeCompatMac);
    }
    EXPECT_EQ(QV_OS::GetOSVersion(), realCode);
    EXPECT_GT(QV_OS::GetWallTimeMs(), 1600000000000u);  // after 2020
}
