// Heap::DumpThread: writes the historical report to the dump file on a
// thread of its own, so that the caller (a heap server client) goes on at once.
// One at a time: a request while one runs is refused.

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libKal/QVThread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace Heap {

namespace {

// Set while a dump thread's object exists; the kernel thread of the last
// one may outlive its object for a moment, and counts as running until gone.
std::atomic<bool> g_dumpRunning{false};
std::atomic<pid_t> g_lastDumpThread{0};

bool ThreadAlive(pid_t thread) {
    return thread != 0 && syscall(SYS_tgkill, getpid(), thread, 0) == 0;
}

}  // namespace

class DumpThread : public QVThread {
public:
    DumpThread() : QVThread("Heap::DumpThread", nullptr, nullptr, nullptr, 0, kDefaultStackSize) {}
    ~DumpThread() override { g_dumpRunning.store(false); }

    int32_t Run(void*) override {
        // Named for the system's thread lists (at most 15 characters).
        pthread_setname_np(pthread_self(), "HeapDumpThread");
        g_lastDumpThread.store(static_cast<pid_t>(syscall(SYS_gettid)));
        Report report;
        Dump(report, 0);
        std::string text;
        HistoricalReport(text, report);
        WriteDumpFile(text);
        return 0;
    }
};

bool DumpThreadRunning() { return g_dumpRunning.load() || ThreadAlive(g_lastDumpThread.load()); }

bool StartDumpThread() {
    if (g_dumpRunning.exchange(true)) {
        return false;
    }
    if (ThreadAlive(g_lastDumpThread.load())) {
        g_dumpRunning.store(false);
        return false;
    }
    auto* thread = new DumpThread;
    // The thread releases itself when it ends.
    if (thread->Start(false, true) != 0) {
        thread->StopAndRelease();
        return false;
    }
    return true;
}

}  // namespace Heap
