/*
 * Wraps a datagram socket handle: stores its settings, puts them on the handle and moves datagrams
 * through QV_OS while counting bytes. Attach comes first: it takes the handle, fills in addresses
 * and options through Init, then applies the options. Receives refresh the last sender, and both
 * directions add to their counter when bytes moved. RecvFrom and SendTo turn a connection reset
 * into 0, the same result a caller gets when the socket would block.
 */
#include "Platform/QVNetwork/libTransport/QVUdpSocket.h"

#include <cerrno>

#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVCommon/libLog/Log.h"

QVUdpSocket::~QVUdpSocket() { Close(); }

// A null argument leaves the matching member as it was; Attach relies on this for an address it
// could not read.
int32_t QVUdpSocket::Init(const QVInetAddress* local, const QVInetAddress* lastSender,
                          const SocketOptions* options) {
    if (local != nullptr) m_localAddr = *local;
    if (lastSender != nullptr) m_lastSender = *lastSender;
    if (options != nullptr) m_options = *options;
    return 0;
}

// The record is written before the handle is touched, so a value can be stored although the result
// is 1. A send buffer size of 0, for example, is kept in the record while ApplyOption returns 1
// because nothing was set.
int32_t QVUdpSocket::SetOption(int32_t number, int32_t value) {
    if (m_options.Set(number, value) != 0) return 1;
    return ApplyOption(number, value);
}

int32_t QVUdpSocket::GetOption(int32_t number, int32_t* out) const { return m_options.Get(number, out); }

int32_t QVUdpSocket::ApplyAll() {
    // Failure is judged by errno, not by the results of ApplyOption, because those are also 1 for
    // options that are skipped. With default options, numbers 1, 2 and 3 hold 0 and number 7 has
    // no system option, so four calls return 1 without a system call.
    errno = 0;
    for (int32_t number = 0; number < SocketOptions::kCount; ++number) {
        int32_t value = 0;
        m_options.Get(number, &value);
        ApplyOption(number, value);
    }
    return errno != 0 ? 1 : 0;
}

int32_t QVUdpSocket::ApplyOption(int32_t number, int32_t value) {
    return ApplySocketOption(m_handle, number, value, true);
}

int32_t QVUdpSocket::QueryOption(int32_t number, int32_t* out) const {
    // The connected flag lives in the record; QuerySocketOption knows no system option for it and
    // would return 1.
    if (number == SocketOptions::kConnected) return m_options.Get(number, out);
    return QuerySocketOption(m_handle, number, out);
}

void QVUdpSocket::Attach(QV_OS::SocketHandle handle, const SocketOptions* options) {
    // The old handle value is overwritten without being closed, so call Close first when the
    // object already holds one.
    m_handle = handle;
    QVInetAddress local;
    QVInetAddress peer;
    uint32_t length = QVInetAddress::kRecordSize;
    bool haveLocal = QV_OS::GetSockName(handle, local.MutableRecord(), &length) == 0;
    // The first call may have changed the length, so it is set back to the full record size.
    length = QVInetAddress::kRecordSize;
    bool havePeer = QV_OS::GetPeerName(handle, peer.MutableRecord(), &length) == 0;
    // GetPeerName fails on a socket without a peer; null then leaves the last sender unchanged.
    Init(haveLocal ? &local : nullptr, havePeer ? &peer : nullptr, options);
    ApplyAll();
}

void QVUdpSocket::Close() {
    if (m_handle != QV_OS::kInvalidSocket) {
        QV_OS::CloseSocket(m_handle, QV_OS::kCloseShutdownBoth);
        // Clearing the handle makes a second Close, or the destructor after a Close, do nothing.
        m_handle = QV_OS::kInvalidSocket;
    }
}

