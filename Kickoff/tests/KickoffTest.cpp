#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Kickoff/PatchClientLauncher.h"
#include "Platform/WinCompat/registry/Registry.h"
#include "Platform/WinCompat/ui/tests/XWindowImage.h"
#include "Testing/Support/ForwardedDisplay.h"
#include "Testing/Support/HeldOpening.h"
#include "Testing/Support/ScopedVariables.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/UnopenedDisplay.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XauthorityFile.h"
#include "Testing/Support/XvfbDisplay.h"

extern char** environ;

namespace {

// A program that writes its folder, arguments and process group to the
// file named by KICKOFF_RECORD.
constexpr char kStandIn[] =
    "#!/bin/sh\n"
    "{ echo \"cwd:$(pwd)\"; for a in \"$@\"; do echo \"arg:$a\"; done;\n"
    "  echo \"pid:$$\"; echo \"pgid:$(cut -d' ' -f5 /proc/$$/stat)\"; } > \"$KICKOFF_RECORD.tmp\"\n"
    "mv \"$KICKOFF_RECORD.tmp\" \"$KICKOFF_RECORD\"\n";

constexpr char kBox[] =
    "Quorvane Entertainment: Unable to launch game. Please download and run \nthe Tamberlyn installer again.";

struct Result {
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, 0 when it exited
    std::string trace;
};

// A run of Kickoff with its box on an X server of its own: once the X
// server shows the box, `end` (given the server), and the wait for
// Kickoff's end.
struct BoxRun {
    bool shown = false;   // whether the X server showed the box
    double seconds = -1;  // from `end` to Kickoff's end
    Result result;
};

class KickoffTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QV_REGISTRY_DIR", registry.Path().c_str(), 1);
        ::setenv("KICKOFF_RECORD", record.c_str(), 1);
        std::filesystem::copy_file(QV_KICKOFF, install.File("Kickoff"));
        ::chmod(install.File("Kickoff").c_str(), 0755);
        // Kickoff finds the window layer beside it, as in an install.
        std::filesystem::copy_file(QV_UI_LIBRARY, install.File("libqv_ui.so"));
    }
    void TearDown() override {
        ::unsetenv("QV_REGISTRY_DIR");
        ::unsetenv("KICKOFF_RECORD");
    }

    void StandIn(const std::string& relative) {
        std::filesystem::create_directories(std::filesystem::path(install.File(relative)).parent_path());
        install.Write(relative, kStandIn);
        ::chmod(install.File(relative).c_str(), 0755);
    }
    void RegistryCommand(const std::string& command) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Quorvane\\PatchClientLauncher", 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (!command.empty()) {
            ASSERT_EQ(RegSetValueExA(key, "Tamberlyn", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                     static_cast<DWORD>(command.size() + 1)),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }
    // Runs the installed Kickoff from another folder, its trace kept;
    // `whileRunning` gets its process id before the wait for its end (which
    // ends it with SIGKILL after a minute: a sanitizer build on a loaded
    // machine starts slowly).
    Result RunKickoff(const std::function<void(pid_t)>& whileRunning = {}) {
        const std::string tracePath = elsewhere.File("trace.txt");
        const std::string program = install.File("Kickoff");
        // This process's environment; under LeakSanitizer the D-Bus
        // connection SDL's start leaves in libdbus, and the caches
        // fontconfig and Cairo keep once the box is drawn, live as long as
        // the process: not its leaks.
        std::vector<std::string> environment = {
            "LSAN_OPTIONS=print_suppressions=0:suppressions=" +
            elsewhere.Write("lsan.txt", "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libcairo.so\n")};
        for (char** entry = environ; *entry; ++entry) {
            if (std::string(*entry).rfind("LSAN_OPTIONS=", 0) != 0) environment.push_back(*entry);
        }
        std::vector<char*> envp;
        for (std::string& line : environment) envp.push_back(line.data());
        envp.push_back(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            int fd = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0 || ::chdir(elsewhere.Path().c_str()) != 0) _exit(99);
            ::execle(program.c_str(), program.c_str(), static_cast<char*>(nullptr), envp.data());
            _exit(98);
        }
        Result result;
        if (child < 0) return result;
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (whileRunning) whileRunning(child);
        pollfd end{process, POLLIN, 0};
        if (process < 0 || ::poll(&end, 1, 60000) != 1) ::kill(child, SIGKILL);
        if (process >= 0) ::close(process);
        int status = 0;
        if (::waitpid(child, &status, 0) == child) {
            if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        }
        result.trace = elsewhere.Read("trace.txt");
        return result;
    }
    // Kickoff run with its box on an X server of its own (BoxRun).
    BoxRun RunUntilItsBoxShows(const std::function<void(qvtest::XvfbDisplay&)>& end);
    // The stand-in's record once it has written it.
    std::vector<std::string> Record() {
        if (!qvtest::WaitFor([&] { return std::filesystem::exists(record); })) return {};
        return qvtest::Lines(recordDir.Read("record.txt"));
    }

    qvtest::TempDir install;
    qvtest::TempDir elsewhere;
    qvtest::TempDir registry;
    qvtest::TempDir recordDir;
    std::string record = recordDir.File("record.txt");
};

