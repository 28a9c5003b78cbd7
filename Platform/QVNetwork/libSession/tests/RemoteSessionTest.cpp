/*
 * Checks how a session picks TCP or UDP for a send, what its statistics count, when its timed
 * report comes, and how SessionRef and the session info record behave. The routing tests bring up
 * TCP and then UDP between a session and a peer, send, and judge the result by the change in the
 * message counters. The statistics tests replace the time source and move it by hand, so a minute
 * passes without waiting. Timers and arrivals need passes of the loop, which AdvanceBy, Pass and
 * PumpUntil run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/SessionRef.h"
#include "Platform/QVNetwork/libSession/tests/SessionTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sessiontest::AdvanceBy;
using sessiontest::Pass;
using sessiontest::PumpUntil;
using sessiontest::TestSession;

using RoutingTest = sessiontest::UdpSideTest;

// Where a send went: the messages counted per channel after it.
struct Counted {
    uint32_t tcp;
    uint32_t udp;
};

// The counters only grow over a session's life, so one snapshot says little; a caller takes one
// before and one after a send and compares them.
Counted SentCounts(TestSession& session) {
    return {session.TcpStatistics().Get(SessionStatistics::kMessagesSent),
            session.Udp().UdpStatistics().Get(SessionStatistics::kMessagesSent)};
}

TEST_F(RoutingTest, EachChannelGoesWhereTheUdpSideAllows) {
    Establish();
    BringUpUdp();
    // A second connection whose session has no UDP side.
    CountedRef<TestSession> plain(new TestSession());
    // Only TCP is brought up for this session, so a send that insists on UDP has nowhere to go and
    // must fail.
    ASSERT_TRUE(plain->ConnectTo(server.TcpAddress()));
    ASSERT_TRUE(PumpUntil([&] { return plain->GetState() == TcpSession::kEstablished; }));
    // Channel 0 is expected on TCP in all three states. Channels 1 and 7 stay on UDP even when it
    // is lost and fail without a UDP side. Channel 2 is the one that falls back: UDP when up, TCP
    // when lost or absent.
    enum Side { kUp, kLost, kNone };
    // Where the message is counted: 'T' TCP, 'U' UDP, '-' nowhere (failed).
    struct Case {
        Side side;
        uint32_t channel;
        char counted;
    } cases[] = {
        {kUp, 0, 'T'},   {kUp, 1, 'U'},   {kUp, 2, 'U'},   {kUp, 7, 'U'},
        {kLost, 0, 'T'}, {kLost, 1, 'U'}, {kLost, 2, 'T'}, {kLost, 7, 'U'},
        {kNone, 0, 'T'}, {kNone, 1, '-'}, {kNone, 2, 'T'}, {kNone, 7, '-'},
    };
    for (const Case& c : cases) {
        TestSession& target = c.side == kNone ? *plain : *session;
        // The rows share one session, so its UDP state is set again for each row; otherwise a row
        // would run in the state the row before it left.
        if (c.side == kUp) session->Udp().SetState(UdpSession::kUp);
        if (c.side == kLost) session->Udp().SetState(UdpSession::kLost);
        for (bool asMessage : {false, true}) {
            const Counted before = SentCounts(target);
            const bool sent = asMessage ? target.SendMessage(sessiontest::DataMessage({1, 2}), c.channel)
                                        : target.SendData("0123456789", 10, c.channel);
            const Counted after = SentCounts(target);
            // A '?' stands for a send that reported success but moved no counter; no row expects
            // it, so it fails. UDP is looked at first, so a send counted on both channels reads as
            // 'U' and is caught by the sum below.
            const char where = !sent ? '-' : after.udp != before.udp ? 'U' : after.tcp != before.tcp ? 'T' : '?';
            EXPECT_EQ(where, c.counted) << "side " << c.side << " channel " << c.channel << " message " << asMessage;
            EXPECT_LE(after.tcp - before.tcp + after.udp - before.udp, 1u);
        }
    }
    plain->Close(true);
    Pass();
}

TEST_F(RoutingTest, SendDataOfTenBytesCountsElevenAndSendMessageCountsTheChain) {
    Establish();
    BringUpUdp();
    // The totals belong to the class and may already hold bytes of other sessions, so only the
    // difference is compared.
    const uint32_t totalBefore = RemoteSession::RemoteTotals().tcpBytesSent.load();
    ASSERT_TRUE(session->SendData("0123456789", 10, RemoteSession::kChannelTcp));
    // The ten characters travel with a closing zero byte, which the peer's received bytes below
    // also show: 10 + 1 = 11.
    EXPECT_EQ(session->TcpStatistics().Get(SessionStatistics::kBytesSent), 11u);
    EXPECT_EQ(session->TcpStatistics().Get(SessionStatistics::kMessagesSent), 1u);
    EXPECT_EQ(RemoteSession::RemoteTotals().tcpBytesSent.load() - totalBefore, 11u);
    EXPECT_EQ(session->sendData.back(), (sessiontest::SendRecord{10, 11}));

    CountedRef<MsgBuffer> head = sessiontest::DataMessage({1, 2, 3});
    // The chain is 3 + 2 = 5 bytes. The send record keeps the head's own length and the counted
    // total apart, hence {3, 5}, and the peer gets the chain as one message.
    head->SetNext(sessiontest::DataMessage({4, 5}).Get(), false);
    ASSERT_TRUE(session->SendMessage(head, RemoteSession::kChannelUdpWhenUp));
    EXPECT_EQ(session->Udp().UdpStatistics().Get(SessionStatistics::kBytesSent), 5u);
    EXPECT_EQ(session->sendData.back(), (sessiontest::SendRecord{3, 5}));
    ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 2; }));
    // The channels race: either may arrive first.
    std::vector<Bytes> received = peer->Received();
    // Sorting gives a fixed order whichever message came first: the chain starts with 1, the text
    // with '0', which is 48.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, std::vector<Bytes>({{1, 2, 3, 4, 5}, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0}}));
    EXPECT_EQ(peer->Udp().UdpStatistics().Get(SessionStatistics::kDataBytesReceived), 5u);
}

class StatisticsTest : public ::testing::Test {
protected:
    // Starting at 65000 puts the first report at 65000 + 60000 = 125000, and leaves room below it
    // for the test that sets the clock back.
    qvtest::ScopedTimeSource clock{65000};
};

TEST_F(StatisticsTest, TheDefaultReportIsMadeOnceSixtySecondsAfterConstruction) {
    CountedRef<TestSession> session(new TestSession());
    session->AddRoundTrip(30);
    session->AddRoundTrip(50);
    session->CountMissedPing();
    // This stops at 124000, one second short of the report; the next 1000 ms reach it.
    AdvanceBy(clock, 59000);
    EXPECT_TRUE(session->reportTicks.empty());
    AdvanceBy(clock, 1000);
    ASSERT_EQ(session->reportTicks.size(), 1u);
    EXPECT_EQ(session->reportTimes[0], 125000u);
    EXPECT_EQ(session->reportTicks[0], 60000u);
    EXPECT_FALSE(session->IsReportEnabled());
    const SessionStatistics& tcp = session->TcpStatistics();
    EXPECT_EQ(tcp.Get(SessionStatistics::kRoundTripCount), 2u);
    // 30 + 50 = 80 over two round trips gives the average of 40.
    EXPECT_EQ(tcp.Get(SessionStatistics::kRoundTripTotal), 80u);
    EXPECT_EQ(tcp.Get(SessionStatistics::kRoundTripAverage), 40u);
    EXPECT_EQ(tcp.Get(SessionStatistics::kRoundTripMax), 50u);
    EXPECT_EQ(tcp.Get(SessionStatistics::kMissedPings), 1u);
    EXPECT_EQ(tcp.Get(SessionStatistics::kQueueDepth), 0u);
    EXPECT_EQ(session->lastUdpStatistics, nullptr);
    // The default is a single report, so three more minutes must not add another.
    AdvanceBy(clock, 180000, 5000);
    EXPECT_EQ(session->reportTicks.size(), 1u);
}

TEST_F(StatisticsTest, AClockThatWentBackAddsTheWrapOfTheReportClock) {
    CountedRef<TestSession> session(new TestSession());
    clock.Set(100);
    // A clock lower than the last report is taken as one that wrapped at 0xFFFF: 100 + 65535 -
    // 65000 = 635 ticks.
    EXPECT_EQ(session->TicksSinceReport(), 100u + 0xFFFFu - 65000u);
    // The timers see the step as a long one: the report is due at once.
    Pass();
    Pass();
    ASSERT_EQ(session->reportTicks.size(), 1u);
    EXPECT_EQ(session->reportTicks[0], 100u + 0xFFFFu - 65000u);
    // Making the report restarts the count from the current clock.
    EXPECT_EQ(session->TicksSinceReport(), 0u);
}

TEST(SessionStatisticsFields, FieldsByIndexClearAndReset) {
    SessionStatistics stats;
    for (uint32_t i = 0; i < SessionStatistics::kFieldCount; ++i) {
        // Storing index + 1 gives each field its own nonzero value, so a mixed-up index shows:
        // field 14 holds 15.
        stats.Add(static_cast<SessionStatistics::Field>(i), i + 1);
    }
    EXPECT_EQ(stats.Get(0), 1u);
    EXPECT_EQ(stats.Get(14), 15u);
    EXPECT_EQ(stats.Get(15), 0u);
    EXPECT_EQ(stats.Get(0xFFFFFFFF), 0u);
    stats.Clear(3);
    // An index past the last field is ignored by Clear and reads as zero in Get; field 4 must
    // still hold its 5 afterwards.
    stats.Clear(99);
    EXPECT_EQ(stats.Get(3), 0u);
    EXPECT_EQ(stats.Get(4), 5u);
    SessionStatistics copy = stats;
    stats.Reset();
    for (uint32_t i = 0; i < SessionStatistics::kFieldCount; ++i) EXPECT_EQ(stats.Get(i), 0u);
    EXPECT_EQ(copy.Get(14), 15u);
}

TEST(SessionReferences, ARefHoldsTheSessionAndMarksItselfItsHolder) {
    qvtest::ScopedTimeSource clock{1000};
    bool destroyed = false;
    // The flag lives outside the object, so the test can see the destruction without touching
    // freed memory.
    struct Watched : TestSession {
        explicit Watched(bool* flag) : m_flag(flag) {}
        ~Watched() override { *m_flag = true; }
        bool* m_flag;
    };
    // A new session has a count of zero and no owner; the first SessionRef takes it over, and the
    // last one to let go deletes it.
    auto* session = new Watched(&destroyed);
    EXPECT_EQ(session->GetRefCount(), 0);
    {
        SessionRef first(session);
        EXPECT_EQ(session->GetRefCount(), 1);
        EXPECT_EQ(session->Holder(), &first);
        SessionRef second = first;
        EXPECT_EQ(session->GetRefCount(), 2);
        EXPECT_EQ(session->Holder(), &second);
        first.Reset();
        // The holder stays the one that still holds it.
        EXPECT_EQ(session->Holder(), &second);
        EXPECT_EQ(session->GetRefCount(), 1);
        // The alias makes this an assignment of a ref to itself, which must not drop the count to
        // zero on the way and delete the session.
        SessionRef& same = second;
        second = same;
        EXPECT_EQ(session->GetRefCount(), 1);
        second.Reset();
        EXPECT_TRUE(destroyed);
    }
    EXPECT_TRUE(destroyed);

    bool otherDestroyed = false;
    auto* a = new Watched(&otherDestroyed);
    bool bDestroyed = false;
    auto* b = new Watched(&bDestroyed);
    SessionRef ref(a);
    // Putting another session into a ref releases the one it held, here its last reference, and
    // marks the ref as the new one's holder.
    ref.Reset(b);
    EXPECT_TRUE(otherDestroyed);
    EXPECT_EQ(b->Holder(), &ref);
    ref.Reset();
    EXPECT_TRUE(bDestroyed);
}

TEST(SessionInfoRecord, ANewSessionIsUnknownWithTheWallTimeOfItsCreation) {
    qvtest::ScopedWallClock wall{1797170709250ULL};
    qvtest::ScopedTimeSource clock{1000};
    CountedRef<TestSession> session(new TestSession());
    const SessionInfo& info = session->GetSessionInfo();
    EXPECT_EQ(info.ownId, 0);
    EXPECT_EQ(info.sessionId, 0);
    EXPECT_EQ(info.userName, "unknown");
    EXPECT_EQ(info.owner, &info);
    // The wall time of 1797170709250 ms is split into 1797170709 whole seconds and the remaining
    // 250 ms.
    EXPECT_EQ(info.creationSeconds, 1797170709u);
    EXPECT_EQ(info.creationMilliseconds, 250u);
    EXPECT_EQ(info.serverSeconds, 0u);
    // The session and its UDP side point to the same record, not to copies, so a change through
    // one is seen by the other.
    EXPECT_EQ(session->Udp().Info(), &info);
    EXPECT_EQ(session->Info(), &info);
}

}  // namespace
