// Heap::DumpThread: writes the historical report to the dump file on a
// thread of its own, so that the caller (a heap server client) goes on at once.

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libKal/QVThread.h"

namespace Heap {

class DumpThread : public QVThread {
public:
    DumpThread() : QVThread("Heap::DumpThread", nullptr, nullptr, nullptr, 0, kDefaultStackSize) {}

    int32_t Run(void*) override {
        Report report;
        Dump(report, 0);
        std::string text;
        HistoricalReport(text, report);
        WriteDumpFile(text);
        return 0;
    }
};

bool StartDumpThread() {
    auto* thread = new DumpThread;
    // The thread releases itself when it ends.
    if (thread->Start(false, true) != 0) {
        thread->StopAndRelease();
        return false;
    }
    return true;
}

}  // namespace Heap