std::string Starting(const std::string& command) { return "PatchClientLauncher: Starting " + command + "\n"; }

TEST_F(KickoffTest, StartsTheCommandItFindsWithItsTracesAndExitCode) {
    const std::string longArgument(280, 'x');
    struct Case {
        const char* name;
        const char* program;     // the stand-in's place in the install
        std::string startFile;   // null-like "<none>": no file
        std::string registry;    // the registry's command, empty for none
        std::string trace;       // the whole trace, "{install}" for the folder
        std::vector<std::string> arguments;
        std::string folder;      // the started program's folder
    } cases[] = {
        {"relative path without a line end", "PatchClient/BankA/Gatehouse", "./PatchClient/BankA/Gatehouse -r", "",
         Starting("./PatchClient/BankA/Gatehouse -r"), {"-r"}, "{install}"},
        {"a second line names the working folder", "PatchClient/BankA/Gatehouse",
         "./PatchClient/BankA/Gatehouse -r -u\n{install}/PatchClient\n", "",
         Starting("./PatchClient/BankA/Gatehouse -r -u"), {"-r", "-u"}, "{install}/PatchClient"},
        {"an empty first line falls back to the registry", "Gatehouse", "\n{install}/PatchClient\n", "Gatehouse -x",
         "PatchClientLauncher: Empty commandline in AppStart.dat\n" + Starting("Gatehouse -x"), {"-x"}, "{install}"},
        {"no file: the registry's command", "Gatehouse", "<none>", "Gatehouse",
         Starting("Gatehouse"), {}, "{install}"},
        {"a quoted program path with a blank", "Patch Client/Gatehouse", "\"./Patch Client/Gatehouse\" -r \"a b\"",
         "", Starting("\"./Patch Client/Gatehouse\" -r \"a b\""), {"-r", "a b"}, "{install}"},
        {"a command of 300 characters starts whole", "PatchClient/BankA/Gatehouse",
         "./PatchClient/BankA/Gatehouse -r " + longArgument, "",
         Starting("./PatchClient/BankA/Gatehouse -r " + longArgument) +
             "PatchClientLauncher: Warning, commandline exceeds 260 chars\n",
         {"-r", longArgument}, "{install}"},
        {"a program that fails falls back to the registry", "Gatehouse", "./Missing/Gatehouse -r", "Gatehouse -y",
         Starting("./Missing/Gatehouse -r") + "PatchClientLauncher: Failed to start Process..\n" +
             Starting("Gatehouse -y"),
         {"-y"}, "{install}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = install.Path();
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("{install}")) != std::string::npos;) text.replace(at, 9, folder);
            return text;
        };
        std::filesystem::remove(install.File("AppStart.dat"));
        std::filesystem::remove(record);
        std::filesystem::remove_all(registry.Path() + "/HKEY_CURRENT_USER.reg");
        StandIn(c.program);
        if (c.startFile != "<none>") install.Write("AppStart.dat", expand(c.startFile));
        if (!c.registry.empty()) RegistryCommand(c.registry);

        const Result result = RunKickoff();
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.trace, expand(c.trace));
        std::vector<std::string> expected = {"cwd:" + expand(c.folder)};
        for (const std::string& argument : c.arguments) expected.push_back("arg:" + argument);
        std::vector<std::string> seen = Record();
        ASSERT_EQ(seen.size(), expected.size() + 2);
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end() - 2), expected);
        // A process group of its own, not Kickoff's (which is ours).
        EXPECT_EQ(seen[seen.size() - 1].substr(5), seen[seen.size() - 2].substr(4));
        EXPECT_NE(seen[seen.size() - 1], "pgid:" + std::to_string(::getpgrp()));
        const std::string program = c.program;
        std::filesystem::remove_all(install.File(program.substr(0, program.find('/'))));
    }
}

