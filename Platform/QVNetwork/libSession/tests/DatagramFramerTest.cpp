/*
 * Checks how DatagramFramer turns one message into one UDP datagram and back. To send, a test
 * passes an addressed message to SetMessage and calls Write; to receive, it calls Read, or
 * ProcessDatagram on raw bytes, and collects the result with TakeMessage. Most tests put a
 * scripted socket under the framer, so success, blocking and failure can be chosen per call; the
 * last test sends over real loopback sockets. GetState shows whether an assembled datagram is
 * still waiting for another Write.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/QVNetwork/libSession/DatagramFramer.h"
#include "Platform/QVNetwork/libSession/tests/TestMessages.h"
#include "Platform/QVNetwork/libTransport/QVUdpSocket.h"
#include "Testing/Support/WaitFor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A socket that records what is sent and answers with scripted results.
struct ScriptedSocket {
    // Joins the gathered pieces into one datagram, so the tests compare whole datagrams no matter
    // how the framer split header and payload.
    int32_t SendV(const QVInetAddress* destination, const QV_OS::SendBuffer* pieces, uint32_t count) {
        ++sends;
        lastDestination = *destination;
        Bytes datagram;
        for (uint32_t i = 0; i < count; ++i) {
            const auto* bytes = static_cast<const uint8_t*>(pieces[i].data);
            datagram.insert(datagram.end(), bytes, bytes + pieces[i].length);
        }
        // A blocked or failed send is counted in sends but not logged, so a retried datagram shows
        // up once in sent.
        if (sendResult > 0) sent.push_back(datagram);
        // Only the sign of sendResult matters: with 1, the 11-byte probe still returns 11, a
        // complete send.
        return sendResult > 0 ? static_cast<int32_t>(datagram.size()) : sendResult;
    }
    int32_t RecvFrom(QVInetAddress* sender, void* buffer, int32_t size) {
        // Returns before sender and buffer are touched, so a read without data leaves both as they
        // were.
        if (receiveResult <= 0) return receiveResult;
        *sender = from;
        // Cuts the datagram to the caller's buffer. incoming is not consumed, so another read
        // would return the same bytes again.
        int32_t count = std::min(size, static_cast<int32_t>(incoming.size()));
        std::memcpy(buffer, incoming.data(), static_cast<size_t>(count));
        return count;
    }

    int32_t sendResult = 1;
    int32_t receiveResult = 1;
    int sends = 0;
    QVInetAddress lastDestination;
    QVInetAddress from;
    std::vector<Bytes> sent;
    Bytes incoming;
};

QVInetAddress Loopback(uint16_t port) {
    QVInetAddress address;
    address.Set(ParseDottedQuad("127.0.0.1"), port);
    return address;
}

// Takes type and control first, payload last; the shared helper wants the payload first.
CountedRef<MsgBuffer> Message(uint8_t type, uint8_t control, const Bytes& payload) {
    return sessiontest::Message(payload, type, control);
}

// The UDP probe of own id 0 for session 0x1234.
const Bytes kProbeDatagram = {0x0D, 0xF0, 0x00, 0x00, 0x03, 0x01, 0x34, 0x12, 0x00, 0x00, 0x00};

TEST(DatagramFramer, WritesTheGoldenProbeAndReadsItBack) {
    ScriptedSocket socket;
    DatagramFramer writer;
    // Type 1 and control 1 become the bytes 03 01: the first holds the kind, here 1, shifted left
    // by one with control in the low bit, the second holds the type. Session 0x1234 follows low
    // byte first, as 34 12.
    writer.SetMessage({Loopback(4000), Message(1, 1, {0x00, 0x00, 0x00}), 0x1234});
    EXPECT_EQ(writer.Write(socket, nullptr), DatagramFramer::kWriteDone);
    ASSERT_EQ(socket.sent.size(), 1u);
    EXPECT_EQ(socket.sent[0], kProbeDatagram);
    EXPECT_EQ(socket.lastDestination.GetPort(), 4000);
    EXPECT_EQ(writer.GetState(), DatagramFramer::kIdle);
    // Nothing left to send: done at once, without a socket call.
    EXPECT_EQ(writer.Write(socket, nullptr), DatagramFramer::kWriteDone);
    EXPECT_EQ(socket.sends, 1);

    DatagramFramer reader;
    socket.incoming = kProbeDatagram;
    // Differs from the destination port 4000, so the address check below passes only if the framer
    // reports the sender that the socket gave it.
    socket.from = Loopback(5000);
    // Starts at a value that success does not produce, so the check for 0 proves that Read wrote
    // the code.
    int32_t code = -1;
    ASSERT_EQ(reader.Read(socket, &code), DatagramFramer::kReadMessage);
    EXPECT_EQ(code, 0);
    AddressedBuffer received;
    reader.TakeMessage(&received);
    EXPECT_EQ(received.sessionId, 0x1234);
    EXPECT_EQ(received.address.GetPort(), 5000);
    ASSERT_TRUE(received.message);
    EXPECT_EQ(received.message->m_msgType, 1);
    EXPECT_EQ(received.message->m_control, 1);
    EXPECT_EQ(Bytes(received.message->Data(), received.message->Data() + received.message->Length()),
              Bytes({0, 0, 0}));
}

TEST(DatagramFramer, ChecksEveryReceivedDatagram) {
    // Builds a datagram of a given length whose first eight bytes are a valid prefix and a kind 0
    // header of type 7, so that length alone decides the outcome.
    auto sized = [](size_t length) {
        Bytes bytes(length, 0x55);
        if (length >= 8) {
            const uint8_t prefix[8] = {0x0D, 0xF0, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00};
            std::memcpy(bytes.data(), prefix, 8);
        }
        return bytes;
    };
    // Result 2 goes with a held message and 3 with a rejected datagram. Code 5 stands for a bad
    // length, under 4 or over 8188 bytes, 4 for a wrong magic, and 6 for a header that is cut
    // short or of an unsupported kind. Four bytes thus pass the length check and fail with 6,
    // while three fail with 5.
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t result;
        int32_t code;
    } cases[] = {
        {"prefix alone", {0x0D, 0xF0, 0x00, 0x00}, 3, 6},
        {"bad magic", {0x0D, 0xF1, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00}, 3, 4},
        {"three bytes", {0x0D, 0xF0, 0x00}, 3, 5},
        {"largest", sized(8188), 2, 0},
        {"one too many", sized(8189), 3, 5},
        {"kind 3", {0x0D, 0xF0, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00}, 3, 6},
        {"kind 4", {0x0D, 0xF0, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00}, 3, 6},
        {"kind 5", {0x0D, 0xF0, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x00}, 3, 6},
        {"kind 6", {0x0D, 0xF0, 0x00, 0x00, 0x0C, 0x01, 0x00, 0x00}, 3, 6},
        {"kind 7", {0x0D, 0xF0, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x00}, 3, 6},
        {"kind 2 short", {0x0D, 0xF0, 0x00, 0x00, 0x05, 0x09, 0x34, 0x12, 0x05, 0x00}, 3, 6},
        {"second word ignored", {0x0D, 0xF0, 0xFF, 0xFF, 0x01, 0x09, 0x00, 0x00}, 2, 0},
    };
    for (const Case& c : cases) {
        DatagramFramer framer;
        // The counter is shared by all framers, so the test compares the difference around one
        // call instead of an absolute value.
        uint32_t droppedBefore = DatagramFramer::Stats().droppedCount.load();
        int32_t code = -1;
        EXPECT_EQ(framer.ProcessDatagram(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &code), c.result)
            << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(static_cast<bool>(framer.Message()), c.result == 2) << c.name;
        // A wrong magic, code 4, is rejected without being counted as dropped.
        bool counted = c.code == 5 || c.code == 6;
        EXPECT_EQ(DatagramFramer::Stats().droppedCount.load() - droppedBefore, counted ? 1u : 0u) << c.name;
    }
}

TEST(DatagramFramer, AKindZeroHeaderKeepsTheFramersSessionId) {
    DatagramFramer framer;
    framer.SetSessionId(0x0BAD);
    // Byte 4 is 0, which means kind 0 and control 0. The two zero bytes after the type are not
    // taken as a session id, or the id set above would be overwritten with 0. The payload is the
    // single byte 0x42.
    const Bytes kindZero = {0x0D, 0xF0, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x42};
    int32_t code = -1;
    ASSERT_EQ(framer.ProcessDatagram(kindZero.data(), static_cast<uint32_t>(kindZero.size()), &code), 2);
    EXPECT_EQ(framer.SessionId(), 0x0BAD);
}

TEST(DatagramFramer, SocketResultsOfARead) {
    ScriptedSocket socket;
    DatagramFramer framer;
    int32_t code = -1;
    // Zero from the socket means that no datagram is waiting, which is not an error; a negative
    // result is one, and is reported with its own code.
    socket.receiveResult = 0;
    EXPECT_EQ(framer.Read(socket, &code), DatagramFramer::kReadNothing);
    socket.receiveResult = -1;
    EXPECT_EQ(framer.Read(socket, &code), DatagramFramer::kReadError);
    EXPECT_EQ(code, DatagramFramer::kSocketError);
}

TEST(DatagramFramer, ABlockedSendKeepsTheDatagramForTheNextWrite) {
    ScriptedSocket socket;
    DatagramFramer framer;
    framer.SetMessage({Loopback(4000), Message(2, 0, {1, 2}), 7});
    socket.sendResult = 0;
    EXPECT_EQ(framer.Write(socket, nullptr), DatagramFramer::kWriteBlocked);
    // The assembled datagram stays in the framer, so the next Write sends it without a second
    // SetMessage.
    EXPECT_EQ(framer.GetState(), DatagramFramer::kAssembled);
    socket.sendResult = 1;
    EXPECT_EQ(framer.Write(socket, nullptr), DatagramFramer::kWriteDone);
    ASSERT_EQ(socket.sent.size(), 1u);
    // Kind 1 with control 0 gives 02, then comes type 2, then session 7 as 07 00, then the
    // payload.
    EXPECT_EQ(socket.sent[0], Bytes({0x0D, 0xF0, 0, 0, 0x02, 0x02, 0x07, 0x00, 1, 2}));

    framer.SetMessage({Loopback(4000), Message(2, 0, {1}), 7});
    socket.sendResult = -1;
    EXPECT_EQ(framer.Write(socket, nullptr), DatagramFramer::kWriteError);
    // Unlike a blocked send, a failed one leaves nothing to retry: the framer goes back to idle.
    EXPECT_EQ(framer.GetState(), DatagramFramer::kIdle);
}

TEST(DatagramFramer, ChainsUpTo23BuffersAndRefusesLonger) {
    // Tests both sides of the limit: 23 linked buffers are sent, 24 are refused.
    for (int buffers : {23, 24}) {
        CountedRef<MsgBuffer> head = Message(4, 0, {0});
        MsgBuffer* link = head.Get();
        for (int i = 1; i < buffers; ++i) {
            CountedRef<MsgBuffer> next = Message(0, 0, {static_cast<uint8_t>(i)});
            // The local reference ends with each pass, so from here on the chain itself has to
            // keep the new buffer alive; link is a plain pointer into it.
            link->SetNext(next.Get(), false);
            link = next.Get();
        }
        ScriptedSocket socket;
        DatagramFramer framer;
        framer.SetMessage({Loopback(4000), head, 0});
        int32_t result = framer.Write(socket, nullptr);
        // Holds for both lengths: a refused chain does not stay behind in the framer.
        EXPECT_EQ(framer.GetState(), DatagramFramer::kIdle);
        if (buffers == 23) {
            EXPECT_EQ(result, DatagramFramer::kWriteDone);
            ASSERT_EQ(socket.sent.size(), 1u);
            // Four prefix bytes and four header bytes, then one payload byte from each buffer: 31
            // in all.
            EXPECT_EQ(socket.sent[0].size(), 8u + 23u);
        } else {
            EXPECT_EQ(result, DatagramFramer::kWriteError);
            // The chain is refused before the socket is called, so no partial datagram can go out.
            EXPECT_EQ(socket.sends, 0);
        }
    }
}

TEST(DatagramFramer, CarriesAChainOverLoopback) {
    QVUdpSocket sender;
    QVUdpSocket receiver;
    // Port 0 lets the system pick a free port for each socket, so the test does not depend on a
    // fixed one.
    QVInetAddress local = Loopback(0);
    QVInetAddress receiverAddress;
    for (QVUdpSocket* socket : {&sender, &receiver}) {
        QV_OS::SocketHandle handle = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketDatagram, 0, true);
        ASSERT_EQ(QV_OS::Bind(handle, local.Record(), 16), 0);
        socket->Attach(handle, nullptr);
    }
    // Has to be read after Bind, since the port is not known until the system has assigned it.
    receiverAddress = receiver.LocalAddress();

    CountedRef<MsgBuffer> message = Message(6, 0, {'a', 'b'});
    // The source id has to travel in the header beside the session id; the reader's checks below
    // look for both.
    message->m_srcId = 3;
    message->SetNext(Message(0, 0, {'c'}).Get(), false);
    DatagramFramer writer;
    writer.SetMessage({receiverAddress, message, 0x0102});
    EXPECT_EQ(writer.Write(sender, nullptr), DatagramFramer::kWriteDone);

    DatagramFramer reader;
    int32_t result = DatagramFramer::kReadNothing;
    int32_t code = 0;
    // Delivery may take a moment, so Read is repeated while it finds nothing. An error ends the
    // wait too, and the assertion after it then fails at once instead of running into the timeout.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        result = reader.Read(receiver, &code);
        return result != DatagramFramer::kReadNothing;
    }));
    ASSERT_EQ(result, DatagramFramer::kReadMessage);
    AddressedBuffer received;
    reader.TakeMessage(&received);
    EXPECT_EQ(received.sessionId, 0x0102);
    EXPECT_EQ(received.message->m_srcId, 3);
    EXPECT_EQ(received.message->m_msgType, 6);
    // The two linked buffers arrive as one continuous payload, since buffer borders are not sent.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.message->Data()), received.message->Length()), "abc");
    EXPECT_TRUE(received.address.Equals(sender.LocalAddress()));
}

}  // namespace
