/*
 * Starts real children, mostly /bin/sh and sleep, and checks how they are started, watched, killed
 * and measured, both through QV_OS and through ChildProcess, which holds one process at a time. An
 * exit event is delivered on the thread that started the child, while that thread's QVThread loop
 * runs. Tests that pass an ExitRecord therefore pump the loop, and the others poll until the
 * process is seen to have ended. The callback writes through a plain pointer, so a record must
 * outlive its process's exit event.
 */
#include "Platform/QVCommon/libKal/ChildProcess.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libKal/QVThread.h"

#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs passes of the calling thread's loop until the condition holds.
bool PumpLoopUntil(const std::function<bool()>& condition) {
    // The loop has to be driven by hand: RecordExit is called from within RunOnce on this very
    // thread, so merely sleeping here would never see an exit.
    return qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); }, condition);
}

// The starting values are ones a reported exit doesn't leave, and `calls` is a count rather than a
// flag so that a second report would show.
struct ExitRecord {
    int calls = 0;
    int handle = -1;
    int32_t exitCode = -1;
    uint32_t processId = 0;
    QV_OS::ThreadId thread = 0;
};

// Copies out what the tests need, because the process handle may be gone once the callback
// returns. The descriptor number is kept so that a test can check later that it was closed.
void RecordExit(void* user, const QV_OS::ProcessExit* exit) {
    auto* record = static_cast<ExitRecord*>(user);
    ++record->calls;
    record->exitCode = exit->exitCode;
    record->processId = exit->process ? exit->process->GetId() : 0;
    record->handle = exit->process ? exit->process->GetHandle() : -1;
    record->thread = QV_OS::GetCurrentThreadId();
}

// The record doubles as the callback's user data. Without one no callback is passed either, and
// the caller has to poll for the end. A failed start gives an empty reference.
CountedRef<QV_OS::ProcessHandle> StartShell(const std::string& script, ExitRecord* record = nullptr,
                                           uint32_t priority = QV_OS::kPriorityNormal) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    return QV_OS::SpawnProcess("/bin/sh", argv, false, record, record != nullptr ? &RecordExit : nullptr, priority,
                               false);
}

// A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(QVProcessTest, ExitIsReportedOnTheStartingThread) {
    ExitRecord record;
    uint32_t id = 0;
    {
        CountedRef<QV_OS::ProcessHandle> process = StartShell("exit 7", &record);
        ASSERT_TRUE(process);
        EXPECT_TRUE(process->IsStatusHandler());
        id = process->GetId();
        // The caller may drop its reference at once.
    }
    ASSERT_TRUE(PumpLoopUntil([&] { return record.calls > 0; }));
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.exitCode, 7);
    EXPECT_EQ(record.processId, id);
    EXPECT_EQ(record.thread, QV_OS::GetCurrentThreadId());
    // Gives a second exit event the chance to arrive before the count is checked again.
    for (int i = 0; i < 5; ++i) {
        QVThread::Current()->RunOnce(false, false);
    }
    EXPECT_EQ(record.calls, 1);
    // Nobody holds the handle any more: it is gone, and its pidfd closed.
    ASSERT_GE(record.handle, 0);
    // fcntl fails on a closed number. This holds as long as nothing has opened another descriptor
    // under the same number since.
    EXPECT_EQ(fcntl(record.handle, F_GETFD), -1);
}

TEST(QVProcessTest, ExitCodesOfSignalDeaths) {
    ExitRecord record;
    // `$$` is the shell's own id, so the shell ends itself by SIGTERM, signal 15. Death by a
    // signal is reported as 128 plus its number, here 143.
    CountedRef<QV_OS::ProcessHandle> process = StartShell("kill -TERM $$", &record);
    ASSERT_TRUE(process);
    ASSERT_TRUE(PumpLoopUntil([&] { return record.calls > 0; }));
    EXPECT_EQ(record.exitCode, 128 + 15);
    // The handle remembers the code.
    int32_t code = 0;
    EXPECT_FALSE(QV_OS::IsProcessRunning(process.Get(), &code));
    EXPECT_EQ(code, 128 + 15);
}

TEST(QVProcessTest, KillAndWaitGives15AndPostsNoExitEvent) {
    ExitRecord record;
    // With exec the sleep replaces the shell, so the kill hits the sleep itself and leaves no
    // grandchild running.
    CountedRef<QV_OS::ProcessHandle> process = StartShell("exec sleep 30", &record);
    ASSERT_TRUE(process);
    int32_t code = 0;
    EXPECT_TRUE(QV_OS::IsProcessRunning(process.Get(), &code));
    EXPECT_EQ(QV_OS::KillProcessAndWait(process.Get(), &code), 0);
    // A kill through this call gives plain 15, unlike the 143 of a child that dies of SIGTERM by
    // itself.
    EXPECT_EQ(code, QV_OS::kKilledExitCode);
    EXPECT_FALSE(QV_OS::IsProcessRunning(process.Get(), &code));
    EXPECT_EQ(code, 15);
    for (int i = 0; i < 5; ++i) {
        QVThread::Current()->RunOnce(false, false);
    }
    // The caller already has the code from the call that waited, so no event follows, though a
    // callback was given at the start.
    EXPECT_EQ(record.calls, 0);
}

TEST(QVProcessTest, KillWithoutWaitIsSeenLater) {
    CountedRef<QV_OS::ProcessHandle> process = StartShell("exec sleep 30");
    ASSERT_TRUE(process);
    EXPECT_FALSE(process->IsStatusHandler());
    EXPECT_EQ(QV_OS::KillProcess(process.Get()), 0);
    int32_t code = 0;
    // KillProcess doesn't wait for the end, so the process may still count as running for a
    // moment. The code is 15 here too.
    ASSERT_TRUE(qvtest::WaitFor([&] { return !QV_OS::IsProcessRunning(process.Get(), &code); }));
    EXPECT_EQ(code, 15);
}