TEST_F(KickoffTest, NothingToStartWarnsAndEndsWithZero) {
    const std::string unableToOpen = "PatchClientLauncher: Unable to open AppStart.dat\n";
    const std::string emptyRegistry = "PatchClientLauncher: Empty commandline in registry\n";
    const std::string emptyFile = "PatchClientLauncher: Empty commandline in AppStart.dat\n";
    Result result = RunKickoff();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.trace, "PatchClientLauncher: Unable to Open registry key\n" + emptyRegistry + unableToOpen +
                                kBox + "\n");

    // The key without the value: the query fails instead.
    RegistryCommand("");
    install.Write("AppStart.dat", "");
    result = RunKickoff();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.trace, emptyFile + "PatchClientLauncher: Unable to Query registry key\n" + emptyRegistry + unableToOpen +
                                kBox + "\n");

    // A registry command that does not start.
    RegistryCommand("./Missing/Gatehouse");
    result = RunKickoff();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.trace, emptyFile + Starting("./Missing/Gatehouse") + "PatchClientLauncher: Failed to start Process..\n" +
                                unableToOpen + kBox + "\n");
    EXPECT_FALSE(std::filesystem::exists(record));
}

// The display Kickoff's runs ask for, with no QV_UI_BACKEND, and the
// authority file they read (none when empty); the test's own values come
// back at its end.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::string& display, const std::string& xauthority = "") {
        for (const char* name : {"QV_UI_BACKEND", "DISPLAY", "XAUTHORITY"}) {
            if (const char* value = std::getenv(name)) m_kept.emplace_back(name, value);
        }
        ::unsetenv("QV_UI_BACKEND");
        ::setenv("DISPLAY", display.c_str(), 1);
        if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
    }
    ~ScopedDisplay() {
        ::unsetenv("DISPLAY");
        ::unsetenv("XAUTHORITY");
        for (const auto& [name, value] : m_kept) ::setenv(name, value.c_str(), 1);
    }
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

private:
    std::vector<std::pair<const char*, std::string>> m_kept;
};

const std::string kNothingStarts = "PatchClientLauncher: Unable to Open registry key\n"
                                   "PatchClientLauncher: Empty commandline in registry\n"
                                   "PatchClientLauncher: Unable to open AppStart.dat\n";

