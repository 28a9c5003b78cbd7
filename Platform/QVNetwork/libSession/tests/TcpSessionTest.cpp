/*
 * Drives the connecting end of a TCP session through handshake, pings, idle detection, queueing,
 * dropping and closing, on a clock the tests move by hand. One fixture pairs the session with a
 * server session, so both ends' counters and hooks can be compared. The other puts a raw socket at
 * the far end, so exact bytes can be checked or injected. Hooks of the test session only count or
 * record, and a test reads them after running loop passes. Work such as the closed hook happens in
 * a pass, so a check placed before it sees the old value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVNetwork/libSession/tests/SessionTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sessiontest::AdvanceBy;
using sessiontest::Pass;
using sessiontest::PumpUntil;
using sessiontest::TestSession;

// A test session established with a server session of the test server.
class SessionPairTest : public sessiontest::SessionPairFixture {
protected:
    SessionPairTest() : SessionPairFixture(false) {}
    void SetUp() override {
        SessionPairFixture::SetUp();
        // The base SetUp has to come first because the handshake runs on the session and server it
        // prepares. Each test of this fixture therefore starts with both ends connected and the
        // offer and accept already counted.
        Establish();
    }
};

TEST_F(SessionPairTest, TheHandshakeEstablishesBothEnds) {
    EXPECT_EQ(session->connectComplete, 1);
    EXPECT_EQ(session->connectStatus, 0);
    EXPECT_EQ(session->offers, 1);
    EXPECT_EQ(session->GetSessionInfo().sessionId, peer->Id());
    EXPECT_EQ(peer->AcceptData().sessionId, peer->Id());
    EXPECT_EQ(peer->AcceptData().keyBlock, Bytes({0x00}));
    EXPECT_EQ(peer->AcceptFailure(), 0);
    EXPECT_EQ(peer->GetState(), TcpSession::kEstablished);
    EXPECT_EQ(session->GetSessionInfo().peerName, "127.0.0.1:" + std::to_string(server.TcpPort()));
    EXPECT_TRUE(session->IsPingTimerActive());
    EXPECT_TRUE(session->IsWatchdogActive());
}

TEST_F(SessionPairTest, APongFortyMillisecondsLaterIsASampleOfForty) {
    // This seeded sample makes the count 1, so waiting for 2 means the pong was measured. It also
    // lets the maximum be seen to move from 30 to 40.
    session->AddRoundTrip(30);
    const uint32_t totalBefore = session->RoundTripTotal();
    // The ping goes out in the pass that reaches 10 s.
    for (int i = 0; i < 10; ++i) {
        // Each second gets its own pass, and no pass follows the one that sends the ping. The
        // answer is thus still unread when the state is checked below.
        clock.Advance(1000);
        Pass();
    }
    ASSERT_EQ(session->GetPingState(), uint32_t{TestSession::kPingOutstanding});
    // Time moves before the next pass, so the pong is handled exactly 40 ms after its ping was
    // sent.
    clock.Advance(40);
    ASSERT_TRUE(PumpUntil([&] { return session->RoundTripCount() == 2; }));
    EXPECT_EQ(session->RoundTripMax(), 40u);
    EXPECT_EQ(session->RoundTripTotal(), totalBefore + 40);
    EXPECT_EQ(session->GetPingState(), uint32_t{TestSession::kPingIdle});
    EXPECT_EQ(session->MissedPings(), 0u);
    // The server's own ping was answered by the test session; its pong may
    // still be on the way when the session's own sample is taken.
    EXPECT_TRUE(PumpUntil([&] { return peer->RoundTripCount() == 1u; }));
    EXPECT_EQ(peer->RoundTripCount(), 1u);
}

TEST_F(SessionPairTest, APingTimerFiringWhileThePingIsUnansweredCountsOneMissedPing) {
    // With the server silent, the timer at 10 s sends a ping and the one at 20 s finds it still
    // outstanding. Only the second firing counts a miss, and no round trip is recorded.
    peer->SetSilent(true);
    AdvanceBy(clock, 10000);
    EXPECT_EQ(session->MissedPings(), 0u);
    AdvanceBy(clock, 10000);
    EXPECT_EQ(session->MissedPings(), 1u);
    EXPECT_EQ(session->RoundTripCount(), 0u);
}

TEST_F(SessionPairTest, TwentyFiveSecondsWithoutAMessageCallOnReceiveIdleOnceAndOneMessagePreventsIt) {
    // The watchdog judges whole periods of 25 s: it reports idle at the end of a period in which
    // nothing arrived. It is not a countdown restarted by each message.
    peer->SetSilent(true);
    AdvanceBy(clock, 25000);  // the offer arrived in this period
    EXPECT_EQ(session->receiveIdle, 0);
    AdvanceBy(clock, 25000);
    EXPECT_EQ(session->receiveIdle, 1);
    // One message within the next period.
    AdvanceBy(clock, 12000);
    peer->SetSilent(false);
    ASSERT_TRUE(peer->SendTimeReport(TimeValue(1, 2), 0, 0, 0, 0, 0));
    // Silence returns before the clock moves, which leaves the time report as the only message of
    // this period. The period is 12 s + 13 s = 25 s, so the count stays at 1 when it ends.
    peer->SetSilent(true);
    AdvanceBy(clock, 13000);
    EXPECT_EQ(session->receiveIdle, 1);
    AdvanceBy(clock, 25000);
    EXPECT_EQ(session->receiveIdle, 2);
}

TEST_F(SessionPairTest, DataMessagesCarryATrailingZeroAndAreCountedOnBothEnds) {
    const char text[] = {'a', 'b', 'c'};
    // Three bytes are passed and four travel, because the send appends a zero. The byte counters
    // below include that zero but not the frame header.
    ASSERT_TRUE(session->SendData(text, 3, RemoteSession::kChannelTcp));
    ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 1; }));
    EXPECT_EQ(peer->Received()[0], Bytes({'a', 'b', 'c', 0}));
    EXPECT_EQ(peer->TcpStatistics().Get(SessionStatistics::kDataMessagesReceived), 1u);
    EXPECT_EQ(peer->TcpStatistics().Get(SessionStatistics::kDataBytesReceived), 4u);
    EXPECT_EQ(session->TcpStatistics().Get(SessionStatistics::kBytesSent), 4u);
    EXPECT_EQ(session->TcpStatistics().Get(SessionStatistics::kWrittenAtOnce), 1u + 1u);  // the accept, the data
}

TEST_F(SessionPairTest, TheLargestDataMessageFitsTheDefaultMaximumAndOneByteMoreDoesNot) {
    // 16777216 bytes is 16 MiB, the default maximum. The limit applies to the payload with its
    // appended zero, so 16777215 + 1 just fits and 16777216 + 1 is refused.
    std::vector<uint8_t> bytes(16777216, 0x5A);
    EXPECT_FALSE(session->TcpSession::SendData(bytes.data(), 16777216));
    EXPECT_TRUE(session->TcpSession::SendData(bytes.data(), 16777215));
    // The same rule with a limit of 10: 9 + 1 fits, 10 + 1 does not.
    session->SetMaxMessageSize(10);
    EXPECT_TRUE(session->TcpSession::SendData(bytes.data(), 9));
    EXPECT_FALSE(session->TcpSession::SendData(bytes.data(), 10));
    // Only the two accepted sends arrive, so a refused send leaves nothing on the stream.
    ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 2; }));
    EXPECT_EQ(peer->Received()[0].size(), 16777216u);
    EXPECT_EQ(peer->Received()[1].size(), 10u);
}

TEST_F(SessionPairTest, TheQueueHighHookRunsOnceUntilTheQueueDrainedAndTheLowHookRan) {
    peer->StopReading();
    // 8 MiB is meant to exceed what the socket buffers take while the peer is not reading, so that
    // later messages have to queue behind it.
    std::vector<uint8_t> big(8 << 20, 1);
    ASSERT_TRUE(session->TcpSession::SendData(big.data(), static_cast<uint32_t>(big.size())));
    const uint8_t small[8] = {};
    auto queue = [&](int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(session->TcpSession::SendData(small, sizeof(small)));
    };
    queue(7999);
    // The count equals the small messages alone: the big one, already being written, is not part
    // of it.
    EXPECT_EQ(session->GetHandler().QueueCount(), 7999u);
    EXPECT_EQ(session->queueHigh, 0);
    // This is the 8000th queued message, the one that calls the high hook.
    queue(1);
    EXPECT_EQ(session->queueHigh, 1);
    // The queue grows to 9500, which stays below the 10000 messages at which sends start to be
    // dropped. The high hook stays quiet because the low hook has not run since.
    queue(1500);
    EXPECT_EQ(session->queueHigh, 1);
    EXPECT_EQ(session->queueLow, 0);

    peer->ResumeReading();
    ASSERT_TRUE(PumpUntil([&] { return session->GetHandler().QueueCount() == 0; }));
    EXPECT_EQ(session->queueLow, 1);
    EXPECT_EQ(session->queueHigh, 1);

    // A second crossing calls the high hook again.
    peer->StopReading();
    // 9501 is the big message plus 7999 + 1 + 1500 small ones. Waiting for them keeps the first
    // round's traffic out of the second.
    ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 9501; }));
    ASSERT_TRUE(session->TcpSession::SendData(big.data(), static_cast<uint32_t>(big.size())));
    queue(8000);
    EXPECT_EQ(session->queueHigh, 2);
    EXPECT_EQ(session->queueLow, 1);
}

TEST_F(SessionPairTest, ASecondDropIsCountedButNotLogged) {
    // The capture starts after the handshake, so that what was logged while connecting is not
    // among the entries compared at the end.
    logtest::LogCapture log;
    SetLogLevel(LL_All);
    peer->StopReading();
    std::vector<uint8_t> big(8 << 20, 1);
    ASSERT_TRUE(session->TcpSession::SendData(big.data(), static_cast<uint32_t>(big.size())));
    const uint8_t small[8] = {7, 9};
    // These sends fill the queue to its limit of 10000, and each of them still succeeds. The next
    // two are refused.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(session->TcpSession::SendData(small, sizeof(small)));
    EXPECT_FALSE(session->TcpSession::SendData(small, sizeof(small)));
    EXPECT_FALSE(session->TcpSession::SendData(small, sizeof(small)));
    EXPECT_EQ(session->TcpStatistics().Get(SessionStatistics::kDropped), 2u);
    // The totals are shared by sessions, so earlier tests may have added to them. Only a lower
    // bound can be checked here, unlike the session's own counter above.
    EXPECT_EQ(TcpSession::TcpTotals().dropped.load() >= 2u, true);
    const std::string ip = "127.0.0.1:" + std::to_string(server.TcpPort());
    // The first drop writes two lines. The second shows the message's first two bytes as
    // three-digit decimals, so 7 and 9 appear as 007 and 009.
    std::vector<std::string> expected = {
        "120 PLAT_NET TcpSession::TxMessage: TCP msg dropped. rc=0x8 state=4",
        "60 PLAT_NET TcpSession::TxMessage: byte0=007 byte1=009 ip=" + ip,
    };
    // Comparing the whole list also proves that the second drop added no line.
    EXPECT_EQ(log.Entries(), expected);
}

TEST_F(SessionPairTest, CloseNowSendsWhatGoesDropsTheRestAndClosesOnTheNextPass) {
    peer->StopReading();
    std::vector<uint8_t> chunk(65536, 3);
    int sent = 0;
    // Fill the kernel's buffers until messages queue, then queue a few more.
    while (session->TcpStatistics().Get(SessionStatistics::kQueued) < 20) {
        // The first byte numbers the message modulo 256, which lets the receiving end check the
        // order.
        chunk[0] = static_cast<uint8_t>(sent);
        ASSERT_TRUE(session->TcpSession::SendData(chunk.data(), static_cast<uint32_t>(chunk.size())));
        ++sent;
    }
    // Without a message left in the queue, the close would have nothing to drop and the checks
    // below would prove little.
    ASSERT_GT(session->GetHandler().QueueCount(), 0u);
    const uint8_t serverFlags = peer->Security().Flags();
    EXPECT_NE(serverFlags, 0);  // the offer was made

    // The first close empties the queue at once but leaves the closed hook to the next pass, so a
    // caller is not re-entered from within Close. Later calls return false, whichever argument
    // they pass.
    ASSERT_TRUE(session->Close(true));
    EXPECT_TRUE(session->IsStopping());
    EXPECT_FALSE(session->Close(true));
    EXPECT_FALSE(session->Close(false));
    EXPECT_EQ(session->GetHandler().QueueCount(), 0u);
    EXPECT_EQ(session->closed, 0);
    Pass();
    EXPECT_EQ(session->closed, 1);
    // These values were recorded inside the closed hook. They show that the state, the queue and
    // the timers are already settled when the hook runs, so a hook may rely on them.
    EXPECT_EQ(session->stateAtClose, uint32_t{TcpSession::kClosed});
    EXPECT_EQ(session->queueAtClose, 0u);
    EXPECT_FALSE(session->timersAtClose);
    EXPECT_EQ(session->Security().Flags(), 0);

    // The server reads what went out, in order, then sees the end.
    peer->ResumeReading();
    ASSERT_TRUE(PumpUntil([&] { return peer->IsClosed(); }));
    EXPECT_EQ(peer->ClosedCount(), 1u);
    EXPECT_EQ(peer->Security().Flags(), 0);
    const size_t arrived = peer->Received().size();
    // The counter includes the accept, which is not a data message, hence the 1 taken off.
    // Messages that were queued first and written later may raise the number that arrived.
    EXPECT_GE(arrived, size_t{session->TcpStatistics().Get(SessionStatistics::kWrittenAtOnce)} - 1);
    EXPECT_LT(arrived, static_cast<size_t>(sent));
    // Message 256 carries 0 again, which the cast of the index reproduces.
    for (size_t i = 0; i < arrived; ++i) EXPECT_EQ(peer->Received()[i][0], static_cast<uint8_t>(i));
    // 30 s is longer than both the ping interval and the idle period, so a timer left running
    // would show itself here.
    AdvanceBy(clock, 30000);
    EXPECT_EQ(session->closed, 1);
    EXPECT_EQ(session->receiveIdle, 0);
}

TEST_F(SessionPairTest, TheServerClosingEndsTheTestSessionOnce) {
    ASSERT_TRUE(peer->CloseNow());
    ASSERT_TRUE(PumpUntil([&] { return session->closed == 1; }));
    EXPECT_EQ(session->GetState(), uint32_t{TcpSession::kClosed});
    EXPECT_EQ(peer->ClosedCount(), 1u);
    // The clock passes the ping and idle intervals to show that no late event calls the closed
    // hook a second time.
    AdvanceBy(clock, 30000);
    EXPECT_EQ(session->closed, 1);
}

// The session's end of a connection whose other end is a raw socket.
class RawPeerTest : public ::testing::Test {
protected:
    // Connects a session to a listening loopback socket and accepts the other end as a plain
    // handle. The address is read back after binding so that the session can be given the actual
    // port.
    void SetUp() override {
        // Loop time restarts at 0 for each test. The golden ping below holds the loop clock's
        // value, so it would differ from run to run without this.
        QVThread::Current()->GetLoopClock().Reset();
        listener = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        QVInetAddress local = sessiontest::Loopback();
        ASSERT_EQ(QV_OS::Bind(listener, local.Record(), 16), 0);
        ASSERT_EQ(QV_OS::Listen(listener, 1), 0);
        QVInetAddress bound;
        uint32_t length = 16;
        QV_OS::GetSockName(listener, bound.MutableRecord(), &length);
        session.Assign(new TestSession());
        ASSERT_TRUE(session->ConnectTo(bound));
        ASSERT_TRUE(PumpUntil([&] { return session->connectStatus == 0; }));
        // The system completes the connection from the listen backlog, so the session can connect
        // first and this thread can accept afterwards without blocking.
        raw = QV_OS::Accept(listener, nullptr, nullptr);
        ASSERT_NE(raw, QV_OS::kInvalidSocket);
        // Drain reads until nothing is left, and on a blocking socket its last read would hang.
        QV_OS::SetSocketOption(raw, QV_OS::kKindNonBlocking, 1);
    }
    void TearDown() override {
        session.Reset();
        QV_OS::CloseSocket(raw, QV_OS::kCloseShutdownBoth);
        QV_OS::CloseSocket(listener, QV_OS::kCloseNoShutdown);
    }
    // What arrived at the raw end so far.
    Bytes Drain() {
        Bytes bytes;
        uint8_t buffer[256];
        // The loop ends on 0, the peer's end of stream, as well as on an error such as no data
        // waiting. Longer input is gathered in pieces of up to 256 bytes.
        for (int32_t n; (n = QV_OS::Recv(raw, buffer, sizeof(buffer), 0)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
        return bytes;
    }

    // Members are destroyed in reverse order, so the time source declared first outlives the
    // session.
    qvtest::ScopedTimeSource clock{100000};
    QV_OS::SocketHandle listener = QV_OS::kInvalidSocket;
    QV_OS::SocketHandle raw = QV_OS::kInvalidSocket;
    CountedRef<TestSession> session;
};

TEST_F(RawPeerTest, TenSecondsAfterConnectingAPingGoesOut) {
    AdvanceBy(clock, 9000);
    EXPECT_TRUE(Drain().empty());
    AdvanceBy(clock, 1000);
    // Magic, length 10, control ping of kind 0, session id 0, loop clock 10000 ms.
    const Bytes golden = {0x0D, 0xF0, 0x0A, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00};
    EXPECT_EQ(Drain(), golden);
}

TEST_F(RawPeerTest, AReceivedPingComesBackAsAPongWithItsPayload) {
    // The id is 0x0102 and the payload 0x3039, or 12345. Both are unlike the session's own values,
    // so an answer built from those would be noticed.
    const Bytes ping = {0x0D, 0xF0, 0x0A, 0x00, 0x01, 0x03, 0x00, 0x00, 0x02, 0x01, 0x39, 0x30, 0x00, 0x00};
    ASSERT_EQ(QV_OS::SendAll(raw, ping.data(), static_cast<int32_t>(ping.size()), 0), static_cast<int32_t>(ping.size()));
    Bytes answer;
    // TCP may deliver the answer in parts, so the pieces are collected until a full frame's length
    // is there.
    ASSERT_TRUE(PumpUntil([&] {
        Bytes more = Drain();
        answer.insert(answer.end(), more.begin(), more.end());
        return answer.size() >= ping.size();
    }));
    // Only the control type differs from the ping, 4 instead of 3.
    const Bytes pong = {0x0D, 0xF0, 0x0A, 0x00, 0x01, 0x04, 0x00, 0x00, 0x02, 0x01, 0x39, 0x30, 0x00, 0x00};
    EXPECT_EQ(answer, pong);
    EXPECT_EQ(session->TcpStatistics().Get(SessionStatistics::kMessagesReceived), 1u);
    EXPECT_EQ(session->TcpStatistics().Get(SessionStatistics::kDataMessagesReceived), 0u);
}

TEST_F(RawPeerTest, ThePeersCloseClosesTheSessionWithItsTimers) {
    QV_OS::CloseSocket(raw, QV_OS::kCloseShutdownBoth);
    // TearDown closes this handle too. Clearing it keeps a descriptor number that the system may
    // have reused from being closed there.
    raw = QV_OS::kInvalidSocket;
    ASSERT_TRUE(PumpUntil([&] { return session->closed == 1; }));
    EXPECT_FALSE(session->timersAtClose);
    EXPECT_EQ(session->stateAtClose, uint32_t{TcpSession::kClosed});
}

TEST_F(RawPeerTest, ControlMessagesGoOutWithTheSessionsIdsAsGoldenFrames) {
    session->GetSessionInfo().ownId = 0x0304;
    ASSERT_TRUE(session->SendUdpProbeReply());
    ASSERT_TRUE(session->SendTextPair("ab", 0x01020304, "c", 0xBEEF));
    Bytes arrived;
    ASSERT_TRUE(PumpUntil([&] {
        Bytes more = Drain();
        arrived.insert(arrived.end(), more.begin(), more.end());
        // The two frames take 11 + 25 = 36 bytes.
        return arrived.size() >= 36;
    }));
    // The own id 0x0304 goes out as 04 03. Each text is preceded by its length in four bytes and
    // has no trailing zero, so the second frame's length is 4 + 4 + 2 + 4 + 4 + 1 + 2 = 21, or
    // 0x15.
    const Bytes golden = {
        // Probe reply: own id and a 0 byte.
        0x0D, 0xF0, 0x07, 0x00, 0x01, 0x02, 0x00, 0x00, 0x04, 0x03, 0x00,
        // Text pair: "ab", the value, "c", the 16-bit value.
        0x0D, 0xF0, 0x15, 0x00, 0x01, 0x06, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a', 'b', 0x04, 0x03, 0x02, 0x01,
        0x01, 0x00, 0x00, 0x00, 'c', 0xEF, 0xBE};
    EXPECT_EQ(arrived, golden);
}

TEST_F(RawPeerTest, AStreamThatCannotBeReadIsReportedAndEndsTheSession) {
    // The first two bytes differ from the magic 0D F0 that starts a frame.
    const Bytes garbage = {0xAB, 0xCD, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(QV_OS::SendAll(raw, garbage.data(), static_cast<int32_t>(garbage.size()), 0),
              static_cast<int32_t>(garbage.size()));
    ASSERT_TRUE(PumpUntil([&] { return !session->readErrors.empty(); }));
    EXPECT_NE(session->readErrors[0], 0);
    ASSERT_TRUE(PumpUntil([&] { return session->closed == 1; }));
    EXPECT_EQ(session->TcpStatistics().Get(SessionStatistics::kMessagesReceived), 0u);
}

TEST_F(RawPeerTest, AHookThatClosesTheSessionEndsItWithoutAReadError) {
    // The test session's data hook will close the session from inside message processing, while
    // later input may already be buffered.
    session->closeOnData = true;
    // Two data messages in one write: the first one closes the session.
    const Bytes frames = {0x0D, 0xF0, 0x06, 0x00, 0x00, 0x07, 0x00, 0x00, 'a', 0x00,
                          0x0D, 0xF0, 0x06, 0x00, 0x00, 0x07, 0x00, 0x00, 'b', 0x00};
    ASSERT_EQ(QV_OS::SendAll(raw, frames.data(), static_cast<int32_t>(frames.size()), 0),
              static_cast<int32_t>(frames.size()));
    ASSERT_TRUE(PumpUntil([&] { return session->closed == 1; }));
    // A further pass gives the second message, or a second close, the chance to appear if either
    // were still pending.
    Pass();
    EXPECT_EQ(session->received, std::vector<Bytes>({{'a', 0}}));
    EXPECT_TRUE(session->readErrors.empty());
    EXPECT_EQ(session->closed, 1);
}

TEST_F(RawPeerTest, TheConnectingTickRunsEveryFiveSecondsOnlyInStateOne) {
    // The session is already connected, so the state is set by hand. Two ticks then fall into the
    // 10 s.
    session->SetState(TcpSession::kStateOne);
    session->StartConnectingTick();
    AdvanceBy(clock, 10000);
    EXPECT_EQ(session->connectingTicks, 2);
    session->SetState(TcpSession::kConnected);
    AdvanceBy(clock, 10000);
    EXPECT_EQ(session->connectingTicks, 2);
    // Leaving the state only silences the hook while the timer keeps running. Closing the session
    // is what stops it.
    EXPECT_TRUE(session->IsConnectingTickActive());
    session->Close(true);
    Pass();
    EXPECT_FALSE(session->IsConnectingTickActive());
}

TEST_F(RawPeerTest, SetPeerAddressSetsTheTcpSocketsRemoteAddress) {
    const QVInetAddress other = sessiontest::Loopback(4242);
    // Only the address stored in the handler's socket is checked, and nothing is sent to it.
    session->SetPeerAddress(other);
    EXPECT_TRUE(session->GetHandler().GetSocket().RemoteAddress().Equals(other));
}

}  // namespace
