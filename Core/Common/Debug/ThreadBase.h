#pragma once
// ThreadBase: a plain thread wrapper whose every instance is listed in a
// process-wide registry, so that the crash filter can print the stacks of all
// other threads when the process crashes.
//
// A subclass overrides Run, which runs on the new thread and should poll
// IsStopRequested. Start creates the thread (a second Start while started
// does nothing; a stack size below 1 starts nothing but still marks the
// object started). Stop asks the thread to stop and waits for it: a thread
// that has not ended within the stop time-out (30 s unless set) is
// terminated with the exit code -666. Stop called on the thread itself only
// asks and does not wait.
//
// Threads: Start and Stop may be called from any thread; they are serialised
// by the object's lock. The registry is guarded by its own lock, which the
// crash filter holds while it walks the registry (LockThreadRegistry).
// Ownership: the creator owns the object; the destructor stops the thread
// and leaves the registry. A subclass should Stop in its own destructor,
// before its members go.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Core/Common/Debug/Thread.h"
#include "Platform/QVCommon/libKal/QVLock.h"

class ThreadBase {
public:
    // The exit code a terminated thread gets, and the base Run's result.
    static constexpr int32_t kTerminatedExitCode = -666;
    static constexpr int32_t kBaseRunResult = -667;
    static constexpr int kDefaultStopTimeoutMs = 30000;

    // priorityIndex 0 to 3 picks below normal, normal, above normal or time
    // critical for the new thread; another value leaves the default.
    ThreadBase(int32_t priorityIndex, int32_t stackSize);
    virtual ~ThreadBase();
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    void Start();
    void Stop();

    // The thread's work; its result becomes the exit code.
    virtual int32_t Run();

    bool IsStarted() const { return m_started.load(); }
    bool IsStopRequested() const { return m_stopRequested.load(); }
    uint32_t GetThreadId() const { return m_threadId.load(); }
    int32_t GetExitCode() const { return m_exitCode.load(); }
    ThreadHandle GetHandle() const { return m_handle.load(); }

    // How long Stop waits before it terminates the thread.
    void SetStopTimeout(int milliseconds) { m_stopTimeoutMs = milliseconds; }

private:
    static uint32_t Entry(void* self);

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<uint32_t> m_threadId{0};
    int32_t m_priorityIndex = -1;
    int32_t m_stackSize = 0;
    std::atomic<int32_t> m_exitCode{0};
    std::atomic<ThreadHandle> m_handle{nullptr};
    int m_stopTimeoutMs = kDefaultStopTimeoutMs;
    CriticalSection m_lock;
};

// The registry: the number of live ThreadBase objects, the one at an index
// (below the count), in creation order.
size_t GetThreadCount();
ThreadBase* GetThread(size_t index);
// 1 takes the registry's lock, 0 releases it.
void LockThreadRegistry(int lock);
// Takes the registry's lock when it is free (release with
// LockThreadRegistry(0)); true when taken.
bool TryLockThreadRegistry();
