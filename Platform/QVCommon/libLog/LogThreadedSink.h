#pragma once
// LogThreadedSink: a sink that queues entries to a writer thread of its own.
//
// Start creates the writer, a QVThread named after the sink, which opens the
// destination (Open) and then runs its event loop; Post, on any logging
// thread, appends a reference to the queue and posts the drain event that
// wakes the writer; the writer takes the queued entries one by one and
// writes them in order (Write) until the queue is empty (or kDrainBatch
// entries were written), then flushes them together (FlushWrites) and only
// then releases each waiting logger, so what was queued is in the
// destination before the writer sleeps. A drain that wrote something is
// followed, kLingerMs later, by another that the writer starts by itself;
// entries queued meanwhile wake nobody (a logger that waits for its entry
// still does), so a busy program wakes the writer about once a millisecond
// rather than once per entry, and an idle one not at all. A log call made on the writer
// thread itself is written and flushed at once, never queued. Stop lets the
// writer write every entry still queued, close the destination (Close) and
// end.
//
// A sink whose destination cannot be opened stays registered in the failed
// state and drops every entry. A full queue drops the entry for this sink,
// except while a crash is reported (SetLogExclusiveThread): then entries of
// other threads are dropped and the reporting thread's entries wait for
// room, as long as the writer keeps taking entries (a writer that takes
// none for five seconds is given up and the sink drops from then on).
//
// Threads: Post from any thread; Open, Close, Write and Drain run only on
// the writer thread, so a destination needs no lock of its own. Start and
// Stop from one controlling thread at a time.

#include <cstdint>
#include <vector>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/LogSink.h"

class QVCallbackEvent;
class QVThread;

// A ring of entry references with a fixed capacity; the caller locks.
class LogEntryQueue {
public:
    explicit LogEntryQueue(uint32_t capacity);
    // Releases the entries still queued, waking their waiting loggers.
    ~LogEntryQueue();
    LogEntryQueue(const LogEntryQueue&) = delete;
    LogEntryQueue& operator=(const LogEntryQueue&) = delete;

    // Takes a reference; false when full.
    bool Push(LogEntry* entry);
    // The oldest entry with its reference, or null when empty.
    LogEntry* Pop();
    uint32_t Count() const { return m_count; }
    uint32_t Capacity() const { return m_capacity; }

private:
    uint32_t m_capacity;
    uint32_t m_count = 0;
    std::vector<LogEntry*> m_slots;  // capacity + 1
    uint32_t m_write = 0;
    uint32_t m_read = 0;
};

class LogThreadedSink : public LogSink {
public:
    LogThreadedSink(uint32_t capacity, const char* name, int32_t defaultLevel);
    // The writer holds a reference to its sink from Start to Stop, so a sink
    // is never destroyed while its writer runs.
    ~LogThreadedSink() override;

    // 0 when the writer runs (even when the destination failed to open),
    // 1 when the sink was not idle or no thread could be started.
    int Start() override;
    // 0 once the writer has written everything queued and ended; 1 when the
    // sink was not running.
    int Stop() override;
    int Post(LogEntry* entry) override;
    // Writes every queued entry (writer thread).
    virtual void Drain();

    uint32_t QueuedCount();
    // The writer thread's id; 0 while no writer runs.
    QV_OS::ThreadId GetWriterId() const { return m_writerId.load(); }

protected:
    // 0 on success.
    virtual int Open() = 0;
    virtual int Close() = 0;
    // A result code: 0 written, 2 filtered, 3 dropped. A destination may
    // hold what it wrote until FlushWrites.
    virtual int Write(LogEntry* entry) = 0;
    // Puts what Write held into the destination; 0, or 1 when that failed
    // (those entries count as dropped).
    virtual int FlushWrites() { return 0; }

private:
    static constexpr uint32_t kRoomWaitMs = 5000;
    // The most entries written before one flush.
    static constexpr uint32_t kDrainBatch = 64;
    // How long the writer waits after a drain that wrote something before it
    // drains again, without being woken by each entry meanwhile.
    static constexpr uint32_t kLingerMs = 1;

    // Waits until the queue has room; false when the writer stalled.
    bool AwaitRoom();
    static int32_t OnWriterStart(void* sink);
    static int32_t OnWriterExit(void* sink);
    static void OnDrainEvent(void* sink);

    LogEntryQueue m_queue;
    QVCallbackEvent* m_drainEvent = nullptr;  // lives on the writer thread, guarded by m_queueLock
    CountedRef<QVThread> m_thread;
    CountedRef<LogSink> m_writerHold;
    std::atomic<QV_OS::ThreadId> m_writerId{0};
    std::atomic<bool> m_stalled{false};  // a wait for room gave up
    bool m_writingBatch = false;          // the writer is in Drain's writes (writer thread only)
    uint64_t m_taken = 0;                 // entries Drain took so far (writer thread only)
    bool m_lingering = false;             // the writer drains again by itself (guarded by m_queueLock)
    QVCriticalSection m_queueLock;
};
