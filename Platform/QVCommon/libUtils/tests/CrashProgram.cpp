// A small program that installs the crash filter, logs to "crash.log" in its
// working folder, and crashes in the way its first argument names. The crash
// filter tests run it in a temporary folder and look at what it left.
//
//   crash_program <null-write|unmapped-call|stream-write|divide-by-zero|abort|
//                  uncaught-exception|
//                  stack-overflow|thread-null-write|log-writer-null-write|
//                  forked-child-null-write|guarded-null-write|
//                  guarded-exception|two-threads-null-write|
//                  log-call-crash-while-logging>
//
// Beside "crash.log", the report's lines (category CORE_SEER) are written
// at once, unqueued, to "report.txt", so that a test can tell whether the
// log file holds all of them.
//
// Environment: QV_CRASH_NUMBERED=1 switches numbered dumps on;
// QV_CRASH_ANSWER=no answers the report prompt with No.

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/Debug/ThreadBase.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libUtils/CrashFilter.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogEntry.h"
#include "Platform/QVCommon/libLog/LogFileSink.h"
#include "Platform/QVCommon/libLog/LogThreadedSink.h"
#include "Testing/Support/ParkedThread.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_seven = 7;  // a known dividend would let the compiler skip the division
volatile bool g_forever = true;

// Not checked by ThreadSanitizer: two threads crash here at once on
// purpose, and the fault itself, not a report of the race, must end them.
__attribute__((noinline, no_sanitize("thread"))) void CrashByNullWrite() {
    *g_null = 1;
}

// A call through a pointer into unmapped memory: the crash's instruction
// address itself is not in any module.
using Function = void (*)();
Function volatile g_unmappedFunction = reinterpret_cast<Function>(0x10);

__attribute__((noinline)) void CrashByCallToUnmappedAddress() {
    g_unmappedFunction();
    g_zero = 0;  // no tail call: the function stays on the stack
}

// A text pointer into unmapped memory: printing it crashes inside the write
// to standard output, which holds that stream's lock; standard error's lock
// is held too, as by a thread that dies while it writes to both.
const char* volatile g_unmappedText = reinterpret_cast<const char*>(0x10);

__attribute__((noinline)) void CrashInsideAStreamWrite() {
    flockfile(stderr);
    std::printf("text: %s\n", g_unmappedText);
    funlockfile(stderr);
}

__attribute__((noinline)) int CrashByDivideByZero() {
    return g_seven / g_zero;
}

__attribute__((noinline)) void CrashByAbort() {
    std::abort();
}

__attribute__((noinline)) void CrashByUncaughtException() {
    throw std::runtime_error("boom");
}

__attribute__((noinline)) int CrashByStackOverflow(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (g_forever) {
        return CrashByStackOverflow(depth + 1) + frame[0];
    }
    return frame[0];
}

uint32_t ThreadThatCrashes(void*) {
    CrashByNullWrite();
    return 0;
}

int GuardedNullWrite(void*) {
    CrashByNullWrite();
    return 0;
}

int GuardedException(void*) {
    CrashByUncaughtException();
    return 0;
}

// Two threads that crash at the same moment.
std::atomic<int> g_ready{0};

uint32_t ThreadThatCrashesWithAnother(void*) {
    g_ready.fetch_add(1);
    while (g_ready.load() < 2) {
    }
    CrashByNullWrite();
    return 0;
}

// A log call whose text argument points into unmapped memory: the crash
// comes inside the log call's formatting.
__attribute__((noinline)) void CrashInsideALogCall() {
    QV_LOG(LL_Status, "TEST", "CrashInsideALogCall", "text: %s", g_unmappedText);
}

