/*
 * Runs service handlers on real loopback sockets in the calling thread's loop, checking fairness
 * between connections, a socket closed under its handler, and a long transfer between two
 * handlers. A Connection supplies the two socket ends, and a JournalHandler writes what it
 * receives into a journal that the handlers of a test share, so the journal holds the order of
 * delivery across them. Everything runs on one thread: nothing is delivered until RunLoopUntil
 * makes passes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/QVServiceHandler.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs passes of the calling thread's loop until `done` holds or ten
// seconds pass.
bool RunLoopUntil(const std::function<bool()>& done) {
    // The steady clock is not moved by changes of the wall clock, and the deadline turns a
    // delivery that never comes into a failed assertion instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QVThread::Current()->RunOnce(false, false);
    }
    return true;
}

// A connected TCP pair on loopback: the handler's end and the raw peer.
struct Connection {
    Connection() {
        QV_OS::SocketHandle listener = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        QVInetAddress local;
        // Port 0 lets the system choose a free port; GetSockName reads back which one, so that the
        // peer can connect to it.
        local.Set(ParseDottedQuad("127.0.0.1"), 0);
        EXPECT_EQ(QV_OS::Bind(listener, local.Record(), 16), 0);
        EXPECT_EQ(QV_OS::Listen(listener, 1), 0);
        QVInetAddress bound;
        uint32_t length = 16;
        QV_OS::GetSockName(listener, bound.MutableRecord(), &length);
        peer = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        // Connect can finish before Accept is called on this same thread because the listening
        // socket queues the connection.
        EXPECT_EQ(QV_OS::Connect(peer, bound.Record(), 16), 0);
        own = QV_OS::Accept(listener, nullptr, nullptr);
        QV_OS::CloseSocket(listener, QV_OS::kCloseNoShutdown);
    }
    // Only the peer end is closed here; the other end belongs to whoever took it. A test that
    // hands the peer on as well must clear the field.
    ~Connection() { QV_OS::CloseSocket(peer, QV_OS::kCloseShutdownBoth); }
    QV_OS::SocketHandle own = QV_OS::kInvalidSocket;
    QV_OS::SocketHandle peer = QV_OS::kInvalidSocket;
};

// A 4-byte payload frame of a data message of type 1.
Bytes Frame(uint32_t value) {
    // The value goes last, low byte first: 300, which is 0x012C, becomes 2C 01 00 00.
    return {0x0D, 0xF0, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

struct Delivery {
    int handler;
    uint32_t value;
};

class JournalHandler : public QVServiceHandler<QVTcpSocket> {
public:
    JournalHandler(int id, std::vector<Delivery>* journal) : QVServiceHandler(10), m_id(id), m_journal(journal) {}

    int32_t OnRead(uint32_t ready) override {
        ++reads;
        // The base class calls OnMessage from within OnRead, so the growth of the journal during
        // the call is the number of messages this one event delivered. The journal is shared, but
        // on a single thread no other handler adds to it meanwhile.
        size_t before = m_journal->size();
        int32_t result = QVServiceHandler::OnRead(ready);
        maxPerRead = std::max(maxPerRead, m_journal->size() - before);
        return result;
    }
    void OnMessage(CountedRef<MsgBuffer>& message) override {
        uint32_t value = 0;
        message->Read(&value, 4);
        m_journal->push_back({m_id, value});
    }
    void OnClose(uint32_t reasons) override {
        // The reasons are kept before the base class closes up; a test waits for them to become
        // nonzero.
        closedWith = reasons;
        QVServiceHandler::OnClose(reasons);
    }

    int reads = 0;
    size_t maxPerRead = 0;
    uint32_t closedWith = 0;

private:
    int m_id;
    std::vector<Delivery>* m_journal;
};

TEST(ServiceHandlerLoop, WithABudgetOfZeroEachEventDeliversOneMessageAndOthersGetTheirTurn) {
    constexpr uint32_t kFrames = 1000;
    std::vector<Delivery> journal;
    Connection first;
    Connection second;
    // The handlers are declared after the journal and the connections and so are destroyed before
    // them, which keeps the journal pointer valid for their whole life.
    JournalHandler a(1, &journal);
    JournalHandler b(2, &journal);
    SocketOptions options;
    ASSERT_TRUE(a.AttachSocket(first.own, &options));
    ASSERT_TRUE(b.AttachSocket(second.own, &options));
    a.SetIoBudget(0);
    b.SetIoBudget(0);
    Bytes burst;
    for (uint32_t i = 0; i < kFrames; ++i) {
        Bytes frame = Frame(i);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // Both bursts of 1000 frames, 12 bytes each, are written before the loop runs, so both
    // handlers start with a backlog and compete for turns.
    ASSERT_EQ(QV_OS::SendAll(first.peer, burst.data(), static_cast<int32_t>(burst.size()), 0),
              static_cast<int32_t>(burst.size()));
    ASSERT_EQ(QV_OS::SendAll(second.peer, burst.data(), static_cast<int32_t>(burst.size()), 0),
              static_cast<int32_t>(burst.size()));

    ASSERT_TRUE(RunLoopUntil([&] { return journal.size() == 2 * kFrames; }));
    EXPECT_EQ(a.maxPerRead, 1u);
    EXPECT_EQ(b.maxPerRead, 1u);
    uint32_t next[3] = {0, 0, 0};
    size_t switches = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
        // Handler ids 1 and 2 index the expected values, leaving slot 0 unused. Each connection
        // must keep its own order, however the two are mixed.
        EXPECT_EQ(journal[i].value, next[journal[i].handler]++);
        if (i > 0 && journal[i].handler != journal[i - 1].handler) ++switches;
    }
    // Neither connection ran to its end before the other was served.
    EXPECT_GT(switches, kFrames / 2);
}

TEST(ServiceHandlerLoop, AHandlerWhoseSocketWasClosedClosesItselfAndLeavesTheNewSocketAlone) {
    std::vector<Delivery> journal;
    Connection first;
    JournalHandler handler(1, &journal);
    SocketOptions options;
    ASSERT_TRUE(handler.AttachSocket(first.own, &options));
    const int oldNumber = handler.GetHandle();
    handler.GetSocket().Close();  // the session closed it; still registered

    // Another socket takes the freed number and becomes readable.
    Connection second;
    // dup2 puts the second connection on the number the loop still knows as the handler's.
    // Readiness now arrives for that number, though the socket behind it is not the handler's.
    const QV_OS::SocketHandle reused = dup2(second.own, oldNumber);
    ASSERT_EQ(reused, oldNumber);
    ASSERT_EQ(QV_OS::Send(second.peer, "data", 4, 0), 4);

    ASSERT_TRUE(RunLoopUntil([&] { return handler.closedWith != 0; }));
    EXPECT_EQ(handler.closedWith, 15u);
    EXPECT_FALSE(handler.IsRegistered());
    EXPECT_TRUE(journal.empty());
    // The other socket's bytes are still there for their owner.
    char buffer[8];
    int32_t waiting = 0;
    // Asking for the waiting byte count consumes nothing, so it proves that the handler read none
    // of the four bytes.
    EXPECT_EQ(QV_OS::GetSocketOption(reused, QV_OS::kKindBytesAvailable, &waiting), 0);
    EXPECT_EQ(waiting, 4);
    EXPECT_EQ(QV_OS::Recv(reused, buffer, sizeof(buffer), 0), 4);
    // The reused number and second.own are two descriptors of one socket, so both have to be
    // closed.
    close(reused);
    QV_OS::CloseSocket(second.own, QV_OS::kCloseNoShutdown);
}

TEST(ServiceHandlerLoop, TwoHandlersTalkOverLoopback) {
    std::vector<Delivery> journal;
    Connection connection;
    JournalHandler receiver(1, &journal);
    JournalHandler sender(2, &journal);
    SocketOptions options;
    ASSERT_TRUE(receiver.AttachSocket(connection.own, &options));
    ASSERT_TRUE(sender.AttachSocket(connection.peer, &options));
    // The sender owns this socket now; clearing the field keeps the Connection's destructor from
    // closing its number a second time.
    connection.peer = QV_OS::kInvalidSocket;
    for (uint32_t i = 0; i < 300; ++i) {
        CountedRef<MsgBuffer> message(new MsgBuffer(40000u));
        message->Write(&i, 4);
        // Only the first four bytes carry the number; the length is then set to 40000 to fill the
        // sender's queue and the socket quickly.
        message->SetLength(40000);
        uint32_t flags = 0;
        bool accepted = sender.Send(message, &flags);
        if (!accepted) {
            // The queue is full: let the loop drain it.
            ASSERT_TRUE(RunLoopUntil([&] { return sender.QueueCount() < 5; }));
            // A refused message is still the caller's, so the same one is sent again once the
            // queue is below five. The waiting passes also run the receiver on this thread, which
            // is what makes room.
            ASSERT_TRUE(sender.Send(message, &flags));
        }
    }
    ASSERT_TRUE(RunLoopUntil([&] { return journal.size() == 300; }));
    // The numbers must arrive without gap or repeat, also across the places where a send was
    // refused and tried again.
    for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(journal[i].value, i);
}

}  // namespace
