#pragma once
// QVUdpSocket: one datagram socket's handle with its local address, the
// sender of the last datagram received, options and byte counters; the
// transport of a session's UDP service handler.
//
// Ownership, options and results as QVTcpSocket. A reset reported for an
// earlier datagram (errno 10054) is not an error here: receives and sends
// then return 0. With the connected option (6) set, datagrams go to the
// connected peer whatever destination is given. Used by one thread.

#include <cstdint>

#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/SocketOptions.h"

class QVUdpSocket {
public:
    QVUdpSocket() = default;
    virtual ~QVUdpSocket();
    QVUdpSocket(const QVUdpSocket&) = delete;
    QVUdpSocket& operator=(const QVUdpSocket&) = delete;

    virtual int32_t Init(const QVInetAddress* local, const QVInetAddress* lastSender,
                         const SocketOptions* options);
    virtual int32_t SetOption(int32_t number, int32_t value);
    virtual int32_t GetOption(int32_t number, int32_t* out) const;
    virtual int32_t ApplyAll();
    virtual int32_t ApplyOption(int32_t number, int32_t value);
    virtual int32_t QueryOption(int32_t number, int32_t* out) const;

    // Takes the handle, reads its addresses (the peer, when connected, into
    // the last sender), Init and ApplyAll.
    void Attach(QV_OS::SocketHandle handle, const SocketOptions* options);
    void Close();
    // One datagram; the sender goes to `sender` (when given) and the last
    // sender.
    int32_t RecvFrom(QVInetAddress* sender, void* buffer, int32_t size, int32_t flags = 0);
    int32_t SendTo(const QVInetAddress* destination, const void* data, int32_t length, int32_t flags = 0);
    int32_t SendToAll(const QVInetAddress* destination, const void* data, int32_t length, int32_t flags = 0);
    int32_t SendV(const QVInetAddress* destination, const QV_OS::SendBuffer* buffers, uint32_t count,
                  int32_t flags = 0);
    // QV_OS::SetSocketOption on the handle, bypassing the record.
    int32_t SetSystemOption(int32_t kind, int32_t value);
    int32_t BytesAvailable() const;
    uint32_t GetByteCount(int32_t index) const;
    void Dump() const;

    QV_OS::SocketHandle GetHandle() const { return m_handle; }
    const QVInetAddress& LocalAddress() const { return m_localAddr; }
    const QVInetAddress& LastSender() const { return m_lastSender; }
    // The peer a handler reports errors for: the last sender.
    const QVInetAddress& RemoteAddress() const { return m_lastSender; }
    const SocketOptions& Options() const { return m_options; }

private:
    QVInetAddress m_localAddr;
    QVInetAddress m_lastSender;
    SocketOptions m_options;
    QV_OS::SocketHandle m_handle = QV_OS::kInvalidSocket;
    uint32_t m_bytesSent = 0;
    uint32_t m_bytesReceived = 0;
};
