#pragma once
// UdpSession: the optional UDP half of a session. Once the TCP half has the
// session offer, it probes the peer (at most three probes, 4 s apart) until
// a probe reply arrives, then carries messages as datagrams, keeps them
// alive with the same pings as TCP and notices when the path goes quiet
// (state 3, lost) and when it comes back (state 2, up).
//
// It sends through a UDP service handler that it does not own (none: the
// session has no UDP side). A handler that serves one session is a
// UdpSessionHandler, bound to it; a server's shared socket hands each
// datagram to its session's ReceiveDatagram itself.
//
// Datagrams are taken only from the peer address: one from any other sender
// is dropped and counted (ForeignDatagrams), as a connected socket would
// filter it.
//
// Threads: as the TCP half, the owning thread only; counters are atomic.

#include <atomic>
#include <cstdint>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVNetwork/libSession/FTList.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"
#include "Platform/QVNetwork/libSession/QVServiceHandler.h"
#include "Platform/QVNetwork/libSession/SessionBase.h"
#include "Platform/QVNetwork/libSession/SessionStatistics.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"

struct SessionInfo;

class UdpSession : public Session::Base<UdpSession> {
public:
    enum UdpState : uint32_t { kIdle = 0, kProbing = 1, kUp = 2, kLost = 3 };
    static constexpr uint32_t kProbeLimit = 3;

    // Process-wide UDP totals.
    using Totals = Session::ChannelTotals;

    UdpSession(SessionInfo* info, QVServiceHandler<QVUdpSocket>* handler);
    ~UdpSession() override;

    // Hooks, empty here.
    virtual void OnReceiveIdle() {}
    virtual void OnUdpLost() {}
    virtual void OnUdpRestored() {}
    virtual void OnUdpFailed() {}
    virtual void OnUdpUp() {}
    // Types 1 (probe), 2 (probe reply), 3 (ping), 4 (pong).
    virtual bool ProcessControlMessage(CountedRef<MsgBuffer>& message);
    virtual void ProcessMessage(CountedRef<MsgBuffer>& message) = 0;

    // A datagram to the peer; false without a handler or above the maximum
    // message size.
    bool TxMessage(const CountedRef<MsgBuffer>& message) override;
    void OnWatchdog() override;

    // A data message of the bytes and one 0 byte, as TxMessage.
    bool SendData(const void* bytes, uint32_t count);
    // One probe step when no probe was sent in this round.
    void StartProbing();
    // State 0 and probe count 0, without hooks (a new offer's round).
    void ResetProbing();
    // Stores the state and runs the hook of that transition.
    void SetState(uint32_t state);

    // One received datagram (from the handler).
    void ReceiveDatagram(const QVInetAddress& sender, uint16_t sessionId, CountedRef<MsgBuffer>& message);
    // The handler closed: the path is lost.
    void OnHandlerClosed();

    uint32_t GetState() const { return m_state; }
    uint32_t ProbeCount() const { return m_probeCount; }
    const QVInetAddress& PeerAddress() const { return m_peer; }
    void SetPeerAddress(const QVInetAddress& address) { m_peer = address; }
    QVServiceHandler<QVUdpSocket>* Handler() const { return m_handler; }
    bool HasOpenSocket() const;
    bool IsProbeTimerActive() const { return m_probeTimer.IsActive(); }
    SessionStatistics& UdpStatistics() { return m_udpStats; }
    const SessionStatistics& UdpStatistics() const { return m_udpStats; }
    uint32_t ForeignDatagrams() const { return m_foreign.load(std::memory_order_relaxed); }
    static Totals& UdpTotals();

private:
    bool Transmit(const CountedRef<MsgBuffer>& message, const char* function);
    void ProbeStep();
    void BecomeUp(uint32_t previous);

    QVInetAddress m_peer;
    QVServiceHandler<QVUdpSocket>* m_handler;
    uint32_t m_state = kIdle;
    uint32_t m_probeCount = 0;
    uint32_t m_probeLimit = kProbeLimit;
    FTList::Entry m_probeTimer;
    uint8_t m_logOnce = 1;
    SessionStatistics m_udpStats;
    std::atomic<uint32_t> m_foreign{0};
    uint32_t m_sinceCheck = 0;
    uint32_t m_dataSinceCheck = 0;
};

// A UDP service handler that serves one session: each datagram goes to the
// bound session, and its close marks the session's path lost. Unbind it
// (Bind(nullptr)) or destroy it before the session it is bound to.
class UdpSessionHandler : public QVServiceHandler<QVUdpSocket> {
public:
    explicit UdpSessionHandler(uint32_t capacity) : QVServiceHandler(capacity) {}

    void Bind(UdpSession* session) { m_session = session; }
    void OnDatagram(const QVInetAddress& sender, uint16_t sessionId, CountedRef<MsgBuffer>& message) override;
    void OnClosed() override;

private:
    UdpSession* m_session = nullptr;
};
