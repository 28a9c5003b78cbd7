// Instances of a program told apart from the copies it forks, on a made-up
// process table and on processes of the test's own.

#include "Platform/QVCommon/libKal/ProgramInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace {

// Process 100 with its program and its stat line's name and parent, and
// process 50 with its program. A null program is a link that can't be read.
struct InstanceCase {
    const char* what;
    const char* program;
    const char* statName;
    unsigned parent;
    const char* program50;
    bool counts;
    bool markIsName = false;  // the program's file is named with the kernel's mark
};

TEST(ProgramInstanceTest, ALauncherCountsUnlessItsParentRunsTheSameFile) {
    const char* const launcher = "/g/BankA/Gatehouse";
    const InstanceCase cases[] = {
        {"a child before its exec", launcher, "Gatehouse", 50, launcher, false},
        {"a child after its exec", "/g/BankA/PageHost", "Gatehouse", 50, launcher, false},
        {"Kickoff's child", launcher, "Gatehouse", 50, "/g/Kickoff", true},
        {"a bank handing over to the other", "/g/BankB/Gatehouse", "Gatehouse", 50, launcher, true},
        {"a parent that can't be read", launcher, "Gatehouse", 1, launcher, true},
        {"no parent", launcher, "Gatehouse", 0, launcher, true},
        {"a name that holds ') S 50 '", launcher, "x) S 50 y", 51, launcher, true},
        {"a file replaced since the start", "/g/BankA/Gatehouse (deleted)", "Gatehouse", 50, "/g/Kickoff", true},
        {"a child before its exec, the file replaced since", "/g/BankA/Gatehouse (deleted)", "Gatehouse", 50,
         "/g/BankA/Gatehouse (deleted)", false},
        {"a restart from the replacing file", launcher, "Gatehouse", 50, "/g/BankA/Gatehouse (deleted)", true},
        {"another program's file", "/g/BankA/OldGatehouse", "OldGatehouse", 50, "/g/Kickoff", false},
        {"a file really named with the mark", "{root}/Gatehouse (deleted)", "Gatehouse", 50, "/g/Kickoff", false,
         true},
        {"a process that can't be read", nullptr, "Gatehouse", 50, "/g/Kickoff", false},
    };
    for (const InstanceCase& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir root;
        root.Write("100/stat", std::string("100 (") + c.statName + ") S " + std::to_string(c.parent) +
                                   " 100 100 0 -1 4194560 120 0 0 0\n");
        std::string link = c.program != nullptr ? c.program : "";
        if (link.rfind("{root}", 0) == 0) link = root.Write(link.substr(7), "");
        if (c.program != nullptr) {
            ASSERT_EQ(symlink(link.c_str(), root.File("100/exe").c_str()), 0);
        }
        std::filesystem::create_directories(root.File("50"));
        ASSERT_EQ(symlink(c.program50, root.File("50/exe").c_str()), 0);

        std::string program = "unchanged";
        EXPECT_EQ(QV_OS::IsProgramInstance(100, "Gatehouse", &program, root.Path()), c.counts);
        EXPECT_EQ(program, c.counts ? link.substr(0, link.find(" (deleted)")) : "unchanged");
        // The program's path: the mark taken off unless the file is really
        // named so.
        EXPECT_EQ(QV_OS::ProgramPathOf(root.File("100/exe")),
                  c.markIsName ? link : link.substr(0, link.find(" (deleted)")));
    }
}

// The test program plays the launcher's file: the test itself (started by
// another program), a copy forked without exec, and such a copy whose
// parent ended. An orphan goes to the nearest reaper above it, which is the
// test itself when it is process 1 of its namespace; so the orphan's parent
// here is a reaper of the test's making that then runs another program, as
// an init does, wherever the test runs. That reaper is also the child that
// ran another program.
TEST(ProgramInstanceTest, OnLiveProcessesACopyForkedWithoutExecIsLeftOut) {
    const std::string path = QV_OS::GetProgramPath();
    const std::string file = path.substr(path.rfind('/') + 1);
    int hold[2];
    int report[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // Every process below ends once `hold` is closed here.
    struct Children {
        int hold;
        int report;
        pid_t pids[2] = {-1, -1};
        ~Children() {
            close(hold);
            close(report);
            for (pid_t pid : pids) {
                if (pid > 0) waitpid(pid, nullptr, 0);
            }
        }
    } children{hold[1], report[0]};
    const auto waitForEnd = [](int fd) {
        char byte;
        while (read(fd, &byte, 1) != 0) {
        }
    };

    // Only the orphan's parent writes into `report`: a reaper that fails
    // ends the read.
    const pid_t copy = fork();
    if (copy == 0) {
        close(hold[1]);
        close(report[1]);
        waitForEnd(hold[0]);
        _exit(0);
    }
    children.pids[0] = copy;
    const pid_t reaper = fork();
    if (reaper == 0) {
        close(hold[1]);
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(127);
        const pid_t orphanParent = fork();
        if (orphanParent == 0) {
            const pid_t orphan = fork();
            if (orphan == 0) {
                close(report[1]);
                waitForEnd(hold[0]);
                _exit(0);
            }
            (void)!write(report[1], &orphan, sizeof orphan);
            _exit(0);
        }
        // Once its parent has ended, the orphan is this process's child.
        if (orphanParent < 0 || waitpid(orphanParent, nullptr, 0) != orphanParent) _exit(127);
        char cat[] = "cat";
        char* argv[] = {cat, nullptr};
        if (dup2(hold[0], 0) == 0) execv("/bin/cat", argv);
        _exit(127);
    }
    children.pids[1] = reaper;
    close(hold[0]);
    close(report[1]);
    ASSERT_GT(copy, 0);
    ASSERT_GT(reaper, 0);
    pid_t orphan = 0;
    ASSERT_EQ(read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ASSERT_TRUE(qvtest::WaitFor([&] { return QV_OS::IsProgramInstance(reaper, "cat"); }));

    std::string program;
    EXPECT_TRUE(QV_OS::IsProgramInstance(getpid(), file, &program));
    EXPECT_EQ(program, path);
    EXPECT_FALSE(QV_OS::IsProgramInstance(copy, file));
    EXPECT_TRUE(QV_OS::IsProgramInstance(orphan, file));
    EXPECT_FALSE(QV_OS::IsProgramInstance(reaper, file));
}

// A program whose file an update replaced while it runs: the kernel marks
// its link, and its path is still the one it was started from.
TEST(ProgramInstanceTest, AProgramWhoseFileWasReplacedKeepsItsPath) {
    qvtest::TempDir folder;
    const std::string program = folder.File("Gatehouse");
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    EXPECT_TRUE(qvtest::WaitFor([&] {
        std::error_code unread;
        return std::filesystem::read_symlink(link, unread).string() == program;
    }));
    std::filesystem::copy_file("/bin/sleep", program + ".new");
    std::filesystem::rename(program + ".new", program);

    EXPECT_EQ(std::filesystem::read_symlink(link).string(), program + " (deleted)");
    EXPECT_EQ(QV_OS::ProgramPathOf(link), program);
    std::string found;
    EXPECT_TRUE(QV_OS::IsProgramInstance(static_cast<uint32_t>(pid), "Gatehouse", &found));
    EXPECT_EQ(found, program);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace
