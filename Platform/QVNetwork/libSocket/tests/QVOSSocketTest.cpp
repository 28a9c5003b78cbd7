/*
 * Exercises the QV_OS socket calls on real loopback sockets and checks each result together with
 * the errno it leaves, which for network failures is a Winsock number such as 10054 rather than
 * the platform's own. Stream tests start from a connected pair. Datagram tests bind a receiver to
 * a port the system picks and ask for its address before sending. Where data or a reset may arrive
 * late, polling helpers repeat the call until the outcome shows. The socket statistics are shared
 * by all sockets, so the test that reads them resets them first and then follows running totals.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Testing/Support/WaitFor.h"

namespace {

using namespace QV_OS;
using qvtest::WaitFor;

// Port 0 lets the system pick a free port at Bind, so tests do not compete for a fixed number. The
// port actually chosen must then be read back with LocalAddress.
QVInetAddress Loopback(uint16_t port = 0) {
    QVInetAddress address;
    address.Set(ParseDottedQuad("127.0.0.1"), port);
    return address;
}

QVInetAddress LocalAddress(SocketHandle handle) {
    QVInetAddress address;
    // The length goes in as the room available in the record: 16 bytes, the size of an IPv4 socket
    // address.
    uint32_t length = 16;
    EXPECT_EQ(GetSockName(handle, address.MutableRecord(), &length), 0);
    return address;
}

// A connected TCP pair on 127.0.0.1, both ends non-blocking.
struct TcpPair {
    // One thread can connect and then accept because the system completes the handshake for a
    // listening socket and holds the connection in its backlog. Failures are reported with EXPECT,
    // since ASSERT returns from the function and cannot be used in a constructor.
    TcpPair() {
        SocketHandle listener = Socket(kAddressFamilyInet, kSocketStream, 0, true);
        QVInetAddress any = Loopback();
        EXPECT_EQ(Bind(listener, any.Record(), 16), 0);
        EXPECT_EQ(Listen(listener, 4), 0);
        QVInetAddress bound = LocalAddress(listener);
        client = Socket(kAddressFamilyInet, kSocketStream, 0, true);
        EXPECT_EQ(Connect(client, bound.Record(), 16), 0);
        server = Accept(listener, nullptr, nullptr);
        EXPECT_GE(server, 0);
        CloseSocket(listener, kCloseNoShutdown);
        // Non-blocking mode is set only now: a non-blocking Connect could return -1 with the
        // attempt still in progress.
        SetSocketOption(client, kKindNonBlocking, 1);
        SetSocketOption(server, kKindNonBlocking, 1);
    }
    // A test that closes an end itself must set that handle to kInvalidSocket. Otherwise the
    // number is closed again here, when it may already belong to another socket.
    ~TcpPair() {
        if (client >= 0) CloseSocket(client, kCloseShutdownBoth);
        if (server >= 0) CloseSocket(server, kCloseShutdownBoth);
    }
    SocketHandle client = kInvalidSocket;
    SocketHandle server = kInvalidSocket;
};

// Receives on a non-blocking socket until something other than
// would-block comes back.
int32_t RecvWhenReady(SocketHandle handle, void* buffer, int32_t size) {
    int32_t result = 0;
    // Both a positive count and -1 end the wait. If the wait runs out, the result is still 0,
    // which fails a caller expecting 1 or -1. Callers read errno afterwards, so nothing that
    // changes it belongs after the last Recv.
    WaitFor([&] {
        result = Recv(handle, buffer, size, 0);
        return result != 0;
    });
    return result;
}

// Waits until `count` bytes are waiting to be read.
bool WaitForBytes(SocketHandle handle, int32_t count) {
    return WaitFor([&] {
        int32_t waiting = 0;
        // The count must match exactly, so surplus bytes also keep this false. Asking does not
        // consume the bytes.
        return GetSocketOption(handle, kKindBytesAvailable, &waiting) == 0 && waiting == count;
    });
}

TEST(SocketCalls, RecvGivesZeroWhenItWouldBlockAndAResetWhenThePeerClosed) {
    TcpPair pair;
    char byte = 0;
    // Cleared so that the 10035 checked below can only come from this Recv.
    errno = 0;
    EXPECT_EQ(Recv(pair.client, &byte, 1, 0), 0);
    EXPECT_EQ(errno, 10035);
    EXPECT_EQ(Send(pair.server, "x", 1, 0), 1);
    EXPECT_EQ(RecvWhenReady(pair.client, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(CloseSocket(pair.server, kCloseShutdownBoth), 0);
    pair.server = kInvalidSocket;
    // A plain recv reports an orderly close as 0. Here 0 already means would-block, so the end of
    // the stream comes back as -1 with 10054.
    EXPECT_EQ(RecvWhenReady(pair.client, &byte, 1), -1);
    EXPECT_EQ(errno, 10054);
}

TEST(SocketCalls, SendToAClosedPeerFailsWithAResetAndNoSignal) {
    TcpPair pair;
    CloseSocket(pair.server, kCloseShutdownBoth);
    pair.server = kInvalidSocket;
    std::vector<char> block(65536, 'a');
    int32_t result = 0;
    // The first sends may still be taken; a reset follows without SIGPIPE.
    ASSERT_TRUE(WaitFor([&] {
        // A positive count or a 0 for a full send buffer keeps the loop going; only a negative
        // result ends it.
        result = Send(pair.client, block.data(), static_cast<int32_t>(block.size()), 0);
        return result < 0;
    }));
    EXPECT_EQ(errno, 10054);
}

TEST(SocketCalls, RecvAllAndSendAllMoveEveryByte) {
    TcpPair pair;
    std::vector<uint8_t> out(300000);
    // The pattern repeats only every 256 bytes (index 37 gives 259, stored as 3), so most lost or
    // shifted stretches show up in the final comparison.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> in(out.size());
    int32_t received = 0;
    // The sender blocks while the receiver's buffer is full, so the receiver
    // drains on another thread.
    std::thread reader([&] {
        int32_t total = 0;
        while (total < static_cast<int32_t>(in.size())) {
            int32_t count = Recv(pair.server, in.data() + total, static_cast<int32_t>(in.size()) - total, 0);
            if (count < 0) break;
            total += count;
            // Nothing has arrived yet: poll sleeps until data comes, for at most a second, instead
            // of spinning on Recv.
            if (count == 0) {
                pollfd entry{pair.server, POLLIN, 0};
                poll(&entry, 1, 1000);
            }
        }
        received = total;
    });
    EXPECT_EQ(SendAll(pair.client, out.data(), static_cast<int32_t>(out.size()), 0),
              static_cast<int32_t>(out.size()));
    // The join must come before received and in are read, because the other thread writes both
    // without a lock.
    reader.join();
    EXPECT_EQ(received, static_cast<int32_t>(out.size()));
    EXPECT_EQ(in, out);

    // RecvAll on a non-blocking socket treats would-block as a reset.
    EXPECT_EQ(Send(pair.server, "abc", 3, 0), 3);
    char three[3];
    ASSERT_TRUE(WaitForBytes(pair.client, 3));
    EXPECT_EQ(RecvAll(pair.client, three, 3, 0), 3);
    EXPECT_EQ(std::memcmp(three, "abc", 3), 0);
    // The peer is still open here, so a 10054 from RecvAll does not prove that the connection is
    // gone.
    EXPECT_EQ(RecvAll(pair.client, three, 3, 0), -1);
    EXPECT_EQ(errno, 10054);
}

TEST(SocketCalls, ReuseAddressIsNotPassedOnAndUnknownKindsAreNotSupported) {
    SocketHandle handle = Socket(kAddressFamilyInet, kSocketStream, 0, true);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(SetSocketOption(handle, kKindReuseAddress, 1), 0);
    // Starting at -1 shows that the 0 read next was really written by the call.
    int32_t value = -1;
    EXPECT_EQ(GetSocketOption(handle, kKindReuseAddress, &value), 0);
    EXPECT_EQ(value, 0);
    // Only the explicit number reaches the system.
    int on = 1;
    EXPECT_EQ(SetSockOpt(handle, kSocketLevel, kOptionReuseAddressForced, &on, sizeof(on)), 0);
    EXPECT_EQ(GetSocketOption(handle, kKindReuseAddress, &value), 0);
    EXPECT_EQ(value, 1);

    errno = 0;
    EXPECT_EQ(SetSocketOption(handle, kKindBytesAvailable, 1), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(GetSocketOption(handle, 9, &value), -1);
    EXPECT_EQ(errno, ENOSYS);
    // Non-blocking mode can be set but not read back. This failure leaves errno untouched, unlike
    // the ENOSYS cases above, so only the return value reveals it.
    errno = 0;
    EXPECT_EQ(GetSocketOption(handle, kKindNonBlocking, &value), -1);
    EXPECT_EQ(errno, 0);

    EXPECT_EQ(SetSocketOption(handle, kKindLinger, 5), 0);
    EXPECT_EQ(GetSocketOption(handle, kKindLinger, &value), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(SetSocketOption(handle, kKindLinger, 0), 0);
    EXPECT_EQ(GetSocketOption(handle, kKindLinger, &value), 0);
    EXPECT_EQ(value, 0);

    errno = 0;
    uint32_t count = 4;
    EXPECT_EQ(EnumProtocols(nullptr, nullptr, &count), -1);
    EXPECT_EQ(errno, ENOSYS);
    CloseSocket(handle, kCloseNoShutdown);
}

TEST(SocketCalls, ShutdownOnCloseReachesADuplicateHandleToo) {
    for (int32_t how : {kCloseShutdownBoth, kCloseNoShutdown}) {
        TcpPair pair;
        // The duplicate is a second descriptor for the same connection, so closing the first one
        // alone does not end it; only a shutdown does.
        int duplicate = dup(pair.client);
        ASSERT_GE(duplicate, 0);
        EXPECT_EQ(CloseSocket(pair.client, how), 0);
        pair.client = kInvalidSocket;
        char byte = 0;
        if (how == kCloseShutdownBoth) {
            // The connection itself is shut: the peer reads its end.
            EXPECT_EQ(RecvWhenReady(pair.server, &byte, 1), -1);
            EXPECT_EQ(errno, 10054);
        } else {
            // The duplicate still carries the connection.
            EXPECT_EQ(Send(duplicate, "y", 1, 0), 1);
            EXPECT_EQ(RecvWhenReady(pair.server, &byte, 1), 1);
            EXPECT_EQ(byte, 'y');
        }
        close(duplicate);
    }
}

TEST(SocketCalls, APeekAtALongerDatagramGivesTheBufferSize) {
    SocketHandle receiver = Socket(kAddressFamilyInet, kSocketDatagram, 0, true);
    SocketHandle sender = Socket(kAddressFamilyInet, kSocketDatagram, 0, true);
    QVInetAddress local = Loopback();
    ASSERT_EQ(Bind(receiver, local.Record(), 16), 0);
    QVInetAddress target = LocalAddress(receiver);
    SetSocketOption(receiver, kKindNonBlocking, 1);
    char none[4];
    EXPECT_EQ(RecvFrom(receiver, none, 4, 0, nullptr, nullptr), 0);

    // The text is shorter than the array, but all 100 bytes are sent, the rest being zeros.
    const char datagram[100] = "a datagram longer than the buffer";
    ASSERT_EQ(SendTo(sender, datagram, 100, 0, target.Record(), 16), 100);
    char buffer[10];
    QVInetAddress from;
    uint32_t fromLength = 16;
    ASSERT_TRUE(WaitFor([&] {
        return RecvFrom(receiver, buffer, sizeof(buffer), kMessagePeek, from.MutableRecord(), &fromLength) != 0;
    }));
    // The peek reports the 10 bytes that fit, not 100, and leaves the datagram queued for the next
    // read.
    EXPECT_EQ(RecvFrom(receiver, buffer, sizeof(buffer), kMessagePeek, nullptr, nullptr), 10);
    // Taken for real, the datagram does not fit: Winsock's message-size error.
    EXPECT_EQ(RecvFrom(receiver, buffer, sizeof(buffer), 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, 10040);

    ASSERT_EQ(SendTo(sender, datagram, 8, 0, target.Record(), 16), 8);
    fromLength = 16;
    int32_t count = 0;
    // Getting 8 here also shows that the failed read above consumed the long datagram; otherwise
    // it would still be first in the queue.
    ASSERT_TRUE(WaitFor([&] {
        count = RecvFrom(receiver, buffer, sizeof(buffer), 0, from.MutableRecord(), &fromLength);
        return count != 0;
    }));
    EXPECT_EQ(count, 8);
    // The sender was never bound: the system gave it a port at its first SendTo, and the receiver
    // must see that same port.
    EXPECT_EQ(from.GetPort(), LocalAddress(sender).GetPort());
    CloseSocket(sender, kCloseNoShutdown);
    CloseSocket(receiver, kCloseNoShutdown);
}

TEST(SocketCalls, GatherSendReachesTheGivenDestination) {
    SocketHandle receiver = Socket(kAddressFamilyInet, kSocketDatagram, 0, true);
    SocketHandle sender = Socket(kAddressFamilyInet, kSocketDatagram, 0, true);
    QVInetAddress local = Loopback();
    ASSERT_EQ(Bind(receiver, local.Record(), 16), 0);
    QVInetAddress target = LocalAddress(receiver);
    // The empty middle piece adds nothing: 2 + 0 + 3 = 5. One RecvFrom returning all five bytes
    // shows that the pieces travelled as a single datagram.
    const SendBuffer pieces[] = {{"ab", 2}, {"", 0}, {"cde", 3}};
    EXPECT_EQ(SendV(sender, pieces, 3, 0, target.Record(), 16), 5);
    char buffer[16];
    EXPECT_EQ(RecvFrom(receiver, buffer, sizeof(buffer), 0, nullptr, nullptr), 5);
    EXPECT_EQ(std::memcmp(buffer, "abcde", 5), 0);
    CloseSocket(sender, kCloseNoShutdown);
    CloseSocket(receiver, kCloseNoShutdown);
}

TEST(SocketCalls, StatisticsCountOpensClosesAndBytesButNotPeeks) {
    ResetSocketStats();
    {
        TcpPair pair;  // listener, client and accepted: three opens, one close
        EXPECT_EQ(GetSocketStats()->openSockets.load(), 2);
        EXPECT_EQ(Send(pair.client, "hello", 5, 0), 5);
        char buffer[8];
        ASSERT_TRUE(WaitForBytes(pair.server, 5));
        EXPECT_EQ(Recv(pair.server, buffer, 5, 0), 5);
        EXPECT_EQ(GetSocketStats()->bytesSent.load(), 5u);
        EXPECT_EQ(GetSocketStats()->bytesReceived.load(), 5u);
    }
    // The pair's destructor has closed both remaining ends, taking the count from 2 to 0.
    EXPECT_EQ(GetSocketStats()->openSockets.load(), 0);

    SocketHandle receiver = Socket(kAddressFamilyInet, kSocketDatagram, 0, true);
    QVInetAddress local = Loopback();
    ASSERT_EQ(Bind(receiver, local.Record(), 16), 0);
    QVInetAddress target = LocalAddress(receiver);
    // The socket sends to its own address, so one handle raises both byte totals.
    EXPECT_EQ(SendTo(receiver, "1234", 4, 0, target.Record(), 16), 4);
    char buffer[8];
    EXPECT_EQ(RecvFrom(receiver, buffer, 8, kMessagePeek, nullptr, nullptr), 4);
    EXPECT_EQ(RecvFrom(receiver, buffer, 8, 0, nullptr, nullptr), 4);
    // The totals run on from the TCP part: 5 + 4 = 9. Counting the peek as well would make the
    // received total 13.
    EXPECT_EQ(GetSocketStats()->bytesSent.load(), 9u);
    EXPECT_EQ(GetSocketStats()->bytesReceived.load(), 9u);
    CloseSocket(receiver, kCloseNoShutdown);

    // A socket that could not be made is not counted.
    EXPECT_EQ(Socket(12345, kSocketStream, 0, true), kInvalidSocket);
    EXPECT_EQ(errno, 10047);
    EXPECT_EQ(GetSocketStats()->openSockets.load(), 0);
}

TEST(SocketCalls, ConnectToAClosedPortIsRefused) {
    SocketHandle probe = Socket(kAddressFamilyInet, kSocketStream, 0, true);
    QVInetAddress local = Loopback();
    ASSERT_EQ(Bind(probe, local.Record(), 16), 0);
    // The port was free a moment ago and the probe never listened on it, so once the probe is
    // closed a connection there should be refused.
    QVInetAddress closed = LocalAddress(probe);
    CloseSocket(probe, kCloseNoShutdown);
    SocketHandle client = Socket(kAddressFamilyInet, kSocketStream, 0, true);
    EXPECT_EQ(Connect(client, closed.Record(), 16), -1);
    EXPECT_EQ(errno, 10061);
    CloseSocket(client, kCloseNoShutdown);
    SocketHandle nonBlocking = Socket(kAddressFamilyInet, kSocketStream, 0, true);
    SetSocketOption(nonBlocking, kKindNonBlocking, 1);
    QVInetAddress unroutable;
    // Despite the variable's name, this is the same closed loopback port as before; only the
    // non-blocking mode differs.
    unroutable.Set(ParseDottedQuad("127.0.0.1"), closed.GetPort());
    int32_t result = Connect(nonBlocking, unroutable.Record(), 16);
    // Loopback may refuse at once or report the attempt as in progress.
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == 10035 || errno == 10061) << errno;
    CloseSocket(nonBlocking, kCloseNoShutdown);
}

}  // namespace
