#include "Platform/QVCommon/libLog/LogThreadedSink.h"

#include <new>

#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogEntry.h"

// ---- LogEntryQueue ---------------------------------------------------------

LogEntryQueue::LogEntryQueue(uint32_t capacity) : m_capacity(capacity), m_slots(capacity + 1, nullptr) {}

LogEntryQueue::~LogEntryQueue() {
    while (LogEntry* entry = Pop()) {
        // Never written: a logger waiting for it must not wait forever.
        entry->SignalWritten();
        entry->Release();
    }
}

bool LogEntryQueue::Push(LogEntry* entry) {
    if (m_count >= m_capacity) {
        return false;
    }
    entry->AddRef();
    m_slots[m_write] = entry;
    m_write = m_write + 1 == m_slots.size() ? 0 : m_write + 1;
    ++m_count;
    return true;
}

LogEntry* LogEntryQueue::Pop() {
    if (m_count == 0) {
        return nullptr;
    }
    LogEntry* entry = m_slots[m_read];
    m_slots[m_read] = nullptr;
    m_read = m_read + 1 == m_slots.size() ? 0 : m_read + 1;
    --m_count;
    return entry;
}

// ---- LogThreadedSink -------------------------------------------------------

LogThreadedSink::LogThreadedSink(uint32_t capacity, const char* name, int32_t defaultLevel)
    : LogSink(name, defaultLevel), m_queue(capacity) {}

LogThreadedSink::~LogThreadedSink() = default;

int LogThreadedSink::Start() {
    m_started.store(true);
    int32_t expected = kIdle;
    if (!m_state.compare_exchange_strong(expected, kStarting)) {
        return 1;
    }
    auto* thread = new (std::nothrow)
        QVThread(GetName().c_str(), &OnWriterStart, &OnWriterExit, this, QV_OS::kThreadPriorityBelowNormal, 4096);
    if (thread == nullptr) {
        m_state.store(kIdle);
        m_started.store(false);
        return 1;
    }
    m_thread.Assign(thread);
    m_writerHold.Assign(this);
    if (thread->Start(true) == 1 && m_state.load() == kStarting) {
        // No kernel thread: the callbacks never ran.
        thread->StopAndRelease();
        m_thread.Reset();
        m_state.store(kIdle);
        m_started.store(false);
        CountedRef<LogSink> hold = std::move(m_writerHold);
        return 1;
    }
    return 0;
}

int LogThreadedSink::Stop() {
    m_started.store(false);
    {
        QVScopedLock lock(m_queueLock);
        const int32_t state = m_state.load();
        if (state != kRunning && state != kFailed) {
            return 1;
        }
        // From here on nothing is queued; the writer writes what is there
        // before it closes.
        m_state.store(kStopping);
    }
    CountedRef<QVThread> thread = std::move(m_thread);
    if (thread) {
        thread->Stop(true);
        thread->StopAndRelease();
    }
    m_state.store(kIdle);
    CountedRef<LogSink> hold = std::move(m_writerHold);
    return 0;
}

int LogThreadedSink::Post(LogEntry* entry) {
    int32_t state = m_state.load();
    if (state != kRunning) {
        return state == kFailed ? kLogDropped : kLogFiltered;
    }
    const QV_OS::ThreadId self = QV_OS::GetCurrentThreadId();
    if (self == m_writerId.load()) {
        // The writer's own log calls are written at once: it never waits on
        // itself. Within a batch they are flushed with it.
        const int result = Write(entry);
        if (result == kLogWritten && !m_writingBatch && FlushWrites() != 0) return kLogDropped;
        return result;
    }
    // While a crash is reported, only the reporting thread's entries are
    // taken, and they wait for room rather than be dropped.
    const uint32_t exclusive = GetLogExclusiveThread();
    if (exclusive != 0 && exclusive != self) {
        return kLogDropped;
    }
    for (;;) {
        {
            QVScopedLock lock(m_queueLock);
            state = m_state.load();
            if (state != kRunning) {
                return state == kFailed ? kLogDropped : kLogFiltered;
            }
            const bool wasEmpty = m_queue.Count() == 0;
            if (m_queue.Push(entry)) {
                // The writer empties the whole queue each time it drains, so
                // it needs waking only when the first entry arrives, and not
                // while it lingers (it drains again by itself). A logger that
                // waits for its entry wakes it at once.
                if (m_drainEvent != nullptr && ((wasEmpty && !m_lingering) || entry->completion != nullptr)) {
                    m_drainEvent->Post();
                }
                return kLogQueued;
            }
        }
        if (exclusive == 0 || !AwaitRoom()) {
            return kLogDropped;
        }
    }
}

