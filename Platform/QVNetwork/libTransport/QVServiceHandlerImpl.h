#pragma once
// QVServiceHandlerImpl<Socket, Framer>: the transport end of one session
// channel. It is a QVIOHandler on its thread's demultiplexer, owns its
// socket, one framer per direction and a bounded transmit queue, and tells
// its session about messages, errors, connection and closing through the
// virtual hooks (OnMessage, OnReceiveError, OnConnected, OnClosed, the
// queue's high and low marks).
//
// Threads: everything runs on the thread whose demultiplexer serves the
// handler (readiness, continuation events, Send, filter installation); the
// queue count alone is atomic. Ownership: the session owns the handler; the
// handler owns socket, framers and queued messages.
//
// Work per readiness event is bounded by a budget of cycle-counter ticks (a
// tenth of a second once the counter is calibrated, 95000000 ticks before):
// past it, the handler posts its read- or write-continue event and yields,
// so one busy connection cannot starve the thread. SetIoBudget replaces the
// budget.
//
// A handler whose socket was closed while it stayed registered closes
// itself with all bits (15) at its next dispatch, whatever is reported
// ready: the old descriptor number may already belong to another socket.
//
// Transmit flags: 1 sent, 2 queued, 4 error, 8 dropped, 0x10 a queued
// message started.
//
// The queue is bounded in messages (its capacity) and, once a byte capacity
// is set, in bytes: the message being written and those queued (as
// ItemBytes counts them) never hold more than that, and a message that would
// pass it is dropped as one that finds the queue full. A peer that never
// reads therefore costs at most the byte capacity however large its
// messages are. The framer supplies Item (what is queued),
// SetMessage(Item&&) -> bool, WriteCurrent, ReadCurrent, TakeMessage,
// IsSending, Reset and the two filter setters.

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVIOHandler.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/MessageFilter.h"
#include "Platform/QVNetwork/libTransport/SocketOptions.h"

// The filter interface a session installs its record cipher through.
class ServiceFilterInterface {
public:
    virtual ~ServiceFilterInterface() = default;
    virtual void SetReceiveFilter(MessageFilter* filter) = 0;
    virtual void SetTransmitFilter(MessageFilter* filter) = 0;
};

template <class Socket, class Framer>
class QVServiceHandlerImpl : public QVIOHandler, public ServiceFilterInterface {
public:
    using Item = typename Framer::Item;

    enum TransmitFlag : uint32_t {
        kTxSent = 1,
        kTxQueued = 2,
        kTxError = 4,
        kTxDropped = 8,
        kTxStartedNext = 0x10,
    };
    static constexpr uint64_t kInitialBudget = 95000000;

    // `capacity` 0: no queue; any other value is raised to at least 10.
    explicit QVServiceHandlerImpl(uint32_t capacity);
    ~QVServiceHandlerImpl() override;

    int32_t OnRead(uint32_t ready) override;
    int32_t OnWrite(uint32_t ready) override;
    int32_t OnExcept(uint32_t) override { return -1; }
    void OnClose(uint32_t reasons) override;
    int32_t Process(uint32_t ready) override;
    void Dump() override;

    virtual bool FlushTransmit(uint32_t* sent, uint32_t* dropped);
    virtual void ResetReceive() { m_receiver.Reset(); }
    // The same as ResetReceive; the connector's attach calls this one.
    virtual void ResetReceiveOnAttach() { m_receiver.Reset(); }
    virtual void OnConnected() {}
    virtual void OnClosed() {}
    virtual bool HasPendingTransmit() const { return m_sender.IsSending() || QueueCount() != 0; }
    virtual int32_t TransmitNext(Socket& socket, uint32_t* flags);
    virtual int32_t ReceiveNext(Socket& socket);
    virtual void OnReceiveDone() {}
    virtual void OnMessage(Item& message) { (void)message; }
    virtual void OnReceiveError(int32_t status, const QVInetAddress& peer) {
        (void)status;
        (void)peer;
    }
    virtual void ClearTransmit();
    virtual void OnTransmitQueueHigh() {}
    virtual void OnTransmitQueueLow() {}
    // The bytes a message holds while it waits or is written; 0 here, so a
    // byte capacity bounds nothing unless a derived handler counts.
    virtual uint64_t ItemBytes(const Item& message) const {
        (void)message;
        return 0;
    }

