/*
 * Checks the byte layout of session control messages and how their readers treat damaged input.
 * Messages from the Session builders are framed through a fake socket and compared with fixed
 * bytes, while raw frames and hand-made payloads go the other way into the Session readers.
 * Replaced global allocation functions record the largest request, so a test can show that a huge
 * length was refused before memory was asked for. That record, the thread's loop clock and the log
 * outlive a single check, so each is reset before the code that depends on it runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVNetwork/libSession/MessageStreamFramer.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"
#include "Platform/QVNetwork/libSession/tests/FakeSocket.h"
#include "Testing/Support/ScopedTimeSource.h"

// The largest block asked of the heap, to see that no large allocation
// happens before a length from the wire is checked.
std::atomic<size_t> g_largestAllocation{0};

// These replace the global allocation functions with malloc and free, which
// the compiler takes for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    // A failed exchange reloads largest with the current record, so the loop ends once this size
    // is stored or another thread has stored one at least as big. A plain store could overwrite a
    // larger value.
    size_t largest = g_largestAllocation.load();
    while (size > largest && !g_largestAllocation.compare_exchange_weak(largest, size)) {}
    // malloc(0) may return null, which here would be taken for exhausted memory and throw, so an
    // empty request asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The nothrow form needs its own counting, or a large request made through it would go unseen. The
// default array forms forward to these functions and are counted too.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    size_t largest = g_largestAllocation.load();
    while (size > largest && !g_largestAllocation.compare_exchange_weak(largest, size)) {}
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
// The size is ignored because free needs only the pointer. Every form must release with free,
// since every block came from malloc.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Bytes = std::vector<uint8_t>;
using Framer = MessageStreamFramerOf<FakeSocket>;

// The frame a TCP sender writes for a message.
Bytes Framed(const CountedRef<MsgBuffer>& message) {
    FakeSocket socket;
    Framer framer;
    // SetMessage gets its own counted reference, so the caller's message stays usable after
    // framing.
    EXPECT_TRUE(framer.SetMessage(CountedRef<MsgBuffer>(message)));
    EXPECT_EQ(framer.WriteCurrent(socket), 2);
    return socket.written;
}

// The message a TCP receiver cuts from raw bytes.
CountedRef<MsgBuffer> Parsed(const Bytes& frame) {
    FakeSocket socket;
    socket.Arrive(frame);
    Framer framer;
    int32_t status = 0;
    EXPECT_EQ(framer.ReadCurrent(socket, &status), 2);
    CountedRef<MsgBuffer> message;
    framer.TakeMessage(&message);
    return message;
}

// A received message holding exactly `payload`.
CountedRef<MsgBuffer> Received(const Bytes& payload) {
    CountedRef<MsgBuffer> message(new MsgBuffer(static_cast<uint32_t>(payload.size())));
    message->Write(payload.data(), static_cast<uint32_t>(payload.size()));
    message->Commit();
    // Reading starts at m_dataOffset, so it is put back to the first byte after the write.
    message->m_dataOffset = 0;
    return message;
}

// The calling thread's loop clock on a clock the test sets.
class LoopClockTest : public ::testing::Test {
protected:
    // The clock member is built before SetUp runs, so the reset already happens on the test's time
    // source. Loop time then counts from zero and not from 5000.
    void SetUp() override { QVThread::Current()->GetLoopClock().Reset(); }
    qvtest::ScopedTimeSource clock{5000};
};

TEST_F(LoopClockTest, PingCarriesTheLoopClockAndFramesAsGiven) {
    clock.Advance(12345);  // no pass has measured: the time since the last sample counts
    CountedRef<MsgBuffer> ping;
    ASSERT_TRUE(Session::BuildPing(&ping, 0x0102));
    EXPECT_EQ(ping->Block()->Capacity(), 11u);
    EXPECT_EQ(ping->Length(), 6u);
    // The payload is a two-byte id and a four-byte time, both low byte first: 0x0102 gives 02 01
    // and 12345 (0x3039) gives 39 30 00 00. The length field, 0A 00, counts what follows the first
    // four bytes: four more header bytes and six of payload make 10.
    const Bytes golden = {0x0D, 0xF0, 0x0A, 0x00, 0x01, 0x03, 0x00, 0x00, 0x02, 0x01, 0x39, 0x30, 0x00, 0x00};
    EXPECT_EQ(Framed(ping), golden);
    CountedRef<MsgBuffer> parsed = Parsed(golden);
    EXPECT_EQ(parsed->m_control, 1);
    EXPECT_EQ(parsed->m_msgType, Session::CT_Ping);
    uint16_t id = 0;
    uint32_t roundTrip = 99;
    // The ping's own bytes serve as the pong, since both carry id and send time. Sent at 12345 and
    // read at 12385, it gives a round trip of 40.
    clock.Advance(40);
    ASSERT_TRUE(Session::ReadPong(*parsed, &id, &roundTrip));
    EXPECT_EQ(id, 0x0102);
    EXPECT_EQ(roundTrip, 40u);
}

TEST_F(LoopClockTest, WholeMillisecondsSurviveAMeasuredPass) {
    clock.Advance(4007);
    QVThread::Current()->GetLoopClock().Update();
    EXPECT_EQ(Session::LoopClockMilliseconds(), 4007u);
    clock.Advance(1);
    EXPECT_EQ(Session::LoopClockMilliseconds(), 4008u);
}

TEST_F(LoopClockTest, PongsFromTheFutureOrOlderThanAMinuteAreRefused) {
    // Starting well past a minute keeps now - 60001 from wrapping below zero; it comes to 39999.
    clock.Advance(100000);
    const uint32_t now = Session::LoopClockMilliseconds();
    struct Case {
        uint32_t sent;
        bool taken;
    } cases[] = {
        {now - 40, true}, {now, true}, {now - 60000, true}, {now - 60001, false}, {now + 1, false}, {now + 5000, false},
    };
    // Both ends of the accepted range are covered: an age of 0 and of 60000 pass, 60001 fails. A
    // send time one millisecond ahead would give an unsigned age of 4294967295, so it must be
    // refused as well.
    for (const Case& c : cases) {
        CountedRef<MsgBuffer> pong = Received({0x02, 0x01, static_cast<uint8_t>(c.sent), static_cast<uint8_t>(c.sent >> 8),
                                               static_cast<uint8_t>(c.sent >> 16), static_cast<uint8_t>(c.sent >> 24)});
        uint16_t id = 0;
        uint32_t roundTrip = 0;
        EXPECT_EQ(Session::ReadPong(*pong, &id, &roundTrip), c.taken) << now - c.sent;
    }
    // The id is complete but only one byte of the time is there.
    CountedRef<MsgBuffer> shortPong = Received({0x02, 0x01, 0x00});
    uint16_t id = 0;
    uint32_t roundTrip = 0;
    EXPECT_FALSE(Session::ReadPong(*shortPong, &id, &roundTrip));
}

TEST(ControlMessages, OfferAndAcceptGoldenFrames) {
    SessionSecurity server;
    CountedRef<MsgBuffer> offer;
    ASSERT_TRUE(Session::BuildOffer(&offer, 7, 0x01020304, 500, server));
    const Bytes offerFrame = {0x0D, 0xF0, 0x18, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x04, 0x03, 0x02, 0x01, 0xF4, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Framed(offer), offerFrame);

    // The client reads the offer from the raw bytes and answers.
    CountedRef<MsgBuffer> received = Parsed(offerFrame);
    EXPECT_EQ(received->m_msgType, Session::CT_SessionOffer);
    uint16_t sessionId = 0;
    uint32_t seconds = 0;
    uint32_t milliseconds = 0;
    CountedRef<MsgBuffer> block;
    uint32_t length = 0;
    // Each read continues where the last one stopped, so these three must run in payload order:
    // id, times, then the length-prefixed block.
    ASSERT_TRUE(Session::ReadId(*received, &sessionId));
    ASSERT_TRUE(Session::ReadOfferTimes(*received, &seconds, &milliseconds));
    ASSERT_TRUE(Session::ParseEncryption(*received, &block, &length));
    EXPECT_EQ(sessionId, 7);
    EXPECT_EQ(seconds, 0x01020304u);
    EXPECT_EQ(milliseconds, 500u);
    EXPECT_EQ(length, 1u);
    SessionSecurity client;
    EXPECT_TRUE(client.AcceptOffer(block.Get()));

    CountedRef<MsgBuffer> accept;
    // The wire order differs from the argument order: 0x0A0B0C0D and 7 are written before 0x0102,
    // and the security block comes last.
    ASSERT_TRUE(Session::BuildAccept(&accept, 0, 0x0102, 0x0A0B0C0D, 7, client));
    const Bytes acceptFrame = {0x0D, 0xF0, 0x1A, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x00,
                               0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Framed(accept), acceptFrame);
    EXPECT_EQ(Parsed(acceptFrame)->m_msgType, Session::CT_SessionAccept);
}

TEST(ControlMessages, ProbesTimeReportsAndTextPairsRoundTrip) {
    CountedRef<MsgBuffer> probe;
    ASSERT_TRUE(Session::BuildUdpProbe(&probe, 0x0304));
    EXPECT_EQ(Bytes(probe->Data(), probe->Data() + probe->Length()), Bytes({0x04, 0x03, 0x00}));
    EXPECT_EQ(probe->m_msgType, Session::CT_UdpProbe);
    CountedRef<MsgBuffer> reply;
    ASSERT_TRUE(Session::BuildUdpProbeReply(&reply, 9));
    EXPECT_EQ(reply->m_msgType, Session::CT_UdpProbeReply);
    // Built messages are read back from the start, as a receiver would.
    reply->m_dataOffset = 0;
    uint16_t id = 0;
    ASSERT_TRUE(Session::ReadId(*reply, &id));
    EXPECT_EQ(id, 9);

    CountedRef<MsgBuffer> report;
    ASSERT_TRUE(Session::BuildTimeReport(&report, TimeValue(1700000000, 250), 1, 2, 3, 0xFFFFFFFF, 0x55));
    EXPECT_EQ(report->Length(), 27u);
    report->m_dataOffset = 0;
    TimeValue time;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(Session::ReadTimeReport(*report, &time, &a, &b, &c, &d, &id));
    EXPECT_EQ(time.Seconds(), 1700000000);
    EXPECT_EQ(time.Milliseconds(), 250);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    EXPECT_EQ(id, 0x55);
    // Only 20 of the 27 bytes are kept, so the reader runs out before the last fields.
    CountedRef<MsgBuffer> shortReport = Received(Bytes(report->Data(), report->Data() + 20));
    EXPECT_FALSE(Session::ReadTimeReport(*shortReport, &time, &a, &b, &c, &d, &id));

    CountedRef<MsgBuffer> pair;
    ASSERT_TRUE(Session::BuildTextPair(&pair, "first", 42, "", 0xBEEF));
    // Two four-byte text lengths, five letters, a 32-bit and a 16-bit value make 8 + 5 + 4 + 2 =
    // 19; the capacity is one more.
    EXPECT_EQ(pair->Block()->Capacity(), 20u);
    pair->m_dataOffset = 0;
    std::string first, second;
    uint32_t value = 0;
    uint16_t value16 = 0;
    ASSERT_TRUE(Session::ReadTextPair(*pair, &first, &value, &second, &value16));
    EXPECT_EQ(first, "first");
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(second, "");
    EXPECT_EQ(value16, 0xBEEF);
}

TEST(ControlMessages, TextLengthsFromTheWireAreCheckedBeforeAnyAllocation) {
    // Five letters follow the length. 0xFFFFFFFF would wrap to a small number if a few bytes were
    // added to it, 0x10000000 asks for 256 MB, and 6 is just one too many.
    for (uint32_t length : {0xFFFFFFFFu, 0x10000000u, 6u}) {
        CountedRef<MsgBuffer> pair = Received({static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                               static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24),
                                               'a', 'b', 'c', 'd', 'e'});
        std::string first = "kept", second;
        uint32_t value = 0;
        uint16_t value16 = 0;
        // Cleared after the test's own buffers exist, so that the record covers the call. The 4096
        // limit leaves room for small incidental allocations.
        g_largestAllocation = 0;
        EXPECT_FALSE(Session::ReadTextPair(*pair, &first, &value, &second, &value16)) << length;
        EXPECT_LT(g_largestAllocation.load(), 4096u) << length;
        // A refused length must leave the caller's string as it was.
        EXPECT_EQ(first, "kept");
    }
}

class ParseEncryptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        logtest::ResetLog();
        // The fixture holds a reference to the sink until after TearDown has reset the log, so the
        // registered pointer stays valid throughout.
        sink.Assign(new logtest::RecordingSink());
        ASSERT_EQ(AddLogSink(sink.Get()), 0);
        SetLogLevel(LL_All);
    }
    void TearDown() override { logtest::ResetLog(); }

    CountedRef<logtest::RecordingSink> sink;
};

TEST_F(ParseEncryptionTest, LengthsAreCheckedBeforeTheBlockIsMade) {
    // The first two rows straddle the limit: 0x28000001 (671088641) is a bad length, while
    // 0x28000000 (671088640) passes that check and fails only because ten bytes follow. Three
    // bytes cannot hold a length and are logged as 0, yet a complete length of 0 is valid and
    // gives an empty block. In the last row the byte beyond the stated two is left out of the
    // block.
    struct Case {
        Bytes bytes;
        bool ok;
        uint32_t length;
        const char* log;
    } cases[] = {
        {{0x01, 0x00, 0x00, 0x28}, false, 0, "Session::ParseEncryption -- Bad blockLen = 671088641"},
        {{0x00, 0x00, 0x00, 0x28, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, 0,
         "Session::ParseEncryption -- Truncated packet = 671088640"},
        {{0x00, 0x00, 0x00}, false, 0, "Session::ParseEncryption -- Bad blockLen = 0"},
        {{0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB}, false, 0, "Session::ParseEncryption -- Truncated packet = 3"},
        {{0x00, 0x00, 0x00, 0x00}, true, 0, nullptr},
        {{0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}, true, 2, nullptr},
    };
    for (const Case& c : cases) {
        CountedRef<MsgBuffer> message = Received(c.bytes);
        CountedRef<MsgBuffer> block;
        // The start value matches no expected length, so a success that failed to set it would
        // show.
        uint32_t length = 99;
        // The sink gathers texts over all cases, so each case compares with the count before its
        // own call.
        size_t logged = sink->Texts().size();
        g_largestAllocation = 0;
        EXPECT_EQ(Session::ParseEncryption(*message, &block, &length), c.ok);
        EXPECT_LT(g_largestAllocation.load(), 4096u);
        std::vector<std::string> texts = sink->Texts();
        if (c.log != nullptr) {
            // This must stop the test on a mismatch, because back() on an empty list is undefined.
            ASSERT_EQ(texts.size(), logged + 1);
            EXPECT_EQ(texts.back(), c.log);
            EXPECT_EQ(sink->Entries().back()->level, LL_Error);
        } else {
            EXPECT_EQ(texts.size(), logged);
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(block->Length(), c.length);
        }
    }
}

}  // namespace
