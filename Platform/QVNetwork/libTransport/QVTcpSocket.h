#pragma once
// QVTcpSocket: one TCP connection's handle with its addresses, options and
// byte counters; the transport of a session's TCP service handler.
//
// The socket owns its handle: Close and the destructor close it. Options
// are kept in a SocketOptions record; the Set operations store and apply
// them, the Get operations read the record, the Query operations the live
// handle. Byte operations follow the OS layer: a count, 0 when the socket
// would block, -1 on an error with the Winsock number in errno (a closed
// connection is -1 with 10054). Used by one thread, the one whose loop
// serves its handler. Copying is not allowed.

#include <cstdint>

#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/SocketOptions.h"

class QVTcpSocket {
public:
    QVTcpSocket() = default;
    virtual ~QVTcpSocket();
    QVTcpSocket(const QVTcpSocket&) = delete;
    QVTcpSocket& operator=(const QVTcpSocket&) = delete;

    // Copies the addresses and options that are given; 0.
    virtual int32_t Init(const QVInetAddress* local, const QVInetAddress* remote,
                         const SocketOptions* options);
    virtual int32_t SetOption(int32_t number, int32_t value);
    // `level` must be 0 (else 1).
    virtual int32_t SetNoDelay(int32_t level, int32_t value);
    virtual int32_t GetOption(int32_t number, int32_t* out) const;
    virtual int32_t GetNoDelay(int32_t level, int32_t* out) const;
    // Applies options 0 to 7 and the no-delay flag; 1 when one of them left
    // errno set, else 0.
    virtual int32_t ApplyAll();
    virtual int32_t ApplyNoDelay(int32_t level, int32_t value);
    virtual int32_t ApplyOption(int32_t number, int32_t value);
    virtual int32_t QueryNoDelay(int32_t level, int32_t* out) const;
    virtual int32_t QueryOption(int32_t number, int32_t* out) const;

    // Takes the handle, reads its addresses, Init and ApplyAll.
    int32_t Attach(QV_OS::SocketHandle handle, const SocketOptions* options);
    // Shuts down and closes the handle; 0.
    int32_t Close(bool forced = false);
    int32_t Recv(void* buffer, int32_t size, int32_t flags = 0);
    int32_t RecvAll(void* buffer, int32_t size, int32_t flags = 0);
    int32_t Send(const void* data, int32_t length, int32_t flags = 0);
    int32_t SendAll(const void* data, int32_t length);
    int32_t SendV(const QV_OS::SendBuffer* buffers, uint32_t count, int32_t flags = 0);
    // Bytes waiting to be read, or -1.
    int32_t BytesAvailable() const;
    // 0 bytes sent, 1 bytes received, else 0.
    uint32_t GetByteCount(int32_t index) const;
    void Dump() const;

    QV_OS::SocketHandle GetHandle() const { return m_handle; }
    const QVInetAddress& LocalAddress() const { return m_localAddr; }
    const QVInetAddress& RemoteAddress() const { return m_remoteAddr; }
    const SocketOptions& Options() const { return m_options; }

private:
    QVInetAddress m_localAddr;
    QVInetAddress m_remoteAddr;
    SocketOptions m_options;
    uint8_t m_noDelay = 0;
    QV_OS::SocketHandle m_handle = QV_OS::kInvalidSocket;
    uint32_t m_bytesSent = 0;
    uint32_t m_bytesReceived = 0;
};
