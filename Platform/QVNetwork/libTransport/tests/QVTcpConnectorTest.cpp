/*
 * Tests QVTcpConnector against real loopback sockets, with its timeouts driven by a test clock.
 * The fixture runs connector calls on a worker thread, since the connector is fetched through
 * Current there, and the test thread waits on an atomic counter for the callback. Connect's result
 * tells whether an attempt has started (1) or failed at once (-2). A started attempt reports later
 * through the callback: 0 for connected, -2 for refused, -1 for timed out. Socket counts taken
 * before and after show that unsuccessful attempts close their handles.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "Platform/QVCommon/libKal/tests/TestWorker.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/QVTcpConnector.h"
#include "Platform/QVNetwork/libTransport/QVTcpSocket.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Platform/QVNetwork/libTransport/tests/LoopbackAddress.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::WaitFor;

using transporttest::Loopback;

// A listening socket on 127.0.0.1.
struct Listener {
    explicit Listener(int32_t backlog = 8) {
        handle = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        QVInetAddress local = Loopback();
        EXPECT_EQ(QV_OS::Bind(handle, local.Record(), 16), 0);
        EXPECT_EQ(QV_OS::Listen(handle, backlog), 0);
        uint32_t length = 16;
        // Binding to port 0 lets the system choose a port, so the real address has to be read back
        // before a test can connect to it.
        QV_OS::GetSockName(handle, address.MutableRecord(), &length);
    }
    ~Listener() {
        for (QV_OS::SocketHandle filler : fillers) QV_OS::CloseSocket(filler, QV_OS::kCloseNoShutdown);
        QV_OS::CloseSocket(handle, QV_OS::kCloseNoShutdown);
    }
    // Connections nobody accepts, until the backlog is full and a further
    // connect stays in progress.
    void Fill() {
        for (int i = 0; i < 8; ++i) {
            QV_OS::SocketHandle filler = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
            // Non-blocking, because a connect to a full backlog would otherwise hold up the test
            // thread. The results of Connect are ignored: some fillers are expected to stay in
            // progress.
            QV_OS::SetSocketOption(filler, QV_OS::kKindNonBlocking, 1);
            QV_OS::Connect(filler, address.Record(), 16);
            fillers.push_back(filler);
        }
    }
    QV_OS::SocketHandle handle;
    QVInetAddress address;
    std::vector<QV_OS::SocketHandle> fillers;
};

// Where connected sockets go: a TCP socket object, as a session's handler
// holds one.
class SocketTarget : public ConnectTarget {
public:
    bool AttachSocket(QV_OS::SocketHandle handle, const SocketOptions* options) override {
        // Atomic because the worker attaches while the test thread reads the count.
        ++attaches;
        socket.Attach(handle, options);
        return true;
    }
    std::atomic<int> attaches{0};
    QVTcpSocket socket;
};

// The results of the callbacks of one test.
struct Outcomes {
    void OnConnect(ConnectTarget* owner, int32_t status) {
        lastOwner = owner;
        statuses.push_back(status);
        // Raised last: a test that has seen the new count can then read the status and owner
        // written before it.
        count.fetch_add(1);
    }
    std::vector<int32_t> statuses;
    ConnectTarget* lastOwner = nullptr;
    std::atomic<int> count{0};
};

class ConnectorTest : public ::testing::Test {
protected:
    // Starts an attempt on the worker; Connect's result.
    int32_t Start(const QVInetAddress& target, int32_t timeoutMs, bool nonBlocking = true) {
        int32_t result = 0;
        // Current is called inside the lambda so that the attempt belongs to the worker's
        // connector, not to one of the test thread.
        EXPECT_TRUE(worker->Run([&] {
            SocketOptions options;
            result = QVTcpConnector::Current()->Connect(&outcomes, &Outcomes::OnConnect, &socketTarget, target,
                                                       options, timeoutMs, nonBlocking, nullptr, false);
        }));
        return result;
    }
    int32_t Pending() {
        // Starts at -1 so that a Run that did not execute can't pass for an empty list.
        int32_t count = -1;
        EXPECT_TRUE(worker->Run([&] { count = QVTcpConnector::Current()->PendingCount(); }));
        return count;
    }

    qvtest::ScopedTimeSource clock{1000};
    Outcomes outcomes;
    SocketTarget socketTarget;
    // Declared after the clock, outcomes and target, so it is destroyed before them and the thread
    // ends while the objects it may call still exist. Keep this order.
    std::unique_ptr<qvtest::TestWorker> worker = std::make_unique<qvtest::TestWorker>("connector");
    int32_t openAtStart = QV_OS::GetSocketStats()->openSockets.load();
};

TEST_F(ConnectorTest, AListenerConnectsOnceAndTheSocketIsAttached) {
    // Nothing calls accept in this test; the system completes the connection while it waits in the
    // backlog.
    Listener listener;
    EXPECT_EQ(Start(listener.address, 10000), 1);
    ASSERT_TRUE(WaitFor([&] { return outcomes.count.load() == 1; }));
    ASSERT_TRUE(worker->Run([] {}));  // a further pass: no second callback
    EXPECT_EQ(outcomes.statuses, std::vector<int32_t>({0}));
    EXPECT_EQ(outcomes.lastOwner, &socketTarget);
    EXPECT_EQ(socketTarget.attaches.load(), 1);
    EXPECT_TRUE(socketTarget.socket.RemoteAddress().Equals(listener.address));
    char byte;
    EXPECT_EQ(socketTarget.socket.Recv(&byte, 1), 0);  // non-blocking: would block
    EXPECT_EQ(Pending(), 0);
}

TEST_F(ConnectorTest, AClosedPortFailsOnce) {
    QVInetAddress closed;
    {
        // The listener closes at the end of this block, which leaves an address whose port has
        // just stopped listening.
        Listener gone;
        closed = gone.address;
    }
    int32_t result = Start(closed, 10000);
    // The refusal arrives through the callback, so the attempt still counts as started.
    ASSERT_EQ(result, 1);
    ASSERT_TRUE(WaitFor([&] { return outcomes.count.load() == 1; }));
    ASSERT_TRUE(worker->Run([] {}));
    EXPECT_EQ(outcomes.statuses, std::vector<int32_t>({-2}));
    EXPECT_EQ(socketTarget.attaches.load(), 0);
    EXPECT_EQ(QV_OS::GetSocketStats()->openSockets.load(), openAtStart);
}

TEST_F(ConnectorTest, AFullBacklogTimesOutOnTheClockAndClosesTheSocket) {
    Listener listener(0);
    listener.Fill();
    // Taken after Fill, so the fillers are part of the baseline and the attempt adds exactly one
    // socket.
    int32_t openBefore = QV_OS::GetSocketStats()->openSockets.load();
    ASSERT_EQ(Start(listener.address, 5000), 1);
    ASSERT_TRUE(worker->Run([] {}));
    EXPECT_EQ(outcomes.count.load(), 0);
    EXPECT_EQ(QV_OS::GetSocketStats()->openSockets.load(), openBefore + 1);
    // The timeout is 5000: after 4990 nothing may happen yet, and 20 more makes 5010, which is
    // past it.
    clock.Advance(4990);
    ASSERT_TRUE(worker->Run([] {}));
    EXPECT_EQ(outcomes.count.load(), 0);
    clock.Advance(20);
    // Makes the worker's loop run again so that it sees the new time.
    worker->Thread()->Wake();
    ASSERT_TRUE(WaitFor([&] { return outcomes.count.load() == 1; }));
    EXPECT_EQ(outcomes.statuses, std::vector<int32_t>({-1}));
    EXPECT_EQ(QV_OS::GetSocketStats()->openSockets.load(), openBefore);
    EXPECT_EQ(Pending(), 0);
}

TEST_F(ConnectorTest, ATimeoutOfZeroStartsNoTimerAndAnEndingThreadCallsNothing) {
    Listener listener(0);
    listener.Fill();
    int32_t openBefore = QV_OS::GetSocketStats()->openSockets.load();
    ASSERT_EQ(Start(listener.address, 0), 1);
    // The first attempt has no timer and the second is due at 60000; after 30000 both must still
    // be pending.
    ASSERT_EQ(Start(listener.address, 60000), 1);
    clock.Advance(30000);
    ASSERT_TRUE(worker->Run([] {}));
    EXPECT_EQ(Pending(), 2);
    EXPECT_EQ(QV_OS::GetSocketStats()->openSockets.load(), openBefore + 2);
    // Neither Start nor Pending may be used after this, as both go through the worker.
    worker.reset();  // the thread ends with both attempts pending
    // Both sockets must be closed although no callback reports the end of their attempts.
    EXPECT_TRUE(WaitFor([&] { return QV_OS::GetSocketStats()->openSockets.load() == openBefore; }));
    EXPECT_EQ(outcomes.count.load(), 0);
}

TEST_F(ConnectorTest, ABlockingAttemptEndsInExactlyOneCallback) {
    Listener listener;
    // A blocking attempt follows the same contract: the result is 1 and the outcome comes through
    // the callback.
    EXPECT_EQ(Start(listener.address, 10000, false), 1);
    ASSERT_TRUE(WaitFor([&] { return outcomes.count.load() == 1; }));
    ASSERT_TRUE(worker->Run([] {}));
    ASSERT_TRUE(worker->Run([] {}));
    EXPECT_EQ(outcomes.statuses, std::vector<int32_t>({0}));
    EXPECT_EQ(socketTarget.attaches.load(), 1);
}

TEST_F(ConnectorTest, ASocketThatCannotBeMadeFailsAtOnce) {
    QVInetAddress nowhere = Loopback(1);
    // A factory that yields no handler stands for a socket that could not be created.
    struct NoHandlers : QVTcpConnector::ConnectHandlerFactory {
        std::unique_ptr<QVTcpConnector::ConnectHandler> Create(const QVInetAddress&, const QVInetAddress*, bool,
                                                               bool) override {
            return nullptr;
        }
    } factory;
    int32_t result = 0;
    ASSERT_TRUE(worker->Run([&] {
        auto connector = QVTcpConnector::Current();
        connector->SetFactory(&factory);
        result = connector->Connect(&outcomes, &Outcomes::OnConnect, &socketTarget, nowhere, SocketOptions(), 100,
                                    true, nullptr, false);
        // The factory is a local of this test and the worker outlives it, so the connector must
        // let go of it here.
        connector->SetFactory(nullptr);
    }));
    EXPECT_EQ(result, -2);
    // A local address that can't be bound fails the same way.
    QVInetAddress foreign;
    // This address is from a range reserved for documentation, so no local interface is expected
    // to have it and the bind fails.
    foreign.Set(ParseDottedQuad("203.0.113.9"), 0);
    ASSERT_TRUE(worker->Run([&] {
        result = QVTcpConnector::Current()->Connect(&outcomes, &Outcomes::OnConnect, &socketTarget, nowhere,
                                                    SocketOptions(), 100, true, &foreign, false);
    }));
    EXPECT_EQ(result, -2);
    ASSERT_TRUE(worker->Run([] {}));
    // A failure given as Connect's result must not be reported a second time through the callback.
    EXPECT_EQ(outcomes.count.load(), 0);
    EXPECT_EQ(QV_OS::GetSocketStats()->openSockets.load(), openAtStart);
}

}  // namespace
