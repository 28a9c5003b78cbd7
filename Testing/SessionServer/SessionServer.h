#pragma once
// SessionServer: the server end every network test talks to. It listens on
// 127.0.0.1 (an ephemeral TCP port) and attaches each accepted connection
// to a new ServerSession, and keeps one UDP socket on 127.0.0.1 (an
// ephemeral port) for the sessions' UDP sides: a datagram goes to the
// session whose id its header carries, and the sender of a session's first
// datagram becomes that session's UDP peer.
//
// Threads: Start binds everything to the calling thread's loop; the server
// and its sessions are then used on that thread only. A test that runs both
// ends on its own thread drives them with one pass of its loop. The
// destructor closes the sockets and releases the sessions; it runs on the
// same thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVIOHandler.h"
#include "Platform/QVNetwork/libSession/QVServiceHandler.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Testing/SessionServer/ServerSession.h"

class SessionSecurity;

class SessionServer {
public:
    // Makes the session of a new connection (the login and patch test
    // servers make their own kinds); the default makes a ServerSession.
    using SessionFactory = std::function<CountedRef<ServerSession>(SessionServer& server, uint16_t id)>;
    // Called for each new session before its offer is sent.
    using SecuritySetup = std::function<void(SessionSecurity& security)>;

    SessionServer();
    ~SessionServer();
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;

    // Opens the listener and the UDP socket on the calling thread; false
    // (with nothing open) when one of them fails.
    bool Start();

    const QVInetAddress& TcpAddress() const { return m_tcpAddress; }
    const QVInetAddress& UdpAddress() const { return m_udpAddress; }
    uint16_t TcpPort() const { return m_tcpAddress.GetPort(); }
    uint16_t UdpPort() const { return m_udpAddress.GetPort(); }

    // Sessions in the order their connections were accepted.
    size_t SessionCount() const { return m_sessions.size(); }
    ServerSession* GetSession(size_t index) const {
        return index < m_sessions.size() ? m_sessions[index].Get() : nullptr;
    }
    ServerSession* Latest() const { return m_sessions.empty() ? nullptr : m_sessions.back().Get(); }
    ServerSession* FindSession(uint16_t id) const;

    // Settings for sessions accepted from now on.
    void SetEcho(bool echo) { m_echo = echo; }
    void SetSessionFactory(SessionFactory factory) { m_factory = std::move(factory); }
    void SetSecuritySetup(SecuritySetup setup) { m_securitySetup = std::move(setup); }

    // Datagrams whose header named no session of this server.
    uint32_t UnknownDatagrams() const { return m_unknownDatagrams; }
    QVServiceHandler<QVUdpSocket>* UdpHandler();

private:
    class Listener;
    class SharedUdpHandler;

    void Adopt(QV_OS::SocketHandle handle);
    void RouteDatagram(const QVInetAddress& sender, uint16_t sessionId, CountedRef<MsgBuffer>& message);
    void UdpClosed();

    std::unique_ptr<Listener> m_listener;
    std::unique_ptr<SharedUdpHandler> m_udp;
    QVInetAddress m_tcpAddress;
    QVInetAddress m_udpAddress;
    std::vector<CountedRef<ServerSession>> m_sessions;
    SessionFactory m_factory;
    SecuritySetup m_securitySetup;
    uint16_t m_nextId = 1;
    bool m_echo = false;
    uint32_t m_unknownDatagrams = 0;
};