// Kickoff's box needs no window: with a display no server answers, one that
// takes the connection and never answers, or one that answers the first
// connection and holds SDL's own behind it (a forwarding serving one at a
// time; the last two after the display's bound, 5 s or the seconds
// QV_UI_DISPLAY_WAIT gives), and no QV_UI_BACKEND, the window layer says so
// in one line and runs headless, so the box still reaches standard error and
// Kickoff ends as it would.
TEST_F(KickoffTest, ADisplayItCannotOpenLeavesItsBoxOnStandardError) {
    qvtest::StalledDisplay stalled;
    ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string cookie = "forwarded-cookie";
    const qvtest::ForwardedDisplay oneAtATime(cookie, server.Number(), "",
                                              qvtest::ForwardedDisplay::Serving::kOneAtATime);
    ASSERT_GE(oneAtATime.Number(), 0) << "no free display number";
    const std::string oneName = "127.0.0.1:" + std::to_string(oneAtATime.Number());
    const std::string oneCookie = elsewhere.Write("one.xauth", qvtest::LocalCookieEntry(oneAtATime.Number(), cookie));
    const std::string unopened = qvtest::UnopenedDisplay();
    ASSERT_FALSE(unopened.empty()) << "no free display number";
    // QV_UI_DISPLAY_WAIT (empty: unset) gives the bound in seconds; a value
    // it does not take keeps the 5 s.
    const struct {
        const char* name;
        std::string display;
        std::string xauthority;
        std::string wait;
        std::string reason;
    } cases[] = {
        {"a display no server answers", unopened, "", "", "no X server accepted the connection"},
        {"a display that never answers", stalled.Name(), "", "", "the X server did not answer within 5 s"},
        {"a forwarding that answers one connection at a time", oneName, oneCookie, "",
         "the X server did not answer SDL's opening for 5 s"},
        {"a display that never answers, a wait of 2 s", stalled.Name(), "", "2",
         "the X server did not answer within 2 s"},
        {"a forwarding that answers one at a time, a wait of 2 s", oneName, oneCookie, "2",
         "the X server did not answer SDL's opening for 2 s"},
        {"a display that never answers, a wait of 0 s", stalled.Name(), "", "0",
         "the X server did not answer within 5 s"},
        {"a display that never answers, a wait of 601 s", stalled.Name(), "", "601",
         "the X server did not answer within 5 s"},
        {"a display that never answers, a wait of \"2s\"", stalled.Name(), "", "2s",
         "the X server did not answer within 5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result result;
        {
            const ScopedDisplay display(c.display, c.xauthority);
            const qvtest::ScopedVariables wait(c.wait.empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{"QV_UI_DISPLAY_WAIT=" + c.wait});
            result = RunKickoff();
        }
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.trace, kNothingStarts + "Window layer: the display '" + c.display + "' could not be opened (" +
                                    c.reason + "); running headless\n" + kBox + "\n");
    }
    EXPECT_GE(oneAtATime.Relayed(), 1) << "the probe's connection was not answered";
}

// SIGTERM, SIGINT and SIGHUP while the display of its box opens end that wait at
// once: the window layer says so, runs headless, and Kickoff ends as it
// would. So while its first connection waits on a display that never
// answers, and while SDL's own opening waits behind the connection that a
// forwarding serving one at a time answered.
TEST_F(KickoffTest, ASignalWhileTheDisplayOpensEndsIt) {
    for (const auto& c : qvtest::kSignalsWhileOpening) {
        SCOPED_TRACE(c.name);
        qvtest::HeldOpening held(c.where);
        ASSERT_FALSE(held.Display().empty()) << "no free display number, or Xvfb did not start";
        bool reached = false;
        std::chrono::steady_clock::time_point signalled;
        Result result;
        {
            const ScopedDisplay display(held.Display(), held.Xauthority());
            result = RunKickoff([&](pid_t kickoff) {
                reached = qvtest::WaitFor([&] { return held.Waiting(); }, std::chrono::seconds(60));
                signalled = std::chrono::steady_clock::now();
                if (reached) ::kill(kickoff, c.signal);
            });
        }
        const auto took = std::chrono::steady_clock::now() - signalled;
        ASSERT_TRUE(reached) << "Kickoff's opening did not wait there";
        std::printf("| %s | status %d | %lld ms from the signal |\n", c.name, result.exitCode,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.trace, kNothingStarts + "Window layer: a quit request came while the display '" +
                                    held.Display() + "' opened; running headless\n" + kBox + "\n");
        EXPECT_LT(took, qvtest::kQuitEndsWithin);
    }
}

