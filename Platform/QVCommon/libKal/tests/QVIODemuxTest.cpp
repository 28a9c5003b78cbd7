/*
 * Drives an I/O demultiplexer with real eventfds and sockets and checks which handlers it
 * dispatches, in what order and with which ready bits. The usual path is to register a handler,
 * make its descriptor ready and call WaitForInput, which calls back into the handler on the same
 * thread. The two handler classes append those calls to the journal of the fixture, which the test
 * then compares. Handlers own their descriptors, while the fixture owns the peer ends of its
 * socket pairs. Several tests also look into the poll repository to see when its descriptor set is
 * rebuilt.
 */
#include "Platform/QVCommon/libKal/QVIODemux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libKal/QVIOHandler.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/Support/WaitFor.h"

namespace {

// Dispatches go into one journal: (handler id, ready bits).
struct Dispatch {
    // EventHandler puts its own number here, but SocketHandler puts the bit of the operation
    // called, so {kRead, kRead} means OnRead ran with the read bit ready.
    int id;
    uint32_t ready;
    bool operator==(const Dispatch&) const = default;
};
using DispatchJournal = std::vector<Dispatch>;

// A plain handle over an eventfd.
class EventHandler : public QVIOHandler {
public:
    EventHandler(int id, DispatchJournal* journal) : m_id(id), m_journal(journal) {
        // The counter starts at 0, so the handle is not ready until Signal. Being non-blocking,
        // the read in OnEvent cannot hang when there is nothing to take.
        SetHandleAndMask(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), kEvent);
    }
    // The handler owns whatever descriptor it holds at this point. A test that closes the
    // descriptor itself must set the handle to -1 or let another descriptor take over the number,
    // or the number is closed twice.
    ~EventHandler() override {
        if (GetHandle() >= 0) close(GetHandle());
    }
    bool IsPlainHandle() const override { return true; }
    // Adds 1 to the eventfd counter, which keeps the handle readable until OnEvent reads it. A
    // failed assertion here leaves just this function, not the calling test.
    void Signal() {
        const uint64_t one = 1;
        ASSERT_EQ(write(GetHandle(), &one, sizeof one), 8);
    }
    // Reading sets the counter back to 0. Without that the handle would stay ready and later polls
    // would find it again.
    int32_t OnEvent(uint32_t ready) override {
        uint64_t count;
        (void)!read(GetHandle(), &count, sizeof count);
        // The entry is written before the callback runs, so the journal keeps the dispatch order
        // even when the callback signals, unregisters or destroys handlers.
        m_journal->push_back({m_id, ready});
        if (onEvent) onEvent();
        return 0;
    }
    void OnClose(uint32_t reasons) override { closedWith = reasons; }

    std::function<void()> onEvent;
    uint32_t closedWith = 0;

private:
    int m_id;
    DispatchJournal* m_journal;
};

// A socket handler whose On operations return scripted results.
class SocketHandler : public QVIOHandler {
public:
    // Takes over the descriptor: the destructor closes it.
    SocketHandler(int fd, uint32_t mask, DispatchJournal* journal) : QVIOHandler(fd, mask), m_journal(journal) {}
    ~SocketHandler() override {
        if (GetHandle() >= 0) close(GetHandle());
    }
    // Takes up to 64 waiting bytes without blocking and ignores how many came. What the demux does
    // next depends on readResult alone: 0 keeps the read interest, 1 drops it and -1 closes the
    // handler.
    int32_t OnRead(uint32_t ready) override {
        m_journal->push_back({kRead, ready});
        char buffer[64];
        (void)!recv(GetHandle(), buffer, sizeof buffer, MSG_DONTWAIT);
        return readResult;
    }
    int32_t OnWrite(uint32_t ready) override {
        m_journal->push_back({kWrite, ready});
        return writeResult;
    }
    int32_t OnExcept(uint32_t ready) override {
        m_journal->push_back({kExcept, ready});
        return 0;
    }
    // Counts the call and notes the bits before the base class picks the On operations, so a call
    // that leads to no operation is still seen.
    int32_t Process(uint32_t ready) override {
        ++processed;
        lastReady = ready;
        return QVIOHandler::Process(ready);
    }
    void OnClose(uint32_t reasons) override {
        closedWith = reasons;
        ++closes;
    }

    int32_t readResult = 0;
    int32_t writeResult = 0;
    uint32_t closedWith = 0;
    int closes = 0;
    int processed = 0;
    // Starts at a value other than 0, so that a Process call with no ready bits can be told from
    // no call at all.
    uint32_t lastReady = 0xffff;

private:
    DispatchJournal* m_journal;
};

class IODemuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here ends the set-up and skips the test body, so no test runs on a
        // thread without a current QVThread.
        ASSERT_NE(QVThread::Current(), nullptr);
        m_demux = std::make_shared<QVIODemux>();
    }
    // The cast is unchecked and relies on the default demux using a QVPollRepository.
    QVPollRepository& Repo() { return *static_cast<QVPollRepository*>(m_demux->Repository()); }
    // The first descriptor is for the caller to own, normally through a SocketHandler. The second
    // stays open until TearDown and must not be closed by the test.
    std::pair<int, int> SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        m_peers.push_back(fds[1]);
        return {fds[0], fds[1]};
    }
    // Runs after the locals of the test body are gone, so handlers are destroyed before their
    // peers close.
    void TearDown() override {
        for (int fd : m_peers) close(fd);
    }

    std::shared_ptr<QVIODemux> m_demux;
    DispatchJournal m_journal;
    std::vector<int> m_peers;
};

TEST_F(IODemuxTest, OneCallDispatchesEveryReadyPlainHandleInPositionOrder) {
    EventHandler first(1, &m_journal), second(2, &m_journal), third(3, &m_journal);
    for (auto* h : {&first, &second, &third}) ASSERT_EQ(h->Register(m_demux), 0);
    // Signalled in reverse on purpose: the journal must follow the registration positions 0 and 2,
    // not the order of the signals.
    third.Signal();
    first.Signal();
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 2);
    EXPECT_EQ(m_journal, (DispatchJournal{{1, 8}, {3, 8}}));
    EXPECT_EQ(first.GetIndex(), 0);
    EXPECT_EQ(third.GetIndex(), 2);

    // A handler made ready by an earlier dispatch is found by the zero-time
    // polls of the same call; one before it waits for the next call.
    m_journal.clear();
    // The second handler sits at position 1. Signalling position 2 adds a dispatch to the running
    // call, which makes its result 2, while position 0 has been passed already.
    second.onEvent = [&] {
        third.Signal();
        first.Signal();
    };
    second.Signal();
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 2);
    EXPECT_EQ(m_journal, (DispatchJournal{{2, 8}, {3, 8}}));
    second.onEvent = nullptr;
    // This is the first handler, left over from the signal given inside the previous call.
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 1);

    // Nothing ready: a zero time-out returns at once.
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 0);
}

TEST_F(IODemuxTest, AHandlerUnregisteredDuringDispatchIsNotDispatchedLaterInThatCall) {
    EventHandler first(1, &m_journal), second(2, &m_journal);
    // Held by pointer so that it can be destroyed in the middle of a WaitForInput call.
    auto third = std::make_unique<EventHandler>(3, &m_journal);
    for (auto* h : {&first, &second, third.get()}) ASSERT_EQ(h->Register(m_demux), 0);
    first.onEvent = [&] { third.reset(); };  // its destructor unregisters it
    second.onEvent = [&] { ASSERT_EQ(m_demux->Unregister(&second), 0); };
    first.Signal();
    second.Signal();
    third->Signal();
    // All three were ready when the call began, but the first dispatch destroys the third handler,
    // so two are counted. The second removes itself from inside its own dispatch, which must work
    // as well.
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 2);
    EXPECT_EQ(m_journal, (DispatchJournal{{1, 8}, {2, 8}}));
    EXPECT_EQ(second.GetIndex(), -1);
    EXPECT_TRUE(Repo().NeedsRebuild());
}

TEST_F(IODemuxTest, SettingTheCurrentMaskChangesNothingAndNeverRebuilds) {
    EventHandler handler(1, &m_journal);
    ASSERT_EQ(handler.Register(m_demux), 0);
    // Registration leaves a rebuild pending. This wait carries it out, so the count read next is a
    // settled baseline.
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 0);
    const uint32_t rebuilds = Repo().RebuildCount();
    EXPECT_FALSE(Repo().NeedsRebuild());

    // Setting the value already in place is reported as -1 and leaves the descriptor set alone.
    EXPECT_EQ(handler.SetMask(QVIOHandler::kEvent), -1);
    EXPECT_EQ(handler.SetHandle(handler.GetHandle()), -1);
    EXPECT_FALSE(Repo().NeedsRebuild());
    m_demux->WaitForInput(0, nullptr);
    EXPECT_EQ(Repo().RebuildCount(), rebuilds);

    // A real change returns 0 and just marks the set. The rebuild itself happens in the next wait,
    // and happens once.
    EXPECT_EQ(handler.AddMask(QVIOHandler::kRead), 0);
    EXPECT_TRUE(Repo().NeedsRebuild());
    m_demux->WaitForInput(0, nullptr);
    EXPECT_EQ(Repo().RebuildCount(), rebuilds + 1);
}