    void SetReceiveFilter(MessageFilter* filter) override { m_receiver.SetReceiveFilter(filter); }
    // A transmit filter takes effect from the first message handed to Send
    // after it: the message being written and those queued before it go out
    // as they were (so a session's accept, queued behind other messages,
    // still leaves in clear text). Null removes the filter at once.
    void SetTransmitFilter(MessageFilter* filter) override;

    // Sends now when the sending framer is idle, else queues: see the flags.
    bool Send(Item message, uint32_t* flags);
    // Takes a connected socket: attaches it, registers for reading with the
    // calling thread's demultiplexer, OnConnected, and posts the
    // read-continue event when bytes are already waiting. False when the
    // registration failed.
    bool AttachSocket(QV_OS::SocketHandle handle, const SocketOptions* options);

    Socket& GetSocket() { return m_socket; }
    Framer& ReceivingFramer() { return m_receiver; }
    Framer& SendingFramer() { return m_sender; }
    void SetIoBudget(uint64_t ticks) { m_budget = ticks; }
    uint64_t GetIoBudget() const { return m_budget; }
    bool IsStopping() const { return m_stopping != 0; }
    void SetStopping(bool stopping) { m_stopping = stopping ? 1 : 0; }
    uint32_t QueueCapacity() const { return m_capacity; }
    uint32_t QueueCount() const { return m_count.load(std::memory_order_acquire); }
    uint32_t HighWaterMark() const { return m_highWater; }
    // The most bytes the message being written and the queued ones may hold
    // (0: no bound in bytes), and what they hold now.
    void SetQueueByteCapacity(uint64_t bytes) { m_byteCapacity = bytes; }
    uint64_t QueueByteCapacity() const { return m_byteCapacity; }
    uint64_t HeldTransmitBytes() const { return m_heldBytes; }
    uint32_t LowWaterMark() const { return m_lowWater; }

protected:
    uint64_t Deadline();
    // A message handed over before a waiting transmit filter is done with
    // (sent or abandoned): the last one installs the filter.
    void TransmitMessageDone();
    void ContinueRead();
    void ContinueWrite();
    static void ContinueReadCallback(void* self) { static_cast<QVServiceHandlerImpl*>(self)->ContinueRead(); }
    static void ContinueWriteCallback(void* self) { static_cast<QVServiceHandlerImpl*>(self)->ContinueWrite(); }

    Socket m_socket;
    uint8_t m_stopping = 0;
    QVCallbackEvent m_readContinue;
    QVCallbackEvent m_writeContinue;
    uint64_t m_budget = kInitialBudget;
    std::vector<Item> m_queue;
    // ItemBytes of each queued message, and of the one being written.
    std::vector<uint64_t> m_queueBytes;
    uint64_t m_sendingBytes = 0;
    uint64_t m_heldBytes = 0;
    uint64_t m_byteCapacity = 0;
    uint32_t m_capacity = 0;
    std::atomic<uint32_t> m_count{0};
    uint32_t m_readIndex = 0;
    uint32_t m_writeIndex = 0;
    uint32_t m_highWater = 0;
    uint32_t m_lowWater = 0;
    int32_t m_flowStopped = 0;
    Framer m_receiver;
    Framer m_sender;
    // A transmit filter waiting for the messages handed over before it.
    CountedRef<MessageFilter> m_waitingTransmitFilter;
    uint32_t m_messagesBeforeFilter = 0;
};

// ---------------------------------------------------------------------------

template <class Socket, class Framer>
QVServiceHandlerImpl<Socket, Framer>::QVServiceHandlerImpl(uint32_t capacity)
    : m_readContinue(this, &ContinueReadCallback, "read-continue"),
      m_writeContinue(this, &ContinueWriteCallback, "write-continue") {
    m_capacity = capacity == 0 ? 0 : (capacity < 10 ? 10 : capacity);
    m_queue.resize(m_capacity + 1);
    m_queueBytes.resize(m_capacity + 1);
    m_highWater = m_capacity - m_capacity / 5;
    m_lowWater = m_capacity / 5;
}

template <class Socket, class Framer>
QVServiceHandlerImpl<Socket, Framer>::~QVServiceHandlerImpl() {
    m_readContinue.Cancel();
    m_writeContinue.Cancel();
}

template <class Socket, class Framer>
uint64_t QVServiceHandlerImpl<Socket, Framer>::Deadline() {
    if (m_budget == kInitialBudget) {
        uint64_t perSecond = QV_OS::GetCyclesPerSecond();
        if (perSecond != 0) m_budget = perSecond / 10;
    }
    return QV_OS::ReadCycleCounter() + m_budget;
}

