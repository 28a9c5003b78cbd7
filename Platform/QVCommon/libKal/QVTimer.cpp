#include "Platform/QVCommon/libKal/QVTimer.h"

#include <cassert>
#include <cstdio>
#include <string>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libKal/StackWalk.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// The name a timer takes when it is first started without one.
constexpr const char* kDefaultTimerName = "class QVTimer *";

// Logs the calling thread's stack: "%02d %s : %d" for each of up to 16
// return addresses that resolve to a source location.
void PrintBackTrace() {
    void* frames[16];
    const int count = CaptureBackTrace(frames, 16);
    std::string file;
    for (int i = 0; i < count; ++i) {
        uint32_t line = 0;
        if (!ResolveSourceLine(frames[i], file, line)) continue;
        QV_LOG(LL_Warning, "PLAT_Timer", "PrintBackTrace", "%02d %s : %d", i, file.c_str(), static_cast<int>(line));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// QVTimer

QVTimer::~QVTimer() {
    StopTimer();
    m_set.reset();
    m_bound = false;
}

int32_t QVTimer::StartTimer(int32_t milliseconds) {
    if (!IsAlive()) {
        QV_LOG(LL_Error, "PLAT_Timer", "QVTimer::StartTimer", "QVTimer::StartTimer, Object already destructed.");
        PrintBackTrace();
        return 1;
    }
    if (!m_bound) {
        Bind();
        if (Name() == nullptr) SetName(kDefaultTimerName);
    }
    std::shared_ptr<QVTimerSet> set = m_set.lock();
    if (!set) return 1;
    assert(QVThread::IsCallingThread(set->OwnerThreadId()) && "a timer runs only on the thread it is bound to");
    return set->TimerWheel::StartTimer(this, milliseconds);
}

int32_t QVTimer::StopTimer() {
    if (!IsPending()) return 0;
    if (!IsAlive()) {
        QV_LOG(LL_Error, "PLAT_Timer", "QVTimer::StopTimer", "QVTimer::StopTimer, Object already destructed.");
        PrintBackTrace();
        return 1;
    }
    std::shared_ptr<QVTimerSet> set = m_set.lock();
    if (!set) return 1;
    assert(QVThread::IsCallingThread(set->OwnerThreadId()) && "a timer runs only on the thread it is bound to");
    set->TimerWheel::StopTimer(this);
    return 0;
}

void QVTimer::Bind() {
    std::shared_ptr<QVTimerSet> set = QVTimerSet::PerThreadData().Get();
    m_set = set;
    m_bound = static_cast<bool>(set);
}

// ---------------------------------------------------------------------------
// QVTimerSet

namespace {

class TimerSetSlot : public QVPerThreadData<QVTimerSet> {
public:
    TimerSetSlot() : QVPerThreadData<QVTimerSet>("PTD_TimerSet") {}

protected:
    // Timers of the ending thread are taken off its wheel before the set's
    // weak pointers expire: a timer destroyed on another thread once they
    // have (its thread ended) then finds itself on no list.
    void BeforeRelease(QVTimerSet* set) override { set->Clear(); }
};

}  // namespace

QVPerThreadData<QVTimerSet>& QVTimerSet::PerThreadData() {
    static auto* data = new TimerSetSlot;
    return *data;
}

QVTimerSet::QVTimerSet() : m_owner(QV_OS::GetCurrentThreadId()) {
    // Linux timers already have a 1 ms resolution; there is nothing to raise.
    m_resolution = 1;
    if (Init(kSlots, kGranularityMs) != 0) {
        std::printf("ERROR: Init(%u, %u) failed in %s.\n", kSlots, static_cast<uint32_t>(kGranularityMs),
                    "QVTimerSet::QVTimerSet");
    }
}

QVTimerSet::~QVTimerSet() { Clear(); }

int32_t QVTimerSet::TimeToNext() { return TimerWheel::TimeToNext(); }