TEST_F(IODemuxTest, OnReadResultsKeepDropOrCloseTheInterest) {
    struct Case {
        int32_t result;
        // With read and except interest at the start, result 1 removes the read bit and leaves
        // except. Result -1 unregisters the handler but leaves its mask as it was.
        uint32_t maskAfter;
        bool registeredAfter;
        // The bits given to OnClose; 0 stands for no call, as that is the initial value of the
        // field.
        uint32_t closedWith;
    };
    const Case cases[] = {
        {0, QVIOHandler::kRead | QVIOHandler::kExcept, true, 0},
        {1, QVIOHandler::kExcept, true, 0},
        {-1, QVIOHandler::kRead | QVIOHandler::kExcept, false, QVIOHandler::kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        auto [fd, peer] = SocketPair();
        SocketHandler handler(fd, QVIOHandler::kRead | QVIOHandler::kExcept, &m_journal);
        handler.readResult = c.result;
        ASSERT_EQ(handler.Register(m_demux), 0);
        ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
        // The dispatch counts as 1 whatever OnRead returns, even when it closes the handler.
        EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 1);
        EXPECT_EQ(handler.GetMask(), c.maskAfter);
        EXPECT_EQ(handler.IsRegistered(), c.registeredAfter);
        EXPECT_EQ(handler.closedWith, c.closedWith);
        EXPECT_EQ(handler.closes, c.registeredAfter ? 0 : 1);
    }
}

TEST_F(IODemuxTest, ASocketWokenByItsOwnEventIsProcessedEvenWithNoBitReady) {
    auto [fd, peer] = SocketPair();
    (void)peer;
    SocketHandler handler(fd, 0, &m_journal);  // no interest: descriptor disabled
    ASSERT_EQ(handler.Register(m_demux), 0);
    // Besides its descriptor, a registered socket handler has an event of its own, which can wake
    // the wait although the mask is empty.
    ASSERT_GE(handler.GetEvent(), 0);
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 0);
    EXPECT_EQ(handler.SignalEvent(), 0);
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 1);
    EXPECT_EQ(handler.processed, 1);
    EXPECT_EQ(handler.lastReady, 0u);
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 0) << "dispatch reset the own event";
}

TEST_F(IODemuxTest, AClosedDescriptorClosesItsHandlerWithAllBits) {
    EventHandler handler(1, &m_journal);
    ASSERT_EQ(handler.Register(m_demux), 0);
    // Builds the descriptor set while the descriptor is still open, so the close below happens
    // behind the back of the demux.
    m_demux->WaitForInput(0, nullptr);
    const int fd = handler.GetHandle();
    close(fd);
    // The bad descriptor counts as one dispatch: OnClose gets every bit and the handler is
    // unregistered.
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 1);
    EXPECT_EQ(handler.closedWith, static_cast<uint32_t>(QVIOHandler::kAllBits));
    EXPECT_FALSE(handler.IsRegistered());
    handler.SetHandle(-1);  // already closed
}

// Binds to port 0 on loopback, so the kernel picks a free port, which getsockname then reads back
// for the caller. The socket does not listen yet: the caller must call listen, and must close the
// descriptor.
int ListeningSocket(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    *port = ntohs(address.sin_port);
    return fd;
}

// Starts a connect without waiting for its outcome. Done, in progress and refused at once are all
// accepted, since the outcome is to be seen through the demux. The caller owns the descriptor.
int StartConnect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(result == 0 || errno == EINPROGRESS || errno == ECONNREFUSED) << errno;
    return fd;
}

TEST_F(IODemuxTest, ALoopbackConnectArrivesAsWriteAndARefusedOneAsReadOnly) {
    uint16_t port = 0;
    const int listener = ListeningSocket(&port);
    ASSERT_EQ(listen(listener, 4), 0);
    {
        SocketHandler handler(StartConnect(port), QVIOHandler::kRead | QVIOHandler::kWrite, &m_journal);
        handler.writeResult = 1;  // nothing to send: drop the write bit
        ASSERT_EQ(handler.Register(m_demux), 0);
        // The connect may finish after any number of zero-time waits, so they are repeated until
        // something is dispatched.
        ASSERT_TRUE(qvtest::PumpUntil([&] { m_demux->WaitForInput(0, nullptr); },
                                      [&] { return !m_journal.empty(); }));
        EXPECT_EQ(m_journal, (DispatchJournal{{QVIOHandler::kWrite, QVIOHandler::kWrite}}));
        EXPECT_EQ(handler.GetMask(), static_cast<uint32_t>(QVIOHandler::kRead));
    }
    // With the listener gone, the next connect to this port is refused.
    close(listener);

    // The same port with nobody listening any more.
    m_journal.clear();
    SocketHandler refused(StartConnect(port), QVIOHandler::kRead | QVIOHandler::kWrite, &m_journal);
    // Makes OnRead report failure, so the refused connect ends in OnClose with the read bit.
    refused.readResult = -1;
    ASSERT_EQ(refused.Register(m_demux), 0);
    ASSERT_TRUE(qvtest::PumpUntil([&] { m_demux->WaitForInput(0, nullptr); },
                                  [&] { return !m_journal.empty(); }));
    EXPECT_EQ(m_journal, (DispatchJournal{{QVIOHandler::kRead, QVIOHandler::kRead}}));
    EXPECT_EQ(refused.closedWith, static_cast<uint32_t>(QVIOHandler::kRead));
}

