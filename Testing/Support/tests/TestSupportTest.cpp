#include "Testing/Support/Program.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
        // A missing file is told from an empty one.
        dir.Write("empty.txt", "");
        std::string contents = "unread";
        EXPECT_TRUE(dir.Read("empty.txt", &contents));
        EXPECT_EQ(contents, "");
        EXPECT_FALSE(dir.Read("missing.txt", &contents));
        EXPECT_TRUE(dir.Read("sub/a.txt", &contents));
        EXPECT_EQ(contents, "hello");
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
// Arguments arrive whole whatever their letters; the exit code, the chosen
// streams and a program that is not there come back as they are.
TEST(RunProgramTest, PassesArgumentsWholeAndReturnsCodeAndOutput) {
    const std::string print = "printf '[%s]' \"$@\"; echo ' error' >&2; exit 3";
    const struct {
        std::vector<std::string> argv;
        qvtest::ProgramErrors errors;
        int exitCode;
        std::string output;
    } cases[] = {
        {{"sh", "-c", print, "sh", "my games/tamberlyn \xC3\xA4", "it's \"$HOME\" `x`; \\", "line\nfeed", ""},
         qvtest::ProgramErrors::kDiscarded,
         3,
         "[my games/tamberlyn \xC3\xA4][it's \"$HOME\" `x`; \\][line\nfeed][]"},
        {{"sh", "-c", print, "sh", "a"}, qvtest::ProgramErrors::kInOutput, 3, "[a] error\n"},
        {{"/bin/sh", "-c", "exit 0"}, qvtest::ProgramErrors::kInherited, 0, ""},
        {{"no-such-program-anywhere"}, qvtest::ProgramErrors::kInherited, -1, ""},
        {{"sh", "-c", "kill -KILL $$"}, qvtest::ProgramErrors::kInherited, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + (c.argv.size() > 2 ? c.argv[2] : ""));
        const qvtest::ProgramRun run = qvtest::RunProgram(c.argv, c.errors);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.output, c.output);
    }
}

TEST(RunProgramTest, KillsAProgramThatOutlivesItsTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    const qvtest::ProgramRun run = qvtest::RunProgram({"sh", "-c", "echo started; exec sleep 60"},
                                                      qvtest::ProgramErrors::kInherited, std::chrono::milliseconds(200));
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Any text comes back from a shell line unchanged.
TEST(ShellQuotedTest, AShellReadsTheTextBackWhole) {
    for (const std::string text : {"", "plain", "my games/tamberlyn \xC3\xA4", "it's", "'", "''x'", "$HOME `id` \\ \"",
                                   "line\nfeed", "-n"}) {
        SCOPED_TRACE(text);
        const qvtest::ProgramRun run = qvtest::RunProgram({"sh", "-c", "printf '%s' " + qvtest::ShellQuoted(text)});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, text);
    }
}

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

// A number handed out as unanswered stays claimed, so no stalled display,
// forwarding or Xvfb of this run or another takes it meanwhile; any other
// claim ends with its holder.
TEST(UnopenedDisplayTest, ItsNumberIsServedByNoOtherHelperMeanwhile) {
    const std::string unopened = qvtest::UnopenedDisplay();
    ASSERT_FALSE(unopened.empty()) << "no free display number";
    const int number = std::stoi(unopened.substr(1));
    EXPECT_LT(qvtest::ClaimDisplayNumber(number), 0);
    const qvtest::StalledDisplay stalled;
    ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
    EXPECT_NE(stalled.Name(), unopened);

    const int other = std::stoi(stalled.Name().substr(1)) + 1;
    const int claim = qvtest::ClaimDisplayNumber(other);
    if (claim < 0) GTEST_SKIP() << "display number " << other << " is claimed by another run";
    EXPECT_LT(qvtest::ClaimDisplayNumber(other), 0);
    ::close(claim);
    const int again = qvtest::ClaimDisplayNumber(other);
    EXPECT_GE(again, 0) << "a closed claim was not let go";
    if (again >= 0) ::close(again);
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
