/*
 * Drives the stream framer and its handler over a scripted fake socket and compares exact bytes,
 * return values and status codes. Input is put in with Arrive and pulled by ReceiveNext or OnRead,
 * ending in OnMessage or OnReceiveError; output enters through SetMessage or Send and shows up in
 * the socket's written bytes. On both paths 2 means a message was completed, 1 that the socket has
 * to be waited for, and 0 that the path failed. Many tests build their input with WrittenFrame, so
 * with the writer itself; the golden test ties both directions to literal bytes. The TransmitQueue
 * tests fill and drain the send queue and check its marks and flags.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVNetwork/libSession/MessageStreamFramer.h"
#include "Platform/QVNetwork/libTransport/QVServiceHandlerImpl.h"
#include "Platform/QVNetwork/libSession/tests/FakeSocket.h"
#include "Platform/QVNetwork/libSession/tests/TestMessages.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Framer = MessageStreamFramerOf<FakeSocket>;

// A handler over the fake socket that records what its hooks see.
class RecordingHandler : public QVServiceHandlerImpl<FakeSocket, Framer> {
public:
    // These tests check framing, not yielding: the work budget never runs
    // out, however slow the machine, so one read event does all its work.
    explicit RecordingHandler(uint32_t capacity = 10) : QVServiceHandlerImpl(capacity) { SetIoBudget(kNoBudgetEnd); }
    static constexpr uint64_t kNoBudgetEnd = uint64_t{1} << 60;

    // Keeps a counted reference, so the buffer stays valid after the callback and Payload can read
    // it at the end of a test.
    void OnMessage(CountedRef<MsgBuffer>& message) override { messages.push_back(message); }
    void OnReceiveError(int32_t status, const QVInetAddress&) override { errors.push_back(status); }
    void OnClosed() override { ++closed; }
    void OnTransmitQueueHigh() override { ++highs; }
    void OnTransmitQueueLow() override { ++lows; }

    // Copies the head buffer without following a chain. at() throws when too few messages were
    // delivered, so a missing message fails the test instead of reading past the vector.
    Bytes Payload(size_t index) const {
        const MsgBuffer& m = *messages.at(index);
        return Bytes(m.Data(), m.Data() + m.Length());
    }

    std::vector<CountedRef<MsgBuffer>> messages;
    std::vector<int32_t> errors;
    int closed = 0;
    int highs = 0;
    int lows = 0;
};

// A framer whose allocations fail.
class StarvedFramer : public Framer {
public:
    uint8_t* AllocateReceiveBuffer(uint32_t) override { return nullptr; }
};

using sessiontest::Message;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The step 13 is odd, so a value comes back only after 256 bytes: Pattern(3) is 1, 14, 27. A lost,
// doubled or swapped neighbouring byte therefore changes the comparison.
Bytes Pattern(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    return bytes;
}

// The frame the sender writes for a data message of type 7.
Bytes WrittenFrame(const Bytes& payload) {
    // A fresh socket and framer without a filter give the clear frame. The checks are EXPECT
    // because gtest's ASSERT macros need a function that returns void.
    FakeSocket socket;
    Framer framer;
    EXPECT_TRUE(framer.SetMessage(Message(payload)));
    EXPECT_EQ(framer.WriteCurrent(socket), 2);
    return socket.written;
}

// Follows the length field in a frame. The second byte is the message type; the first is 1 in the
// chain test, which passes 1 as Message's third argument.
const Bytes kHeader = {0x00, 0x07, 0x00, 0x00};

// The little-endian length counts the four header bytes plus the payload: 10 bytes give 14, or
// 0x0E. An empty payload still has length 4.
TEST(StreamFramer, GoldenFramesAreWrittenAndParsed) {
    const Bytes ten = Pattern(10);
    // These two sizes sit on either side of the switch in form. 32759 + 4 is 0x7FFB and still goes
    // in the 16-bit field; 32760 + 4 is 0x7FFC and is written as 0x8000 followed by a 32-bit
    // length.
    const Bytes shortest = Pattern(32759);
    const Bytes longest = Pattern(32760);
    struct Case {
        Bytes payload;
        Bytes frame;
    } cases[] = {
        {ten, Concat({{0x0D, 0xF0, 0x0E, 0x00}, kHeader, ten})},
        {shortest, Concat({{0x0D, 0xF0, 0xFB, 0x7F}, kHeader, shortest})},
        {longest, Concat({{0x0D, 0xF0, 0x00, 0x80, 0xFC, 0x7F, 0x00, 0x00}, kHeader, longest})},
        {{}, Concat({{0x0D, 0xF0, 0x04, 0x00}, kHeader})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WrittenFrame(c.payload), c.frame) << c.payload.size();
        RecordingHandler handler;
        handler.GetSocket().Arrive(c.frame);
        EXPECT_EQ(handler.ReceiveNext(handler.GetSocket()), 2);
        ASSERT_EQ(handler.messages.size(), 1u);
        EXPECT_EQ(handler.Payload(0), c.payload);
        EXPECT_EQ(handler.messages[0]->m_msgType, 7);
    }
}

TEST(StreamFramer, ChainsGoOutBlockByBlockWithThePrefixInOneGatherSend) {
    CountedRef<MsgBuffer> message = Message({1, 2, 3}, 9, 1);
    // The chain is one message: one header, taken from the head block, and one length of 4 + 3 + 2
    // = 9.
    message->SetNext(Message({4, 5}).Get(), false);
    FakeSocket socket;
    Framer framer;
    ASSERT_TRUE(framer.SetMessage(CountedRef<MsgBuffer>(message)));
    EXPECT_EQ(framer.WriteCurrent(socket), 2);
    EXPECT_EQ(socket.written, Bytes({0x0D, 0xF0, 0x09, 0x00, 0x01, 0x09, 0x00, 0x00, 1, 2, 3, 4, 5}));
    EXPECT_EQ(socket.sendVCalls, 1);
    // Two gather entries are the prefix and the first block; the second block then goes out
    // through the single plain send.
    EXPECT_EQ(socket.lastGatherCount, 2u);
    EXPECT_EQ(socket.sendCalls, 1);
    EXPECT_FALSE(framer.IsSending());
}

TEST(StreamFramer, ASendThatBlocksGoesOnWhereItStopped) {
    // 100 payload bytes make a frame of 108, so the limits 3 and 50 both stop short of its end.
    // The framer has to remember its position across calls, even when a call moves nothing.
    const Bytes payload = Pattern(100);
    FakeSocket socket;
    Framer framer;
    ASSERT_TRUE(framer.SetMessage(Message(payload)));
    socket.sendLimit = 3;  // inside the prefix
    EXPECT_EQ(framer.WriteCurrent(socket), 1);
    socket.sendLimit = 50;
    EXPECT_EQ(framer.WriteCurrent(socket), 1);
    socket.sendLimit = 0;
    EXPECT_EQ(framer.WriteCurrent(socket), 1);
    socket.sendLimit = 1000;
    EXPECT_EQ(framer.WriteCurrent(socket), 2);
    EXPECT_EQ(socket.written, WrittenFrame(payload));
    // A limit of -1 makes the socket fail instead of block. The framer returns 0 and lets go of
    // the message, so it isn't left in the sending state.
    socket.sendLimit = -1;
    ASSERT_TRUE(framer.SetMessage(Message(payload)));
    EXPECT_EQ(framer.WriteCurrent(socket), 0);
    EXPECT_FALSE(framer.IsSending());
}

TEST(StreamFramer, AFrameSplitAtEveryByteIsDeliveredOnce) {
    const Bytes frame = WrittenFrame(Pattern(40));
    // The frame is 48 bytes long, so the splits run from 1 to 47 and cut through the marker, the
    // length, the header and the payload. The first part must give 1 with no message and no error,
    // and the second must complete the same frame rather than begin a new one.
    for (size_t split = 1; split < frame.size(); ++split) {
        RecordingHandler handler;
        FakeSocket& socket = handler.GetSocket();
        socket.Arrive(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(split)));
        EXPECT_EQ(handler.ReceiveNext(socket), 1) << split;
        EXPECT_TRUE(handler.messages.empty());
        socket.Arrive(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(split), frame.end()));
        EXPECT_EQ(handler.ReceiveNext(socket), 2) << split;
        ASSERT_EQ(handler.messages.size(), 1u);
        EXPECT_EQ(handler.Payload(0), Pattern(40));
        EXPECT_TRUE(handler.errors.empty());
    }
}

TEST(StreamFramer, TwoFramesInOneReadTheSecondWithoutASocketCall) {
    RecordingHandler handler;
    FakeSocket& socket = handler.GetSocket();
    socket.Arrive(Concat({WrittenFrame({1, 2}), WrittenFrame({3, 4, 5})}));
    EXPECT_EQ(handler.ReceiveNext(socket), 2);
    // Both frames came in with the first read, so the second has to be served from buffered bytes.
    // An unchanged call count proves that the socket wasn't touched.
    int calls = socket.recvCalls;
    EXPECT_EQ(handler.ReceiveNext(socket), 2);
    EXPECT_EQ(socket.recvCalls, calls);
    EXPECT_EQ(handler.Payload(1), Bytes({3, 4, 5}));
    // One readiness event delivers both.
    RecordingHandler other;
    other.GetSocket().Arrive(Concat({WrittenFrame({1}), WrittenFrame({2})}));
    // ReceiveNext stops after one message, while OnRead goes on until nothing is left and returns
    // 0 to stay open.
    EXPECT_EQ(other.OnRead(QVIOHandler::kRead), 0);
    EXPECT_EQ(other.messages.size(), 2u);
}

// Lengths below 4 can't hold the header and give status 6, even when no byte follows the length.
// In the long form just the top bit of the 16-bit field matters: 0x8005 is followed by the real
// length 6, four header bytes plus two of payload. The largest length accepted is 0x04000000; one
// more gives status 5 before any payload arrives.
TEST(StreamFramer, ReceivingTable) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool closeAfter;
        int32_t result;
        // Statuses expected through OnReceiveError: 3 for a closed connection, 4 for a wrong
        // marker, 5 for a length over the maximum, 6 for a length or header that can't be valid.
        // Rows that deliver or wait expect none.
        std::vector<int32_t> errors;
    } cases[] = {
        {"long form whatever the low bits", Concat({{0x0D, 0xF0, 0x05, 0x80, 0x06, 0, 0, 0}, kHeader, {8, 9}}), false, 2, {}},
        {"long length beyond the maximum", {0x0D, 0xF0, 0x00, 0x80, 0x01, 0x00, 0x00, 0x04}, false, 0, {5}},
        {"long length at the maximum waits", {0x0D, 0xF0, 0x00, 0x80, 0x00, 0x00, 0x00, 0x04}, false, 1, {}},
        {"bad marker", {0x0D, 0xF1, 0x04, 0x00, 0, 7, 0, 0}, false, 0, {4}},
        {"length 0", {0x0D, 0xF0, 0x00, 0x00}, false, 0, {6}},
        {"length 1", {0x0D, 0xF0, 0x01, 0x00, 0x00}, false, 0, {6}},
        {"length 2", {0x0D, 0xF0, 0x02, 0x00, 0x00, 0x07}, false, 0, {6}},
        {"length 3", {0x0D, 0xF0, 0x03, 0x00, 0x00, 0x07, 0x00}, false, 0, {6}},
        {"bad header kind", {0x0D, 0xF0, 0x04, 0x00, 0x06, 0x07, 0x00, 0x00}, false, 0, {6}},
        {"closed mid-frame", {0x0D, 0xF0, 0x0E, 0x00, 0x00}, true, 0, {3}},
        {"closed between frames", {}, true, 0, {3}},
    };
    for (const Case& c : cases) {
        RecordingHandler handler;
        // Without bytes, the row for a close between frames presents nothing but the close.
        if (!c.bytes.empty()) handler.GetSocket().Arrive(c.bytes);
        if (c.closeAfter) handler.GetSocket().CloseAfterScript();
        EXPECT_EQ(handler.ReceiveNext(handler.GetSocket()), c.result) << c.name;
        // Comparing the whole vector also shows that a failure is reported once.
        EXPECT_EQ(handler.errors, c.errors) << c.name;
        if (c.result == 0) {
            // Stopped: status 1 from now on, until reset.
            EXPECT_EQ(handler.ReceiveNext(handler.GetSocket()), 0) << c.name;
            EXPECT_EQ(handler.errors.back(), 1) << c.name;
            // ResetReceive must discard the rest of the bad frame as well as the stopped state, or
            // the good frame that follows would be parsed from the wrong place.
            handler.ResetReceive();
            handler.GetSocket().Arrive(WrittenFrame({1}));
            EXPECT_EQ(handler.ReceiveNext(handler.GetSocket()), 2) << c.name;
        }
    }
}

TEST(StreamFramer, AFailedAllocationStopsWithStatusTwoAndLogsTheLongForm) {
    // The log is global, so it is reset before the test to drop earlier sinks and again at the
    // end, before this test's sink goes away.
    logtest::ResetLog();
    CountedRef<logtest::RecordingSink> sink(new logtest::RecordingSink());
    ASSERT_EQ(AddLogSink(sink.Get()), 0);
    SetLogLevel(LL_All);
    // Both inputs end right after the length, so the buffer is asked for as soon as the length is
    // known. The long length 0x00010010 is 65552, the number in the log line; the short one, 16,
    // fails with the same status but logs nothing.
    for (bool longForm : {false, true}) {
        FakeSocket socket;
        StarvedFramer framer;
        socket.Arrive(longForm ? Bytes{0x0D, 0xF0, 0x00, 0x80, 0x10, 0x00, 0x01, 0x00} : Bytes{0x0D, 0xF0, 0x10, 0x00});
        int32_t status = 0;
        EXPECT_EQ(framer.ReadCurrent(socket, &status), 0);
        EXPECT_EQ(status, 2);
    }
    EXPECT_EQ(sink->Texts(), std::vector<std::string>({"Unable to allocate rx buffer of size 65552"}));
    logtest::ResetLog();
}

TEST(StreamFramer, AClosedConnectionClosesTheHandler) {
    RecordingHandler handler;
    // Three bytes don't even complete the prefix. The close is reported as status 3, and OnRead
    // passes the failure on as -1.
    handler.GetSocket().Arrive({0x0D, 0xF0, 0x0E});
    handler.GetSocket().CloseAfterScript();
    EXPECT_EQ(handler.OnRead(QVIOHandler::kRead), -1);
    EXPECT_EQ(handler.errors, std::vector<int32_t>({3}));
}

// Filters for the tests: XOR every byte, write the output elsewhere and
// larger than the input, or throw.
class XorFilter : public MessageFilter {
public:
    explicit XorFilter(uint8_t key, bool elsewhere = false, int growth = 0)
        : m_key(key), m_elsewhere(elsewhere), m_growth(growth) {}
    // Leaves the input untouched and ignores throwNext, so a test can only make the filter fail
    // where the framer calls ProcessInPlace. The output points into m_storage and is valid until
    // the next call.
    void Process(const uint8_t* data, uint32_t length, const uint8_t** output, uint32_t* outputLength) override {
        ++calls;
        m_storage.assign(data, data + length);
        for (uint8_t& b : m_storage) b ^= m_key;
        *output = m_storage.data();
        *outputLength = length;
    }
    void ProcessInPlace(uint8_t** data, uint32_t* length) override {
        ++calls;
        // Recorded before the XOR, which may overwrite these same bytes, so `seen` holds the input
        // as it arrived.
        seen.insert(seen.end(), *data, *data + *length);
        // The flag isn't cleared by throwing: the filter fails on each later in-place call too,
        // and one filter can serve two handlers.
        if (throwNext) throw std::runtime_error("filter failed");
        if (!m_elsewhere) {
            for (uint32_t i = 0; i < *length; ++i) (*data)[i] ^= m_key;
            return;
        }
        // Output elsewhere: each byte followed by `growth` copies of it.
        m_storage.clear();
        // With growth 0 the loop writes one byte per input byte, so the output moves but keeps its
        // length; growth 2 would turn 4 bytes into 12.
        for (uint32_t i = 0; i < *length; ++i) {
            for (int k = 0; k <= m_growth; ++k) m_storage.push_back((*data)[i] ^ m_key);
        }
        *data = m_storage.data();
        *length = static_cast<uint32_t>(m_storage.size());
    }
    int calls = 0;
    bool throwNext = false;
    Bytes seen;

private:
    uint8_t m_key;
    bool m_elsewhere;
    int m_growth;
    Bytes m_storage;
};

// Applying the same key twice restores the bytes, so this makes both the input for a receive
// filter and the expected output of a transmit filter.
Bytes Xor(Bytes bytes, uint8_t key) {
    for (uint8_t& b : bytes) b ^= key;
    return bytes;
}

TEST(StreamFramer, EveryWrittenByteGoesThroughTheTransmitFilter) {
    CountedRef<XorFilter> filter(new XorFilter(0x5A));
    CountedRef<MsgBuffer> message = Message({1, 2, 3});
    message->SetNext(Message({4, 5}).Get(), false);
    FakeSocket socket;
    Framer framer;
    framer.SetTransmitFilter(filter.Get());
    ASSERT_TRUE(framer.SetMessage(CountedRef<MsgBuffer>(message)));
    EXPECT_EQ(framer.WriteCurrent(socket), 2);
    // The marker and length are filtered too, not just the header and payload.
    EXPECT_EQ(socket.written, Xor(Concat({{0x0D, 0xF0, 0x09, 0x00}, kHeader, {1, 2, 3, 4, 5}}), 0x5A));
    EXPECT_EQ(filter->calls, 3);  // the prefix once, then each block

    // An exception from the filter mustn't leave WriteCurrent; it becomes the result 0, like a
    // failed send.
    filter->throwNext = true;
    ASSERT_TRUE(framer.SetMessage(Message({1})));
    EXPECT_EQ(framer.WriteCurrent(socket), 0);
}

// A receive filter that answers each call with the next scripted output,
// in its own storage, whatever it was given.
class ScriptedFilter : public MessageFilter {
public:
    void Process(const uint8_t*, uint32_t, const uint8_t**, uint32_t*) override {}
    // Takes the first scripted output, or an empty one when the script has run out. m_storage
    // keeps the bytes alive after the call, as the framer may still be reading them.
    void ProcessInPlace(uint8_t** data, uint32_t* length) override {
        seen.insert(seen.end(), *data, *data + *length);
        m_storage = outputs.empty() ? Bytes() : outputs.front();
        if (!outputs.empty()) outputs.erase(outputs.begin());
        *data = m_storage.data();
        *length = static_cast<uint32_t>(m_storage.size());
    }
    std::vector<Bytes> outputs;
    Bytes seen;

private:
    Bytes m_storage;
};

TEST(StreamFramer, EveryReadByteGoesThroughTheReceiveFilterBeforeFraming) {
    // The 300-byte payload is longer than Pattern's period of 256, and the second frame checks
    // that filtering continues correctly across a frame boundary.
    const Bytes frames = Concat({WrittenFrame(Pattern(300)), WrittenFrame({9, 9})});
    for (bool elsewhere : {false, true}) {
        CountedRef<XorFilter> filter(new XorFilter(0x33, elsewhere));
        RecordingHandler handler;
        handler.SetReceiveFilter(filter.Get());
        handler.GetSocket().Arrive(Xor(frames, 0x33));
        EXPECT_EQ(handler.ReceiveNext(handler.GetSocket()), 2);
        EXPECT_EQ(handler.ReceiveNext(handler.GetSocket()), 2);
        ASSERT_EQ(handler.messages.size(), 2u);
        EXPECT_EQ(handler.Payload(0), Pattern(300));
        EXPECT_EQ(handler.Payload(1), Bytes({9, 9}));
        // Equality with the whole input shows that no byte was skipped, filtered twice or passed
        // out of order.
        EXPECT_EQ(filter->seen, Xor(frames, 0x33));
    }
}

TEST(StreamFramer, FilterOutputBeyondTheRingWaitsAndIsNotFilteredAgain) {
    // Two frames of 40000 bytes each come out of one filter call that was
    // given four bytes: more than twice the ring's 32768.
    const Bytes frames = Concat({WrittenFrame(Pattern(40000)), WrittenFrame(Pattern(40001))});
    CountedRef<ScriptedFilter> filter(new ScriptedFilter());
    filter->outputs = {frames};
    RecordingHandler handler;
    handler.SetReceiveFilter(filter.Get());
    handler.GetSocket().Arrive({1, 2, 3, 4});
    // One read event must deliver both messages: the socket has nothing more to announce, so
    // output left waiting would get no further event.
    EXPECT_EQ(handler.OnRead(QVIOHandler::kRead), 0);
    ASSERT_EQ(handler.messages.size(), 2u);
    EXPECT_EQ(handler.Payload(0), Pattern(40000));
    EXPECT_EQ(handler.Payload(1), Pattern(40001));
    EXPECT_EQ(filter->seen, Bytes({1, 2, 3, 4}));
    EXPECT_EQ(handler.GetSocket().recvCalls, 2);  // the second found nothing more
}

TEST(StreamFramer, BytesBufferedWhenTheFilterArrivesPassThroughIt) {
    // The first frame is clear; the second arrived in the same read but is
    // under the filter installed after the first was delivered.
    const Bytes second = WrittenFrame({4, 5, 6});
    RecordingHandler handler;
    handler.GetSocket().Arrive(Concat({WrittenFrame({1}), Xor(second, 0x77)}));
    EXPECT_EQ(handler.ReceiveNext(handler.GetSocket()), 2);
    CountedRef<XorFilter> filter(new XorFilter(0x77, true));
    handler.SetReceiveFilter(filter.Get());
    // Checked before the next ReceiveNext: installing the filter is what sends the 11 buffered
    // bytes through it. Left clear, they would be parsed as a bad marker.
    EXPECT_EQ(filter->seen, Xor(second, 0x77));
    EXPECT_EQ(handler.ReceiveNext(handler.GetSocket()), 2);
    EXPECT_EQ(handler.Payload(1), Bytes({4, 5, 6}));
}

TEST(StreamFramer, AThrowingReceiveFilterIsAFillError) {
    CountedRef<XorFilter> filter(new XorFilter(1));
    filter->throwNext = true;
    RecordingHandler handler;
    handler.SetReceiveFilter(filter.Get());
    handler.GetSocket().Arrive(WrittenFrame({1}));
    EXPECT_EQ(handler.OnRead(QVIOHandler::kRead), -1);
    EXPECT_EQ(handler.errors, std::vector<int32_t>({3}));

    // Also when it throws on the bytes already buffered.
    RecordingHandler other;
    other.GetSocket().Arrive(Concat({WrittenFrame({1}), WrittenFrame({2})}));
    EXPECT_EQ(other.ReceiveNext(other.GetSocket()), 2);
    // SetReceiveFilter doesn't let the exception out. The failure is kept and shows up in the next
    // ReceiveNext, with the same status 3 as a failed read.
    other.SetReceiveFilter(filter.Get());
    EXPECT_EQ(other.ReceiveNext(other.GetSocket()), 0);
    EXPECT_EQ(other.errors, std::vector<int32_t>({3}));
}

TEST(TransmitQueue, MarksFlagsAndFlush) {
    // Asking for 5 gives a queue of 10, with marks at 8 and 2.
    RecordingHandler handler(5);
    EXPECT_EQ(handler.QueueCapacity(), 10u);
    EXPECT_EQ(handler.HighWaterMark(), 8u);
    EXPECT_EQ(handler.LowWaterMark(), 2u);
    FakeSocket& socket = handler.GetSocket();
    socket.sendLimit = 0;  // the socket would block
    uint32_t flags = 0;
    EXPECT_TRUE(handler.Send(Message({0}), &flags));
    // Flags 0: the message was neither sent nor queued but is held by the framer as the current
    // one. It takes no queue slot, so eleven messages fit before a send is refused.
    EXPECT_EQ(flags, 0u);
    // The write bit asks for an event when the socket can take data again; without it the blocked
    // message would wait forever.
    EXPECT_EQ(handler.GetMask() & QVIOHandler::kWrite, QVIOHandler::kWrite);
    for (int i = 1; i <= 10; ++i) {
        EXPECT_TRUE(handler.Send(Message({static_cast<uint8_t>(i)}), &flags));
        // Flag 2 marks a queued message. The high hook fires once, when the count reaches 8, and
        // not again at 9 or 10.
        EXPECT_EQ(flags, 2u);
        EXPECT_EQ(handler.highs, i >= 8 ? 1 : 0);
    }
    EXPECT_FALSE(handler.Send(Message({11}), &flags));
    // Flag 8 marks a message that was not taken; the queue stays at 10.
    EXPECT_EQ(flags, 8u);
    EXPECT_EQ(handler.QueueCount(), 10u);

    socket.sendLimit = 1 << 20;
    for (int expectedCount = 9; expectedCount >= 0; --expectedCount) {
        EXPECT_EQ(handler.TransmitNext(socket, &flags), 2);
        // Bit 1 says a message was sent, 0x10 that the next one was taken from the queue. The
        // first call sends message 0 and moves message 1 up, so the count drops from 10 to 9.
        EXPECT_EQ(flags, 0x11u);
        EXPECT_EQ(handler.QueueCount(), static_cast<uint32_t>(expectedCount));
        // The low hook fires once, on the way down to 2.
        EXPECT_EQ(handler.lows, expectedCount <= 2 ? 1 : 0);
    }
    EXPECT_EQ(handler.TransmitNext(socket, &flags), 2);
    // The last message goes out with nothing queued behind it, so 0x10 is missing.
    EXPECT_EQ(flags, 1u);
    EXPECT_FALSE(handler.HasPendingTransmit());
    EXPECT_EQ(handler.highs, 1);
    EXPECT_EQ(handler.lows, 1);

    // Flush: what goes out is counted as sent, the rest as dropped.
    socket.sendLimit = 0;
    EXPECT_TRUE(handler.Send(Message({1}), &flags));
    EXPECT_TRUE(handler.Send(Message({2}), &flags));
    EXPECT_TRUE(handler.Send(Message({3}), &flags));
    uint32_t sent = 0;
    uint32_t dropped = 0;
    EXPECT_FALSE(handler.FlushTransmit(&sent, &dropped));
    EXPECT_EQ(sent, 0u);
    // Three messages were pending, but the one the framer held isn't counted among the dropped;
    // the two in the queue are. Afterwards nothing is pending, so the next flush starts from zero.
    EXPECT_EQ(dropped, 2u);
    EXPECT_FALSE(handler.HasPendingTransmit());
    socket.sendLimit = 1 << 20;
    EXPECT_TRUE(handler.Send(Message({1}), &flags));
    EXPECT_TRUE(handler.FlushTransmit(&sent, &dropped));
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(dropped, 0u);
}

TEST(TransmitQueue, UnbufferedAbandonsWhatWouldBlock) {
    // With capacity 0 there is no place to wait: a message that blocks is given up with flag 8. No
    // byte of it had gone out, so the next frame starts cleanly on the wire.
    RecordingHandler handler(0);
    EXPECT_EQ(handler.QueueCapacity(), 0u);
    handler.GetSocket().sendLimit = 0;
    uint32_t flags = 0;
    handler.Send(Message({1, 2}), &flags);
    EXPECT_EQ(flags, 8u);
    EXPECT_FALSE(handler.HasPendingTransmit());
    handler.GetSocket().sendLimit = 1 << 20;
    EXPECT_TRUE(handler.Send(Message({3}), &flags));
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(handler.GetSocket().written, WrittenFrame({3}));
}

TEST(TransmitQueue, OnWriteSendsQueuedMessagesAndDropsTheWriteBit) {
    RecordingHandler handler(10);
    FakeSocket& socket = handler.GetSocket();
    socket.sendLimit = 0;
    uint32_t flags = 0;
    for (uint8_t i = 0; i < 4; ++i) handler.Send(Message({i}), &flags);
    socket.sendLimit = 1 << 20;
    // One write event sends the message the framer held and the three queued behind it, in the
    // order they were given to Send.
    EXPECT_EQ(handler.OnWrite(QVIOHandler::kWrite), 1);
    EXPECT_EQ(socket.written, Concat({WrittenFrame({0}), WrittenFrame({1}), WrittenFrame({2}), WrittenFrame({3})}));
    socket.sendLimit = -1;
    handler.Send(Message({9}), &flags);
    // Flag 4 marks a failed send, as opposed to 8 for one that found no room.
    EXPECT_EQ(flags, 4u);
}
}  // namespace
