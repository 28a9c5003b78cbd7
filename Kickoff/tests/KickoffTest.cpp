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
#include "Testing/Support/Lines.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/UnopenedDisplay.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XvfbDisplay.h"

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
    std::string trace;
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
        pid_t child = ::fork();
        if (child == 0) {
            int fd = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0 || ::chdir(elsewhere.Path().c_str()) != 0) _exit(99);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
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
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        result.trace = elsewhere.Read("trace.txt");
        return result;
    }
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

// The display Kickoff's runs ask for, with no QV_UI_BACKEND; the test's own
// values come back at its end.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::string& display) {
        for (const char* name : {"QV_UI_BACKEND", "DISPLAY"}) {
            if (const char* value = std::getenv(name)) m_kept.emplace_back(name, value);
        }
        ::unsetenv("QV_UI_BACKEND");
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    ~ScopedDisplay() {
        ::unsetenv("DISPLAY");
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

// Kickoff's box needs no window: with a display no server answers, or one
// that takes the connection and never answers (after the display's bound,
// a few seconds), and no QV_UI_BACKEND, the window layer says so in one line
// and runs headless, so the box still reaches standard error and Kickoff
// ends as it would.
TEST_F(KickoffTest, ADisplayItCannotOpenLeavesItsBoxOnStandardError) {
    qvtest::StalledDisplay stalled;
    ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
    const std::string unopened = qvtest::UnopenedDisplay();
    ASSERT_FALSE(unopened.empty()) << "no free display number";
    const struct {
        const char* name;
        std::string display;
        std::string reason;
    } cases[] = {
        {"a display no server answers", unopened, "no X server accepted the connection"},
        {"a display that never answers", stalled.Name(), "the X server did not answer within 5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result result;
        {
            const ScopedDisplay display(c.display);
            result = RunKickoff();
        }
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.trace, kNothingStarts + "Window layer: the display '" + c.display + "' could not be opened (" +
                                    c.reason + "); running headless\n" + kBox + "\n");
    }
}

// SIGTERM and SIGINT while the display of its box opens (one that takes the
// connection and never answers) end that wait at once: the window layer says
// so, runs headless, and Kickoff ends as it would.
TEST_F(KickoffTest, ASignalWhileTheDisplayOpensEndsIt) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        qvtest::StalledDisplay stalled;
        ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
        bool connected = false;
        Result result;
        {
            const ScopedDisplay display(stalled.Name());
            result = RunKickoff([&](pid_t kickoff) {
                connected = stalled.WaitForClient(std::chrono::seconds(60));
                if (connected) ::kill(kickoff, signal);
            });
        }
        ASSERT_TRUE(connected) << "Kickoff did not open the display";
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.trace, kNothingStarts + "Window layer: a quit request came while the display '" +
                                    stalled.Name() + "' opened; running headless\n" + kBox + "\n");
    }
}

// The X server ends under Kickoff's box (it starts no launcher): Kickoff
// ends within a second with status 1 and one line.
TEST_F(KickoffTest, ALostXServerUnderItsBoxEndsItAtOnceWithOneLine) {
    auto server = std::make_unique<qvtest::XvfbDisplay>();
    ASSERT_GE(server->Number(), 0) << "Xvfb did not start";
    const std::string name = server->Name();
    bool shown = false;
    std::chrono::steady_clock::time_point killed;
    Result result;
    {
        const ScopedDisplay display(name);
        result = RunKickoff([&](pid_t) {
            uitest::XPicture box;
            shown = qvtest::WaitFor([&] { return uitest::ReadXWindow(name, "Quorvane Entertainment", &box); },
                                    std::chrono::seconds(60));
            killed = std::chrono::steady_clock::now();
            server->Kill();
        });
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::printf("| the X server killed under Kickoff's box | status %d | %.3f s |\n", result.exitCode, took);
    ASSERT_TRUE(shown) << "the box never showed; " << result.trace;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.trace,
              kNothingStarts + "Window layer: the connection to the display '" + name + "' was lost; the program ends\n");
    // Within a second, with room for a loaded machine.
    EXPECT_LT(took, 5.0);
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