bool LogThreadedSink::AwaitRoom() {
    if (m_stalled.load()) {
        return false;
    }
    // Bounded by the writer's progress: a writer that takes nothing for a
    // while (it may be the crashed thread) is given up for good.
    uint32_t last = QueuedCount();
    uint32_t idle = 0;
    while (idle < kRoomWaitMs) {
        QV_OS::Sleep(1);
        const uint32_t count = QueuedCount();
        if (count < m_queue.Capacity()) {
            return true;
        }
        idle = count < last ? 0 : idle + 1;
        last = count;
    }
    m_stalled.store(true);
    return false;
}

void LogThreadedSink::Drain() {
    LogEntry* batch[kDrainBatch];
    int results[kDrainBatch];
    for (;;) {
        // Entries leave the queue one at a time as they are written; the
        // batch ends when the queue is empty or full.
        uint32_t count = 0;
        m_writingBatch = true;
        while (count < kDrainBatch) {
            LogEntry* entry = nullptr;
            {
                QVScopedLock lock(m_queueLock);
                entry = m_queue.Pop();
            }
            if (entry == nullptr) {
                break;
            }
            batch[count] = entry;
            results[count] = Write(entry);
            ++count;
            ++m_taken;
        }
        m_writingBatch = false;
        if (count == 0) {
            return;
        }
        // One flush for the batch; a waiting logger returns only once its
        // entry is out.
        const bool flushed = FlushWrites() == 0;
        for (uint32_t i = 0; i < count; ++i) {
            CountOutcome(!flushed && results[i] == kLogWritten ? kLogDropped : results[i], batch[i]->id);
            batch[i]->SignalWritten();
            batch[i]->Release();
        }
    }
}

uint32_t LogThreadedSink::QueuedCount() {
    QVScopedLock lock(m_queueLock);
    return m_queue.Count();
}

int32_t LogThreadedSink::OnWriterStart(void* user) {
    auto* sink = static_cast<LogThreadedSink*>(user);
    sink->m_writerId.store(QV_OS::GetCurrentThreadId());
    {
        QVScopedLock lock(sink->m_queueLock);
        sink->m_drainEvent = new (std::nothrow) QVCallbackEvent(sink, &OnDrainEvent);
    }
    const int opened = sink->Open();
    QVScopedLock lock(sink->m_queueLock);
    sink->m_state.store(opened != 0 || sink->m_drainEvent == nullptr ? kFailed : kRunning);
    return 0;
}

int32_t LogThreadedSink::OnWriterExit(void* user) {
    auto* sink = static_cast<LogThreadedSink*>(user);
    // Posts stopped when the state left "running": write what was queued
    // before, then close.
    sink->Drain();
    sink->Close();
    QVCallbackEvent* event = nullptr;
    {
        QVScopedLock lock(sink->m_queueLock);
        event = sink->m_drainEvent;
        sink->m_drainEvent = nullptr;
    }
    delete event;
    sink->m_writerId.store(0);
    sink->m_state.store(kIdle);
    return 0;
}

void LogThreadedSink::OnDrainEvent(void* user) {
    auto* sink = static_cast<LogThreadedSink*>(user);
    const uint64_t takenBefore = sink->m_taken;
    sink->Drain();
    {
        // A drain that wrote something is likely followed by more entries
        // (a busy stretch of the program): the writer lingers a moment and
        // drains again by itself, so their loggers need not wake it one by
        // one. A drain that found nothing ends the lingering; the next entry
        // wakes the writer again.
        QVScopedLock lock(sink->m_queueLock);
        if ((sink->m_taken == takenBefore && sink->m_queue.Count() == 0) || sink->m_state.load() != kRunning) {
            sink->m_lingering = false;
            return;
        }
        sink->m_lingering = true;
    }
    QV_OS::Sleep(kLingerMs);
    // A post from the writer's own thread runs at its next loop pass without
    // a system call; a stop queued meanwhile runs in between.
    QVScopedLock lock(sink->m_queueLock);
    if (sink->m_drainEvent != nullptr) sink->m_drainEvent->Post();
}
