#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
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

// A stalled display keeps a client's connection and sends it nothing; a
// connection closed without a byte (another test's look for a free number)
// is no client. While it lives its number is not free, and after it is.
TEST(StalledDisplayTest, KeepsAClientWaitingAndFreesItsNumberAtItsEnd) {
    int number = 0;
    {
        qvtest::StalledDisplay stalled;
        ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
        number = std::stoi(stalled.Name().substr(1));
        EXPECT_NE(qvtest::UnopenedDisplay(), stalled.Name());
        EXPECT_FALSE(stalled.WaitForClient(std::chrono::milliseconds(0)));

        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        sockaddr_un address;
        const socklen_t length = qvtest::AbstractDisplayAddress(number, &address);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), length), 0);
        const char setup[12] = {'l', 0, 11};
        ASSERT_EQ(::send(client, setup, sizeof setup, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof setup));
        EXPECT_TRUE(stalled.WaitForClient(qvtest::kDefaultTimeout));
        pollfd answer{client, POLLIN, 0};
        EXPECT_EQ(::poll(&answer, 1, 0), 0) << "the display answered";
        ::close(client);
    }
    EXPECT_TRUE(qvtest::DisplayNumberIsFree(number));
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
