/*
 * Wraps one TCP socket handle together with its stored options, its addresses and running byte
 * totals. Attach takes over a handle, reads both addresses from the system, stores them through
 * Init and pushes the stored options onto the socket with ApplyAll. Set methods store a value and
 * then apply it, Get methods answer from the stored copy, and Query methods ask the system. Close,
 * which the destructor also calls, gives the handle up.
 */
#include "Platform/QVNetwork/libTransport/QVTcpSocket.h"

#include <cerrno>

#include "Platform/QVCommon/libLog/Log.h"

QVTcpSocket::~QVTcpSocket() { Close(); }

int32_t QVTcpSocket::Init(const QVInetAddress* local, const QVInetAddress* remote,
                          const SocketOptions* options) {
    // A null argument keeps the value already stored, which Attach relies on when an address
    // lookup fails.
    if (local != nullptr) m_localAddr = *local;
    if (remote != nullptr) m_remoteAddr = *remote;
    if (options != nullptr) m_options = *options;
    return 0;
}

int32_t QVTcpSocket::SetOption(int32_t number, int32_t value) {
    // A number or value that the stored set refuses returns 1 before the socket is touched. An
    // accepted value stays stored even if applying it then fails.
    if (m_options.Set(number, value) != 0) return 1;
    return ApplyOption(number, value);
}

int32_t QVTcpSocket::SetNoDelay(int32_t level, int32_t value) {
    if (level != 0) return 1;
    // Any non-zero value is stored as 1, so setting 5 reads back as 1 from GetNoDelay.
    m_noDelay = value != 0 ? 1 : 0;
    return ApplyNoDelay(level, m_noDelay);
}

int32_t QVTcpSocket::GetOption(int32_t number, int32_t* out) const { return m_options.Get(number, out); }

int32_t QVTcpSocket::GetNoDelay(int32_t level, int32_t* out) const {
    if (level != 0) return 1;
    *out = m_noDelay;
    return 0;
}

int32_t QVTcpSocket::ApplyAll() {
    // The result rests on errno, not on the return values below, so an old error has to be cleared
    // first. One failing option doesn't stop the rest from being applied.
    errno = 0;
    for (int32_t number = 0; number < SocketOptions::kCount; ++number) {
        // Starts at 0, which is what gets applied if Get leaves it unset.
        int32_t value = 0;
        m_options.Get(number, &value);
        ApplyOption(number, value);
    }
    ApplyNoDelay(0, m_noDelay);
    return errno != 0 ? 1 : 0;
}

int32_t QVTcpSocket::ApplyNoDelay(int32_t level, int32_t value) {
    if (level != 0) return 1;
    int32_t on = value;
    return QV_OS::SetSockOpt(m_handle, QV_OS::kProtocolTcp, QV_OS::kOptionTcpNoDelay, &on, sizeof(on)) == 0 ? 0 : 1;
}

int32_t QVTcpSocket::ApplyOption(int32_t number, int32_t value) {
    return ApplySocketOption(m_handle, number, value, false);
}

int32_t QVTcpSocket::QueryNoDelay(int32_t level, int32_t* out) const {
    if (level != 0) return 1;
    // The length goes in as the room available and is overwritten with the size returned.
    uint32_t length = sizeof(*out);
    return QV_OS::GetSockOpt(m_handle, QV_OS::kProtocolTcp, QV_OS::kOptionTcpNoDelay, out, &length) == 0 ? 0 : 1;
}

int32_t QVTcpSocket::QueryOption(int32_t number, int32_t* out) const {
    return QuerySocketOption(m_handle, number, out);
}

