// Runs the crash program in a temporary folder with a stand-in Courier and
// checks what a crash leaves behind: the dump (named as the filter names it,
// older dumps gone), the report lines in the log file, Courier's arguments,
// and a dump that gdb reads back to the crashing function.

#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The crash program, gdb and the stand-in Courier run in the test's folder.
// On a starved machine each may be runnable but not scheduled for tens of
// seconds at its start, so a wait on them lasts while one of them runs; the
// ceiling only ends the wait on one that hangs.
constexpr std::chrono::minutes kHangCeiling{4};
// The stand-in Courier's record of its arguments: the dump folder and the
// empty revision.
constexpr char kCourierArguments[] = "2\n[./]\n[]\n";

// Waits until process `pid` has ended (a zombie has) or `end` has passed;
// true when it ended.
bool WaitForEnd(pid_t pid, std::chrono::steady_clock::time_point end) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    int ready = 0;
    do {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd process{fd, POLLIN, 0};
        ready = left.count() > 0 ? poll(&process, 1, static_cast<int>(left.count())) : 0;
    } while (ready < 0 && errno == EINTR);
    close(fd);
    return ready > 0;
}

struct RunResult {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
};

class CrashProgramTest : public testing::Test {
protected:
    void SetUp() override {
        m_program = m_dir.File("crash_program");
        std::filesystem::copy_file(QV_CRASH_PROGRAM, m_program);
        // The stand-in Courier records its arguments, one per line in
        // brackets, with the shell's built-ins only: it starts no process of
        // its own, as each start may wait long on a starved machine. Its
        // record is read once it has ended; the crash filter starts it by
        // its full path, so "$0" names its folder.
        const std::string courier = m_dir.Write(
            "Courier",
            "#!/bin/sh\n"
            "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } > \"${0%/*}/courier-args.txt\"\n");
        chmod(courier.c_str(), 0755);
    }

    // Runs a command line in the temporary folder and waits for it.
    RunResult Run(const std::vector<std::string>& command, const std::vector<std::string>& environment = {}) {
        std::vector<std::string> variables = environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            variables.emplace_back(*variable);
        }
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> arguments = command;
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, m_dir.Path().c_str());
        const std::string output = m_dir.File("output.txt");
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        RunResult result;
        const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            ADD_FAILURE() << "could not start " << command[0];
            return result;
        }
        // A program that hangs fails the test instead of holding it up.
        int status = 0;
        const bool ended = WaitForEnd(pid, std::chrono::steady_clock::now() + kHangCeiling) &&
                           waitpid(pid, &status, 0) == pid;
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << command[0] << " " << (command.size() > 1 ? command[1] : "") << " did not end in time";
            return result;
        }
        result.exited = WIFEXITED(status);
        result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return result;
    }

    RunResult Crash(const std::string& mode, const std::vector<std::string>& environment = {}) {
        return Run({m_program, mode}, environment);
    }

    std::string Gdb(const std::string& dump, const std::string& commands = "bt 12") {
        Run({"gdb", "-nx", "-batch", "-ex", commands, m_program, dump});
        return m_dir.Read("output.txt");
    }

    // The stand-in Courier runs on its own after a crash: the folder goes
    // only once nothing runs in it any more.
    void TearDown() override { EXPECT_TRUE(WaitWhileSomethingRuns()) << "a process in the folder hangs"; }

    // Waits while a process runs in the test's folder (its current folder
    // there: the crash program, or the stand-in Courier it started before
    // it ended), each up to the ceiling. True once none runs.
    bool WaitWhileSomethingRuns() const {
        const auto end = std::chrono::steady_clock::now() + kHangCeiling;
        for (pid_t pid = ProcessIn(m_dir.Path()); pid != 0; pid = ProcessIn(m_dir.Path())) {
            if (!WaitForEnd(pid, end)) return false;
        }
        return true;
    }

    // The stand-in Courier's whole record, read once it has ended.
    bool CourierRecorded() const {
        return WaitWhileSomethingRuns() && m_dir.Read("courier-args.txt") == kCourierArguments;
    }

    // A process (not a zombie) whose current folder is `folder`; 0 when none.
    static pid_t ProcessIn(const std::string& folder) {
        const std::filesystem::path wanted = std::filesystem::weakly_canonical(folder);
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return 0;
        pid_t found = 0;
        while (const dirent* entry = ::readdir(proc)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            char target[4096];
            const ssize_t length = ::readlink(("/proc/" + name + "/cwd").c_str(), target, sizeof target - 1);
            if (length <= 0 || std::stol(name) == ::getpid()) continue;
            if (std::filesystem::path(std::string(target, static_cast<size_t>(length))) == wanted) {
                found = static_cast<pid_t>(std::stol(name));
                break;
            }
        }
        ::closedir(proc);
        return found;
    }

    // The crashed program's log file.
    std::string Log() const { return m_dir.Read("crash.log"); }

    bool Exists(const std::string& name) const { return std::filesystem::exists(m_dir.File(name)); }

    qvtest::TempDir m_dir;
    std::string m_program;
};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer checks every read of a frame in its runtime, so the stack
// may overflow there (in __tsan_read1, say); gdb cannot unwind through the
// runtime's frames, and the dump's back trace then ends before the crashing
// function. The dump, the report and Courier are checked all the same.
constexpr bool kOverflowBackTraceReachesItsFunction = false;
#else
constexpr bool kOverflowBackTraceReachesItsFunction = true;
#endif

