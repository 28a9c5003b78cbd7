#include "Platform/QVCommon/libKal/QVEventList.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Platform/QVCommon/libContainers/StatGroup.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVEventHandle.h"
#include "Platform/QVCommon/libKal/QVThread.h"

// ---------------------------------------------------------------------------
// QVEventIOHandler

QVEventIOHandler::QVEventIOHandler() : QVIOHandler(-1, kEvent) {
    const int handle = CreateEvent();
    if (handle >= 0) {
        SetHandle(handle);
        Register();
    }
}

QVEventIOHandler::~QVEventIOHandler() {
    const int handle = GetHandle();
    m_signalHandle.store(-1);
    if (handle >= 0) close(handle);
    SetHandleAndMask(-1, 0);
}

int QVEventIOHandler::CreateEvent() {
    const int handle = QV_OS::CreateEventHandle();
    if (handle < 0) {
        std::fprintf(stderr, "Unable to create IoHandle for EventList: ERROR=%d\n", errno);
        return -1;
    }
    m_signalHandle.store(handle);
    return handle;
}

int32_t QVEventIOHandler::Signal() {
    const int handle = m_signalHandle.load();
    if (handle < 0) return 1;
    return QV_OS::SignalEventHandle(handle) ? 0 : 1;
}

void QVEventIOHandler::Reset() {
    const int handle = GetHandle();
    if (handle < 0) return;
    QV_OS::ResetEventHandle(handle);
}

int32_t QVEventIOHandler::OnEvent(uint32_t) {
    Reset();
    OnSignal();
    return 0;
}

void QVEventIOHandler::OnClose(uint32_t) {
    const int old = GetHandle();
    SetHandleAndMask(-1, 0);
    const int handle = CreateEvent();
    if (old >= 0) close(old);
    if (handle < 0) {
        m_signalHandle.store(-1);
        return;
    }
    SetHandleAndMask(handle, kEvent);
    Register();
}

// ---------------------------------------------------------------------------
// QVEventList

namespace {

const char* const kCounterNames[] = {
    "QVEvent Max Events on List", "QVEvent Inserts", "QVEvent Duplicates", "QVEvent Removes",
    "QVEvent Executes",           "QVEvent Max Executes per Frame", "Event List Processings",
};

}  // namespace

StatGroup& QVEventList::Statistics() {
    // Never destroyed: lists of threads still running at exit keep counting.
    static StatGroup* group = new StatGroup(7, kCounterNames);
    return *group;
}

namespace {

class EventListSlot : public QVPerThreadData<QVEventList> {
public:
    EventListSlot() : QVPerThreadData<QVEventList>("PTD_EventList") {}

protected:
    // Queued events are taken off on the ending thread before the list's
    // weak pointers expire: an event destroyed on another thread once they
    // have then finds itself on no list.
    void BeforeRelease(QVEventList* list) override { list->TakeAllOff(); }
};

}  // namespace

QVPerThreadData<QVEventList>& QVEventList::PerThreadData() {
    static auto* data = new EventListSlot;
    return *data;
}

QVEventList::QVEventList() : m_owner(QV_OS::GetCurrentThreadId()) {}

QVEventList::~QVEventList() { TakeAllOff(); }

void QVEventList::TakeAllOff() {
    m_lock.Lock();
    while (auto* event = static_cast<QVEvent*>(First())) {
        Unlink(event);
        event->m_flags.fetch_and(~static_cast<uint32_t>(QVEvent::kFlagQueued | QVEvent::kFlagQueuedQuietly));
        if ((event->Flags() & QVEvent::kFlagAutoDelete) != 0) {
            m_lock.Unlock();
            delete event;
            m_lock.Lock();
        }
    }
    m_lock.Unlock();
}

int32_t QVEventList::Post(QVEvent* event, bool wake) {
    constexpr uint32_t kQuiet = QVEvent::kFlagQueuedQuietly;
    {
        QVScopedLock lock(m_lock);
        StatGroup& stats = Statistics();
        if (event->IsQueued()) {
            stats.Add(kDuplicates, 1);
            // Its first post woke the owner already (or came from the owner,
            // whose next pass finds it before it would wait), unless that
            // post was a quiet one.
            if (!wake || (event->Flags() & kQuiet) == 0) return 0;
            event->m_flags.fetch_and(~kQuiet);
        } else {
            event->m_stamp = m_pass;
            event->m_flags.fetch_or(wake ? QVEvent::kFlagQueued : QVEvent::kFlagQueued | kQuiet);
            PushBack(event);
            stats.Add(kInserts, 1);
            stats.Max(kMaxEventsOnList, static_cast<uint32_t>(Count()));
            if (!wake) return 0;
        }
    }
    return WakeOwner();
}

int32_t QVEventList::WakeIfQuiet(QVEvent* event) {
    constexpr uint32_t kQuiet = QVEvent::kFlagQueuedQuietly;
    {
        QVScopedLock lock(m_lock);
        if (event->Owner() != this || (event->Flags() & kQuiet) == 0) return 0;
        event->m_flags.fetch_and(~kQuiet);
    }
    return WakeOwner();
}

int32_t QVEventList::WakeOwner() {
    // The owning thread runs, so it is not waiting; its next pass finds the
    // event before it would wait, and the post costs no system call.
    if (QVThread::IsCallingThread(m_owner)) return 0;
    m_wake.pending.store(true);
    return m_wake.Signal();
}

int32_t QVEventList::Remove(QVEvent* event) {
    QVScopedLock lock(m_lock);
    event->m_flags.fetch_and(~static_cast<uint32_t>(QVEvent::kFlagQueued | QVEvent::kFlagQueuedQuietly));
    if (event->Owner() == this) {
        Unlink(event);
        Statistics().Add(kRemoves, 1);
    }
    return 0;
}

void QVEventList::Remove(ListNode* node) {
    QVScopedLock lock(m_lock);
    if (node->Owner() == this) Unlink(node);
}

uint32_t QVEventList::ProcessEvents() {
    m_lock.Lock();
    const uint32_t pass = ++m_pass;
    StatGroup& stats = Statistics();
    stats.Add(kProcessings, 1);
    uint32_t fired = 0;
    while (auto* event = static_cast<QVEvent*>(First())) {
        // Posted after this call began: it and everything behind it wait for
        // the next pass.
        if (event->m_stamp == pass) break;
        Unlink(event);
        event->m_flags.fetch_and(~static_cast<uint32_t>(QVEvent::kFlagQueued | QVEvent::kFlagQueuedQuietly));
        event->OnPreFire();
        m_lock.Unlock();
        const uint32_t flags = event->Flags();
        event->Fire();
        ++fired;
        if ((flags & QVEvent::kFlagAutoDelete) != 0) delete event;
        m_lock.Lock();
    }
    stats.Add(kExecutes, fired);
    stats.Max(kMaxExecutesPerFrame, fired);
    m_lock.Unlock();
    return fired;
}

uint32_t QVEventList::PassNumber() {
    QVScopedLock lock(m_lock);
    return m_pass;
}

size_t QVEventList::QueuedCount() {
    QVScopedLock lock(m_lock);
    return static_cast<size_t>(Count());
}
