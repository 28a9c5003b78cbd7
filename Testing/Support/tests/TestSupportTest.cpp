#include "Testing/Support/ForwardedDisplay.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XvfbDisplay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A wait on progress goes on past its stall while the work moves, gives up
// once the work stands still for the stall, and ends at the ceiling
// however the work moves.
TEST(WaitForTest, AWaitOnProgressLastsWhileTheWorkMoves) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        bool moves;
        int doneAfterCalls;  // 0: never done
        milliseconds stall;
        milliseconds ceiling;
        bool done;
    } cases[] = {
        {"moving past its stall", true, 200, milliseconds(20), qvtest::kDefaultTimeout, true},
        {"standing still", false, 0, milliseconds(50), qvtest::kDefaultTimeout, false},
        {"moving, never done", true, 0, qvtest::kDefaultTimeout, milliseconds(100), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool done = qvtest::PumpWhileProgressing(
            [&] { ++calls; }, [&] { return c.doneAfterCalls > 0 && calls >= c.doneAfterCalls; },
            [&] { return c.moves ? static_cast<uint64_t>(calls) : 0u; }, c.stall, start + c.ceiling);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(done, c.done);
        if (done) {
            EXPECT_EQ(calls, c.doneAfterCalls);
            EXPECT_GT(took, c.stall);
        } else {
            EXPECT_GE(took, std::min(c.stall, c.ceiling));
            EXPECT_LT(took, std::max(c.stall, c.ceiling));
        }
    }
}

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

// A program beside the test gets the environment given and no other, its
// output and errors in their files, and its exit code once it ended.
TEST(BackgroundProgramTest, RunsWithItsOwnEnvironmentAndGivesItsExitCode) {
    qvtest::TempDir dir;
    qvtest::BackgroundProgram program({"sh", "-c", "echo \"$QV_WORD|$HOME\"; echo error >&2; exit 4"},
                                      {"QV_WORD=my games \xC3\xA4"}, dir.File("out"), dir.File("err"));
    ASSERT_GT(program.Pid(), 0);
    ASSERT_TRUE(program.Ended(std::chrono::seconds(30)));
    EXPECT_EQ(program.ExitCode(), 4);
    EXPECT_EQ(dir.Read("out"), "my games \xC3\xA4|\n");
    EXPECT_EQ(dir.Read("err"), "error\n");
}

