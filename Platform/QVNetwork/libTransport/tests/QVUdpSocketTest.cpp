/*
 * Exercises QVUdpSocket over real loopback sockets. Each test binds raw handles, hands them to
 * QVUdpSocket objects through Attach, then checks what sends and receives return and, in the first
 * two tests, what the byte counters say. A port is chosen only at bind time, so
 * BoundDatagramSocket reports the address back before a peer can connect or send to it. The cases
 * are a connected socket, an unconnected one, and one whose peer port is already closed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/QVUdpSocket.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::WaitFor;

// A datagram socket bound to 127.0.0.1 on an ephemeral port.
QV_OS::SocketHandle BoundDatagramSocket(QVInetAddress* bound) {
    QV_OS::SocketHandle handle = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketDatagram, 0, true);
    QVInetAddress local;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    local.Set(ParseDottedQuad("127.0.0.1"), 0);
    EXPECT_EQ(QV_OS::Bind(handle, local.Record(), 16), 0);
    uint32_t length = 16;
    EXPECT_EQ(QV_OS::GetSockName(handle, bound->MutableRecord(), &length), 0);
    return handle;
}

// Receives one datagram on a non-blocking socket.
int32_t Receive(QVUdpSocket& socket, QVInetAddress* sender, char* buffer, int32_t size) {
    int32_t count = 0;
    // A count of 0 means nothing has arrived yet; any other result ends the poll. If none comes, 0
    // is returned and the caller's size check fails.
    WaitFor([&] {
        count = socket.RecvFrom(sender, buffer, size);
        return count != 0;
    });
    return count;
}

TEST(QVUdpSocket, ConnectedSendVGoesToThePeerWhateverTheDestination) {
    QVInetAddress peerAddress;
    QVInetAddress otherAddress;
    QVInetAddress ownAddress;
    QVUdpSocket peer;
    peer.Attach(BoundDatagramSocket(&peerAddress), nullptr);
    QVUdpSocket other;
    other.Attach(BoundDatagramSocket(&otherAddress), nullptr);
    QV_OS::SocketHandle own = BoundDatagramSocket(&ownAddress);
    // The handle is connected before Attach, because the LastSender check below expects the peer's
    // address before any datagram has come in.
    ASSERT_EQ(QV_OS::Connect(own, peerAddress.Record(), 16), 0);
    SocketOptions options;
    options.connected = 1;
    QVUdpSocket socket;
    socket.Attach(own, &options);
    EXPECT_TRUE(socket.LastSender().Equals(peerAddress));  // the connected peer

    const QV_OS::SendBuffer pieces[] = {{"to", 2}, {" peer", 5}};
    // The two pieces travel as one datagram of 2 + 5 = 7 bytes.
    EXPECT_EQ(socket.SendV(&otherAddress, pieces, 2), 7);
    char buffer[32];
    QVInetAddress sender;
    EXPECT_EQ(Receive(peer, &sender, buffer, sizeof(buffer)), 7);
    EXPECT_EQ(std::string(buffer, 7), "to peer");
    EXPECT_TRUE(sender.Equals(ownAddress));
    EXPECT_TRUE(peer.LastSender().Equals(ownAddress));
    // Checked after the peer has received, so a datagram sent the wrong way would have had time to
    // show up here.
    EXPECT_EQ(other.BytesAvailable(), 0);
    EXPECT_EQ(socket.GetByteCount(0), 7u);
    EXPECT_EQ(peer.GetByteCount(1), 7u);
}

TEST(QVUdpSocket, UnconnectedSendVGoesToTheDestination) {
    QVInetAddress targetAddress;
    QVInetAddress ownAddress;
    QVUdpSocket target;
    target.Attach(BoundDatagramSocket(&targetAddress), nullptr);
    QVUdpSocket socket;
    socket.Attach(BoundDatagramSocket(&ownAddress), nullptr);
    const QV_OS::SendBuffer pieces[] = {{"abc", 3}};
    EXPECT_EQ(socket.SendV(&targetAddress, pieces, 1), 3);
    EXPECT_EQ(socket.SendTo(&targetAddress, "defg", 4), 4);
    char buffer[8];
    // The buffer could hold all 7 bytes, so reading 3 and then 4 shows that the two datagrams stay
    // separate and in order.
    EXPECT_EQ(Receive(target, nullptr, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(Receive(target, nullptr, buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "defg");
    EXPECT_EQ(socket.SendToAll(&targetAddress, "hi", 2), 2);
    // 3 + 4 + 2 bytes, so all three ways of sending add to the same counter.
    EXPECT_EQ(socket.GetByteCount(0), 9u);
}

TEST(QVUdpSocket, ARefusalOfAnEarlierDatagramIsNotAnError) {
    QVInetAddress goneAddress;
    QV_OS::SocketHandle gone = BoundDatagramSocket(&goneAddress);
    QV_OS::CloseSocket(gone, QV_OS::kCloseNoShutdown);
    QVInetAddress ownAddress;
    QV_OS::SocketHandle own = BoundDatagramSocket(&ownAddress);
    ASSERT_EQ(QV_OS::Connect(own, goneAddress.Record(), 16), 0);
    QVUdpSocket socket;
    socket.Attach(own, nullptr);
    // UDP does not wait for the receiver, so the send succeeds although the port is closed. The
    // null destination relies on the Connect above.
    EXPECT_EQ(socket.SendTo(nullptr, "x", 1), 1);
    // The port's refusal comes back on the next calls; each reads as nothing.
    char buffer[4];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(socket.RecvFrom(nullptr, buffer, sizeof(buffer)), 0);
    int32_t value = -1;
    // Reads 0 although the handle is connected, since Attach was given no options. Starting from
    // -1 proves that the value was written.
    EXPECT_EQ(socket.QueryOption(SocketOptions::kConnected, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(socket.ApplyOption(SocketOptions::kConnected, 1), 0);
    EXPECT_EQ(socket.SetSystemOption(QV_OS::kKindBroadcast, 1), 0);
}

}  // namespace
