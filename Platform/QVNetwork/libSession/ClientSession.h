#pragma once
// ClientSession: the client end of a session to a server, the base of the
// login client and of the patcher. It resolves the server's name, connects
// over TCP through the thread's connector ("Client Connector"), optionally
// opens a UDP side, accepts the server's session offer (the handshake of
// SessionSecurity, record filters when keys are agreed), hands every data
// message of either channel to AppProcessMessage, and reconnects after a
// loss when a reconnect delay is set. It also offers a watch on the server's
// time reports.
//
// A subclass sets the server (SetServer), optionally the reconnect delay and
// the connect time-out, overrides the App... and Connect... hooks and calls
// StartConnect. States as TcpSession's: 2 connecting, 3 connected (waiting
// for the offer), 4 established, 5 closed or failed. The failure reason says
// why ConnectFailed ran: 4 the attempt failed, 1 a scheduled reconnect could
// not start, 2 an immediate one (CloseAndReconnect) could not.
//
// Threads: everything runs on the thread that built the session; connector
// callbacks, handler events, the closed event and the timers (on the
// replaceable clock) are delivered by its loop. Close only signals the
// handlers; the close is processed on the next pass, and AppCloseConnection
// runs from the closed event after that.
//
// Lifetime: reference counted like every RemoteSession. A connect attempt
// still pending when the session goes is abandoned safely (its socket is
// closed). Hooks must not drop the last reference to their own session.
// A subclass that overrides OnClosed calls ClientSession::OnClosed.

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVTimedEvent.h"
#include "Platform/QVCommon/libKal/TimeValue.h"
#include "Platform/QVNetwork/libSession/RemoteSession.h"
#include "Platform/QVNetwork/libSession/SessionRef.h"
#include "Platform/QVNetwork/libSession/UdpSession.h"

// What the time-report watch hands its callbacks: a session reference the
// callback may fill (released after it returns) and four values.
struct SessionReport {
    SessionRef session;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
};

class ClientSession : public RemoteSession {
public:
    static constexpr uint32_t kDefaultConnectTimeoutMs = 10000;

    // Called when no time report came within the period: (user data, record
    // of 0 and the server clock's milliseconds since the last report).
    using ReportCallback = void (*)(void* user, SessionReport* record);
    // Called from the alarm event: (user data, record of the four values).
    using AlarmCallback = void (*)(void* user, const SessionReport* record);

    // Both capacities go to the handlers (TCP 10000 and UDP 0 in the
    // launcher's sessions).
    ClientSession(uint32_t tcpCapacity, uint32_t udpCapacity);
    ~ClientSession() override;

    // The server: a host name or dotted address, the TCP port and the UDP
    // port (0: no UDP side).
    void SetServer(const std::string& host, uint16_t tcpPort, uint16_t udpPort = 0);
    // 0: no automatic reconnect.
    void SetReconnectDelay(uint32_t milliseconds) { m_reconnectDelay = milliseconds; }
    void SetConnectTimeout(uint32_t milliseconds) { m_connectTimeout = milliseconds; }
    const std::string& ServerHost() const { return m_serverHost; }
    uint16_t TcpPort() const { return m_tcpPort; }
    uint16_t UdpPort() const { return m_udpPort; }
    uint32_t ReconnectDelay() const { return m_reconnectDelay; }
    uint32_t ConnectTimeout() const { return m_connectTimeout; }

    // Resolves the server and asks the thread's connector to connect
    // (`timeoutMs` 0: the connect time-out); opens the UDP side when a UDP
    // port is set. True when an attempt is under way.
    bool StartConnect(uint32_t timeoutMs = 0);
    // Unless stopping, StartConnect(0); when that fails: reason 1,
    // ConnectFailed, and the reconnect timer again. The reconnect timer's
    // callback.
    void Reconnect();
    // Closes now and connects again as soon as the closed event runs.
    bool CloseAndReconnect();
    bool IsHandshakeFailed() const { return m_handshakeFailed != 0; }
    // Data messages dropped because they came before the session offer.
    uint32_t DataBeforeOffer() const { return m_dataBeforeOffer; }
    // The reconnect timer runs, or its event waits to run.
    bool IsReconnectPending() const { return m_reconnectTimer.IsPending() || m_reconnectTimer.IsQueued(); }
    // Stops the reconnect timer (a subclass whose run has ended).
    void CancelReconnect() { m_reconnectTimer.Cancel(); }

