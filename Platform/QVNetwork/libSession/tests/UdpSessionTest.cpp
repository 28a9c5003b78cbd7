/*
 * Exercises the UDP side of a session: probing until it is up, losing and restoring it, filtering
 * by sender, and dropping sends that would block. Most tests first establish the TCP session and
 * then bring UDP up against the test server; others use raw sockets or set states directly. Time
 * is moved by hand, and the session's hook counters show which transitions ran.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVNetwork/libSession/tests/SessionTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sessiontest::AdvanceBy;
using sessiontest::Loopback;
using sessiontest::Pass;
using sessiontest::PumpUntil;
using sessiontest::TestSession;

// A bound UDP socket that only listens: a peer that never answers, or a
// stranger that sends.
struct RawUdp {
    RawUdp() {
        handle = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketDatagram, QV_OS::kProtocolUdp, true);
        QVInetAddress local = Loopback();
        EXPECT_EQ(QV_OS::Bind(handle, local.Record(), 16), 0);
        // Drain depends on this, since its last read has to return instead of waiting.
        QV_OS::SetSocketOption(handle, QV_OS::kKindNonBlocking, 1);
        uint32_t length = 16;
        QV_OS::GetSockName(handle, address.MutableRecord(), &length);
    }
    ~RawUdp() { QV_OS::CloseSocket(handle, QV_OS::kCloseNoShutdown); }
    // The datagrams waiting, each as its bytes.
    std::vector<Bytes> Drain() {
        std::vector<Bytes> datagrams;
        uint8_t buffer[2048];
        uint8_t record[16];
        for (;;) {
            // The call overwrites the length, so it is set again for each datagram.
            uint32_t length = sizeof(record);
            int32_t n = QV_OS::RecvFrom(handle, buffer, sizeof(buffer), 0, record, &length);
            if (n <= 0) break;
            datagrams.emplace_back(buffer, buffer + n);
        }
        return datagrams;
    }
    QV_OS::SocketHandle handle;
    QVInetAddress address;
};

using UdpSideTest = sessiontest::UdpSideTest;

TEST_F(UdpSideTest, APeerThatNeverAnswersGetsThreeProbesFourSecondsApartThenTheSideFails) {
    RawUdp silent;
    session->Udp().SetPeerAddress(silent.address);
    session->Udp().StartProbing();
    EXPECT_EQ(session->Udp().GetState(), uint32_t{UdpSession::kProbing});
    // A probe: magic, prefix, control kind 0 type 1, own id 0 and a 0 byte.
    const Bytes probe = {0x0D, 0xF0, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::vector<uint32_t> probeTimes;
    uint32_t failedAt = 0;
    // Starting at 0 without a pass catches the probe that StartProbing sends directly. Steps of
    // 500 ms then date each later probe, and running on to 16000 shows that none follows the
    // failure.
    for (uint32_t elapsed = 0; elapsed <= 16000; elapsed += 500) {
        if (elapsed > 0) {
            clock.Advance(500);
            Pass();
        }
        for (const Bytes& datagram : silent.Drain()) {
            EXPECT_EQ(datagram, probe);
            probeTimes.push_back(elapsed);
        }
        if (session->udpFailed != 0 && failedAt == 0) failedAt = elapsed;
    }
    // Each probe gets 4 s for its answer, the last one too: it goes out at 8000 and the side fails
    // at 12000.
    EXPECT_EQ(probeTimes, std::vector<uint32_t>({0, 4000, 8000}));
    EXPECT_EQ(failedAt, 12000u);
    EXPECT_EQ(session->udpFailed, 1);
    EXPECT_EQ(session->Udp().GetState(), uint32_t{UdpSession::kIdle});
    EXPECT_EQ(session->Udp().UdpStatistics().Get(SessionStatistics::kWrittenAtOnce), 3u);
    // A new round may start: the client resets it after the next offer.
    session->Udp().ResetProbing();
    session->Udp().StartProbing();
    EXPECT_EQ(silent.Drain().size(), 1u);
}

TEST_F(UdpSideTest, AReplyBringsTheSideUpAndStartsItsPingAndWatchdog) {
    Establish();
    BringUpUdp();
    EXPECT_EQ(session->udpUp, 1);
    // The server knows the client's UDP address from the traffic it received, and answers there.
    EXPECT_EQ(peer->Udp().PeerAddress().GetPort(), ownAddress.GetPort());
    EXPECT_TRUE(session->Udp().IsPingTimerActive());
    EXPECT_TRUE(session->Udp().IsWatchdogActive());
    // A second reply changes nothing.
    CountedRef<MsgBuffer> reply;
    ASSERT_TRUE(Session::BuildUdpProbeReply(&reply, 5));
    reply->m_dataOffset = 0;
    // A reply is accepted only while it is awaited. In the up state it is refused, and the hook
    // does not run again.
    EXPECT_FALSE(session->Udp().ProcessControlMessage(reply));
    EXPECT_EQ(session->udpUp, 1);
    EXPECT_EQ(session->Udp().GetState(), uint32_t{UdpSession::kUp});
    // Pings flow both ways and are answered over UDP.
    AdvanceBy(clock, 10000);
    ASSERT_TRUE(PumpUntil([&] { return session->Udp().RoundTripCount() == 1 && peer->Udp().RoundTripCount() == 1; }));
    EXPECT_EQ(session->Udp().MissedPings(), 0u);
}

TEST_F(UdpSideTest, SilenceLosesTheSideOnceAndTheNextDatagramRestoresIt) {
    Establish();
    BringUpUdp();
    AdvanceBy(clock, 25000);  // the period in which the side came up
    EXPECT_EQ(session->udpLost, 0);
    peer->SetSilent(true);
    // This is the first full period without a datagram, so the idle hook and the loss come
    // together.
    AdvanceBy(clock, 25000);
    EXPECT_EQ(session->udpLost, 1);
    EXPECT_EQ(session->udpReceiveIdle, 1);
    EXPECT_EQ(session->Udp().GetState(), uint32_t{UdpSession::kLost});
    // Two more silent periods raise the idle count from 1 to 3, but a side already lost is not
    // lost again.
    AdvanceBy(clock, 50000);
    EXPECT_EQ(session->udpLost, 1);
    EXPECT_EQ(session->udpReceiveIdle, 3);

    peer->SetSilent(false);
    const char bytes[] = {'u', 'p'};
    ASSERT_TRUE(peer->SendData(bytes, 2, RemoteSession::kChannelUdp));
    ASSERT_TRUE(PumpUntil([&] { return session->udpRestored == 1; }));
    EXPECT_EQ(session->Udp().GetState(), uint32_t{UdpSession::kUp});
    EXPECT_EQ(session->received.back(), Bytes({'u', 'p', 0}));
    // Coming back from the lost state runs the restored hook instead of the up hook.
    EXPECT_EQ(session->udpUp, 1);
}

TEST_F(UdpSideTest, TheHandlersCloseLosesTheSide) {
    Establish();
    BringUpUdp();
    udpHandler.GetSocket().Close();
    // Closing the socket directly does not tell the handler, so it is signalled to notice the
    // closed socket in a pass.
    udpHandler.SignalEvent();
    ASSERT_TRUE(PumpUntil([&] { return session->udpLost == 1; }));
    EXPECT_EQ(session->Udp().GetState(), uint32_t{UdpSession::kLost});
    EXPECT_FALSE(session->Udp().HasOpenSocket());
    // Channel 2 now goes by TCP.
    EXPECT_FALSE(session->ChoosesUdp(RemoteSession::kChannelUdpWhenUp));
}

TEST_F(UdpSideTest, ADatagramFromAnotherPortIsDroppedAndCounted) {
    Establish();
    BringUpUdp();
    // Bringing the side up already counted messages, so the checks compare with this value and not
    // with 0.
    const uint32_t before = session->Udp().UdpStatistics().Get(SessionStatistics::kMessagesReceived);
    const size_t receivedBefore = session->received.size();
    RawUdp stranger;
    // A well-formed data message "x" from the server's host, another port.
    const Bytes datagram = {0x0D, 0xF0, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 'x', 0x00};
    ASSERT_EQ(QV_OS::SendTo(stranger.handle, datagram.data(), static_cast<int32_t>(datagram.size()), 0,
                            ownAddress.Record(), 16),
              static_cast<int32_t>(datagram.size()));
    // Waiting for this counter proves that the datagram was handled before the other counters are
    // found unchanged.
    ASSERT_TRUE(PumpUntil([&] { return session->Udp().ForeignDatagrams() == 1; }));
    EXPECT_EQ(session->received.size(), receivedBefore);
    EXPECT_EQ(session->Udp().UdpStatistics().Get(SessionStatistics::kMessagesReceived), before);
    EXPECT_EQ(session->Udp().UdpStatistics().Get(SessionStatistics::kDataMessagesReceived), 0u);
    // The same bytes from the peer are taken.
    ASSERT_TRUE(peer->SendData("x", 1, RemoteSession::kChannelUdp));
    ASSERT_TRUE(PumpUntil([&] { return session->received.size() == receivedBefore + 1; }));
    EXPECT_EQ(session->Udp().ForeignDatagrams(), 1u);
}

TEST_F(UdpSideTest, ASendWhileTheSocketWouldBlockIsAbandonedAndOnlyTheFirstDropIsLogged) {
    // A datagram socket whose peer's queue is full: every send would block.
    int pair[2];
    // A Unix datagram pair is used because its sends report would-block once the receiver's queue
    // is full, which a UDP socket on loopback cannot be relied on to do.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
    const uint8_t filler[256] = {};
    // Ends when a send fails because the queue is full. Nobody reads the other end, so it stays
    // full.
    while (send(pair[0], filler, sizeof(filler), MSG_DONTWAIT) > 0) {}
    UdpSessionHandler blocked(0);
    CountedRef<TestSession> blockedSession(new TestSession(&blocked));
    blocked.Bind(&blockedSession->Udp());
    SocketOptions options;
    options.connected = 1;
    ASSERT_TRUE(blocked.AttachSocket(pair[0], &options));
    blockedSession->Udp().SetPeerAddress(server.UdpAddress());

    logtest::LogCapture log;
    SetLogLevel(LL_All);
    EXPECT_FALSE(blockedSession->Udp().SendData("ab", 2));
    EXPECT_FALSE(blockedSession->Udp().SendData("cd", 2));
    // A send on the UDP channel fails the same way and is not rerouted to TCP.
    EXPECT_FALSE(blockedSession->SendData("ef", 2, RemoteSession::kChannelUdp));
    EXPECT_EQ(blockedSession->Udp().UdpStatistics().Get(SessionStatistics::kDropped), 3u);
    EXPECT_EQ(blockedSession->Udp().UdpStatistics().Get(SessionStatistics::kMessagesSent), 0u);
    // Both lines belong to "ab", whose bytes are 97 and 98. The two later drops are only counted.
    const std::vector<std::string> expected = {
        "120 PLAT_NET UdpSession::SendData: UDP msg dropped",
        "120 PLAT_NET UdpSession::SendData: rc=8 state=0 byte0=097 byte1=098 ip=0.0.0.0:0",
    };
    EXPECT_EQ(log.Entries(), expected);
    // The session goes before the handler it was built with, which lives until the end of the
    // scope.
    blockedSession.Reset();
    close(pair[1]);
}

TEST_F(UdpSideTest, WithoutAHandlerTheUdpSideSendsNothing) {
    CountedRef<TestSession> plain(new TestSession());
    // A session built without a handler refuses UDP sends by returning false, both for data and
    // for a ready message.
    EXPECT_FALSE(plain->Udp().SendData("a", 1));
    CountedRef<MsgBuffer> probe;
    ASSERT_TRUE(Session::BuildUdpProbe(&probe, 0));
    EXPECT_FALSE(plain->Udp().TxMessage(probe));
    EXPECT_FALSE(plain->Udp().HasOpenSocket());
}

TEST_F(UdpSideTest, SetStateRunsTheHookOfEachTransition) {
    UdpSession& udp = session->Udp();
    // The hook depends on the state being left as well as the one entered: probing to idle is a
    // failure, idle to up is a first rise, and lost to up is a restore.
    udp.SetState(UdpSession::kProbing);
    udp.SetState(UdpSession::kIdle);
    EXPECT_EQ(session->udpFailed, 1);
    udp.SetState(UdpSession::kUp);
    EXPECT_EQ(session->udpUp, 1);
    EXPECT_TRUE(udp.IsWatchdogActive());
    udp.SetState(UdpSession::kLost);
    // Setting the current state again is no transition and runs no hook.
    udp.SetState(UdpSession::kLost);
    EXPECT_EQ(session->udpLost, 1);
    udp.SetState(UdpSession::kUp);
    EXPECT_EQ(session->udpRestored, 1);
    EXPECT_EQ(session->udpUp, 1);
}

}  // namespace
