#pragma once
// QVIOHandler: anything a thread's loop waits on.
//
// A handler has a handle (a file descriptor: an eventfd or pidfd for plain
// handles, a socket otherwise) and an interest mask (kRead, kWrite, kExcept,
// kEvent). Registered with a thread's QVIODemux, it is dispatched when its
// handle is ready: Process calls OnEvent, OnExcept, OnRead and OnWrite for
// the ready bits, in that order. Each of them returns 0 (handled, keep the
// interest), a positive value (handled, drop that bit from the mask) or -1
// (close the handler: it is unregistered, then OnClose gets the failed bits).
// A socket handler also owns an eventfd (its own event) that others may
// signal to have it dispatched.
//
// Threads: a handler is used only on the thread of its demultiplexer, except
// SignalEvent, which any thread may call.
//
// Ownership: the caller owns the handler; the demultiplexer only points at
// it. The destructor unregisters it, so a handler may be destroyed at any
// time on its thread, even while its demultiplexer is dispatching. The On
// operations must not destroy their own handler (return -1 instead); OnClose
// may, and may also register it again. The handler keeps its demultiplexer
// alive while registered. Copying is not allowed.

#include <atomic>
#include <cstdint>
#include <memory>

#include "Platform/QVCommon/libContainers/IntrusiveList.h"

class QVIODemux;

class QVIOHandler : public ListNode {
public:
    enum MaskBit : uint32_t {
        kRead = 1,
        kWrite = 2,
        kExcept = 4,
        kEvent = 8,
        kAllBits = 15,
    };

    QVIOHandler() = default;
    QVIOHandler(int handle, uint32_t mask) : m_handle(handle), m_mask(mask) {}
    ~QVIOHandler() override;
    QVIOHandler(const QVIOHandler&) = delete;
    QVIOHandler& operator=(const QVIOHandler&) = delete;

    virtual int32_t OnEvent(uint32_t ready);
    virtual int32_t OnRead(uint32_t ready);
    virtual int32_t OnWrite(uint32_t ready);
    virtual int32_t OnExcept(uint32_t ready);
    virtual void OnClose(uint32_t reasons);

    // Each returns -1 and changes nothing when the values are the current
    // ones; otherwise stores them, tells the demultiplexer, and returns 0.
    virtual int32_t SetHandleAndMask(int handle, uint32_t mask);
    virtual int32_t SetHandle(int handle);
    virtual int32_t SetMask(uint32_t mask);
    virtual int32_t AddMask(uint32_t bits);
    virtual int32_t RemoveMask(uint32_t bits);

    // Registers with `demux`, or the calling thread's when empty; leaves a
    // previous one. 0, or -1 when the handle is -1 or there is no
    // demultiplexer.
    virtual int32_t Register(std::shared_ptr<QVIODemux> demux = {});
    // False for sockets; plain-handle handlers return true.
    virtual bool IsPlainHandle() const { return false; }
    // Calls the On operations for the ready bits; returns the handled bits.
    virtual int32_t Process(uint32_t ready);
    virtual void Dump();

    // Unregisters and calls OnClose(reasons); -1 when not registered.
    int32_t Close(uint32_t reasons);
    // Makes the own event of a socket handler; -1 when that failed.
    int32_t EnsureEvent();
    // Sets the own event (from any thread); 0, or -1 when there is none.
    int32_t SignalEvent();

    std::shared_ptr<QVIODemux> GetDemux() const { return m_iodemuxer; }
    bool IsRegistered() const { return m_iodemuxer != nullptr; }
    int GetHandle() const { return m_handle; }
    uint32_t GetMask() const { return m_mask; }
    int32_t GetIndex() const { return m_index; }
    int GetEvent() const { return m_event.load(); }

private:
    friend class QVPollRepository;

    int m_handle = -1;
    uint32_t m_mask = 0;
    std::shared_ptr<QVIODemux> m_iodemuxer;
    int32_t m_index = -1;
    // Read by SignalEvent on other threads.
    std::atomic<int> m_event{-1};
};
