#pragma once
// QVEventList: the queue of events of one thread, and its wake handle.
//
// Each thread has one list (per-thread data "PTD_EventList"), made on the
// thread itself because its wake handle registers with that thread's
// QVIODemux. Post may be called from any thread: it appends the event under
// the list's lock and signals the wake handle, which ends the owner's wait.
// ProcessEvents runs on the owning thread once per loop pass and fires the
// events queued before the call began; events posted while it runs wait for
// the next call. A post from the owning thread itself signals nothing: that
// thread is not waiting, and its loop looks at the queue before it waits
// (QVThread::RunOnce does not block while events are queued). The lock is recursive and comes after a QVThread's lock in
// the lock order.
//
// The list is shared through std::shared_ptr; events hold weak pointers, so
// a post from another thread keeps the list alive for the post's duration
// and fails (1) once the owning thread has ended and released its list.
// When the list goes, queued heap copies are deleted and other events are
// only taken off.
//
// QVEventIOHandler is a plain-handle I/O handler over a non-blocking
// eventfd: Signal sets it (any thread), the handler resets it when
// dispatched and then calls OnSignal.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Platform/QVCommon/libContainers/IntrusiveList.h"
#include "Platform/QVCommon/libKal/QVIOHandler.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVPerThreadData.h"

class QVEvent;
class StatGroup;

class QVEventIOHandler : public QVIOHandler {
public:
    // Creates the eventfd and registers with the calling thread's QVIODemux.
    QVEventIOHandler();
    ~QVEventIOHandler() override;

    // Sets the event: 0 on success, 1 when there is none or it failed.
    int32_t Signal();
    // Clears the event.
    void Reset();

    int32_t OnEvent(uint32_t ready) override;
    // The event was closed under us: make a new one and register again.
    void OnClose(uint32_t reasons) override;
    bool IsPlainHandle() const override { return true; }
    virtual void OnSignal() = 0;

private:
    int CreateEvent();

    // The descriptor that Signal writes to; read by other threads.
    std::atomic<int> m_signalHandle{-1};
};

class QVEventList : public NodeList {
public:
    // Statistics counter indices.
    enum Counter : int32_t {
        kMaxEventsOnList = 0,
        kInserts = 1,
        kDuplicates = 2,
        kRemoves = 3,
        kExecutes = 4,
        kMaxExecutesPerFrame = 5,
        kProcessings = 6,
    };

    QVEventList();
    ~QVEventList() override;

    // Queues the event (an event already queued stays where it is and is
    // counted as a duplicate) and, when called from another thread than the
    // list's own, signals the wake handle, once per queued event: a
    // duplicate signals only when the event was queued quietly. With `wake`
    // false it signals nothing. 0, or 1 when the wake handle could not be
    // signalled (the event is queued all the same).
    int32_t Post(QVEvent* event, bool wake = true);
    // Signals the wake handle for an event queued quietly (once: the event
    // then counts as queued with a wake); nothing for any other event.
    int32_t WakeIfQuiet(QVEvent* event);
    // Takes the event off the list when it is on it; 0.
    int32_t Remove(QVEvent* event);
    // Unlinks a node under the lock (how a node leaves the list by itself).
    void Remove(ListNode* node) override;
    // Fires the events queued before this call; returns how many fired.
    uint32_t ProcessEvents();
    // Takes every queued event off (deleting heap copies) without firing.
    void TakeAllOff();

    QVCriticalSection& Lock() { return m_lock; }
    uint32_t PassNumber();
    size_t QueuedCount();
    QVEventIOHandler& WakeHandle() { return m_wake; }
    // True when another thread may have signalled the wake handle since the
    // owner's loop last read it.
    bool WakePending() const { return m_wake.pending.load(); }

    // The calling thread's list ("PTD_EventList").
    static QVPerThreadData<QVEventList>& PerThreadData();
    // Counters shared by all event lists.
    static StatGroup& Statistics();

private:
    // Signals the wake handle, unless the calling thread is the owner's.
    int32_t WakeOwner();

    class WakeHandler : public QVEventIOHandler {
    public:
        // The thread's pass processes the events anyway.
        void OnSignal() override {}
        int32_t OnEvent(uint32_t ready) override {
            pending.store(false);
            return QVEventIOHandler::OnEvent(ready);
        }
        // Set before each signal, cleared before the handle is read: a wake
        // may be waiting in the handle while it is set.
        std::atomic<bool> pending{false};
    };

    QVCriticalSection m_lock;
    WakeHandler m_wake;
    uint32_t m_pass = 0;
    // The thread that made the list, whose loop drains it.
    QV_OS::ThreadId m_owner = 0;
};