TEST(QVProcessTest, ArgumentsAndProgramPathsWithBlanksArriveWhole) {
    qvtest::TempDir dir;
    // Writes each argument in brackets on its own line, so a split, merged or dropped one would
    // show; the empty argument must arrive as []. The output goes beside the script, found through
    // $0, which also has to survive the blank in the path.
    const std::string script = dir.Write("my program.sh",
                                         "#!/bin/sh\n"
                                         "for argument in \"$@\"; do echo \"[$argument]\"; done > \"$(dirname \"$0\")/args.txt\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    ChildProcess child(script.c_str(), {"one argument", "", "two\twords"}, false);
    // The status tells whether the start worked, not how the program ended.
    EXPECT_EQ(child.GetStatus(), 0);
    // The output is complete only once the script has ended.
    ASSERT_TRUE(qvtest::WaitFor([&] { return child.IsRunning() == 0; }));
    EXPECT_EQ(dir.Read("args.txt"), "[one argument]\n[]\n[two\twords]\n");
}

TEST(QVProcessTest, ChildProcessSpawnsOnceWhileRunningAndForgetsTheEndedOne) {
    ChildProcess child("/bin/sleep", {"30"}, true);
    ASSERT_EQ(child.GetStatus(), 0);
    EXPECT_EQ(child.IsRunning(), 1);
    const uint32_t first = child.GetProcess()->GetId();
    // While a child runs, Spawn starts nothing and still returns 0; the unchanged id is what shows
    // it.
    EXPECT_EQ(child.Spawn("/bin/sleep", {"30"}), 0);
    EXPECT_EQ(child.GetProcess()->GetId(), first);

    TimeValue user;
    TimeValue kernel;
    EXPECT_TRUE(child.GetTimes(&user, &kernel));
    uint64_t privateBytes = 0;
    uint64_t workingSet = 0;
    EXPECT_TRUE(child.GetMemoryInfo(&privateBytes, &workingSet));
    EXPECT_GT(workingSet, 0u);

    // Killing also drops the process, so the second Kill and GetTimes below have nothing to work
    // on and return false.
    EXPECT_TRUE(child.Kill(true, true));
    EXPECT_EQ(child.GetProcess(), nullptr);
    EXPECT_EQ(child.IsRunning(), 0);
    EXPECT_FALSE(child.Kill(true, true));
    EXPECT_FALSE(child.GetTimes(&user, &kernel));

    // A failed start.
    EXPECT_EQ(child.Spawn("/nonexistent/program", {}), 0);
    // Spawn returned 0 for the failed start as well, so callers have to ask GetStatus.
    EXPECT_EQ(child.GetStatus(), -1);
}

TEST(QVProcessTest, DetachedStartGetsItsOwnSession) {
    qvtest::TempDir dir;
    const std::string out = dir.File("sid.txt");
    ChildProcess child("/bin/sh", {"-c", "cat /proc/$$/stat > '" + out + "'"}, false);
    ASSERT_TRUE(qvtest::WaitFor([&] { return child.IsRunning() == 0; }));
    // The session is the fourth field after the command name.
    const std::string stat = ReadFile(out);
    // The command name stands in parentheses and may hold blanks itself, so counting starts behind
    // the last ')' and the blank after it. From "12 (sh) S 1 12 12" this leaves "S 1 12 12":
    // state, parent, group, session.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long parent = 0;
    long group = 0;
    long childSession = 0;
    fields >> state >> parent >> group >> childSession;
    EXPECT_NE(childSession, static_cast<long>(getsid(0)));
    EXPECT_GT(childSession, 0);
}

TEST(QVProcessTest, PriorityIndexSetsTheNiceValue) {
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    struct Case {
        uint32_t index;
        int offset;
    };
    // 7 is no known index, yet the start succeeds and leaves the nice value as it was.
    for (const Case& c : {Case{7, 0}, Case{QV_OS::kPriorityNormal, 0}, Case{QV_OS::kPriorityBelowNormal, 5}}) {
        // Nice values stop at 19: from 16, an offset of 5 would give 19 and not 21, so such a case
        // can't be checked.
        if (own + c.offset > 19) {
            continue;
        }
        CountedRef<QV_OS::ProcessHandle> process = StartShell("exec sleep 30", nullptr, c.index);
        ASSERT_TRUE(process);
        errno = 0;
        // Read right after the start, so the nice value must be in place when SpawnProcess
        // returns.
        const int nice = getpriority(PRIO_PROCESS, process->GetId());
        EXPECT_EQ(nice, own + c.offset) << "index " << c.index;
        int32_t code = 0;
        QV_OS::KillProcessAndWait(process.Get(), &code);
    }
    EXPECT_STREQ(QV_OS::GetPriorityClassName(0), "Below Normal");
    EXPECT_STREQ(QV_OS::GetPriorityClassName(4), "Real Time");
    EXPECT_STREQ(QV_OS::GetPriorityClassName(7), "<Invalid>");
}

TEST(QVProcessTest, FailuresAreReportedOnStandardOutput) {
    testing::internal::CaptureStdout();
    const char* argv[] = {"/nonexistent/program", "x", nullptr};
    uint32_t id = 0;
    int handle = -1;
    EXPECT_EQ(QV_OS::DoCreateProcess(argv, &id, "/nonexistent/program", false, &handle, 1, false), 1);
    // 0x3fffffff lies above the largest process id Linux gives out, so no such process can exist.
    // The message shows it as 1073741823.
    EXPECT_FALSE(QV_OS::OpenProcess(0x3fffffff));
    const std::string written = testing::internal::GetCapturedStdout();
    EXPECT_NE(written.find("CreateProcess failed ("), std::string::npos) << written;
    // The program only: arguments can carry secrets.
    EXPECT_NE(written.find("for '\"/nonexistent/program\"' in DoCreateProcess.\n"), std::string::npos) << written;
    EXPECT_NE(written.find("OpenProcess for 1073741823 failed ("), std::string::npos) << written;
    EXPECT_FALSE(QV_OS::OpenProcess(0));
}

TEST(QVProcessTest, TheOwnProcess) {
    EXPECT_EQ(QV_OS::GetProcessId(), static_cast<uint32_t>(getpid()));
    CountedRef<QV_OS::ProcessHandle> self = QV_OS::OpenProcess(QV_OS::GetProcessId());
    ASSERT_TRUE(self);
    int32_t code = -1;
    EXPECT_TRUE(QV_OS::IsProcessRunning(self.Get(), &code));
    // A running process sets the code to 0, so the code alone can't tell it from one that ended
    // well; the return value does.
    EXPECT_EQ(code, 0);

    TimeValue user;
    TimeValue kernel;
    // A null handle stands for the calling process, here and in GetProcessMemory.
    EXPECT_EQ(QV_OS::GetProcessTimes(nullptr, &user, &kernel), 0);
    uint64_t privateBytes = 0;
    uint64_t workingSet = 0;
    EXPECT_EQ(QV_OS::GetProcessMemory(nullptr, &privateBytes, &workingSet), 0);
    EXPECT_GT(privateBytes, 0u);
    EXPECT_GT(workingSet, 0u);

    TimeValue created;
    ASSERT_EQ(QV_OS::GetProcessCreationTime(self.Get(), &created), 0);
    const TimeValue now = TimeValue::Now();
    EXPECT_TRUE(created.IsBefore(now) || created == now);
    // Counts on this test program having started less than an hour ago.
    EXPECT_GT(created.Seconds(), now.Seconds() - 3600);
    EXPECT_EQ(QV_OS::GetProcessStartTime(0), QV_OS::GetProcessStartTime(1));

    char name[4096];
    ASSERT_EQ(QV_OS::GetProgramName(name, sizeof(name)), 0);
    // Tied to the name of the test binary: renaming the build target means changing this too.
    EXPECT_NE(std::strstr(name, "qv_kal_process_tests"), nullptr) << name;
    char small[4];
    // A short buffer is no error: the name is cut to three characters and the closing null.
    ASSERT_EQ(QV_OS::GetProgramName(small, sizeof(small)), 0);
    EXPECT_EQ(std::strlen(small), 3u);
}

TEST(QVProcessTest, TimesOfAChildSurviveItsEnd) {
    CountedRef<QV_OS::ProcessHandle> process = StartShell("exit 0");
    ASSERT_TRUE(process);
    int32_t code = -1;
    ASSERT_TRUE(qvtest::WaitFor([&] { return !QV_OS::IsProcessRunning(process.Get(), &code); }));
    // Both start at -1 seconds, so a value of 0 or more shows that the call filled them in, even
    // for a child too short to use measurable time.
    TimeValue user(-1, 0);
    TimeValue kernel(-1, 0);
    EXPECT_EQ(QV_OS::GetProcessTimes(process.Get(), &user, &kernel), 0);
    EXPECT_GE(user.Seconds(), 0);
    EXPECT_GE(kernel.Seconds(), 0);
}

TEST(QVProcessTest, BuildArgvSplitsAtBlanksTabsAndNewlines) {
    char** argv = QV_OS::BuildArgv("prog", "  a b\tc\nd  ");
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> tokens;
    for (char** arg = argv; *arg != nullptr; ++arg) {
        tokens.emplace_back(*arg);
    }
    // The program comes first and whole, and runs of separators, also at either end, give no empty
    // tokens.
    EXPECT_EQ(tokens, (std::vector<std::string>{"prog", "a", "b", "c", "d"}));
    QV_OS::FreeArgv(argv);

    // Of the 40 tokens t0 to t39 the first 32 are kept. With the program at index 0, t31 lands at
    // index 32 and t32 to t39 are dropped without an error.
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += "t" + std::to_string(i) + " ";
    }
    argv = QV_OS::BuildArgv("prog", many.c_str());
    int count = 0;
    while (argv[count] != nullptr) {
        ++count;
    }
    EXPECT_EQ(count, 33);  // the program and 32 tokens
    EXPECT_STREQ(argv[32], "t31");
    QV_OS::FreeArgv(argv);

    // FreeStringArray takes a null-terminated array that was itself made with malloc, as were its
    // strings.
    char** strings = static_cast<char**>(std::malloc(3 * sizeof(char*)));
    strings[0] = strdup("x");
    strings[1] = strdup("y");
    strings[2] = nullptr;
    QV_OS::FreeStringArray(strings);
}