int32_t QVTcpSocket::Attach(QV_OS::SocketHandle handle, const SocketOptions* options) {
    m_handle = handle;
    QVInetAddress local;
    QVInetAddress remote;
    uint32_t length = QVInetAddress::kRecordSize;
    bool haveLocal = QV_OS::GetSockName(handle, local.MutableRecord(), &length) == 0;
    // Reset because GetSockName may have changed it to the size it wrote.
    length = QVInetAddress::kRecordSize;
    bool haveRemote = QV_OS::GetPeerName(handle, remote.MutableRecord(), &length) == 0;
    Init(haveLocal ? &local : nullptr, haveRemote ? &remote : nullptr, options);
    // A result of 1 means that an option failed; the handle is kept all the same.
    return ApplyAll();
}

int32_t QVTcpSocket::Close(bool) {
    if (m_handle != QV_OS::kInvalidSocket) {
        QV_OS::CloseSocket(m_handle, QV_OS::kCloseShutdownBoth);
        // Marking the handle invalid makes a repeated Close, such as the destructor's, do nothing.
        m_handle = QV_OS::kInvalidSocket;
    }
    return 0;
}

int32_t QVTcpSocket::Recv(void* buffer, int32_t size, int32_t flags) {
    int32_t count = QV_OS::Recv(m_handle, buffer, size, flags);
    // Only positive counts are added, so a closed connection (0) or an error leaves the total
    // unchanged.
    if (count > 0) m_bytesReceived += static_cast<uint32_t>(count);
    return count;
}

int32_t QVTcpSocket::RecvAll(void* buffer, int32_t size, int32_t flags) {
    int32_t count = QV_OS::RecvAll(m_handle, buffer, size, flags);
    if (count > 0) m_bytesReceived += static_cast<uint32_t>(count);
    return count;
}

int32_t QVTcpSocket::Send(const void* data, int32_t length, int32_t flags) {
    int32_t count = QV_OS::Send(m_handle, data, length, flags);
    // Counts what was accepted, not what was asked for: if 600 of 1000 bytes go out, 600 is added.
    if (count > 0) m_bytesSent += static_cast<uint32_t>(count);
    return count;
}

int32_t QVTcpSocket::SendAll(const void* data, int32_t length) {
    int32_t count = QV_OS::SendAll(m_handle, data, length, 0);
    if (count > 0) m_bytesSent += static_cast<uint32_t>(count);
    return count;
}

int32_t QVTcpSocket::SendV(const QV_OS::SendBuffer* buffers, uint32_t count, int32_t flags) {
    int32_t sent = QV_OS::SendV(m_handle, buffers, count, flags, nullptr, 0);
    if (sent > 0) m_bytesSent += static_cast<uint32_t>(sent);
    return sent;
}

int32_t QVTcpSocket::BytesAvailable() const {
    int32_t waiting = 0;
    // -1 marks a failed query, keeping it apart from 0, which means nothing is waiting.
    return QV_OS::GetSocketOption(m_handle, QV_OS::kKindBytesAvailable, &waiting) == 0 ? waiting : -1;
}

// Index 0 is bytes sent and 1 is bytes received; any other index gives 0, which looks the same as
// an idle socket.
uint32_t QVTcpSocket::GetByteCount(int32_t index) const {
    if (index == 0) return m_bytesSent;
    if (index == 1) return m_bytesReceived;
    return 0;
}

void QVTcpSocket::Dump() const {
    char local[80];
    char remote[80];
    // If formatting fails, the buffer is made an empty string so that the log call never reads
    // uninitialised characters.
    if (m_localAddr.Format(local, sizeof(local), false, true) == nullptr) local[0] = '\0';
    if (m_remoteAddr.Format(remote, sizeof(remote), false, true) == nullptr) remote[0] = '\0';
    QV_LOG(LL_Status, "PLAT_NET", "QVTcpSocket::Dump", "QVTcpSocket:: this=%p", static_cast<const void*>(this));
    QV_LOG(LL_Status, "PLAT_NET", "QVTcpSocket::Dump", "  localAddr : %s", local);
    QV_LOG(LL_Status, "PLAT_NET", "QVTcpSocket::Dump", "  remotAddr : %s", remote);
    QV_LOG(LL_Status, "PLAT_NET", "QVTcpSocket::Dump", "   m_handle : %d", m_handle);
}
