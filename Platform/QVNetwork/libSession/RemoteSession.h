#pragma once
// RemoteSession: one session with one identity: the TCP half (this object,
// a TcpSession) and the UDP half (a member), both sharing the SessionInfo it
// owns. It routes each message to a channel, counts what it sends per
// session and process-wide, reports its statistics once a minute while the
// report is enabled, and is reference counted so that callbacks and events
// can hold it (SessionRef).
//
// Channels: 0 TCP; 1 UDP; 2 UDP while the UDP half is up, else TCP. Any
// other value asks for UDP like 1.
//
// Threads: the owning thread only, as its halves; the reference count and
// the counters are atomic, so references may be dropped and totals read on
// any thread. The last reference deletes the session, so it is dropped on
// the session's thread (its timers and handlers are that thread's), and
// never inside one of the session's own hooks.
//
// The UDP half's hooks reach this object's OnUdp... hooks, and its data
// messages ProcessMessage, so a subclass handles both channels in one place.

#include <atomic>
#include <cstdint>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVNetwork/libSession/FTList.h"
#include "Platform/QVNetwork/libSession/SessionInfo.h"
#include "Platform/QVNetwork/libSession/SessionStatistics.h"
#include "Platform/QVNetwork/libSession/TcpSession.h"
#include "Platform/QVNetwork/libSession/UdpSession.h"

class SessionRef;

class RemoteSession : public TcpSession, public RefCounted {
public:
    enum Channel : uint32_t { kChannelTcp = 0, kChannelUdp = 1, kChannelUdpWhenUp = 2 };

    // Process-wide totals of what the senders counted.
    struct Totals {
        std::atomic<uint32_t> tcpMessagesSent{0};
        std::atomic<uint32_t> tcpBytesSent{0};
        std::atomic<uint32_t> udpMessagesSent{0};
        std::atomic<uint32_t> udpBytesSent{0};
    };

    // `udpHandler` null: no UDP side. The handler is only stored here, so a
    // subclass may pass one it builds after this base.
    RemoteSession(QVServiceHandler<QVUdpSocket>* udpHandler, uint32_t tcpCapacity);
    ~RemoteSession() override;

    virtual int32_t GetRefCount() const { return RefCount(); }
    // True when the message was sent or queued; counts it on its channel.
    virtual bool SendMessage(const CountedRef<MsgBuffer>& message, uint32_t channel);
    virtual bool Send(const CountedRef<MsgBuffer>& message, uint32_t channel) { return SendMessage(message, channel); }
    // A data message of the bytes and a 0 byte; counts count + 1 bytes.
    virtual bool SendData(const void* bytes, uint32_t count, uint32_t channel);
    // The statistics report: clears the report flag, so only one report is
    // made unless a subclass overrides it. `udp` and `udpSocket` are null
    // without a UDP side.
    virtual void OnStatistics(uint32_t ticks, const SessionStatistics& tcp, const SessionStatistics* udp,
                              const QVTcpSocket& tcpSocket, const QVUdpSocket* udpSocket);
    virtual void OnPeriodicTick() {}
    virtual void OnSendData(const void* data, uint32_t length, uint32_t counted) {
        (void)data;
        (void)length;
        (void)counted;
    }

    // The UDP half's hooks.
    virtual void OnUdpReceiveIdle() {}
    virtual void OnUdpLost() {}
    virtual void OnUdpRestored() {}
    virtual void OnUdpFailed() {}
    virtual void OnUdpUp() {}

    // Copies the address into the TCP socket's remote address.
    void SetPeerAddress(const QVInetAddress& address);
    // Clock ticks (QV_OS::TimeGetTime milliseconds) since the last report,
    // plus 0xFFFF when the clock is below the last value.
    uint32_t TicksSinceReport() const;
    // True when the message would go by UDP on `channel`.
    bool ChoosesUdp(uint32_t channel) const;

    UdpSession& Udp() { return m_udp; }
    const UdpSession& Udp() const { return m_udp; }
    SessionInfo& GetSessionInfo() { return m_info; }
    bool IsReportEnabled() const { return m_reportEnabled != 0; }
    SessionRef* Holder() const { return m_holder; }
    void SetHolder(SessionRef* holder) { m_holder = holder; }
    static Totals& RemoteTotals();

protected:
    // Not started here; a subclass that wants the periodic tick starts it on
    // the thread's 10000 ms remote list.
    FTList::Entry& PeriodicTimer() { return m_periodicTimer; }
    RemoteSessionTimers& RemoteTimers() { return *m_remoteTimers; }
    void SetReportEnabled(bool enabled) { m_reportEnabled = enabled ? 1 : 0; }
    // Counts a sent message (or data message of `bytes`) on its channel and
    // in the process-wide totals.
    void CountSent(bool udp, uint32_t bytes);

private:
    class UdpHalf : public UdpSession {
    public:
        UdpHalf(RemoteSession& owner, SessionInfo* info, QVServiceHandler<QVUdpSocket>* handler)
            : UdpSession(info, handler), m_owner(owner) {}
        void OnReceiveIdle() override { m_owner.OnUdpReceiveIdle(); }
        void OnUdpLost() override { m_owner.OnUdpLost(); }
        void OnUdpRestored() override { m_owner.OnUdpRestored(); }
        void OnUdpFailed() override { m_owner.OnUdpFailed(); }
        void OnUdpUp() override { m_owner.OnUdpUp(); }
        void ProcessMessage(CountedRef<MsgBuffer>& message) override { m_owner.ProcessMessage(message); }

    private:
        RemoteSession& m_owner;
    };

    void OnReportTimer();
    void OnPeriodicTimer();

    SessionInfo m_info;
    UdpHalf m_udp;
    SessionRef* m_holder = nullptr;
    std::shared_ptr<RemoteSessionTimers> m_remoteTimers;
    FTList::Entry m_periodicTimer;
    FTList::Entry m_reportTimer;
    uint8_t m_reportEnabled = 1;
    uint32_t m_lastReport = 0;
};
