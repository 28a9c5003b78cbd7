/*
 * Runs the listening side for test sessions on loopback, with one TCP listener and one UDP socket
 * shared by all sessions. Start opens both; each accepted connection goes through Adopt, which
 * creates a session, configures it and attaches the socket so that its handshake begins. Datagrams
 * carry a session id, and RouteDatagram uses it to find the UDP half that should receive them. The
 * handlers hold a plain reference back to the server, so the server owns them and destroys them
 * itself, after its sessions.
 */
#include "Testing/SessionServer/SessionServer.h"

#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/SocketOptions.h"

namespace {

// Port 0 lets the system choose a free port, so servers running side by side don't collide;
// BoundAddress reads the chosen one back after the bind.
QVInetAddress Loopback() {
    QVInetAddress address;
    address.Set(ParseDottedQuad("127.0.0.1"), 0);
    return address;
}

// The address a bound socket got.
QVInetAddress BoundAddress(QV_OS::SocketHandle handle) {
    QVInetAddress address;
    uint32_t length = QVInetAddress::kRecordSize;
    QV_OS::GetSockName(handle, address.MutableRecord(), &length);
    return address;
}

}  // namespace

// The listening socket: accepts every waiting connection when readable.
class SessionServer::Listener : public QVIOHandler {
public:
    Listener(SessionServer& server, QV_OS::SocketHandle handle) : QVIOHandler(handle, kRead), m_server(server) {}
    ~Listener() override {
        // The handler leaves the loop while its handle is still valid, and only then is the socket
        // closed. A listener whose Register failed skips the first step.
        if (IsRegistered()) Close(kAllBits);
        QV_OS::CloseSocket(GetHandle(), QV_OS::kCloseNoShutdown);
    }

    int32_t OnRead(uint32_t) override {
        // Accepts until none is left, so several clients arriving together are taken in one call.
        // This relies on the non-blocking option set in Start: on a blocking socket the last
        // Accept would hold up the thread.
        for (;;) {
            QV_OS::SocketHandle accepted = QV_OS::Accept(GetHandle(), nullptr, nullptr);
            if (accepted == QV_OS::kInvalidSocket) return 0;
            m_server.Adopt(accepted);
        }
    }
    void OnClose(uint32_t) override {}

private:
    SessionServer& m_server;
};

// The shared UDP socket: each datagram goes to the session its header names.
class SessionServer::SharedUdpHandler : public QVServiceHandler<QVUdpSocket> {
public:
    explicit SharedUdpHandler(SessionServer& server) : QVServiceHandler(0), m_server(server) {}

    void OnDatagram(const QVInetAddress& sender, uint16_t sessionId, CountedRef<MsgBuffer>& message) override {
        m_server.RouteDatagram(sender, sessionId, message);
    }
    void OnClosed() override { m_server.UdpClosed(); }

private:
    SessionServer& m_server;
};

SessionServer::SessionServer() = default;

SessionServer::~SessionServer() {
    // Sessions first: their UDP halves send through the shared handler.
    for (auto& session : m_sessions) session->Close(true);
    m_sessions.clear();
    m_listener.reset();
    m_udp.reset();
}

// Null until Start has succeeded.
QVServiceHandler<QVUdpSocket>* SessionServer::UdpHandler() { return m_udp.get(); }

// Both sockets are set up in locals and the members are assigned only at the end, so a failed
// start leaves m_listener empty and a later call tries again. Once started, further calls return
// true and change nothing.
bool SessionServer::Start() {
    if (m_listener) return true;
    const QVInetAddress loopback = Loopback();
    QV_OS::SocketHandle listening = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
    if (listening == QV_OS::kInvalidSocket) return false;
    if (QV_OS::SetSocketOption(listening, QV_OS::kKindNonBlocking, 1) != 0 ||
        QV_OS::Bind(listening, loopback.Record(), QVInetAddress::kRecordSize) != 0 ||
        QV_OS::Listen(listening, 64) != 0) {
        QV_OS::CloseSocket(listening, QV_OS::kCloseNoShutdown);
        return false;
    }
    auto listener = std::make_unique<Listener>(*this, listening);
    // From here the listener owns the socket: leaving early destroys it, and its destructor closes
    // the handle.
    if (listener->Register() != 0) return false;

    QV_OS::SocketHandle datagram =
        QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketDatagram, QV_OS::kProtocolUdp, true);
    if (datagram == QV_OS::kInvalidSocket) return false;
    if (QV_OS::Bind(datagram, loopback.Record(), QVInetAddress::kRecordSize) != 0) {
        QV_OS::CloseSocket(datagram, QV_OS::kCloseNoShutdown);
        return false;
    }
    auto udp = std::make_unique<SharedUdpHandler>(*this);
    SocketOptions options;
    if (!udp->AttachSocket(datagram, &options)) return false;

    m_tcpAddress = BoundAddress(listening);
    m_udpAddress = BoundAddress(datagram);
    m_listener = std::move(listener);
    m_udp = std::move(udp);
    return true;
}

ServerSession* SessionServer::FindSession(uint16_t id) const {
    for (const auto& session : m_sessions) {
        if (session->Id() == id) return session.Get();
    }
    return nullptr;
}

void SessionServer::Adopt(QV_OS::SocketHandle handle) {
    // The id is used up even if the factory then returns no session; in that case the connection
    // is shut down and closed.
    const uint16_t id = m_nextId++;
    CountedRef<ServerSession> session =
        m_factory ? m_factory(*this, id) : CountedRef<ServerSession>(new ServerSession(*this, id));
    if (!session) {
        QV_OS::CloseSocket(handle, QV_OS::kCloseShutdownBoth);
        return;
    }
    // Echo and security are set before the socket is attached, because the offer sent on
    // connecting must already reflect them.
    session->SetEcho(m_echo);
    if (m_securitySetup) m_securitySetup(session->Security());
    m_sessions.push_back(session);
    // Attached as a connection that just came up: the offer goes out from
    // ConnectComplete.
    session->SetState(TcpSession::kConnecting);
    SocketOptions options;
    session->GetHandler().AttachSocket(handle, &options);
    // Attaching can itself change the state, for example by closing the session; only one still
    // connecting is moved on, so that such a change is not overwritten.
    if (session->GetState() == TcpSession::kConnecting) session->SetState(TcpSession::kConnected);
}

// A datagram for an unknown id is only counted. For a known one, port 0 in the peer address means
// no peer is set yet: if the first probe comes from port 5000, that address is kept, and a later
// probe from port 6000 doesn't replace it. The datagram is handed on with its real sender in
// either case.
void SessionServer::RouteDatagram(const QVInetAddress& sender, uint16_t sessionId, CountedRef<MsgBuffer>& message) {
    ServerSession* session = FindSession(sessionId);
    if (session == nullptr) {
        ++m_unknownDatagrams;
        return;
    }
    UdpSession& udp = session->Udp();
    // The sender of the session's first probe is its peer.
    if (udp.PeerAddress().GetPort() == 0 && message->m_control != 0 && message->m_msgType == Session::CT_UdpProbe) {
        udp.SetPeerAddress(sender);
    }
    udp.ReceiveDatagram(sender, sessionId, message);
}

void SessionServer::UdpClosed() {
    // All UDP halves send through the one handler, so its closing has to reach each session.
    for (auto& session : m_sessions) session->Udp().OnHandlerClosed();
}