TEST(QVProcessTest, OptionsSetFolderGroupAndPathSearch) {
    qvtest::TempDir dir;
    // The script writes to the bare name "out", so the file turns up here only if the child really
    // started in the working folder.
    const std::string out = dir.File("out");
    // The child writes its current folder, then its process group and its own id.
    const std::string script = "pwd > out; cut -d' ' -f5 /proc/$$/stat >> out; echo $$ >> out";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    QV_OS::SpawnOptions options;
    options.workingFolder = dir.Path().c_str();
    options.newProcessGroup = true;
    options.searchPath = true;
    ExitRecord record;
    CountedRef<QV_OS::ProcessHandle> process =
        QV_OS::SpawnProcess("sh", argv, false, &record, &RecordExit, QV_OS::kPriorityNormal, false, options);
    ASSERT_TRUE(process);
    ASSERT_TRUE(PumpLoopUntil([&] { return record.calls > 0; }));
    EXPECT_EQ(record.exitCode, 0);
    std::istringstream lines(ReadFile(out));
    std::string folder, group, id;
    std::getline(lines, folder);
    std::getline(lines, group);
    std::getline(lines, id);
    EXPECT_EQ(folder, dir.Path());
    EXPECT_EQ(group, id);  // the child leads its own group
    EXPECT_NE(group, std::to_string(getpgrp()));

    // Without the search a bare name is not found along PATH.
    uint32_t childId = 0;
    int handle = -1;
    // The same arguments fail without the PATH search, so it was the option that found `sh` above.
    EXPECT_EQ(QV_OS::DoCreateProcess(argv, &childId, "sh", false, &handle, 1, false), 1);
    // A folder that can't be entered fails the start.
    options.workingFolder = "/nonexistent/folder";
    EXPECT_FALSE(QV_OS::SpawnProcess("sh", argv, false, nullptr, nullptr, QV_OS::kPriorityNormal, false, options));
}