template <class Socket, class Framer>
int32_t QVServiceHandlerImpl<Socket, Framer>::Process(uint32_t ready) {
    // Our descriptor was closed: its number may now be another socket's,
    // whose readiness is not ours to read.
    if (m_socket.GetHandle() != GetHandle()) {
        Close(kAllBits);
        return 0;
    }
    return QVIOHandler::Process(ready);
}

template <class Socket, class Framer>
int32_t QVServiceHandlerImpl<Socket, Framer>::OnRead(uint32_t) {
    uint64_t deadline = Deadline();
    int32_t result = ReceiveNext(m_socket);
    while (result == 2) {
        if (QV_OS::ReadCycleCounter() >= deadline) {
            m_readContinue.Post();
            break;
        }
        result = ReceiveNext(m_socket);
    }
    OnReceiveDone();
    return result == 0 ? -1 : 0;
}

template <class Socket, class Framer>
int32_t QVServiceHandlerImpl<Socket, Framer>::OnWrite(uint32_t) {
    uint64_t deadline = Deadline();
    while (true) {
        uint32_t flags = 0;
        int32_t result = TransmitNext(m_socket, &flags);
        if (result == 1) {
            AddMask(kWrite);
            break;
        }
        if (result == 0) return -1;
        if ((flags & kTxStartedNext) == 0) break;
        if (QV_OS::ReadCycleCounter() >= deadline) {
            m_writeContinue.Post();
            break;
        }
    }
    return HasPendingTransmit() ? 0 : 1;
}

template <class Socket, class Framer>
void QVServiceHandlerImpl<Socket, Framer>::ContinueRead() {
    if (!IsRegistered()) return;
    if (OnRead(kRead) == -1) Close(kRead);
}

template <class Socket, class Framer>
void QVServiceHandlerImpl<Socket, Framer>::ContinueWrite() {
    if (!IsRegistered()) return;
    int32_t result = OnWrite(kWrite);
    if (result == -1) {
        Close(kWrite);
    } else if (result > 0) {
        RemoveMask(kWrite);
    }
}

template <class Socket, class Framer>
void QVServiceHandlerImpl<Socket, Framer>::OnClose(uint32_t) {
    m_readContinue.Cancel();
    m_writeContinue.Cancel();
    m_socket.Close();
    Close(kAllBits);
    OnClosed();
}

template <class Socket, class Framer>
void QVServiceHandlerImpl<Socket, Framer>::SetTransmitFilter(MessageFilter* filter) {
    m_waitingTransmitFilter.Reset();
    m_messagesBeforeFilter = (m_sender.IsSending() ? 1u : 0u) + QueueCount();
    if (filter == nullptr || m_messagesBeforeFilter == 0) {
        m_messagesBeforeFilter = 0;
        m_sender.SetTransmitFilter(filter);
        return;
    }
    m_waitingTransmitFilter.Assign(filter);
}

template <class Socket, class Framer>
void QVServiceHandlerImpl<Socket, Framer>::TransmitMessageDone() {
    if (!m_waitingTransmitFilter || --m_messagesBeforeFilter != 0) return;
    m_sender.SetTransmitFilter(m_waitingTransmitFilter.Get());
    m_waitingTransmitFilter.Reset();
}

template <class Socket, class Framer>
int32_t QVServiceHandlerImpl<Socket, Framer>::TransmitNext(Socket& socket, uint32_t* flags) {
    const bool wasSending = m_sender.IsSending();
    int32_t result = m_sender.WriteCurrent(socket);
    if (result == 2) {
        if (wasSending) TransmitMessageDone();
        *flags = kTxSent;
        m_heldBytes -= m_sendingBytes;
        m_sendingBytes = 0;
        if (QueueCount() != 0) {
            Item next = std::move(m_queue[m_readIndex]);
            m_queue[m_readIndex] = Item();
            // Its bytes stay held while it is written.
            m_sendingBytes = m_queueBytes[m_readIndex];
            m_queueBytes[m_readIndex] = 0;
            m_readIndex = (m_readIndex + 1) % (m_capacity + 1);
            m_count.fetch_sub(1, std::memory_order_acq_rel);
            if (m_sender.SetMessage(std::move(next))) {
                *flags |= kTxStartedNext;
            } else {
                m_heldBytes -= m_sendingBytes;
                m_sendingBytes = 0;
                *flags |= kTxError;
                result = 0;
            }
        }
        if (QueueCount() <= m_lowWater && m_flowStopped != 0) {
            OnTransmitQueueLow();
            m_flowStopped = 0;
        }
    } else if (result == 1) {
        if (m_capacity != 0) {
            *flags = 0;
        } else {
            // Unbuffered: a message that cannot go out at once is abandoned.
            m_sender.Reset();
            m_heldBytes -= m_sendingBytes;
            m_sendingBytes = 0;
            TransmitMessageDone();
            *flags = kTxDropped;
        }
    } else {
        *flags = kTxError;
    }
    return result;
}