    // The time-report watch: 1 when the period is not positive or the
    // threshold negative, else 0 (the report timer is stopped until the next
    // report).
    int32_t SetTimeReportWatch(int32_t periodMs, void* reportUser, ReportCallback reportCallback, int32_t threshold,
                               AlarmCallback alarmCallback, void* alarmUser);
    void StopTimeReportWatch();
    // The server's time now (the last report plus the server clock since);
    // false while no report came.
    bool GetServerTime(TimeValue* time);
    // Status values A and B of the last report; false while none came.
    bool GetServerStatus(uint32_t* a, uint32_t* b) const;

    // Closes both channels; `now` as TcpSession::Close. Clears the
    // reconnect-now flag.
    bool Close(bool now) override;
    // Senders that count like RemoteSession's but call no OnSendData.
    bool SendMessage(const CountedRef<MsgBuffer>& message, uint32_t channel) override;
    bool SendData(const void* bytes, uint32_t count, uint32_t channel) override;

    // Hooks for subclasses.
    // Every received data message, from either channel.
    virtual void AppProcessMessage(CountedRef<MsgBuffer>& message) = 0;
    // The offer was accepted and the filters, if any, are installed.
    virtual void AppSessionEstablished() {}
    // The connection closed (from the closed event). True lets the session
    // start its reconnect timer as usual; false leaves reconnecting to the
    // subclass.
    virtual bool AppCloseConnection() { return true; }

    // The UDP handler (its socket is open while the UDP side is).
    UdpSessionHandler& UdpHandler() { return m_udpHandler; }

protected:
    // Data reaches the subclass only once the offer was accepted: before it,
    // neither end has agreed what the stream is, so a data message is
    // dropped and counted.
    void ProcessMessage(CountedRef<MsgBuffer>& message) override;
    bool ProcessControlMessage(CountedRef<MsgBuffer>& message) override;
    bool OnTimeReport(CountedRef<MsgBuffer>& message) override;
    // Posts the closed event.
    void OnClosed() override;

private:
    class ConnectProxy;

    void OnConnectResult(int32_t status);
    void OnConnectionClosed();
    void OnReportTimer();
    // Opens the UDP socket, bound to any local address, and attaches it;
    // connected to the server only where the OS needs it. 0, or 1.
    int32_t OpenUdp(const QVInetAddress& server);
    void StopUdp(bool now);
    static void FireAlarm(void* user, const SessionReport* record);

    std::string m_serverHost;
    uint16_t m_tcpPort = 0;
    uint16_t m_udpPort = 0;
    UdpSessionHandler m_udpHandler;
    std::shared_ptr<ConnectProxy> m_proxy;
    QVCallbackEvent m_closedEvent;
    QVTimedEvent m_reconnectTimer;
    uint8_t m_reconnectNow = 0;
    uint32_t m_reconnectDelay = 0;
    uint32_t m_connectTimeout = kDefaultConnectTimeoutMs;
    uint64_t m_serverTime = 0;
    QVElapsedTime m_serverClock;
    uint32_t m_statusA = 0;
    uint32_t m_statusB = 0;
    uint32_t m_reportPeriod = 0;
    int32_t m_reportThreshold = 0;
    QVTimedEvent m_reportTimer;
    void* m_reportUser = nullptr;
    ReportCallback m_reportCallback = nullptr;
    QVPayloadEvent<SessionReport> m_alarmEvent;
    AlarmCallback m_alarmCallback = nullptr;
    void* m_alarmUser = nullptr;
    uint8_t m_handshakeFailed = 0;
    uint32_t m_dataBeforeOffer = 0;
};