TEST(QVProcessTest, HandsDescriptorsAtGivenNumbersAndNothingElse) {
    // Attached or detached (a session of its own), with descriptors handed
    // or none, the child gets the handed descriptors and no other, neither
    // one between the handed numbers nor one above them, inheritable as
    // both are (as a shell leaves them to the program it starts).
    struct Case {
        const char* what;
        bool detached;
        bool handing;
    };
    const Case cases[] = {
        {"attached, handing two", false, true},
        {"detached, handing two", true, true},
        {"attached, handing none", false, false},
        {"detached, handing none", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int first[2];
        int second[2];
        // The pipe ends close on exec, so the child can only get them through the hand-over.
        ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        // F_DUPFD takes the lowest free number from 10 up and leaves close-on-exec off, so an
        // ordinary exec would pass the copy on. The later check keeps it below 40, between the two
        // handed numbers.
        const int between = ::fcntl(null, F_DUPFD, 10);
        const int above = ::fcntl(null, F_DUPFD, 50);
        ::close(null);
        ASSERT_GE(between, 10);
        ASSERT_LT(between, 40);
        // The child writes to 3 and 40 when they are handed, and ends 7 when
        // another descriptor came along.
        const std::string script = std::string(c.handing ? "echo three >&3; echo forty >/proc/$$/fd/40; " : "") +
                                   "for n in " + std::to_string(between) + " " + std::to_string(above) +
                                   "; do [ -e /proc/$$/fd/$n ] && exit 7; done; exit 0";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        // Each pair is the descriptor here and its number in the child: the second pipe is written
        // through 3, the first through 40. The script reaches 40 through /proc because not every
        // shell takes redirections to numbers of two digits.
        const QV_OS::HandedDescriptor handed[] = {{second[1], 3}, {first[1], 40}};
        QV_OS::SpawnOptions options;
        if (c.handing) {
            options.handedDescriptors = handed;
            options.handedDescriptorCount = 2;
        }
        ExitRecord record;
        CountedRef<QV_OS::ProcessHandle> process = QV_OS::SpawnProcess(
            "/bin/sh", argv, c.detached, &record, &RecordExit, QV_OS::kPriorityNormal, false, options);
        ::close(first[1]);
        ::close(second[1]);
        ::close(between);
        ::close(above);
        ASSERT_TRUE(process);
        ASSERT_TRUE(PumpLoopUntil([&] { return record.calls > 0; }));
        // Reads to the end of the pipe, which comes only when no write end is open any more. That
        // is why this process closed its own right after the start; one left open would block the
        // read for good.
        auto drain = [](int fd) {
            std::string text;
            char buffer[256];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
            ::close(fd);
            return text;
        };
        EXPECT_EQ(drain(second[0]), c.handing ? "three\n" : "");
        EXPECT_EQ(drain(first[0]), c.handing ? "forty\n" : "");
        // An exit code of 7 would mean that `between` or `above` reached the child.
        EXPECT_EQ(record.exitCode, 0);
    }
}

TEST(QVProcessTest, ChildProcessAdoptsAStartedProcess) {
    const char* argv[] = {"/bin/sh", "-c", "exit 0", nullptr};
    ChildProcess child(false);
    // An empty reference, as a failed start gives, is refused.
    EXPECT_FALSE(child.Adopt({}));
    ASSERT_TRUE(child.Adopt(QV_OS::SpawnProcess("/bin/sh", argv, true, nullptr, nullptr, QV_OS::kPriorityNormal,
                                                false)));
    EXPECT_TRUE(qvtest::WaitFor([&] { return child.IsRunning() == 0; }));
    // Seeing the end through IsRunning is enough to make the object drop its process; no Kill is
    // needed.
    EXPECT_EQ(child.GetProcess(), nullptr);
}

TEST(QVProcessTest, SystemReportsFailure) {
    EXPECT_EQ(QV_OS::System("exit 0"), 0);
    // The command's own code isn't passed on: 3 comes back as 1.
    EXPECT_EQ(QV_OS::System("exit 3"), 1);
}

}  // namespace
