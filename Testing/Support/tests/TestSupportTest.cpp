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