TEST_F(IODemuxTest, AWaitEndsWhenAHandleIsSignalledFromAnotherThread) {
    EventHandler handler(1, &m_journal);
    ASSERT_EQ(handler.Register(m_demux), 0);
    // The signal may come before or during the wait. Both orders work because the eventfd stays
    // readable until it is read.
    std::thread signaller([&] { handler.Signal(); });
    // No time limit: only the signal can end this wait.
    EXPECT_EQ(m_demux->WaitForInput(-1, nullptr), 1);
    signaller.join();
    EXPECT_EQ(m_journal, (DispatchJournal{{1, 8}}));
}

// The timed wait keeps its set of descriptors between calls: it follows
// every change of the handlers and of the extra descriptors, takes a file
// that is always ready as ready, and a descriptor closed and its number
// reused behind the repository's back is watched again within a bounded
// number of waits.
TEST_F(IODemuxTest, AWaitUntilReadyFollowsItsHandlesAndExtras) {
    // Polls once without waiting and without dispatching: the extras count as ready beside the
    // registered handlers, and whatever is ready stays so.
    const auto wait = [&](const std::vector<int>& extras) {
        return m_demux->WaitUntilReady(0, extras.data(), static_cast<int32_t>(extras.size()));
    };
    EventHandler first(1, &m_journal);
    ASSERT_EQ(first.Register(m_demux), 0);
    EXPECT_EQ(wait({}), 0);
    first.Signal();
    EXPECT_EQ(wait({}), 1);
    // The wait above left the event untouched, so the handler is dispatched here, and its read
    // clears the event.
    EXPECT_EQ(m_demux->WaitForInput(0, nullptr), 1);
    EXPECT_EQ(wait({}), 0) << "taken by its handler";

    const int x = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int y = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    EXPECT_EQ(wait({x}), 0);
    const uint64_t one = 1;
    ASSERT_EQ(write(x, &one, sizeof one), 8);
    EXPECT_EQ(wait({x}), 1);
    // x is still signalled, as nothing reads it, but it is no longer passed in and must not count.
    // Passing it again below makes the result 1.
    EXPECT_EQ(wait({y}), 0) << "another extra in its place";
    EXPECT_EQ(wait({y, x}), 1);

    {
        EventHandler second(2, &m_journal);
        ASSERT_EQ(second.Register(m_demux), 0);
        second.Signal();
        // y is not signalled, so the 1 comes from the new handler. It is destroyed still signalled
        // at the end of this block, and must then stop counting.
        EXPECT_EQ(wait({y}), 1) << "a handler registered since the last wait";
    }
    EXPECT_EQ(wait({y}), 0) << "and gone again";

    const std::string path = "/proc/self/status";
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_EQ(wait({file}), 1) << "a file is always ready";
    EXPECT_EQ(wait({y}), 0);
    close(file);

    // The first handler's descriptor is closed and its number taken by a
    // signalled one, the repository unaware.
    const int number = first.GetHandle();
    close(number);
    // The kernel hands out the lowest free number, which is the one just closed. The initial count
    // of 1 makes it ready from the start, and the destructor of the first handler will close it.
    const int reused = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_EQ(reused, number);
    // Counts the successful call too: ready at the first try gives 1, and 256 misses followed by a
    // hit give 257. The cap of 1000 stops the loop if the descriptor is never noticed.
    int waits = 1;
    while (wait({y}) == 0 && waits < 1000) ++waits;
    EXPECT_LE(waits, 257) << "watched again within a bounded number of waits";
    close(x);
    close(y);
}

TEST_F(IODemuxTest, RegistrationNeedsAHandleAndTheDumpListsTheHandlers) {
    SocketHandler none(-1, QVIOHandler::kRead, &m_journal);
    // A handler with handle -1 is turned away and does not enter the repository.
    EXPECT_EQ(none.Register(m_demux), -1);
    EXPECT_EQ(Repo().HandlerCount(), 0);
    EventHandler handler(1, &m_journal);
    ASSERT_EQ(handler.Register(m_demux), 0);
    ::testing::internal::CaptureStdout();
    m_demux->Dump();
    const std::string dump = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("QVIODemux::Dump this="), std::string::npos);
    EXPECT_NE(dump.find(" --- Active Handlers ---\n"), std::string::npos);
    EXPECT_NE(dump.find("m_mask=0x8"), std::string::npos);
}

}  // namespace
