/*
 * Runs outgoing connects as heap records that the connector keeps in a list until they end.
 * Connect makes a handler, wraps it in a PendingConnect and starts it; socket readiness then posts
 * a completion, and either that or the timer calls back into the record through ConnectListener.
 * The record hands over the socket on success, deletes itself together with its handler, and only
 * then runs the caller's callback. Because a report destroys the handler that made it, a handler
 * method must touch no member after calling its owner.
 */
#include "Platform/QVNetwork/libTransport/QVTcpConnector.h"

#include <cerrno>
#include <new>

#include "Platform/QVCommon/libKal/QVPerThreadData.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"

namespace {

// The owner of a handler that has none: ignores everything.
ConnectListener& NullListener() {
    static ConnectListener listener;
    return listener;
}

}  // namespace

// ---------------------------------------------------------------------------
// One attempt's record: owns its handler and reports to the caller.

class QVTcpConnector::PendingConnect : public ListNode, public ConnectListener {
public:
    PendingConnect(ConnectTarget* owner, const SocketOptions& options, std::unique_ptr<ConnectHandler> handler,
                   Callback callback)
        : m_owner(owner), m_options(options), m_handler(std::move(handler)), m_callback(std::move(callback)) {
        // The handler keeps a plain pointer back to this record, which stays valid because the
        // record owns the handler. The handler must not be null here; Connect checks that first.
        m_handler->SetOwner(this);
    }

    ConnectHandler& Handler() { return *m_handler; }

    void Connected() override {
        // Taking the socket out comes first: Finish destroys the handler, whose destructor closes
        // any socket it still holds, and that would cut the connection just handed over.
        QV_OS::SocketHandle socket = m_handler->TakeSocket();
        // The options belong to this record and go away in Finish, so the pointer is good only
        // during this call.
        if (m_owner != nullptr) m_owner->AttachSocket(socket, &m_options);
        Finish(kConnected);
    }
    void TimedOut() override { Finish(kTimedOut); }
    void Failed() override { Finish(kFailed); }

private:
    // The record goes before the callback runs, so the callback may start
    // another attempt (or find none pending).
    void Finish(int32_t status) {
        // Callback and owner move to locals because deleting the record destroys the members they
        // come from.
        Callback callback = std::move(m_callback);
        ConnectTarget* owner = m_owner;
        delete this;
        if (callback) callback(owner, status);
    }

    ConnectTarget* m_owner;
    SocketOptions m_options;
    std::unique_ptr<ConnectHandler> m_handler;
    Callback m_callback;
};

// ---------------------------------------------------------------------------

QVTcpConnector::ConnectHandler::ConnectHandler(const QVInetAddress& target, const QVInetAddress* local,
                                               bool nonBlocking, bool reuseAddress)
    : m_watcher(this),
      m_target(target),
      m_nonBlocking(nonBlocking ? 1 : 0),
      m_reuseAddress(reuseAddress ? 1 : 0),
      m_completion(this, &CompleteCallback, "connect-complete"),
      m_timer(this, &ExpiredCallback, "connect-timeout") {
    if (local != nullptr) {
        m_local = *local;
    } else {
        m_local.SetAnyAddress(0, target.Family());
    }
}

QVTcpConnector::ConnectHandler::~ConnectHandler() {
    // Abandon leaves the completion event alone, so it is cancelled separately; one still posted
    // would otherwise call into a destroyed handler.
    Abandon();
    m_completion.Cancel();
}

ConnectListener& QVTcpConnector::ConnectHandler::Owner() { return m_owner != nullptr ? *m_owner : NullListener(); }

void QVTcpConnector::ConnectHandler::StopWatching() {
    if (m_watcher.IsRegistered()) m_watcher.Close(0);
    m_watcher.SetHandleAndMask(-1, 0);
}

void QVTcpConnector::ConnectHandler::Abandon() {
    // Watching ends before the socket closes, since the system may give the same handle number to
    // a new socket while the old registration still stands.
    StopWatching();
    if (m_socket != QV_OS::kInvalidSocket) {
        QV_OS::CloseSocket(m_socket, QV_OS::kCloseShutdownSend);
        m_socket = QV_OS::kInvalidSocket;
    }
    m_timer.Cancel();
}

// On failure m_socket may stay set; the destructor or the next Start closes it through Abandon.
int32_t QVTcpConnector::ConnectHandler::CreateSocket() {
    m_socket = QV_OS::Socket(m_target.Family(), QV_OS::kSocketStream, 0, true);
    if (m_socket == QV_OS::kInvalidSocket) return -1;
    // An address value of 0 skips the bind and leaves the local end to the system. Otherwise the
    // reuse option must be set before Bind, which is the call it affects.
    if (m_local.AddressValue() != 0) {
        if (m_reuseAddress != 0 && QV_OS::SetSocketOption(m_socket, QV_OS::kKindReuseAddress, 1) != 0) return -1;
        if (QV_OS::Bind(m_socket, m_local.Record(), QVInetAddress::kRecordSize) != 0) return -1;
    }
    // Set before Connect runs, or the connect itself could block the thread.
    if (m_nonBlocking != 0 && QV_OS::SetSocketOption(m_socket, QV_OS::kKindNonBlocking, 1) != 0) return -1;
    return 0;
}

