#pragma once
// TcpSession: the TCP half of a session. It owns the TCP service handler
// (stream framer, bounded transmit queue), sends messages through it and
// data messages with a trailing zero byte, answers pings, measures round
// trips, watches for silence, counts its traffic and closes on request.
// RemoteSession derives from it, and the client session from that.
//
// Threads: a session has no thread of its own. It belongs to the thread that
// built it; every call and every hook runs there, driven by that thread's
// demultiplexer, timers and events (debug builds assert it). Counters are
// atomic because the process-wide totals beside them are shared.
//
// The connector (or a listener) hands a connected socket to the handler
// (GetHandler, also a ConnectTarget); the handler then reports to the
// session: OnConnected starts the watchdog and the ping, messages arrive,
// and OnClosed ends it. Close(true) flushes what goes without blocking,
// closes the socket and wakes the handler, which closes itself on the next
// pass of the loop; the session's OnClosed hook follows once.
//
// Hooks must not destroy their own session (a hook runs inside the
// handler's dispatch); drop the last reference from a posted event instead.

#include <atomic>
#include <cstdint>
#include <string>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVNetwork/libSession/FTList.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"
#include "Platform/QVNetwork/libSession/QVServiceHandler.h"
#include "Platform/QVNetwork/libSession/SessionBase.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"
#include "Platform/QVNetwork/libSession/SessionStatistics.h"
#include "Platform/QVNetwork/libTransport/QVTcpConnector.h"

struct SessionInfo;

class TcpSession : public Session::Base<TcpSession> {
public:
    // States, shared with the client session.
    enum State : uint32_t {
        kNew = 0,
        kStateOne = 1,  // never entered by the client
        kConnecting = 2,
        kConnected = 3,  // waiting for the session offer
        kEstablished = 4,
        kClosed = 5,
    };
    // Failure reasons the client session sets.
    enum FailureReason : uint32_t {
        kNoFailure = 0,
        kScheduledReconnectFailed = 1,
        kImmediateReconnectFailed = 2,
        kConnectFailed = 4,
    };

    // The TCP service handler of a session: reports to its session, and
    // takes connected sockets from a connector.
    class Handler : public QVServiceHandler<QVTcpSocket>, public ConnectTarget {
    public:
        Handler(TcpSession& session, uint32_t capacity) : QVServiceHandler(capacity), m_session(session) {}

        bool AttachSocket(QV_OS::SocketHandle handle, const SocketOptions* options) override {
            return QVServiceHandler::AttachSocket(handle, options);
        }
        void OnMessage(CountedRef<MsgBuffer>& message) override;
        void OnConnected() override;
        void OnClosed() override;
        void OnReceiveError(int32_t status, const QVInetAddress& peer) override;
        void OnTransmitQueueHigh() override;
        void OnTransmitQueueLow() override;
        uint64_t ItemBytes(const CountedRef<MsgBuffer>& message) const override;

    private:
        TcpSession& m_session;
    };

    // Process-wide TCP totals.
    using Totals = Session::ChannelTotals;
    // What the transmit side may hold (the message being written and the
    // queued ones) unless set: far above the launcher's own traffic, yet a
    // peer that sends huge pings and never reads their pongs costs no more.
    static constexpr uint64_t kDefaultTransmitQueueBytes = 64ull << 20;

    TcpSession(SessionInfo* info, uint32_t capacity);
    ~TcpSession() override;

    // Hooks, empty here.
    virtual void OnReceiveIdle() {}
    virtual void ConnectComplete() {}
    virtual void ConnectFailed() {}
    virtual void OnClosed() {}
    virtual bool IsStopping() const { return m_handler.IsStopping(); }
    // Close(true): flush, reset the receiver, close the socket and wake the
    // handler; true. Close(false) does nothing and returns true. A session
    // that is already stopping returns false at once.
    virtual bool Close(bool now);
    virtual void ProcessMessage(CountedRef<MsgBuffer>& message) = 0;
    // Types 3 (ping), 4 (pong) and 7 (time report); false for the others.
    virtual bool ProcessControlMessage(CountedRef<MsgBuffer>& message);
    virtual void OnReadError(int32_t status, const QVInetAddress& peer) {
        (void)status;
        (void)peer;
    }
    virtual void OnConnectingTick() {}
    virtual void OnTransmitQueueHigh() {}
    virtual void OnTransmitQueueLow() {}

    // Refuses a message longer than the maximum size; counts the outcome
    // and reports the first drop.
    bool TxMessage(const CountedRef<MsgBuffer>& message) override;
    void OnWatchdog() override;

    // A data message of the bytes and one 0 byte; false when that exceeds
    // the maximum message size or cannot be sent.
    bool SendData(const void* bytes, uint32_t count);
    bool SendOffer();
    bool SendAccept();
    bool SendTextPair(const std::string& text1, uint32_t value, const std::string& text2, uint16_t value16);
    bool SendUdpProbeReply();
    // Starts the 5000 ms tick that calls OnConnectingTick while the state is 1.
    void StartConnectingTick();
    // Bounds the transmit side in bytes (0: in messages only); a message,
    // a pong among them, that would pass the bound is dropped and counted.
    void SetTransmitQueueBytes(uint64_t bytes) { m_handler.SetQueueByteCapacity(bytes); }
    uint64_t GetTransmitQueueBytes() const { return m_handler.QueueByteCapacity(); }

    uint32_t GetState() const { return m_state; }
    void SetState(uint32_t state) { m_state = state; }
    uint32_t GetFailureReason() const { return m_failureReason; }
    void SetFailureReason(uint32_t reason) { m_failureReason = reason; }
    Handler& GetHandler() { return m_handler; }
    SessionSecurity& Security() { return m_security; }
    SessionStatistics& TcpStatistics() { return m_tcpStats; }
    const SessionStatistics& TcpStatistics() const { return m_tcpStats; }
    bool IsConnectingTickActive() const { return m_connectingTimer.IsActive(); }
    static Totals& TcpTotals();

private:
    void HandleMessage(CountedRef<MsgBuffer>& message);
    void HandleConnected();
    void HandleClosed();
    void OnConnectingTimer();

    Handler m_handler;
    SessionSecurity m_security;
    SessionStatistics m_tcpStats;
    uint32_t m_state = kNew;
    uint32_t m_failureReason = kNoFailure;
    uint8_t m_logOnce = 1;
    FTList::Entry m_connectingTimer;
    uint32_t m_sinceCheck = 0;
    uint32_t m_dataSinceCheck = 0;
};
