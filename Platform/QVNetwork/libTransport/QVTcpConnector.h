#pragma once
// QVTcpConnector: opens outgoing TCP connections without blocking the
// thread. One connector per thread (Current, in the per-thread slot
// "Client Connector"); everything runs on that thread's loop.
//
// Connect creates a socket, starts the connect and waits through the
// thread's demultiplexer for the socket to become writable (connected) or
// readable (failed), bounded by a timer on the thread's replaceable clock.
// A connected socket is handed to the owner's TCP service handler through
// ConnectTarget::AttachSocket, then the caller's callback runs with status 0;
// a failed attempt calls it with -2, a timed-out one with -1 (its socket
// closed). Each attempt that Connect reported as under way (1) gets exactly
// one callback, also when the connect succeeded at once. Connect returns -2,
// with no callback, when the attempt failed at once.
//
// A thread that ends with attempts pending destroys its connector: no
// callback runs and their sockets are closed. The callback may start
// another attempt; it must not destroy the connector.

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/QVCommon/libContainers/IntrusiveList.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVIOHandler.h"
#include "Platform/QVCommon/libKal/QVTimedEvent.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/SocketOptions.h"

// What a connected socket is handed to: a session's TCP service handler.
class ConnectTarget {
public:
    virtual ~ConnectTarget() = default;
    // Takes over a connected socket with the options of the attempt.
    virtual bool AttachSocket(QV_OS::SocketHandle handle, const SocketOptions* options) = 0;
};

// The owner of a ConnectHandler: told how the attempt ended.
class ConnectListener {
public:
    virtual ~ConnectListener() = default;
    virtual void Connected() {}
    virtual void TimedOut() {}
    virtual void Failed() {}
    virtual void Reserved() {}
};

class QVTcpConnector {
public:
    // Status: 0 connected, -1 timed out, -2 failed.
    using Callback = std::function<void(ConnectTarget* owner, int32_t status)>;

    enum Status : int32_t { kConnected = 0, kTimedOut = -1, kFailed = -2 };

    // One attempt: a socket, its connect, its readiness and its timer.
    class ConnectHandler {
    public:
        ConnectHandler(const QVInetAddress& target, const QVInetAddress* local, bool nonBlocking, bool reuseAddress);
        virtual ~ConnectHandler();
        ConnectHandler(const ConnectHandler&) = delete;
        ConnectHandler& operator=(const ConnectHandler&) = delete;

        // Starts (again: a previous socket is abandoned). -1 failed at once;
        // 0 under way (registered, timer running when timeoutMs > 0).
        virtual int32_t Start(int32_t timeoutMs);
        // The socket, forgotten (and no longer watched).
        virtual QV_OS::SocketHandle TakeSocket();
        virtual QV_OS::SocketHandle GetSocket() const { return m_socket; }
        virtual ConnectListener* GetOwner() const { return m_owner; }
        virtual void SetOwner(ConnectListener* owner) { m_owner = owner; }

        bool IsConnected() const { return m_connected != 0; }
        int32_t Timeout() const { return m_timeout; }

    private:
        class Watcher : public QVIOHandler {
        public:
            explicit Watcher(ConnectHandler* handler) : m_handler(handler) {}
            int32_t OnRead(uint32_t ready) override;
            int32_t OnWrite(uint32_t ready) override;
            int32_t OnExcept(uint32_t ready) override { return OnWrite(ready); }
            void OnClose(uint32_t) override {}

        private:
            ConnectHandler* m_handler;
        };

        int32_t CreateSocket();
        void Abandon();
        void StopWatching();
        void Complete();
        void Expired();
        ConnectListener& Owner();
        static void CompleteCallback(void* self) { static_cast<ConnectHandler*>(self)->Complete(); }
        static void ExpiredCallback(void* self) { static_cast<ConnectHandler*>(self)->Expired(); }

        ConnectListener* m_owner = nullptr;
        Watcher m_watcher;
        QV_OS::SocketHandle m_socket = QV_OS::kInvalidSocket;
        QVInetAddress m_target;
        QVInetAddress m_local;
        uint8_t m_nonBlocking = 0;
        uint8_t m_reuseAddress = 0;
        uint8_t m_connected = 0;
        int32_t m_timeout = -1;
        QVCallbackEvent m_completion;
        QVTimedEvent m_timer;
    };

    // Makes the ConnectHandler of each attempt; null when it can't.
    class ConnectHandlerFactory {
    public:
        virtual ~ConnectHandlerFactory() = default;
        virtual std::unique_ptr<ConnectHandler> Create(const QVInetAddress& target, const QVInetAddress* local,
                                                       bool nonBlocking, bool reuseAddress);
    };

    QVTcpConnector() = default;
    virtual ~QVTcpConnector();
    QVTcpConnector(const QVTcpConnector&) = delete;
    QVTcpConnector& operator=(const QVTcpConnector&) = delete;

    // The calling thread's connector, made on first use; empty when the
    // thread has no loop objects any more.
    static std::shared_ptr<QVTcpConnector> Current();

    // 1 under way (one callback follows), -2 failed at once (none follows).
    int32_t Connect(Callback callback, ConnectTarget* owner, const QVInetAddress& target,
                    const SocketOptions& options, int32_t timeoutMs, bool nonBlocking,
                    const QVInetAddress* local, bool reuseAddress);
    // The same with a listener object and one of its member functions.
    template <class Listener>
    int32_t Connect(Listener* listener, void (Listener::*member)(ConnectTarget*, int32_t), ConnectTarget* owner,
                    const QVInetAddress& target, const SocketOptions& options, int32_t timeoutMs,
                    bool nonBlocking, const QVInetAddress* local, bool reuseAddress) {
        return Connect([listener, member](ConnectTarget* o, int32_t s) { (listener->*member)(o, s); }, owner,
                       target, options, timeoutMs, nonBlocking, local, reuseAddress);
    }

    int32_t PendingCount() const { return m_pending.Count(); }
    // Replaces the factory (null restores the default); the caller keeps it
    // alive while set.
    void SetFactory(ConnectHandlerFactory* factory) { m_factory = factory; }

    virtual void OnIdle() {}

private:
    class PendingConnect;

    NodeList m_pending;
    ConnectHandlerFactory m_defaultFactory;
    ConnectHandlerFactory* m_factory = nullptr;
};