struct CrashCase {
    const char* mode;
    int signal;
    const char* code;       // the report's exception code line
    const char* function;   // the function gdb names in the dump's back trace
};

TEST_F(CrashProgramTest, EachCrashLeavesDumpReportAndCourier) {
    const CrashCase cases[] = {
        {"null-write", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION", "CrashByNullWrite"},
        // The stack walk from the crash reads unmapped memory there.
        {"unmapped-call", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION", "CrashByCallToUnmappedAddress"},
        // The crashed thread holds the standard streams' locks for good.
        {"stream-write", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION", "CrashInsideAStreamWrite"},
        {"divide-by-zero", SIGFPE, "Exception code: C0000094 INT_DIVIDE_BY_ZERO", "CrashByDivideByZero"},
        {"abort", SIGABRT, "Exception code: 40000015 FATAL_APP_EXIT", "CrashByAbort"},
        {"uncaught-exception", SIGABRT, "Exception code: E06D7363 CPP_EXCEPTION", "CrashByUncaughtException"},
        {"stack-overflow", SIGSEGV, "Exception code: C00000FD STACK_OVERFLOW", "CrashByStackOverflow"},
        {"thread-null-write", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION", "CrashByNullWrite"},
        // The crashed thread is a log sink's writer, which cannot be stopped.
        {"log-writer-null-write", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION", "CrashByNullWrite"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // Dumps of earlier crashes, which the filter deletes first.
        m_dir.Write("crash_program_.dmp", "old");
        m_dir.Write("another.dmp", "old");
        std::filesystem::remove(m_dir.File("courier-args.txt"));
        std::filesystem::remove(m_dir.File("output.txt"));

        const RunResult result = Crash(c.mode);
        EXPECT_EQ(result.signal, c.signal) << m_dir.Read("output.txt");

        EXPECT_FALSE(Exists("another.dmp"));
        ASSERT_TRUE(Exists("crash_program_.dmp"));
        EXPECT_GT(std::filesystem::file_size(m_dir.File("crash_program_.dmp")), 4096u);

        const std::string log = Log();
        EXPECT_NE(log.find("EXCEPT: Started writing crash dump file..."), std::string::npos) << log;
        EXPECT_NE(log.find("EXCEPT: SUCCEEDED writing crash dump file ./crash_program_.dmp."), std::string::npos);
        EXPECT_NE(log.find(std::string("EXCEPT: ") + c.code), std::string::npos) << log;
        EXPECT_NE(log.find("EXCEPT: Fault address:  "), std::string::npos);
        EXPECT_NE(log.find("EXCEPT: Registers:"), std::string::npos);
        EXPECT_NE(log.find("EXCEPT: CS:RIP:0033:"), std::string::npos);
        EXPECT_NE(log.find("EXCEPT: Address   Logical addr  Module"), std::string::npos);
        EXPECT_NE(log.find("EXCEPT: ====================================================="), std::string::npos);
        // The registered worker thread's stack.
        EXPECT_NE(log.find("Stack:"), std::string::npos);

        // Courier runs on its own after the crashed program has ended, and
        // may take a while to start on a loaded machine.
        EXPECT_TRUE(CourierRecorded()) << m_dir.Read("courier-args.txt");

        if (std::string(c.mode) == "stack-overflow" && !kOverflowBackTraceReachesItsFunction) continue;
        std::filesystem::remove(m_dir.File("output.txt"));
        const std::string backTrace = Gdb(m_dir.File("crash_program_.dmp"));
        EXPECT_NE(backTrace.find(c.function), std::string::npos) << backTrace;
    }
}

using qvtest::Lines;

// Every line of the report (as the crash program wrote it unqueued) in the
// log file, in order, each after its header.
void ExpectWholeReport(const std::string& report, const std::string& log) {
    const std::vector<std::string> lines = Lines(report);
    ASSERT_GT(lines.size(), 20u) << report;
    EXPECT_EQ(lines.back(), "EXCEPT: =====================================================");
    size_t at = 0;
    size_t found = 0;
    for (const std::string& line : lines) {
        const size_t next = log.find(" " + line + "\n", at);
        if (next == std::string::npos) {
            ADD_FAILURE() << "missing from the log file: " << line;
            continue;
        }
        at = next + line.size();
        ++found;
    }
    EXPECT_EQ(found, lines.size());
}

TEST_F(CrashProgramTest, TwoThreadsCrashingAtOnceGiveOneDumpAndOneWholeReport) {
    const RunResult result = Crash("two-threads-null-write");
    EXPECT_EQ(result.signal, SIGSEGV) << m_dir.Read("output.txt");
    EXPECT_TRUE(Exists("crash_program_.dmp"));
    const std::string report = m_dir.Read("report.txt");
    EXPECT_EQ(Lines(report).front(), "EXCEPT: Started writing crash dump file...");
    size_t codes = 0;
    for (size_t at = report.find("Exception code:"); at != std::string::npos;
         at = report.find("Exception code:", at + 1)) {
        ++codes;
    }
    EXPECT_EQ(codes, 1u) << report;
    ExpectWholeReport(report, Log());
    EXPECT_TRUE(CourierRecorded()) << m_dir.Read("courier-args.txt");
}

TEST_F(CrashProgramTest, ACrashInsideALogCallWhileSixThreadsLogKeepsEveryReportLine) {
    const RunResult result = Crash("log-call-crash-while-logging");
    EXPECT_EQ(result.signal, SIGSEGV) << m_dir.Read("output.txt");
    const std::string report = m_dir.Read("report.txt");
    EXPECT_NE(report.find("EXCEPT: Exception code: C0000005 ACCESS_VIOLATION"), std::string::npos) << report;
    // The six loggers and the worker: each one's stack.
    size_t stacks = 0;
    for (size_t at = report.find(" Stack:"); at != std::string::npos; at = report.find(" Stack:", at + 1)) {
        ++stacks;
    }
    EXPECT_EQ(stacks, 7u) << report;
    ExpectWholeReport(report, Log());
}

TEST_F(CrashProgramTest, UncaughtExceptionIsNamedInTheReport) {
    Crash("uncaught-exception");
    const std::string log = Log();
    EXPECT_NE(log.find("EXCEPT: Uncaught exception: std::runtime_error: boom"), std::string::npos) << log;
}

TEST_F(CrashProgramTest, NumberedDumpsTakeTheFirstFreeNumber) {
    for (int i = 0; i < 3; ++i) {
        m_dir.Write("crash_program_." + std::to_string(i) + ".dmp", "old");
    }
    const RunResult result = Crash("null-write", {"QV_CRASH_NUMBERED=1"});
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_TRUE(Exists("crash_program_.3.dmp"));
    EXPECT_EQ(m_dir.Read("crash_program_.0.dmp"), "old");
    EXPECT_NE(Log().find("SUCCEEDED writing crash dump file ./crash_program_.3.dmp."),
              std::string::npos);
}

TEST_F(CrashProgramTest, AnsweringNoStartsNoCourier) {
    const RunResult result = Crash("null-write", {"QV_CRASH_ANSWER=no"});
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_TRUE(Exists("crash_program_.dmp"));
    EXPECT_FALSE(Exists("courier-args.txt"));
}

TEST_F(CrashProgramTest, GuardedCrashReturnsToTheCaller) {
    const struct {
        const char* mode;
        const char* code;
    } cases[] = {
        {"guarded-null-write", "EXCEPT: Exception code: C0000005 ACCESS_VIOLATION"},
        {"guarded-exception", "EXCEPT: Exception code: E06D7363 CPP_EXCEPTION"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(m_dir.File("output.txt"));
        const RunResult result = Crash(c.mode);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_NE(m_dir.Read("output.txt").find("guarded: result -1 crashed 1"), std::string::npos);
        EXPECT_TRUE(Exists("crash_program_.dmp"));
        EXPECT_NE(Log().find(c.code), std::string::npos) << Log();
    }
}

TEST_F(CrashProgramTest, ACrashInAForkedChildEndsOnlyTheChild) {
    // The child shares its parent's pipes to the watcher but has no watcher
    // of its own: it ends at once, and the parent neither reports nor dumps.
    const RunResult result = Crash("forked-child-null-write");
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(m_dir.Read("output.txt").find("child: signal 11"), std::string::npos) << m_dir.Read("output.txt");
    EXPECT_FALSE(Exists("crash_program_.dmp"));
    EXPECT_FALSE(Exists("courier-args.txt"));
    EXPECT_EQ(Log().find("EXCEPT: "), std::string::npos) << Log();
}

TEST_F(CrashProgramTest, ADebuggerGetsTheCrash) {
    // A debugger stops at the fault before the filter runs.
    const RunResult stopped = Run({"gdb", "-nx", "-batch", "-ex", "run", "-ex", "bt 4", "--args", m_program,
                                   "null-write"});
    const std::string output = m_dir.Read("output.txt");
    EXPECT_NE(output.find("SIGSEGV"), std::string::npos) << output;
    EXPECT_NE(output.find("CrashByNullWrite"), std::string::npos) << output;
    EXPECT_FALSE(Exists("crash_program_.dmp"));

    // Passed on by the debugger, the fault reaches the filter, which writes
    // the dump and the report but asks nothing and hands the fault back.
    std::filesystem::remove(m_dir.File("output.txt"));
    Run({"gdb", "-nx", "-batch", "-ex", "handle SIGSEGV SIG38 nostop noprint pass", "-ex", "run", "--args", m_program,
         "null-write"});
    const std::string passed = m_dir.Read("output.txt");
    EXPECT_NE(passed.find("terminated with signal SIGSEGV"), std::string::npos) << passed;
    EXPECT_TRUE(Exists("crash_program_.dmp"));
    EXPECT_NE(Log().find("EXCEPT: Exception code: C0000005"), std::string::npos);
    EXPECT_FALSE(Exists("courier-args.txt"));
    (void)stopped;
}

}  // namespace