int32_t QVTcpConnector::ConnectHandler::Start(int32_t timeoutMs) {
    if (m_socket != QV_OS::kInvalidSocket) Abandon();
    m_connected = 0;
    m_timeout = timeoutMs;
    if (CreateSocket() != 0) return -1;
    // Would-block means the connect goes on in the background; any other error ends the attempt
    // here.
    if (QV_OS::Connect(m_socket, m_target.Record(), QVInetAddress::kRecordSize) != 0 && errno != WSAEWOULDBLOCK) {
        return -1;
    }
    // Connected at once or in progress alike: the demultiplexer reports the
    // socket writable (or readable on failure), and completion follows from
    // the loop, so every attempt ends in exactly one callback.
    m_watcher.SetHandleAndMask(m_socket, QVIOHandler::kAllBits);
    if (m_watcher.Register() != 0) return -1;
    // With 5000 the timer is armed for five seconds; with 0 or a negative value there is no timer,
    // and only socket readiness ends the attempt.
    if (timeoutMs > 0) m_timer.StartTimer(static_cast<uint32_t>(timeoutMs));
    return 0;
}

QV_OS::SocketHandle QVTcpConnector::ConnectHandler::TakeSocket() {
    StopWatching();
    QV_OS::SocketHandle socket = m_socket;
    m_socket = QV_OS::kInvalidSocket;
    return socket;
}

int32_t QVTcpConnector::ConnectHandler::Watcher::OnWrite(uint32_t) {
    // The flag is set before posting because Complete reads it to choose between Connected and
    // Failed.
    m_handler->m_connected = 1;
    m_handler->m_completion.Post();
    return 1;
}

int32_t QVTcpConnector::ConnectHandler::Watcher::OnRead(uint32_t) {
    // Once connected, readability no longer counts as failure. Before that, the completion is
    // posted with m_connected still 0, so Complete reports Failed.
    if (m_handler->m_connected != 0) return 1;
    m_handler->m_completion.Post();
    return -1;
}

void QVTcpConnector::ConnectHandler::Complete() {
    // Cancelled before reporting, so that an attempt that has completed can't also time out.
    m_timer.Cancel();
    if (m_connected != 0) {
        // The session's handler applies its own options when it attaches.
        if (m_nonBlocking != 0) QV_OS::SetSocketOption(m_socket, QV_OS::kKindNonBlocking, 0);
        Owner().Connected();
    } else {
        Owner().Failed();
    }
}

// The record deletes this handler in response, which closes the socket and cancels a completion
// that may already be posted, so no second report follows.
void QVTcpConnector::ConnectHandler::Expired() { Owner().TimedOut(); }

std::unique_ptr<QVTcpConnector::ConnectHandler> QVTcpConnector::ConnectHandlerFactory::Create(
    const QVInetAddress& target, const QVInetAddress* local, bool nonBlocking, bool reuseAddress) {
    return std::unique_ptr<ConnectHandler>(new (std::nothrow)
                                               ConnectHandler(target, local, nonBlocking, reuseAddress));
}

// ---------------------------------------------------------------------------

QVTcpConnector::~QVTcpConnector() {
    // Pending attempts end silently; their handlers close their sockets.
    while (ListNode* node = m_pending.First()) delete static_cast<PendingConnect*>(node);
}

std::shared_ptr<QVTcpConnector> QVTcpConnector::Current() {
    // The slot object is made once and never deleted, so it remains usable while threads and the
    // process shut down.
    static auto* slot = new QVPerThreadData<QVTcpConnector>("Client Connector");
    return slot->Get();
}

int32_t QVTcpConnector::Connect(Callback callback, ConnectTarget* owner, const QVInetAddress& target,
                                const SocketOptions& options, int32_t timeoutMs, bool nonBlocking,
                                const QVInetAddress* local, bool reuseAddress) {
    ConnectHandlerFactory* factory = m_factory != nullptr ? m_factory : &m_defaultFactory;
    std::unique_ptr<ConnectHandler> handler = factory->Create(target, local, nonBlocking, reuseAddress);
    if (!handler) return -2;
    auto* record = new (std::nothrow) PendingConnect(owner, options, std::move(handler), std::move(callback));
    if (record == nullptr) return -2;
    // From here the list holds the record as a plain pointer; it is freed by its own Finish, by
    // the failure branch below or by the connector's destructor.
    m_pending.PushBack(record);
    if (record->Handler().Start(timeoutMs) < 0) {
        // Start's -1 becomes -2 for the caller, and the callback is destroyed with the record
        // without having run.
        delete record;
        return -2;
    }
    return 1;
}