// SIGTERM, SIGHUP and SIGINT as soon as SDL's own opening has connected
// (the forwarding relayed its connection after the probe's), so that
// Kickoff ends while its opening thread still goes through SDL's round
// trips inside Xlib: it ends with its own status, never by a fault. Most
// such requests land in the opening ("a quit request came"); one that comes
// after it finds the box on the display and closes it.
TEST_F(KickoffTest, ASignalWhileSdlOpensTheDisplayNeverEndsItByAFault) {
    qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string cookie = "opening-cookie";
    const qvtest::ForwardedDisplay forwarded(cookie, server.Number(), "");
    ASSERT_GE(forwarded.Number(), 0) << "no free display number";
    const std::string name = "127.0.0.1:" + std::to_string(forwarded.Number());
    const std::string xauthority = elsewhere.Write("xauthority", qvtest::LocalCookieEntry(forwarded.Number(), cookie));
    const std::string quitLine = "Window layer: a quit request came while the display '" + name +
                                 "' opened; running headless\n";
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        const int relayed = forwarded.Relayed();
        bool reached = false;
        Result result;
        {
            const ScopedDisplay display(name, xauthority);
            result = RunKickoff([&](pid_t kickoff) {
                reached = qvtest::WaitFor([&] { return forwarded.Relayed() >= relayed + 2; },
                                          std::chrono::seconds(60));
                if (reached) ::kill(kickoff, signal);
            });
        }
        ASSERT_TRUE(reached) << "SDL's opening did not connect";
        const bool inTheOpening = result.trace.find(quitLine) != std::string::npos;
        std::printf("| signal %d | status %d, ended by signal %d | %s |\n", signal, result.exitCode, result.signal,
                    inTheOpening ? "in the opening" : "after it");
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.trace, kNothingStarts + (inTheOpening ? quitLine : "") + kBox + "\n");
    }
}

constexpr char kBoxTitle[] = "Quorvane Entertainment";

