/*
 * Takes a client session through connecting, the server's offer, established traffic and
 * reconnecting. StartConnect gives the connector a proxy that passes the socket to the TCP handler
 * and the result to OnConnectResult. ProcessControlMessage then turns the offer into an accept,
 * filters and the established state, which ProcessMessage requires before it passes data on. A
 * loss returns through the posted closed event to OnConnectionClosed, which picks an immediate or
 * a delayed reconnect. Time reports store the server's time, and m_serverClock carries it forward
 * between them.
 */
#include "Platform/QVNetwork/libSession/ClientSession.h"

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionInfo.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/QVTcpConnector.h"

namespace {

constexpr uint32_t kAddressTextSize = 46;

// OS codes whose UDP sockets are connected to the server: the compatibility
// layer's hosts 106 to 114, and macOS (1).
bool ConnectsUdp(int osCode) { return (osCode >= 106 && osCode <= 114) || osCode == 1; }

}  // namespace

// What the connector hands a connected socket to: the session's TCP handler
// while the session lives. It outlives the session when an attempt is still
// pending; a socket that arrives after the session went is closed.
class ClientSession::ConnectProxy : public ConnectTarget {
public:
    // Holds a plain pointer, so the session must call Detach before it goes; after that Session()
    // is null, and users of the proxy have to test for it.
    explicit ConnectProxy(ClientSession* session) : m_session(session) {}
    bool AttachSocket(QV_OS::SocketHandle handle, const SocketOptions* options) override {
        if (m_session == nullptr) {
            QV_OS::CloseSocket(handle, QV_OS::kCloseShutdownBoth);
            return false;
        }
        return m_session->GetHandler().AttachSocket(handle, options);
    }
    ClientSession* Session() const { return m_session; }
    void Detach() { m_session = nullptr; }

private:
    ClientSession* m_session;
};

// The base is constructed before the members, so it receives the address of a UDP handler that
// does not exist yet and may only keep it. Bind waits for the body, when both ends are built.
ClientSession::ClientSession(uint32_t tcpCapacity, uint32_t udpCapacity)
    : RemoteSession(&m_udpHandler, tcpCapacity),
      m_udpHandler(udpCapacity),
      m_proxy(std::make_shared<ConnectProxy>(this)),
      m_closedEvent(this, QVCallbackEvent::Method<&ClientSession::OnConnectionClosed>, "closed"),
      m_reconnectTimer(this, QVCallbackEvent::Method<&ClientSession::Reconnect>, "reconnect"),
      m_reportTimer(this, QVCallbackEvent::Method<&ClientSession::OnReportTimer>, "time report"),
      m_alarmEvent(this, &ClientSession::FireAlarm) {
    m_udpHandler.Bind(&Udp());
}

// The proxy is detached first, so a late connector result finds no session. The timers and events
// carry a pointer to this object and are cancelled before it goes. The UDP handler is unbound
// before OnClose, so it has no bound session while it closes.
ClientSession::~ClientSession() {
    m_proxy->Detach();
    m_reconnectTimer.Cancel();
    m_reportTimer.Cancel();
    m_closedEvent.Cancel();
    m_alarmEvent.Cancel();
    m_udpHandler.Bind(nullptr);
    if (m_udpHandler.GetSocket().GetHandle() != QV_OS::kInvalidSocket) m_udpHandler.OnClose(QVIOHandler::kAllBits);
}

// Only stores the values. The next StartConnect reads them, so a connection already up keeps its
// server.
void ClientSession::SetServer(const std::string& host, uint16_t tcpPort, uint16_t udpPort) {
    m_serverHost = host;
    m_tcpPort = tcpPort;
    m_udpPort = udpPort;
}