int32_t QVUdpSocket::RecvFrom(QVInetAddress* sender, void* buffer, int32_t size, int32_t flags) {
    alignas(4) uint8_t record[QVInetAddress::kRecordSize] = {};
    uint32_t length = sizeof(record);
    int32_t count = QV_OS::RecvFrom(m_handle, buffer, size, flags, record, &length);
    // On 0 or -1 the caller's sender and the last sender keep their old values.
    if (count > 0) {
        if (sender != nullptr) sender->SetFromSockaddr(record);
        m_lastSender.SetFromSockaddr(record);
        m_bytesReceived += static_cast<uint32_t>(count);
        return count;
    }
    // A reset belongs to an earlier datagram that was refused.
    if (count < 0 && errno == WSAECONNRESET) return 0;
    return count;
}

int32_t QVUdpSocket::SendTo(const QVInetAddress* destination, const void* data, int32_t length,
                            int32_t flags) {
    int32_t count = QV_OS::SendTo(m_handle, data, length, flags,
                                  destination != nullptr ? destination->Record() : nullptr,
                                  destination != nullptr ? QVInetAddress::kRecordSize : 0);
    if (count > 0) m_bytesSent += static_cast<uint32_t>(count);
    if (count < 0 && errno == WSAECONNRESET) return 0;
    return count;
}

int32_t QVUdpSocket::SendToAll(const QVInetAddress* destination, const void* data, int32_t length,
                               int32_t flags) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    int32_t total = 0;
    while (total < length) {
        int32_t count = QV_OS::SendTo(m_handle, bytes + total, length - total, flags,
                                      destination != nullptr ? destination->Record() : nullptr,
                                      destination != nullptr ? QVInetAddress::kRecordSize : 0);
        if (count > 0) {
            total += count;
            continue;
        }
        if (count == 0 || errno == EINTR) continue;
        // Other errors end the loop; the result is then the bytes sent so far, not -1.
        break;
    }
    m_bytesSent += static_cast<uint32_t>(total);
    return total;
}

int32_t QVUdpSocket::SendV(const QVInetAddress* destination, const QV_OS::SendBuffer* buffers,
                           uint32_t count, int32_t flags) {
    // A connected socket sends to its peer; Linux would refuse a destination
    // given to it, Winsock ignores it.
    if (m_options.connected != 0) destination = nullptr;
    int32_t sent = QV_OS::SendV(m_handle, buffers, count, flags,
                                destination != nullptr ? destination->Record() : nullptr,
                                destination != nullptr ? QVInetAddress::kRecordSize : 0);
    if (sent > 0) m_bytesSent += static_cast<uint32_t>(sent);
    return sent;
}

int32_t QVUdpSocket::SetSystemOption(int32_t kind, int32_t value) {
    // The kind is a QV_OS number, not an option number from 0 to 7. A later ApplyAll can overwrite
    // the setting from the record.
    return QV_OS::SetSocketOption(m_handle, kind, value);
}

int32_t QVUdpSocket::BytesAvailable() const {
    int32_t waiting = 0;
    return QV_OS::GetSocketOption(m_handle, QV_OS::kKindBytesAvailable, &waiting) == 0 ? waiting : -1;
}

uint32_t QVUdpSocket::GetByteCount(int32_t index) const {
    if (index == 0) return m_bytesSent;
    if (index == 1) return m_bytesReceived;
    return 0;
}

void QVUdpSocket::Dump() const {
    char local[80];
    char sender[80];
    // Format can return null; an empty string keeps the %s below valid.
    if (m_localAddr.Format(local, sizeof(local), false, true) == nullptr) local[0] = '\0';
    if (m_lastSender.Format(sender, sizeof(sender), false, true) == nullptr) sender[0] = '\0';
    QV_LOG(LL_Status, "PLAT_NET", "QVUdpSocket::Dump", "QVUdpSocket:: this=%p", static_cast<const void*>(this));
    QV_LOG(LL_Status, "PLAT_NET", "QVUdpSocket::Dump", "  localAddr : %s", local);
    QV_LOG(LL_Status, "PLAT_NET", "QVUdpSocket::Dump", "  lastrxAdd : %s", sender);
    QV_LOG(LL_Status, "PLAT_NET", "QVUdpSocket::Dump", "   m_handle : %d", m_handle);
}