// The report's lines, written unqueued as they are logged.
class ReportSink : public LogSink {
public:
    ReportSink() : LogSink("REPORT", LL_None) {
        m_fd = ::open("report.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        AddFilter("CORE_SEER", LL_All);
    }
    ~ReportSink() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Start() override { return 0; }
    int Stop() override { return 0; }
    int Post(LogEntry* entry) override {
        const std::string line = std::string(entry->text) + "\n";
        return ::write(m_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? kLogWritten
                                                                                             : kLogDropped;
    }

private:
    int m_fd = -1;
};

// A registered thread that logs as fast as it can.
class Logger : public ThreadBase {
public:
    Logger() : ThreadBase(1, 4096) {}
    ~Logger() override { Stop(); }
    int32_t Run() override {
        while (!IsStopRequested()) {
            QV_LOG(LL_Status, "TEST", "Logger::Run", "a line from a busy thread, number %u", count.load());
            count.fetch_add(1);
        }
        return 0;
    }
    std::atomic<uint32_t> count{0};
};

// The log file "crash.log", as the launcher keeps its own: a "DISK_FILE"
// sink in layout 2, taking every entry (the report lines are logged at
// LL_DebugMed).
void OpenLog() {
    AddLogSink(new LogFileSink("crash.log", true, 50000, 5000, "DISK_FILE", LL_All));
    SetLogSinkLayout("DISK_FILE", 2);
    AddLogSink(new ReportSink);
}

void CloseLog() {
    RemoveAllLogSinks();
}

// A log sink whose writer thread crashes on an error entry and takes no
// lower entries (so its queue stays empty after the crash).
class CrashingSink : public LogThreadedSink {
public:
    CrashingSink() : LogThreadedSink(64, "CRASHING", LL_Error) {}

protected:
    int Open() override { return 0; }
    int Close() override { return 0; }
    int Write(LogEntry*) override {
        CrashByNullWrite();
        return 0;
    }
};

AskAnswer AnswerNo(const char*, const char*, AskButtons) {
    return AskAnswer::kNo;
}


}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <mode>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (const char* numbered = std::getenv("QV_CRASH_NUMBERED"); numbered && std::strcmp(numbered, "1") == 0) {
        SetNumberedDumps(true);
    }
    if (const char* answer = std::getenv("QV_CRASH_ANSWER"); answer && std::strcmp(answer, "no") == 0) {
        SetAskUserFunction(&AnswerNo);
    }
    OpenLog();
    if (!InstallCrashFilter()) {
        std::fprintf(stderr, "crash filter not installed\n");
        return 2;
    }
    // A registered thread, so that the report lists another thread's stack.
    qvtest::ParkedThread worker;
    worker.Start();
    while (!worker.running) {
        QV_OS::Sleep(1);
    }

    if (mode == "null-write") {
        CrashByNullWrite();
    } else if (mode == "unmapped-call") {
        CrashByCallToUnmappedAddress();
    } else if (mode == "stream-write") {
        CrashInsideAStreamWrite();
    } else if (mode == "divide-by-zero") {
        std::printf("%d\n", CrashByDivideByZero());
    } else if (mode == "abort") {
        CrashByAbort();
    } else if (mode == "uncaught-exception") {
        CrashByUncaughtException();
    } else if (mode == "stack-overflow") {
        std::printf("%d\n", CrashByStackOverflow(0));
    } else if (mode == "log-writer-null-write") {
        AddLogSink(new CrashingSink);
        QV_LOG(LL_Error, "TEST", "main", "the crashing sink's writer takes this");
        for (;;) {
            QV_OS::Sleep(100);
        }
    } else if (mode == "two-threads-null-write") {
        QV_OS::CreateThread(&ThreadThatCrashesWithAnother, nullptr, 4096, QV_OS::kThreadPriorityNormal);
        QV_OS::CreateThread(&ThreadThatCrashesWithAnother, nullptr, 4096, QV_OS::kThreadPriorityNormal);
        for (;;) {
            QV_OS::Sleep(100);
        }
    } else if (mode == "log-call-crash-while-logging") {
        Logger loggers[6];
        for (Logger& logger : loggers) {
            logger.Start();
        }
        // Crash once the loggers have filled the log file's queue many times.
        for (bool busy = false; !busy;) {
            uint32_t total = 0;
            for (Logger& logger : loggers) {
                total += logger.count.load();
            }
            busy = total > 20000;
            QV_OS::Sleep(1);
        }
        CrashInsideALogCall();
    } else if (mode == "thread-null-write") {
        QV_OS::CreateThread(&ThreadThatCrashes, nullptr, 4096, QV_OS::kThreadPriorityNormal);
        for (;;) {
            QV_OS::Sleep(100);
        }
    } else if (mode == "forked-child-null-write") {
        const pid_t child = fork();
        if (child == 0) {
            CrashByNullWrite();
            _exit(1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        std::printf("child: signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        std::fflush(stdout);
        CloseLog();
        std::exit(3);
    } else if (mode == "guarded-null-write" || mode == "guarded-exception") {
        bool crashed = false;
        const int result =
            QV_OS::RunGuarded(mode == "guarded-null-write" ? &GuardedNullWrite : &GuardedException, nullptr, &crashed);
        std::printf("guarded: result %d crashed %d\n", result, crashed ? 1 : 0);
        std::fflush(stdout);
        CloseLog();
        std::exit(3);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