bool ClientSession::StartConnect(uint32_t timeoutMs) {
    CheckThread();
    static constexpr const char* kPlace = "ClientSession::StartConnect";
    QVInetAddress address;
    // The name is resolved on each attempt, so a reconnect follows a changed address.
    if (address.SetHostPort(m_serverHost.c_str(), m_tcpPort, QV_OS::kAddressFamilyInet) != 0) {
        QV_LOG(LL_Error, "PLAT_NET", kPlace, "Failed to resolve server address (%s).", m_serverHost.c_str());
        return false;
    }
    char text[kAddressTextSize] = "Unknown";
    if (address.Family() != QV_OS::kAddressFamilyInet || address.Format(text, sizeof(text), true, true) == nullptr) {
        std::snprintf(text, sizeof(text), "Unknown");
    }
    QV_LOG(LL_Status, "PLAT_NET", kPlace, "Server address (%s) resolved to (%s) .", m_serverHost.c_str(), text);

    SocketOptions options;
    options.nonBlocking = 1;
    SetState(kConnecting);
    m_handshakeFailed = 0;
    std::shared_ptr<QVTcpConnector> connector = QVTcpConnector::Current();
    if (!connector) return false;
    // The callback captures this shared pointer by value. That copy keeps the proxy alive while
    // the connector holds the callback, which the raw proxy.get() passed beside it depends on.
    std::shared_ptr<ConnectProxy> proxy = m_proxy;
    // StartConnect(5000) waits 5000 ms for this attempt only; StartConnect(0) uses
    // m_connectTimeout, 10000 ms unless it was set.
    const int32_t timeout = static_cast<int32_t>(timeoutMs != 0 ? timeoutMs : m_connectTimeout);
    const int32_t result = connector->Connect(
        [proxy](ConnectTarget*, int32_t status) {
            if (proxy->Session() != nullptr) proxy->Session()->OnConnectResult(status);
        },
        proxy.get(), address, options, timeout, true, nullptr, false);
    if (result == QVTcpConnector::kFailed) return false;

    // UDP is opened only once the TCP attempt is under way, and its outcome does not change the
    // result: the session can go on over TCP alone.
    if (m_udpPort != 0) {
        QVInetAddress udpAddress;
        if (udpAddress.SetHostPort(m_serverHost.c_str(), m_udpPort, QV_OS::kAddressFamilyInet) == 0) {
            OpenUdp(udpAddress);
            Udp().SetPeerAddress(udpAddress);
        }
    }
    return true;
}

int32_t ClientSession::OpenUdp(const QVInetAddress& server) {
    QV_OS::SocketHandle handle =
        QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketDatagram, QV_OS::kProtocolUdp, true);
    if (handle == QV_OS::kInvalidSocket) return 1;
    SocketOptions options;
    QVInetAddress local;
    // Port 0 lets the system pick a free local port, so several sessions on one host do not
    // collide.
    local.Set(0, 0);
    bool failed = QV_OS::Bind(handle, local.Record(), QVInetAddress::kRecordSize) != 0;
    if (!failed && options.option7 != 0) {
        failed = QV_OS::SetSocketOption(handle, QV_OS::kKindBroadcast, 1) != 0;
    }
    // OS code 110 or 1 connects the socket, 2 leaves it unconnected. A connected datagram socket
    // receives only from that peer; options.connected tells the handler which kind it is given.
    if (!failed && ConnectsUdp(QV_OS::GetOSVersion())) {
        failed = QV_OS::Connect(handle, server.Record(), QVInetAddress::kRecordSize) != 0;
        options.connected = 1;
    }
    // Until AttachSocket the handle belongs to this function, so a failed step has to close it
    // here.
    if (failed) {
        QV_OS::CloseSocket(handle, QV_OS::kCloseNoShutdown);
        return 1;
    }
    // A socket of an earlier connection goes first.
    if (m_udpHandler.GetSocket().GetHandle() != QV_OS::kInvalidSocket) m_udpHandler.OnClose(QVIOHandler::kAllBits);
    // StopUdp(true) leaves the stopping flag set on this same handler, so reopening after
    // CloseAndReconnect must clear it before the new socket is attached.
    m_udpHandler.SetStopping(false);
    if (!m_udpHandler.AttachSocket(handle, &options)) return 1;
    return 0;
}

// Only `now` shuts the UDP side; otherwise the socket stays open. The flag is set before the event
// is signalled, so the handler finds it when it runs.
void ClientSession::StopUdp(bool now) {
    m_udpHandler.SetStopping(now);
    if (!now) return;
    m_udpHandler.GetSocket().Close();
    m_udpHandler.SignalEvent();
}

// Success leads only to kConnected, as the offer is still to come. On failure the state and reason
// are set before ConnectFailed, so the hook can read them. Stopping and the delay are tested after
// it, so a hook that stops the session or sets the delay to 0 prevents the retry.
void ClientSession::OnConnectResult(int32_t status) {
    CheckThread();
    if (status == QVTcpConnector::kConnected) {
        SetState(kConnected);
        return;
    }
    SetState(kClosed);
    SetFailureReason(kConnectFailed);
    ConnectFailed();
    if (!IsStopping() && m_reconnectDelay != 0) m_reconnectTimer.StartTimer(static_cast<int32_t>(m_reconnectDelay));
}

// Handles only attempts that cannot start; one that starts and fails later ends in
// OnConnectResult. Both use the same fixed delay: with 5000, the next try comes 5000 ms after the
// failure.
void ClientSession::Reconnect() {
    CheckThread();
    if (IsStopping()) return;
    if (StartConnect(0)) return;
    SetFailureReason(kScheduledReconnectFailed);
    ConnectFailed();
    if (m_reconnectDelay != 0) m_reconnectTimer.StartTimer(static_cast<int32_t>(m_reconnectDelay));
}

