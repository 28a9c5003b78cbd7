/*
 * Tests SessionServer over loopback sockets, with both ends on the test's own thread. The client
 * side is a plain socket that sends hand-built frames, and the server moves only while Pass runs
 * the thread's loop, so the tests wait through PumpUntil rather than in a blocking call.
 * RawClientTest connects and waits for the offer before each of its tests; the SessionServerSetup
 * tests install their callbacks first, since these apply to sessions accepted later.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Testing/SessionServer/SessionServer.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/WaitFor.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Pass() { QVThread::Current()->RunOnce(false, false); }

// Tests the condition before the first pass, so one that already holds runs no loop pass. The
// deadline uses the real steady clock and therefore runs out even while the tests' own clock
// stands still.
bool PumpUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kDefaultTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Pass();
    }
    return true;
}

// A raw client connected to the server: the test writes and reads frames.
class RawClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start());
        client = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        // The system completes a loopback connect from the listen backlog, so this blocking call
        // returns although the server has had no pass yet to accept it.
        ASSERT_EQ(QV_OS::Connect(client, server.TcpAddress().Record(), 16), 0);
        // Drain relies on this: a blocking Recv would hang the thread that also has to run the
        // server.
        QV_OS::SetSocketOption(client, QV_OS::kKindNonBlocking, 1);
        ASSERT_TRUE(PumpUntil([&] { return server.Latest() != nullptr && server.Latest()->IsOfferSent(); }));
        session = server.Latest();
    }
    void TearDown() override { QV_OS::CloseSocket(client, QV_OS::kCloseShutdownBoth); }

    Bytes Drain() {
        Bytes bytes;
        uint8_t buffer[512];
        // Stops at the first result of zero or less, so an empty return means that nothing has
        // arrived yet or that the connection has ended.
        for (int32_t n; (n = QV_OS::Recv(client, buffer, sizeof(buffer), 0)) > 0;) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    void Write(const Bytes& bytes) {
        ASSERT_EQ(QV_OS::SendAll(client, bytes.data(), static_cast<int32_t>(bytes.size()), 0),
                  static_cast<int32_t>(bytes.size()));
    }
    // An accept frame with the given key block.
    static Bytes AcceptFrame(uint16_t sessionId, const Bytes& block) {
        // Client id, times, session id, block length, block and a closing zero byte. A one-byte
        // block gives 22, a size field of 26 (0x1A) and a frame of 30 bytes. The size is written
        // into a single byte, so the block may have at most 230 bytes.
        const uint32_t payload = 2 + 12 + 2 + 4 + static_cast<uint32_t>(block.size()) + 1;
        Bytes frame;
        frame.reserve(payload + 8);
        auto add = [&frame](std::initializer_list<uint8_t> bytes) { frame.insert(frame.end(), bytes); };
        add({0x0D, 0xF0, static_cast<uint8_t>(payload + 4), 0x00, 0x01, 0x05, 0x00, 0x00});
        add({0x00, 0x00});                                        // client id 0
        add({0, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0});          // times
        add({static_cast<uint8_t>(sessionId), static_cast<uint8_t>(sessionId >> 8)});
        add({static_cast<uint8_t>(block.size()), 0, 0, 0});
        for (uint8_t byte : block) frame.push_back(byte);
        frame.push_back(0);
        return frame;
    }

    // Declared ahead of the server so that both clocks are in place before it is built and outlast
    // it.
    qvtest::ScopedTimeSource clock{7000};
    qvtest::ScopedWallClock wall{1700000000123ULL};
    SessionServer server;
    QV_OS::SocketHandle client = QV_OS::kInvalidSocket;
    ServerSession* session = nullptr;
};

TEST_F(RawClientTest, TheOfferGoesOutAndNothingElseUntilTheAccept) {
    Bytes arrived;
    // The offer's size field 0x18 counts the 24 bytes after the first four, which makes 28 in all.
    // They may arrive in pieces, hence the collecting.
    ASSERT_TRUE(PumpUntil([&] {
        Bytes more = Drain();
        arrived.insert(arrived.end(), more.begin(), more.end());
        return arrived.size() >= 28;
    }));
    // Session id 1, the creation time 1700000000.123, block 00.
    const Bytes offer = {0x0D, 0xF0, 0x18, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0xF1, 0x53, 0x65, 0x7B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(arrived, offer);
    // Its ping at 10 s is held back while the accept is missing.
    for (int i = 0; i < 12; ++i) {
        // One-second steps with a pass after each take the clock 12 s on, past the time of the
        // first ping.
        clock.Advance(1000);
        Pass();
    }
    EXPECT_TRUE(Drain().empty());
    EXPECT_FALSE(session->IsAccepted());

    Write(AcceptFrame(1, {0x00}));
    ASSERT_TRUE(PumpUntil([&] { return session->IsAccepted(); }));
    EXPECT_EQ(session->AcceptData().sessionId, 1);
    EXPECT_EQ(session->AcceptData().seconds, 0x10u);
    EXPECT_EQ(session->AcceptData().milliseconds, 0x20u);
    EXPECT_EQ(session->AcceptData().keyBlock, Bytes({0x00}));
    EXPECT_EQ(session->GetState(), uint32_t{TcpSession::kEstablished});
    // Now the pings flow.
    for (int i = 0; i < 10; ++i) {
        clock.Advance(1000);
        Pass();
    }
    Bytes ping;
    ASSERT_TRUE(PumpUntil([&] {
        Bytes more = Drain();
        ping.insert(ping.end(), more.begin(), more.end());
        return ping.size() >= 14;
    }));
    // Byte 5 tells the frame types apart: 0x00 in the offer, 0x05 in the accept.
    EXPECT_EQ(ping[5], Session::CT_Ping);
}

TEST_F(RawClientTest, AKeyBlockTheServerCannotOpenClosesTheSession) {
    Write(AcceptFrame(1, {0x01, 0x02}));
    ASSERT_TRUE(PumpUntil([&] { return session->IsClosed(); }));
    EXPECT_EQ(session->AcceptFailure(), SEC::kNoKeys);
    EXPECT_FALSE(session->IsAccepted());
}

TEST_F(RawClientTest, AnUnreadableAcceptClosesTheSession) {
    // The size field 7 matches the bytes sent, so the frame is complete, but its payload has three
    // bytes: the client id and one of the twelve time bytes.
    Write({0x0D, 0xF0, 0x07, 0x00, 0x01, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00});
    ASSERT_TRUE(PumpUntil([&] { return session->IsClosed(); }));
    EXPECT_EQ(session->AcceptFailure(), -1);
}

TEST(SessionServerSetup, TheSecuritySetupRunsBeforeTheOfferOfEachSession) {
    qvtest::ScopedTimeSource clock{7000};
    SessionServer server;
    int setups = 0;
    server.SetSecuritySetup([&](SessionSecurity& security) {
        ++setups;
        security.SetEncryptionRequired();
    });
    ASSERT_TRUE(server.Start());
    QV_OS::SocketHandle client = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
    ASSERT_EQ(QV_OS::Connect(client, server.TcpAddress().Record(), 16), 0);
    ASSERT_TRUE(PumpUntil([&] { return server.Latest() != nullptr; }));
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(server.Latest()->Security().Flags() & SessionSecurity::kRequired, SessionSecurity::kRequired);
    // A client without a key block is refused by a server that requires one.
    const Bytes accept = {0x0D, 0xF0, 0x1A, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(QV_OS::SendAll(client, accept.data(), static_cast<int32_t>(accept.size()), 0),
              static_cast<int32_t>(accept.size()));
    ASSERT_TRUE(PumpUntil([&] { return server.Latest()->IsClosed(); }));
    EXPECT_EQ(server.Latest()->AcceptFailure(), SEC::kKeyBlockRequired);
    QV_OS::CloseSocket(client, QV_OS::kCloseShutdownBoth);
}

TEST(SessionServerSetup, DatagramsForNoSessionAreCountedAndTheFactoryMakesEachSession) {
    qvtest::ScopedTimeSource clock{7000};
    SessionServer server;
    struct Tagged : ServerSession {
        Tagged(SessionServer& owner, uint16_t id) : ServerSession(owner, id) {}
    };
    int made = 0;
    server.SetSessionFactory([&](SessionServer& owner, uint16_t id) {
        ++made;
        return CountedRef<ServerSession>(new Tagged(owner, id));
    });
    ASSERT_TRUE(server.Start());
    QV_OS::SocketHandle client = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
    ASSERT_EQ(QV_OS::Connect(client, server.TcpAddress().Record(), 16), 0);
    ASSERT_TRUE(PumpUntil([&] { return server.SessionCount() == 1; }));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(server.FindSession(1), server.Latest());
    // Ids start at 1, so the only connection has 1 and 2 is still free.
    EXPECT_EQ(server.FindSession(2), nullptr);

    QV_OS::SocketHandle udp = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketDatagram, QV_OS::kProtocolUdp, true);
    // A probe naming session 9 (header kind 1).
    const Bytes probe = {0x0D, 0xF0, 0x00, 0x00, 0x03, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(QV_OS::SendTo(udp, probe.data(), static_cast<int32_t>(probe.size()), 0, server.UdpAddress().Record(), 16),
              static_cast<int32_t>(probe.size()));
    ASSERT_TRUE(PumpUntil([&] { return server.UnknownDatagrams() == 1; }));
    // Port 0 shows that the stray datagram did not make its sender the UDP peer of the one
    // session.
    EXPECT_EQ(server.Latest()->Udp().PeerAddress().GetPort(), 0);
    QV_OS::CloseSocket(udp, QV_OS::kCloseNoShutdown);
    QV_OS::CloseSocket(client, QV_OS::kCloseShutdownBoth);
}

}  // namespace
