#pragma once
// QVIODemux: the one place where a thread waits for input.
//
// Every thread has one demultiplexer (per-thread data "PTD QVIODemux"),
// bound by its QVThread. Handlers registered with it (QVIOHandler) are kept
// in a handle repository; WaitForInput waits until a handle is ready or the
// time-out passes and dispatches the ready handlers, each at most once per
// call, in the order of their positions (registration order).
//
// The repository is QVPollRepository, a wait over poll(2). Its arrays are
// rebuilt only when the handler set, a handle or a mask changed, and only
// grow. A call waits once, dispatches the lowest ready position, then polls
// from the next position with a zero time-out, so a handler that becomes
// ready during the call is still found when it lies further on. A handler
// unregistered during the call is not dispatched later in it. A plain handle
// is dispatched with the event bit; a socket's readiness is read at dispatch
// with a zero-time poll (an error arrives as read only, so a refused connect
// is a read; a socket whose descriptor is invalid is closed with all bits).
// Write readiness is level-triggered: a handler with nothing to send must
// drop its write bit.
//
// Threads: a demultiplexer and its handlers are used only on their own
// thread; nothing here locks. Other threads wake a thread by posting events.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/QVCommon/libContainers/IntrusiveList.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVPerThreadData.h"

class QVElapsedTime;
class QVIOHandler;
struct pollfd;

class QVHandleRepository {
public:
    QVHandleRepository() = default;
    virtual ~QVHandleRepository();
    QVHandleRepository(const QVHandleRepository&) = delete;
    QVHandleRepository& operator=(const QVHandleRepository&) = delete;

    // -1 when the handler's handle is -1; else appends it and marks the
    // arrays for rebuild; 0.
    virtual int32_t Register(QVIOHandler* handler);
    // Unlinks the handler when it is on this repository's list; 0.
    virtual int32_t Unregister(QVIOHandler* handler);
    // The handler's handle or mask changed: -1 when its handle is -1, else
    // marks the arrays for rebuild; 0.
    virtual int32_t Update(QVIOHandler* handler, int oldHandle, uint32_t oldMask);
    virtual int32_t Rebuild() = 0;
    virtual bool NeedsRebuild() const { return m_needsRebuild; }
    // Waits up to `timeoutMs` (-1: no limit) and dispatches ready handlers;
    // returns how many were dispatched, or -1 when the wait failed.
    virtual int32_t WaitForInput(int32_t timeoutMs, QVElapsedTime* clock) = 0;
    // Waits up to `timeoutMs` until a handle or one of `extra` (descriptors
    // waited on for reading) is ready, dispatching nothing; 1 when something
    // is ready or a signal cut the wait short, 0 at the time-out, -1 when
    // the wait failed.
    virtual int32_t WaitUntilReady(int32_t timeoutMs, const int* extra, int32_t extraCount) = 0;
    virtual int32_t Dump();

    int32_t HandlerCount() const { return m_handlers.Count(); }

protected:
    NodeList m_handlers;
    bool m_needsRebuild = false;
};

class QVPollRepository : public QVHandleRepository {
public:
    QVPollRepository();
    ~QVPollRepository() override;

    int32_t Unregister(QVIOHandler* handler) override;
    int32_t Update(QVIOHandler* handler, int oldHandle, uint32_t oldMask) override;
    int32_t Rebuild() override;
    int32_t WaitForInput(int32_t timeoutMs, QVElapsedTime* clock) override;
    int32_t WaitUntilReady(int32_t timeoutMs, const int* extra, int32_t extraCount) override;

    // Positions in use and how often the arrays were rebuilt (diagnostics).
    int32_t EntriesInUse() const { return m_inUse; }
    uint32_t RebuildCount() const { return m_rebuilds; }

private:
    int Poll(int32_t fromPosition, int32_t timeoutMs);
    int32_t LowestReady(int32_t fromPosition) const;
    int32_t Dispatch(int32_t position);
    // The ready bits of the socket handler at `position`; false when its
    // descriptor is bad.
    bool ReadSocketReadiness(QVIOHandler* handler, int32_t position, uint32_t* ready);
    void DisableEntries(int32_t position);
    // The timed wait's set (an epoll descriptor holding the entries in use
    // and the extra descriptors): kept between waits, so an idle wait costs
    // the kernel no pass over every descriptor. Made again when the arrays
    // were rebuilt, the extras differ, or after kWaitSetRenewal waits (a
    // descriptor closed and its number reused without the repository's
    // knowing would otherwise stay out of it). False when a descriptor
    // can't be watched that way; the wait then polls.
    bool MakeWaitSet(const int* extra, int32_t extraCount);
    static constexpr uint32_t kWaitSetRenewal = 256;

    // Per position: the handler and its first entry in the poll array (a
    // plain handle has one entry, a socket two: the socket and its event).
    std::vector<QVIOHandler*> m_positions;
    std::vector<int32_t> m_firstEntry;
    // Per poll entry: the position it belongs to.
    std::vector<int32_t> m_entryPosition;
    std::vector<pollfd> m_entries;
    int32_t m_inUse = 0;
    int32_t m_entriesInUse = 0;
    uint32_t m_rebuilds = 0;
    int m_waitSet = -1;
    bool m_waitSetUsable = false;
    uint32_t m_waitSetRebuilds = 0;  // m_rebuilds when the set was made
    uint32_t m_waitSetWaits = 0;     // waits on the set since it was made
    std::vector<int> m_waitSetExtras;
};

class QVIODemux {
public:
    QVIODemux();
    virtual ~QVIODemux();
    QVIODemux(const QVIODemux&) = delete;
    QVIODemux& operator=(const QVIODemux&) = delete;

    // Rebuilds the repository's arrays when needed, then waits and
    // dispatches. `clock`, when given, is advanced by the wait.
    virtual int32_t WaitForInput(int32_t timeoutMs, QVElapsedTime* clock);
    // Rebuilds the arrays when needed, then waits without dispatching (see
    // QVHandleRepository::WaitUntilReady).
    int32_t WaitUntilReady(int32_t timeoutMs, const int* extra, int32_t extraCount);
    virtual int32_t Dump();

    int32_t Register(QVIOHandler* handler);
    int32_t Unregister(QVIOHandler* handler);
    int32_t Update(QVIOHandler* handler, int oldHandle, uint32_t oldMask);
    QVHandleRepository* Repository() const { return m_pHandleRepo.get(); }
    QV_OS::ThreadId OwnerThreadId() const { return m_owner; }

    // The calling thread's demultiplexer ("PTD QVIODemux").
    static QVPerThreadData<QVIODemux>& PerThreadData();

private:
    std::unique_ptr<QVHandleRepository> m_pHandleRepo;
    QV_OS::ThreadId m_owner = 0;
};