// Calls TcpSession::Close directly because this class's Close clears m_reconnectNow.
// OnConnectionClosed consumes the flag; when the close is refused, no reconnect is requested.
bool ClientSession::CloseAndReconnect() {
    CheckThread();
    const bool closed = TcpSession::Close(true);
    if (closed) {
        StopUdp(true);
        m_reconnectNow = 1;
    }
    return closed;
}

bool ClientSession::Close(bool now) {
    CheckThread();
    const bool closed = TcpSession::Close(now);
    if (closed) StopUdp(now);
    // Cleared even when the close is refused, so Close withdraws an earlier CloseAndReconnect.
    m_reconnectNow = 0;
    return closed;
}

// The channel choice is made once and kept in `udp`, so the count goes to the transport that took
// the message. A failed send is not counted.
bool ClientSession::SendMessage(const CountedRef<MsgBuffer>& message, uint32_t channel) {
    CheckThread();
    if (!message) return false;
    const bool udp = ChoosesUdp(channel);
    if (!(udp ? Udp().TxMessage(message) : TxMessage(message))) return false;
    CountSent(udp, message->TotalLength());
    return true;
}

bool ClientSession::SendData(const void* bytes, uint32_t count, uint32_t channel) {
    CheckThread();
    const bool udp = ChoosesUdp(channel);
    if (!(udp ? Udp().SendData(bytes, count) : TcpSession::SendData(bytes, count))) return false;
    // One more than the caller's bytes is counted: a send of 10 bytes adds 11.
    CountSent(udp, count + 1);
    return true;
}

void ClientSession::ProcessMessage(CountedRef<MsgBuffer>& message) {
    if (GetState() != kEstablished) {
        // Only the first drop is logged, so a stream of early data cannot flood the log. The
        // counter is not reset on reconnect, so drops on later connections are counted silently.
        if (m_dataBeforeOffer++ == 0) {
            QV_LOG(LL_Warning, "PLAT_NET", "ClientSession::ProcessMessage",
                   "Data message before the session offer dropped (%s)", GetSessionInfo().peerName.c_str());
        }
        return;
    }
    AppProcessMessage(message);
}

// The base sees the message first, and only an offer it did not consume is handled here. True
// means consumed, which includes an offer whose id cannot be read: it gets no accept and the state
// stays as it was.
bool ClientSession::ProcessControlMessage(CountedRef<MsgBuffer>& message) {
    if (RemoteSession::ProcessControlMessage(message)) return true;
    if (message->m_msgType != Session::CT_SessionOffer) return false;
    SessionInfo& info = GetSessionInfo();
    uint16_t id = 0;
    if (!Session::ReadId(*message, &id)) return true;
    info.sessionId = id;
    uint32_t seconds = 0;
    uint32_t milliseconds = 0;
    // The times are optional; without them the values already in the session info remain.
    if (Session::ReadOfferTimes(*message, &seconds, &milliseconds)) {
        info.serverSeconds = seconds;
        info.serverMilliseconds = milliseconds;
    }
    if (m_udpPort != 0) {
        Udp().ResetProbing();
        Udp().StartProbing();
    }
    CountedRef<MsgBuffer> block;
    uint32_t length = 0;
    // Without a readable encryption block AcceptOffer is handed an empty reference, so the
    // decision about such an offer lies there alone.
    if (!Session::ParseEncryption(*message, &block, &length)) block.Reset();
    if (!Security().AcceptOffer(block.Get())) {
        // Set before Close, so code that runs during the close can already see why. It stays set
        // until the next StartConnect.
        m_handshakeFailed = 1;
        Close(true);
        return true;
    }
    // The accept goes out before the filters: the handler applies the
    // transmit filter from the first message handed over after it.
    SendAccept();
    Security().InstallFilters(&GetHandler());
    // The state changes before the hook, so the hook already finds an established session.
    SetState(kEstablished);
    AppSessionEstablished();
    return true;
}

