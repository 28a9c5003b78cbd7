/*
 * Starts real child processes through ShellExecuteA and ShellExecuteExA and checks both the
 * returned codes and the files those children leave behind. The fixture puts a recording shell
 * script in place of the desktop's opener, so an opened address becomes a line of text in a
 * temporary directory. Children run beside the test, so it polls with WaitFor before it reads what
 * they wrote. The cases cover which targets reach the opener, where the opener's name comes from,
 * how a program gets its arguments and directory, and that file modes stay as they were.
 */
#include "Platform/WinCompat/shell/ShellApi.h"

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qvtest::Lines;

// The opener is process-wide state, so SetUp keeps the program it replaces and TearDown puts it
// back for the tests that follow.
class ShellApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recording opener writes each address it gets on a line of its own.
        const std::string opener =
            m_dir.Write("opener", "#!/bin/sh\necho \"$@\" >> '" + m_dir.File("opened") + "'\n");
        // The script is started as a program of its own and needs its execute bits.
        chmod(opener.c_str(), 0755);
        m_previous = SetShellOpenProgram(opener.c_str());
    }
    void TearDown() override { SetShellOpenProgram(m_previous.c_str()); }

    // Waits for at least count lines, then reads the file afresh. A wait that runs out is not
    // reported here: the caller's comparison sees the short list.
    std::vector<std::string> Opened(size_t count) {
        qvtest::WaitFor([&] { return Lines(m_dir.Read("opened")).size() >= count; });
        return Lines(m_dir.Read("opened"));
    }

    qvtest::TempDir m_dir;
    std::string m_previous;
};

TEST_F(ShellApiTest, OnlyWebAndMailAddressesReachTheOpener) {
    m_dir.Write("document.txt", "text");
    struct Case {
        const char* verb;
        const char* file;
        bool opens;
    };
    // Keeps the characters alive for the pointer stored in cases.
    const std::string folder = m_dir.Path();
    const Case cases[] = {
        {"open", "https://example.com/home", true},
        {"open", "HTTP://example.com/a?b=c", true},
        {"open", "ftp://example.com/file", false},
        {"open", "mailto:someone@example.com", true},
        {"open", "MAILTO:Someone@Example.com?subject=Hi", true},
        {"open", "javascript:alert(1)", false},
        {"open", "", false},
        {"open", folder.c_str(), false},                  // a folder is no program
        {"open", "/nonexistent/program", false},
        {"print", "https://example.com/print", false},    // only the open verb
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const HINSTANCE result = ShellExecuteA(nullptr, c.verb, c.file, nullptr, nullptr, SW_SHOWMAXIMIZED);
        // By the Win32 convention a result above 32 means success; the exact failure code is left
        // open.
        EXPECT_EQ(ShellResultCode(result) > 32, c.opens) << c.file;
        // Four of the ten cases get here. The text is compared as given, so the opener must
        // receive it with its case and query unchanged.
        if (c.opens) expected.emplace_back(c.file);
    }
    // The openers run on their own: their lines may come in any order.
    std::vector<std::string> opened = Opened(expected.size());
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
}

TEST_F(ShellApiTest, OpenerComesFromTheEnvironmentUnlessSet) {
    // Drops the fixture's script, which would otherwise take precedence over the environment.
    SetShellOpenProgram(nullptr);
    // An empty value counts as unset and yields the default.
    ASSERT_EQ(QV_OS::PutEnv("QV_OPEN_PROGRAM="), 0);
    EXPECT_EQ(GetShellOpenProgram(), "xdg-open");
    // No setter call follows, so the lookup must read the variable afresh and not keep the earlier
    // answer.
    ASSERT_EQ(QV_OS::PutEnv(("QV_OPEN_PROGRAM=" + m_dir.File("opener")).c_str()), 0);
    EXPECT_EQ(GetShellOpenProgram(), m_dir.File("opener"));
    EXPECT_GT(ShellResultCode(ShellExecuteA(nullptr, "open", "https://example.com/env", nullptr, nullptr, SW_SHOWNORMAL)), 32);
    EXPECT_EQ(Opened(1), std::vector<std::string>{"https://example.com/env"});
    // The variable still names the script here, which shows that a set program wins.
    SetShellOpenProgram("/somewhere/else");
    EXPECT_EQ(GetShellOpenProgram(), "/somewhere/else");
    QV_OS::PutEnv("QV_OPEN_PROGRAM=");
}

