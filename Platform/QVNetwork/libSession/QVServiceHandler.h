#pragma once
// The service handlers of a session's two channels: QVServiceHandler<
// QVTcpSocket> frames a TCP stream with MessageStreamFramer,
// QVServiceHandler<QVUdpSocket> carries datagrams with DatagramFramer and
// hands each one to OnDatagram. Sessions derive from them and implement the
// hooks; see QVServiceHandlerImpl.h for threads, budget and results.

#include <cstdint>

#include "Platform/QVNetwork/libSession/AddressedBuffer.h"
#include "Platform/QVNetwork/libSession/DatagramFramer.h"
#include "Platform/QVNetwork/libSession/MessageStreamFramer.h"
#include "Platform/QVNetwork/libTransport/QVServiceHandlerImpl.h"
#include "Platform/QVNetwork/libTransport/QVTcpSocket.h"
#include "Platform/QVNetwork/libTransport/QVUdpSocket.h"

template <class Socket>
class QVServiceHandler;

template <>
class QVServiceHandler<QVTcpSocket> : public QVServiceHandlerImpl<QVTcpSocket, MessageStreamFramer> {
public:
    explicit QVServiceHandler(uint32_t capacity) : QVServiceHandlerImpl(capacity) {}
};

template <>
class QVServiceHandler<QVUdpSocket> : public QVServiceHandlerImpl<QVUdpSocket, DatagramFramer> {
public:
    explicit QVServiceHandler(uint32_t capacity) : QVServiceHandlerImpl(capacity) {}

    // A received datagram: its sender, the session id of its header and the
    // message.
    virtual void OnDatagram(const QVInetAddress& sender, uint16_t sessionId, CountedRef<MsgBuffer>& message) {
        (void)sender;
        (void)sessionId;
        (void)message;
    }
    void OnMessage(AddressedBuffer& datagram) override {
        OnDatagram(datagram.address, datagram.sessionId, datagram.message);
    }
};

extern template class QVServiceHandlerImpl<QVTcpSocket, MessageStreamFramer>;
extern template class QVServiceHandlerImpl<QVUdpSocket, DatagramFramer>;