// A report counts only when it carries this end's ownId; otherwise nothing is stored and the watch
// is not fed.
bool ClientSession::OnTimeReport(CountedRef<MsgBuffer>& message) {
    TimeValue time;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    uint16_t id = 0;
    if (!Session::ReadTimeReport(*message, &time, &a, &b, &c, &d, &id) || id != GetSessionInfo().ownId) {
        return false;
    }
    // Kept in milliseconds: 12 s and 345 ms become 12345. The cast through uint32_t prevents sign
    // extension, and the 64-bit product is needed because present-day seconds times 1000 exceed 32
    // bits.
    m_serverTime = uint64_t(uint32_t(time.Seconds())) * 1000 + uint32_t(time.Milliseconds());
    m_serverClock.Reset();
    m_statusA = a;
    m_statusB = b;
    if (m_reportPeriod != 0) {
        // Each report pushes the deadline back by a full period, so the timer fires only after a
        // silence of that length.
        m_reportTimer.Cancel();
        m_reportTimer.StartTimer(static_cast<int32_t>(m_reportPeriod));
        const int32_t values[4] = {int32_t(a), int32_t(b), int32_t(c), int32_t(d)};
        // One value at the threshold is enough, and a report posts at most one alarm: with
        // threshold 50, the values 10, 60, 70, 0 post once, at 60, and the record carries all
        // four.
        for (int32_t value : values) {
            if (value >= m_reportThreshold) {
                SessionReport record;
                record.a = a;
                record.b = b;
                record.c = c;
                record.d = d;
                m_alarmEvent.Post(record);
                break;
            }
        }
    }
    return true;
}

void ClientSession::FireAlarm(void* user, const SessionReport* record) {
    auto* self = static_cast<ClientSession*>(user);
    // The callback is read on delivery, so an alarm posted before SetTimeReportWatch goes to the
    // newly set one.
    if (self->m_alarmCallback != nullptr) self->m_alarmCallback(self->m_alarmUser, record);
}

void ClientSession::OnReportTimer() {
    CheckThread();
    if (m_reportCallback == nullptr) return;
    SessionReport record;
    // Elapsed seconds become milliseconds, 2.5 giving 2500. OnTimeReport starts the timer again,
    // not this method.
    record.b = static_cast<uint32_t>(m_serverClock.GetSeconds(false) * 1000.0);
    m_reportCallback(m_reportUser, &record);
    // A reference the callback stored goes with the record.
}

int32_t ClientSession::SetTimeReportWatch(int32_t periodMs, void* reportUser, ReportCallback reportCallback,
                                          int32_t threshold, AlarmCallback alarmCallback, void* alarmUser) {
    // Checked before anything changes, so bad arguments leave the running watch as it was. The
    // timer is not started here, so silence before the first report raises no callback.
    if (periodMs <= 0 || threshold < 0) return 1;
    m_reportTimer.Cancel();
    m_reportPeriod = static_cast<uint32_t>(periodMs);
    m_reportUser = reportUser;
    m_reportCallback = reportCallback;
    m_reportThreshold = threshold;
    m_alarmCallback = alarmCallback;
    m_alarmUser = alarmUser;
    return 0;
}

void ClientSession::StopTimeReportWatch() {
    m_reportTimer.Cancel();
    // Period 0 makes OnTimeReport skip both the timer and the alarm, while it still updates the
    // server time and status.
    m_reportPeriod = 0;
}

// A stored time of 0 stands for no report yet. With 12345 stored and 2.5 s elapsed, `now` is
// 14845, returned as 14 s and 845 ms.
bool ClientSession::GetServerTime(TimeValue* time) {
    if (m_serverTime == 0) return false;
    const uint64_t now = m_serverTime + static_cast<uint64_t>(m_serverClock.GetSeconds(false) * 1000.0);
    *time = TimeValue(static_cast<int32_t>(now / 1000), static_cast<int32_t>(now % 1000));
    return true;
}

bool ClientSession::GetServerStatus(uint32_t* a, uint32_t* b) const {
    if (m_serverTime == 0) return false;
    *a = m_statusA;
    *b = m_statusB;
    return true;
}

void ClientSession::OnClosed() { m_closedEvent.Post(); }

void ClientSession::OnConnectionClosed() {
    CheckThread();
    // Cleared before any reconnect, so that output queued for the lost connection does not carry
    // over to the next.
    GetHandler().ClearTransmit();
    // A subclass that answers false reconnects by its own rule.
    const bool autoReconnect = AppCloseConnection();
    // Read after the hook, so a Close made in AppCloseConnection withdraws the request. An
    // immediate reconnect ignores the hook's answer, which governs only the delayed one. The flag
    // is cleared first, so one request gives one attempt.
    if (m_reconnectNow != 0) {
        m_reconnectNow = 0;
        if (!StartConnect(0)) {
            SetFailureReason(kImmediateReconnectFailed);
            ConnectFailed();
        }
        return;
    }
    if (autoReconnect && !IsStopping() && m_reconnectDelay != 0) {
        m_reconnectTimer.StartTimer(static_cast<int32_t>(m_reconnectDelay));
    }
}