BoxRun KickoffTest::RunUntilItsBoxShows(const std::function<void(qvtest::XvfbDisplay&)>& end) {
    BoxRun run;
    qvtest::XvfbDisplay server;
    if (server.Number() < 0) return run;
    const std::string name = server.Name();
    std::chrono::steady_clock::time_point sent;
    {
        const ScopedDisplay display(name);
        run.result = RunKickoff([&](pid_t) {
            uitest::XPicture box;
            run.shown =
                qvtest::WaitFor([&] { return uitest::ReadXWindow(name, kBoxTitle, &box); }, std::chrono::seconds(60));
            sent = std::chrono::steady_clock::now();
            end(server);
        });
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    return run;
}

// The X server ends under Kickoff's box (it starts no launcher): Kickoff
// ends within a second with status 1 and one line.
TEST_F(KickoffTest, ALostXServerUnderItsBoxEndsItAtOnceWithOneLine) {
    std::string name;
    const BoxRun run = RunUntilItsBoxShows([&](qvtest::XvfbDisplay& server) {
        name = server.Name();
        server.Kill();
    });
    std::printf("| the X server killed under Kickoff's box | status %d | %.3f s |\n", run.result.exitCode, run.seconds);
    ASSERT_TRUE(run.shown) << "the box never showed (or Xvfb did not start); " << run.result.trace;
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(run.result.trace,
              kNothingStarts + "Window layer: the connection to the display '" + name + "' was lost; the program ends\n");
    // Within a second, with room for a loaded machine.
    EXPECT_LT(run.seconds, 5.0);
}

// Another X client destroys Kickoff's box (`xdotool windowclose`): the box
// answers as its close box does, and Kickoff ends as it would (it started
// nothing) within the bound, with the window layer's line saying why.
TEST_F(KickoffTest, ItsBoxDestroyedByAnotherClientAnswersAsItsCloseBox) {
    bool destroyed = false;
    const BoxRun run = RunUntilItsBoxShows(
        [&](qvtest::XvfbDisplay& server) { destroyed = uitest::DestroyXWindow(server.Name(), kBoxTitle); });
    std::printf("| Kickoff's box destroyed by another X client | status %d | %.3f s |\n", run.result.exitCode,
                run.seconds);
    ASSERT_TRUE(run.shown) << "the box never showed (or Xvfb did not start); " << run.result.trace;
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(run.result.trace, kNothingStarts + "Window layer: the window '" + std::string(kBoxTitle) +
                                    "' was destroyed by another X client; the program closes it\n");
    EXPECT_LT(run.seconds, std::chrono::duration<double>(qvtest::kQuitEndsWithin).count());
}


// Whatever the X server loses of Kickoff's box (another window covers it
// and goes, it is unmapped and mapped, it shrinks and grows), the server
// shows the box as Kickoff drew it again, on each way its frames go.
TEST_F(KickoffTest, ItsBoxShowsItsFrameAgainAfterTheServerLosesIt) {
    for (const uitest::FrameWay& way : uitest::FrameWays()) {
        SCOPED_TRACE(way.name);
        const qvtest::XvfbDisplay server(way.serverOptions);
        ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
        const std::string name = server.Name();
        const qvtest::TempDir snapshots;
        std::vector<std::string> variables = way.variables;
        variables.push_back("QV_UI_SNAPSHOT_DIR=" + snapshots.Path());
        const ScopedDisplay display(name);
        const qvtest::ScopedVariables set(variables);
        bool destroyed = false;
        const Result result = RunKickoff([&](pid_t) {
            ::testing::AssertionResult shown = ::testing::AssertionFailure();
            const auto showsItsBox = [&] {
                return static_cast<bool>(shown = uitest::ShowsItsSnapshot(name, kBoxTitle, snapshots.Path()));
            };
            qvtest::WaitFor(showsItsBox, std::chrono::seconds(60));
            ASSERT_TRUE(shown) << "before any loss";
            for (const uitest::Loss loss : uitest::kLosses) {
                SCOPED_TRACE(uitest::LossName(loss));
                ASSERT_TRUE(uitest::LoseXWindowPixels(name, kBoxTitle, loss));
                qvtest::WaitFor(showsItsBox, qvtest::kShownAgainWithin);
                EXPECT_TRUE(shown);
            }
            destroyed = uitest::DestroyXWindow(name, kBoxTitle);
        });
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(result.exitCode, 0) << result.trace;
    }
}

// Another X client destroys each window Kickoff makes as soon as it is
// made, mostly before the program has chosen the window's events: the box
// answers as its close box does and Kickoff ends as it would, within the
// bound of the destruction, with the window layer's one line saying why (no
// refusal of the requests made on the dead window is logged). A SIGTERM
// right after the destruction is served too.
TEST_F(KickoffTest, ItsBoxDestroyedAsItIsMadeAnswersAsItsCloseBox) {
    const std::string destroyedLine = "Window layer: the window '" + std::string(kBoxTitle) +
                                      "' was destroyed by another X client; the program closes it\n";
    const struct {
        const char* name;
        bool signal;
    } cases[] = {{"destroyed as made", false}, {"destroyed as made, then SIGTERM", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::XvfbDisplay server;
        ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
        const uitest::WindowsDestroyedAsMade destroyer(server.Name());
        ASSERT_TRUE(destroyer.Watching());
        bool made = false;
        Result result;
        {
            const ScopedDisplay display(server.Name());
            result = RunKickoff([&](pid_t kickoff) {
                made = qvtest::WaitFor([&] { return destroyer.Destroyed() > 0; }, std::chrono::seconds(60));
                if (made && c.signal) ::kill(kickoff, SIGTERM);
            });
        }
        const auto took = std::chrono::steady_clock::now() - destroyer.First();
        std::printf("| Kickoff's box %s | status %d | %.3f s from the destruction |\n", c.name, result.exitCode,
                    std::chrono::duration<double>(took).count());
        ASSERT_TRUE(made) << "no window was made; " << result.trace;
        EXPECT_EQ(result.exitCode, 0);
        if (c.signal) {
            // The signal may answer the box before the layer has looked.
            EXPECT_TRUE(result.trace == kNothingStarts || result.trace == kNothingStarts + destroyedLine)
                << result.trace;
        } else {
            EXPECT_EQ(result.trace, kNothingStarts + destroyedLine);
        }
        EXPECT_LT(took, qvtest::kQuitEndsWithin);
    }
}

TEST(CommandLineTest, SplitsAtBlanksOutsideQuotes) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"./PatchClient/BankA/Gatehouse -r", {"./PatchClient/BankA/Gatehouse", "-r"}},
        {"  a \t b  ", {"a", "b"}},
        {"\"C:/Program Files/x\" -r", {"C:/Program Files/x", "-r"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"\"unclosed quote", {"unclosed quote"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
    }
}

}  // namespace