// Stop ends a program that ignores SIGTERM with SIGKILL after the grace.
TEST(BackgroundProgramTest, StopKillsAProgramThatIgnoresSigterm) {
    qvtest::TempDir dir;
    qvtest::BackgroundProgram program({"sh", "-c", "trap '' TERM; echo ready; exec sleep 60"}, {}, dir.File("out"),
                                      dir.File("out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return dir.Read("out") == "ready\n"; }, std::chrono::seconds(30)));
    const auto start = std::chrono::steady_clock::now();
    program.Stop(std::chrono::milliseconds(200));
    EXPECT_TRUE(program.Ended());
    EXPECT_EQ(program.ExitCode(), -1);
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

namespace {

// A connection to a forwarding's port on the loopback; -1 when refused.
int ConnectToForwarding(int number) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(6000 + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sends X11's connection setup request (little-endian) with `cookie` as
// its MIT-MAGIC-COOKIE-1.
bool SendSetup(int fd, const std::string& cookie) {
    const std::string name = "MIT-MAGIC-COOKIE-1";
    std::string request = {'l', 0, 11, 0, 0, 0, static_cast<char>(name.size()), 0, static_cast<char>(cookie.size()),
                           0, 0, 0};
    request += name + std::string((4 - name.size() % 4) % 4, '\0') + cookie +
               std::string((4 - cookie.size() % 4) % 4, '\0');
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Reads `size` bytes within the default time-out.
bool ReadBytes(int fd, size_t size, std::string* bytes) {
    bytes->clear();
    char buffer[4096];
    while (bytes->size() < size) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(qvtest::kDefaultTimeout.count())) != 1) return false;
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, size - bytes->size()), 0);
        if (got <= 0) return false;
        bytes->append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Reads the X server's whole answer to the setup; true when it accepted.
bool SetupAccepted(int fd) {
    std::string header, rest;
    if (!ReadBytes(fd, 8, &header)) return false;
    const size_t words = static_cast<unsigned char>(header[6]) | static_cast<unsigned char>(header[7]) << 8;
    return ReadBytes(fd, words * 4, &rest) && header[0] == 1;
}

// A round trip: GetInputFocus and its 32-byte reply.
bool RoundTrip(int fd) {
    const char request[4] = {43, 0, 1, 0};
    std::string reply;
    return ::send(fd, request, sizeof request, MSG_NOSIGNAL) == 4 && ReadBytes(fd, 32, &reply) && reply[0] == 1;
}

}  // namespace

// The forwarding runs as a process named "ssh" (the name an X server reads
// from its command line), relays a connection with the right cookie to its
// target with the target's cookie, closes one with a wrong cookie, and ends
// with its object.
TEST(ForwardedDisplayTest, RunsAsSshRelaysTheRightCookieRefusesAWrongOneAndEndsWithItsObject) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    int pid = 0;
    {
        const qvtest::ForwardedDisplay forwarded("the-cookie", server.Number(), "");
        ASSERT_GE(forwarded.Number(), 0) << "no free display number";
        pid = forwarded.Pid();
        const std::string commandLine = qvtest::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(commandLine.substr(0, commandLine.find('\0')), "ssh");

        const int wrong = ConnectToForwarding(forwarded.Number());
        ASSERT_GE(wrong, 0);
        ASSERT_TRUE(SendSetup(wrong, "not-the-cookie"));
        std::string nothing;
        EXPECT_FALSE(ReadBytes(wrong, 1, &nothing)) << "a wrong cookie was answered";
        ::close(wrong);
        const int right = ConnectToForwarding(forwarded.Number());
        ASSERT_GE(right, 0);
        ASSERT_TRUE(SendSetup(right, "the-cookie"));
        EXPECT_TRUE(SetupAccepted(right));
        EXPECT_TRUE(RoundTrip(right));
        ::close(right);
        EXPECT_EQ(forwarded.Refused(), 1);
        EXPECT_EQ(forwarded.Relayed(), 1);
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the forwarding outlived its object";
}

// Serving one connection at a time, a connection that came while another
// was open is taken only once that one closed, though the open one went on
// being served meanwhile; serving all, it is taken at once.
TEST(ForwardedDisplayTest, OneAtATimeTakesALaterConnectionOnlyOnceTheOpenOneClosed) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    using Serving = qvtest::ForwardedDisplay::Serving;
    const struct {
        Serving serving;
        std::vector<std::string> reports;
    } cases[] = {
        {Serving::kOneAtATime, {"accepted", "relayed", "closed", "accepted", "relayed"}},
        {Serving::kAll, {"accepted", "relayed", "accepted", "relayed", "closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serving == Serving::kAll ? "all" : "one at a time");
        const qvtest::ForwardedDisplay forwarded("the-cookie", server.Number(), "", c.serving);
        ASSERT_GE(forwarded.Number(), 0) << "no free display number";
        const int first = ConnectToForwarding(forwarded.Number());
        ASSERT_TRUE(SendSetup(first, "the-cookie"));
        ASSERT_TRUE(SetupAccepted(first));
        const int later = ConnectToForwarding(forwarded.Number());
        ASSERT_TRUE(SendSetup(later, "the-cookie"));
        // The forwarding looks at its listener while it serves this round
        // trip; taking the later connection then, it relays it at once.
        ASSERT_TRUE(RoundTrip(first));
        const bool atOnce = c.serving == Serving::kAll;
        if (atOnce) {
            EXPECT_TRUE(SetupAccepted(later));
        } else {
            EXPECT_TRUE(qvtest::WaitFor([&] { return forwarded.Waiting() == 1; })) << "the later one does not wait";
        }
        ::close(first);
        if (!atOnce) {
            EXPECT_TRUE(SetupAccepted(later));
        }
        EXPECT_EQ(forwarded.Waiting(), 0);
        EXPECT_TRUE(RoundTrip(later));
        EXPECT_EQ(forwarded.Reports(), c.reports);
        ::close(later);
    }
}

// A forwarding ends with the process that made it, however that ends.
TEST(ForwardedDisplayTest, EndsWithTheProcessThatMadeIt) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const qvtest::ForwardedDisplay forwarded("the-cookie", 0, "");
        const int pid = forwarded.Pid();
        (void)!::write(report[1], &pid, sizeof pid);
        ::_exit(0);  // no destructor runs
    }
    ::close(report[1]);
    int forwarder = 0;
    ASSERT_EQ(::read(report[0], &forwarder, sizeof forwarder), static_cast<ssize_t>(sizeof forwarder));
    ::close(report[0]);
    ASSERT_GT(forwarder, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Gone, or a zombie its new parent has yet to collect.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        const std::string stat = qvtest::ReadAll("/proc/" + std::to_string(forwarder) + "/stat");
        const size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    }, std::chrono::seconds(30)));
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