template <class Socket, class Framer>
int32_t QVServiceHandlerImpl<Socket, Framer>::ReceiveNext(Socket& socket) {
    int32_t status = 0;
    int32_t result = m_receiver.ReadCurrent(socket, &status);
    if (result == 2) {
        Item message;
        m_receiver.TakeMessage(&message);
        OnMessage(message);
    } else if (status != 0) {
        OnReceiveError(status, socket.RemoteAddress());
    }
    return result;
}

template <class Socket, class Framer>
bool QVServiceHandlerImpl<Socket, Framer>::Send(Item message, uint32_t* flags) {
    *flags = 0;
    const uint64_t bytes = ItemBytes(message);
    if (m_byteCapacity != 0 && m_heldBytes + bytes > m_byteCapacity) {
        *flags = kTxDropped;
        return false;
    }
    if (!m_sender.IsSending()) {
        if (!m_sender.SetMessage(std::move(message))) {
            *flags = kTxError;
            return false;
        }
        m_sendingBytes = bytes;
        m_heldBytes += bytes;
        int32_t result = TransmitNext(m_socket, flags);
        if (result == 1) {
            AddMask(kWrite);
            return true;
        }
        return result != 0;
    }
    if (QueueCount() == m_capacity) {
        *flags = kTxDropped;
        return false;
    }
    m_queue[m_writeIndex] = std::move(message);
    m_queueBytes[m_writeIndex] = bytes;
    m_heldBytes += bytes;
    m_writeIndex = (m_writeIndex + 1) % (m_capacity + 1);
    uint32_t count = m_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    *flags = kTxQueued;
    if (count >= m_highWater && m_flowStopped == 0) {
        OnTransmitQueueHigh();
        m_flowStopped = 1;
    }
    return true;
}

template <class Socket, class Framer>
bool QVServiceHandlerImpl<Socket, Framer>::FlushTransmit(uint32_t* sent, uint32_t* dropped) {
    *sent = 0;
    *dropped = 0;
    int32_t result;
    uint32_t flags;
    do {
        flags = 0;
        result = TransmitNext(m_socket, &flags);
        if ((flags & kTxSent) != 0) ++*sent;
        if ((flags & kTxError) != 0) ++*dropped;
    } while (result == 2 && (flags & kTxStartedNext) != 0);
    if (!HasPendingTransmit()) return true;
    *dropped += QueueCount();
    ClearTransmit();
    return false;
}

template <class Socket, class Framer>
void QVServiceHandlerImpl<Socket, Framer>::ClearTransmit() {
    m_sender.Reset();
    // Nothing is left ahead of a waiting filter.
    if (m_waitingTransmitFilter) {
        m_sender.SetTransmitFilter(m_waitingTransmitFilter.Get());
        m_waitingTransmitFilter.Reset();
        m_messagesBeforeFilter = 0;
    }
    for (Item& item : m_queue) item = Item();
    for (uint64_t& bytes : m_queueBytes) bytes = 0;
    m_sendingBytes = 0;
    m_heldBytes = 0;
    m_readIndex = m_writeIndex = 0;
    m_count.store(0, std::memory_order_release);
}

template <class Socket, class Framer>
bool QVServiceHandlerImpl<Socket, Framer>::AttachSocket(QV_OS::SocketHandle handle,
                                                         const SocketOptions* options) {
    ResetReceiveOnAttach();
    m_socket.Attach(handle, options);
    SetHandleAndMask(handle, kRead);
    bool registered = Register() == 0;
    OnConnected();
    if (m_socket.BytesAvailable() > 0) m_readContinue.Post();
    m_stopping = 0;
    return registered;
}

template <class Socket, class Framer>
void QVServiceHandlerImpl<Socket, Framer>::Dump() {
    QV_LOG(LL_Status, "PLAT_NET", __PRETTY_FUNCTION__, "QVServiceHandler this=%p", static_cast<void*>(this));
    QVIOHandler::Dump();
    m_socket.Dump();
}
