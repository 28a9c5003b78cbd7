/*
 * Tests QVTcpSocket on a real loopback connection, and SocketOptions on its own. SetUp connects a
 * raw peer handle to a listener and attaches the accepted end to the socket object, so a test can
 * act on one end and observe the other through QV_OS. Settings are checked both in the record and
 * on the live handle, because the two can differ. Data that crosses the connection is awaited with
 * WaitFor, as it may arrive late or in pieces.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/QVTcpSocket.h"
#include "Platform/QVNetwork/libTransport/SocketOptions.h"
#include "Platform/QVNetwork/libTransport/tests/LoopbackAddress.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::WaitFor;

using transporttest::Loopback;

// A listener on 127.0.0.1 and one connection to it, the accepted end
// attached to a QVTcpSocket with the options sessions pass.
class TcpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        QVInetAddress any = Loopback();
        ASSERT_EQ(QV_OS::Bind(listener, any.Record(), 16), 0);
        ASSERT_EQ(QV_OS::Listen(listener, 4), 0);
        uint32_t length = 16;
        ASSERT_EQ(QV_OS::GetSockName(listener, listenAddress.MutableRecord(), &length), 0);
        peer = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        // One thread can do both ends: the connect completes in the listen queue before Accept is
        // called.
        ASSERT_EQ(QV_OS::Connect(peer, listenAddress.Record(), 16), 0);
        QV_OS::SocketHandle accepted = QV_OS::Accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        SocketOptions sessionOptions;
        EXPECT_EQ(socket.Attach(accepted, &sessionOptions), 0);
    }
    void TearDown() override {
        // The accepted end is not closed here; the socket member closes it in its own destructor.
        QV_OS::CloseSocket(peer, QV_OS::kCloseShutdownBoth);
        QV_OS::CloseSocket(listener, QV_OS::kCloseNoShutdown);
    }

    // Asks QV_OS directly, so the checks of ApplyOption do not depend on the object's own Query
    // operations.
    int32_t SystemSendBuffer() {
        int32_t value = 0;
        EXPECT_EQ(QV_OS::GetSocketOption(socket.GetHandle(), QV_OS::kKindSendBuffer, &value), 0);
        return value;
    }

    QV_OS::SocketHandle listener = QV_OS::kInvalidSocket;
    QV_OS::SocketHandle peer = QV_OS::kInvalidSocket;
    QVInetAddress listenAddress;
    QVTcpSocket socket;
};

TEST_F(TcpSocketTest, AttachReadsBothEndsAndMakesTheHandleNonBlocking) {
    EXPECT_TRUE(socket.LocalAddress().Equals(listenAddress));
    QVInetAddress peerAddress;
    uint32_t length = 16;
    // The peer's local address is what the attached end must see as its remote address.
    ASSERT_EQ(QV_OS::GetSockName(peer, peerAddress.MutableRecord(), &length), 0);
    EXPECT_TRUE(socket.RemoteAddress().Equals(peerAddress));
    char byte;
    // Non-blocking comes from the default SocketOptions, where that flag is 1, applied during
    // Attach.
    EXPECT_EQ(socket.Recv(&byte, 1), 0);  // would block rather than wait
    int32_t noDelay = -1;
    EXPECT_EQ(socket.QueryNoDelay(0, &noDelay), 0);
    EXPECT_EQ(noDelay, 0);
    EXPECT_EQ(socket.QueryNoDelay(1, &noDelay), 1);
}

TEST_F(TcpSocketTest, ABufferSizeOfZeroIsNotApplied) {
    int32_t before = SystemSendBuffer();
    // The 1 means that nothing was set; the size read next must equal the one from before.
    EXPECT_EQ(socket.ApplyOption(SocketOptions::kSendBuffer, 0), 1);
    EXPECT_EQ(SystemSendBuffer(), before);
    EXPECT_EQ(socket.ApplyOption(SocketOptions::kSendBuffer, 65536), 0);
    EXPECT_EQ(SystemSendBuffer(), 2 * 65536);  // Linux reports twice the size asked for
    int32_t live = 0;
    EXPECT_EQ(socket.QueryOption(SocketOptions::kOption1, &live), 0);
    // Option 1 reads the same system setting as option 2, so it shows 131072 as well.
    EXPECT_EQ(live, 2 * 65536);
    // A stream socket refuses the connected option, and option 7 has no system setting to apply or
    // query.
    EXPECT_EQ(socket.ApplyOption(SocketOptions::kConnected, 1), 1);
    EXPECT_EQ(socket.ApplyOption(SocketOptions::kOption7, 1), 1);
    EXPECT_EQ(socket.QueryOption(SocketOptions::kOption7, &live), 1);
}

TEST_F(TcpSocketTest, SetOptionStoresAndApplies) {
    EXPECT_EQ(socket.SetOption(SocketOptions::kReceiveBuffer, 32768), 0);
    int32_t value = 0;
    EXPECT_EQ(socket.GetOption(SocketOptions::kReceiveBuffer, &value), 0);
    // The record holds the 32768 that was asked for, while the live handle below reports 65536.
    EXPECT_EQ(value, 32768);
    EXPECT_EQ(socket.QueryOption(SocketOptions::kReceiveBuffer, &value), 0);
    EXPECT_EQ(value, 2 * 32768);
    // 8 is the first number past the valid options.
    EXPECT_EQ(socket.SetOption(8, 1), 1);
    EXPECT_EQ(socket.SetNoDelay(0, 1), 0);
    EXPECT_EQ(socket.QueryNoDelay(0, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(socket.GetNoDelay(0, &value), 0);
    EXPECT_EQ(value, 1);
    // A level other than 0 is refused.
    EXPECT_EQ(socket.SetNoDelay(2, 1), 1);
}

TEST_F(TcpSocketTest, CountsItsOwnBytesAndGathersPieces) {
    const QV_OS::SendBuffer pieces[] = {{"head", 4}, {"body!", 5}};
    // The pieces go out back to back as one run of 4 + 5 = 9 bytes; the 2 from Send make the 11
    // that the peer waits for.
    EXPECT_EQ(socket.SendV(pieces, 2), 9);
    EXPECT_EQ(socket.Send("xy", 2), 2);
    char buffer[16];
    int32_t received = 0;
    ASSERT_TRUE(WaitFor([&] {
        // Asks for no more than is still missing, so the reads append in order and stay within 11
        // bytes of the buffer.
        int32_t count = QV_OS::Recv(peer, buffer + received, 11 - received, 0);
        if (count > 0) received += count;
        return received == 11;
    }));
    EXPECT_EQ(std::string(buffer, 11), "headbody!xy");
    EXPECT_EQ(QV_OS::Send(peer, "abc", 3, 0), 3);
    // The socket is non-blocking, so reading before the bytes have arrived would give 0; waiting
    // for all 3 makes the next result certain.
    ASSERT_TRUE(WaitFor([&] { return socket.BytesAvailable() == 3; }));
    EXPECT_EQ(socket.Recv(buffer, 16), 3);
    EXPECT_EQ(socket.GetByteCount(0), 11u);
    EXPECT_EQ(socket.GetByteCount(1), 3u);
    EXPECT_EQ(socket.GetByteCount(2), 0u);
}

TEST_F(TcpSocketTest, CloseEndsTheConnectionOnce) {
    int32_t open = QV_OS::GetSocketStats()->openSockets.load();
    EXPECT_EQ(socket.Close(), 0);
    EXPECT_EQ(socket.GetHandle(), QV_OS::kInvalidSocket);
    EXPECT_EQ(QV_OS::GetSocketStats()->openSockets.load(), open - 1);
    // A second Close, even a forced one, returns 0 and must not lower the open count again.
    EXPECT_EQ(socket.Close(true), 0);
    EXPECT_EQ(QV_OS::GetSocketStats()->openSockets.load(), open - 1);
    char byte;
    int32_t result = 0;
    ASSERT_TRUE(WaitFor([&] {
        result = QV_OS::Recv(peer, &byte, 1, 0);
        // 0 means that nothing has arrived yet, so polling goes on until the end of the connection
        // shows as -1.
        return result != 0;
    }));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, 10054);
}

TEST(SocketOptions, SetAndGetByNumber) {
    SocketOptions options;
    int32_t value = -1;
    EXPECT_EQ(options.Get(SocketOptions::kNonBlocking, &value), 0);
    EXPECT_EQ(value, 1);
    // These are the flags; 2 and 3 are left out because they are sizes and keep their value, as
    // the 4096 below shows.
    for (int32_t number : {0, 1, 4, 5, 6, 7}) {
        EXPECT_EQ(options.Set(number, 5), 0);
        EXPECT_EQ(options.Get(number, &value), 0);
        EXPECT_EQ(value, 1) << number;  // flags are stored as 0 or 1
    }
    EXPECT_EQ(options.Set(SocketOptions::kSendBuffer, 4096), 0);
    EXPECT_EQ(options.Get(SocketOptions::kSendBuffer, &value), 0);
    EXPECT_EQ(value, 4096);
    EXPECT_EQ(options.Set(8, 1), 1);
    EXPECT_EQ(options.Get(8, &value), 1);
    // Negative numbers are refused in the same way as numbers that are too large.
    EXPECT_EQ(options.Set(-1, 1), 1);
}

}  // namespace