TEST_F(ShellApiTest, AnExecutableProgramIsStartedWithItsProcess) {
    // The script records its working directory, then one argument a line, and ends with a code
    // that no ordinary success would give.
    const std::string program = m_dir.Write(
        "Configurator.exe", "#!/bin/sh\npwd > ran\nfor a in \"$@\"; do echo \"$a\" >> ran; done\nexit 3\n");
    chmod(program.c_str(), 0755);
    SHELLEXECUTEINFOA info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = "open";
    info.lpFile = program.c_str();
    // The run of two spaces must separate the arguments one and two.
    info.lpParameters = "one  two";
    info.lpDirectory = m_dir.Path().c_str();
    ASSERT_TRUE(ShellExecuteExA(&info));
    EXPECT_GT(ShellResultCode(info.hInstApp), 32);
    ASSERT_TRUE(info.hProcess);
    int32_t exitCode = -1;
    // Waiting for the end, not just the start, makes the exit code available and the file ran
    // complete.
    ASSERT_TRUE(qvtest::WaitFor([&] { return !QV_OS::IsProcessRunning(info.hProcess.Get(), &exitCode); }));
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(Lines(m_dir.Read("ran")), (std::vector<std::string>{m_dir.Path(), "one", "two"}));

    // Without the mask no process is handed back; a missing program fails.
    info.fMask = 0;
    info.lpFile = "/bin/true";
    info.lpParameters = nullptr;
    EXPECT_TRUE(ShellExecuteExA(&info));
    EXPECT_FALSE(info.hProcess);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = "/nonexistent/Configurator.exe";
    EXPECT_FALSE(ShellExecuteExA(&info));
    EXPECT_FALSE(info.hProcess);
    EXPECT_LE(ShellResultCode(info.hInstApp), 32);
}

// A file that arrived as data is never run and never made runnable: not
// through ShellExecuteA at all, not through ShellExecuteExA without its
// execute bits.
TEST_F(ShellApiTest, NoFileIsMadeExecutableOrStartedUnlessAlreadyExecutable) {
    struct Case {
        const char* name;
        mode_t mode;
        bool ex;       // ShellExecuteExA, else ShellExecuteA
        bool starts;
    };
    const Case cases[] = {
        {"data-0644.sh", 0644, true, false},
        {"data-0600.sh", 0600, true, false},
        {"page-0644.sh", 0644, false, false},
        {"page-0755.sh", 0755, false, false},
        {"own-0755.sh", 0755, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script creates this file when it runs, so its presence proves a start independently
        // of the returned code.
        const std::string marker = m_dir.File(std::string(c.name) + ".ran");
        const std::string program = m_dir.Write(c.name, "#!/bin/sh\ntouch '" + marker + "'\n");
        // Sets the mode explicitly, as chmod is not subject to the umask.
        ASSERT_EQ(chmod(program.c_str(), c.mode), 0);
        bool started = false;
        if (c.ex) {
            SHELLEXECUTEINFOA info;
            info.fMask = SEE_MASK_NOCLOSEPROCESS;
            info.lpFile = program.c_str();
            started = ShellExecuteExA(&info);
            if (started) {
                // The marker is checked below, so a started script has to finish first.
                ASSERT_TRUE(qvtest::WaitFor([&] { int32_t code = 0;
                    return !QV_OS::IsProcessRunning(info.hProcess.Get(), &code); }));
            }
        } else {
            started = ShellResultCode(ShellExecuteA(nullptr, "open", program.c_str(), nullptr, nullptr,
                                                    SW_SHOWMAXIMIZED)) > 32;
        }
        EXPECT_EQ(started, c.starts);
        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.starts);
        struct stat st {};
        ASSERT_EQ(stat(program.c_str(), &st), 0);
        // The mask strips the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
    EXPECT_NE(access(m_dir.File("opened").c_str(), F_OK), 0);  // nothing reached the opener either
}

}  // namespace
