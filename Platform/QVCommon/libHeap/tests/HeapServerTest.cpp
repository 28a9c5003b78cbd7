/*
 * Drives the heap server over real loopback sockets and compares what comes back with the values
 * the Heap functions give in the same process. HeapServerTest uses the server that the Heap
 * functions start for the whole process, so its set-up and tear-down must put the heap's shared
 * settings back around each test. HeapServerLimitsTest builds its own HeapServer with small limits
 * and reads its log lines. Two helpers stand in for one end of the wire: RawConnection sends
 * hand-made bytes to the real server, and FakeServer feeds hand-made replies to the real
 * HeapClient. Mode changes and dump requests bring no reply, so tests poll with WaitFor, or send a
 * later request that is answered, before they check the effect.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libHeap/HeapClient.h"
#include "Platform/QVCommon/libHeap/HeapInternal.h"
#include "Platform/QVCommon/libHeap/HeapProtocol.h"
#include "Platform/QVCommon/libHeap/HeapServer.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace {

// In milliseconds. RawConnection turns it into whole seconds (10000 / 1000 = 10) and drops the
// remainder, so a value below 1000 would give a zero timeval, which means no time-out at all for
// SO_RCVTIMEO.
constexpr uint32_t kTimeoutMs = 10000;
using Bytes = std::vector<unsigned char>;

// A plain TCP connection for speaking the protocol byte by byte.
class RawConnection {
public:
    // The kernel completes a TCP connect from the listen queue, so m_connected says that the port
    // is listening, not that the server has accepted or will keep the connection.
    explicit RawConnection(uint16_t port) {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{kTimeoutMs / 1000, 0};
        // Bounds each blocking recv below, so a server that neither answers nor closes makes a
        // test fail instead of hanging it.
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { close(m_socket); }

    bool Connected() const { return m_connected; }
    // A short send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
    // error return; without it SIGPIPE would end the test process.
    bool Send(const Bytes& bytes) {
        return send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly `count` bytes, or fewer when the connection ends or the time-out passes.
    Bytes Receive(std::size_t count) {
        Bytes bytes(count);
        std::size_t got = 0;
        // TCP may hand over a reply in several parts, so reading goes on until the count is
        // reached. End of stream (0) and an error or time-out (-1) both end the loop, and the
        // resize then cuts off the part that was not filled.
        while (got < count) {
            const ssize_t n = recv(m_socket, bytes.data() + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    // True when the peer closed or reset the connection (within the time-out).
    // A connection the server had not accepted yet is reset when it stops listening.
    bool PeerClosed() {
        // Replies must be read before this is called: a waiting byte is consumed and gives false.
        // A time-out also gives false, since errno is then EAGAIN rather than ECONNRESET.
        unsigned char byte;
        const ssize_t n = recv(m_socket, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // True when nothing is waiting to be read right now.
    bool NothingPending() {
        // MSG_DONTWAIT overrides the blocking mode for this one call. A closed connection gives 0
        // from recv and so counts as false here, which means that true also shows the connection
        // to be still open.
        unsigned char byte;
        return recv(m_socket, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

private:
    int m_socket = -1;
    bool m_connected = false;
};

// The hello code followed by four bytes, lowest first: 00 10 00 00 is version 0x1000. The server
// answers it with eight bytes.
const Bytes kHello = {HeapProtocol::kHello, 0x00, 0x10, 0x00, 0x00};

class HeapServerTest : public ::testing::Test {
protected:
    // The usage deltas are process-wide, so they are cleared first; otherwise a report taken in an
    // earlier test could become the base for this one. Port 0 lets the system pick a free port,
    // which is then read back for the clients.
    void SetUp() override {
        Heap::Internal::ResetUsageDeltas();
        ASSERT_TRUE(Heap::StartHeapServer("127.0.0.1", 0));
        m_port = Heap::GetHeapServerPort();
        ASSERT_NE(m_port, 0);
    }
    // Stops the server before resetting the modes, so that no client command can still change them
    // afterwards. Tracking, guard, depth and dump name belong to the process and would otherwise
    // leak into the next test. Each test must leave a server for this to stop, which is why the
    // test that stops it starts it again.
    void TearDown() override {
        EXPECT_TRUE(Heap::StopHeapServer());
        EXPECT_EQ(Heap::GetHeapServerPort(), 0);
        Heap::SetTrackingMode(0);
        Heap::SetGuardMode(0);
        Heap::SetStackDepth(Heap::kMaxStackDepth);
        Heap::SetDumpFileBase("");
        Heap::Internal::ResetUsageDeltas();
    }

    uint16_t m_port = 0;
};

// The modes are set before the client connects, so the values it holds can come from the
// handshake's answer alone; no setter is called on the client.
TEST_F(HeapServerTest, HandshakeReportsTheHeapModes) {
    Heap::SetTrackingMode(1);
    Heap::SetGuardMode(1);
    Heap::SetStackDepth(5);
    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    EXPECT_EQ(client.TrackingMode(), 1);
    EXPECT_EQ(client.GuardMode(), 1);
    EXPECT_EQ(client.StackDepth(), 5);

    // Host names are resolved too.
    HeapClient byName(kTimeoutMs);
    EXPECT_TRUE(byName.Connect("localhost", m_port));
}

TEST_F(HeapServerTest, ClientSetsModesAndReadsCounters) {
    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    EXPECT_TRUE(client.SetTrackingMode(2));
    EXPECT_TRUE(client.SetGuardMode(1));
    // The client keeps the number it sent, while the server brings it into the range 0 to 8: -5
    // becomes 0 here, and 12 becomes 8 further down.
    EXPECT_TRUE(client.SetStackDepth(-5));
    EXPECT_EQ(client.StackDepth(), -5);
    // The setters have no reply; the server applies them in order.
    EXPECT_TRUE(qvtest::WaitFor([] { return Heap::GetStackDepth() == 0; }));
    // Needs no wait of its own: both modes were sent before the stack depth, and commands are
    // applied in order, so once the depth has changed these have too.
    EXPECT_EQ(Heap::GetTrackingMode(), 2);
    EXPECT_EQ(Heap::GetGuardMode(), 1);
    EXPECT_TRUE(client.SetStackDepth(12));
    EXPECT_TRUE(qvtest::WaitFor([] { return Heap::GetStackDepth() == 8; }));

    void* block = Heap::Allocate(123, 16);
    // Server and test share one process and one heap, so the answer that came over the socket can
    // be compared with a direct call.
    EXPECT_EQ(client.GetAllocationId(), Heap::GetAllocationId());
    EXPECT_EQ(client.GetBankUsage(16), 123u);
    EXPECT_EQ(client.GetBankUsage(0), Heap::GetBankUsage(0));
    EXPECT_TRUE(Heap::Free(block));
    EXPECT_EQ(client.GetBankUsage(16), 0u);
    EXPECT_TRUE(client.IsConnected());
}

// Gives the allocations a call frame of their own. noinline keeps the function from vanishing into
// its caller, and the empty asm after the call keeps the compiler from turning Allocate into a
// tail call, which would drop this frame from the recorded stack.
__attribute__((noinline)) void* AllocateOverThere(std::size_t size, uint8_t bank) {
    void* block = Heap::Allocate(size, bank);
    asm volatile("" ::: "memory");
    return block;
}

// Each usage report is compared with the one before it. The first has no predecessor and so no
// delta part, the second has a delta heading with nothing under it, and the third counts just the
// block allocated in between.
TEST_F(HeapServerTest, UsageReportTwiceShowsNoDeltaLinesTheSecondTime) {
    Heap::SetTrackingMode(2);
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(AllocateOverThere(64, 14));

    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    const std::string first = client.GetUsageReport(14);
    // rfind with position 0 can match at the start only, so this is a prefix test. Three blocks of
    // 64 bytes make the 192, and the next check expects them together on a single line with a
    // count of 3.
    EXPECT_EQ(first.rfind("USAGE REPORT:\nMemory Bank: 14 (), Bytes: 192,", 0), 0u) << first;
    EXPECT_NE(first.find("   Bytes: 192, Alloc: 3, 0x"), std::string::npos) << first;
    EXPECT_EQ(first.find("DELTA REPORT:"), std::string::npos) << first;

    const std::string second = client.GetUsageReport(14);
    EXPECT_NE(second.find("DELTA REPORT:\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("Delta Allocs"), std::string::npos) << second;

    blocks.push_back(AllocateOverThere(64, 14));
    const std::string third = client.GetUsageReport(14);
    // One, not four: the delta is taken against the second report, which had already counted the
    // first three blocks.
    EXPECT_NE(third.find("DELTA REPORT:\n   Delta Allocs: 1, 0x"), std::string::npos) << third;

    for (void* block : blocks) EXPECT_TRUE(Heap::Free(block));
}

// Checks that text sent in several pieces is joined without loss. The expected text is built
// locally from the same bank, so the 400 blocks must stay allocated until both the client's
// reports and the local dump are done.
TEST_F(HeapServerTest, ReportsLargerThanOnePieceArriveWhole) {
    Heap::SetTrackingMode(2);
    std::vector<void*> blocks;
    for (int i = 0; i < 400; ++i) blocks.push_back(AllocateOverThere(static_cast<std::size_t>(i + 1), 15));

    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    const std::string allocation = client.GetAllocationReport(15);
    const std::string historical = client.GetHistoricalReport(15);

    Heap::Report report;
    Heap::Dump(report, 15);
    std::string expectedAllocation;
    Heap::AllocationReport(expectedAllocation, report);
    std::string expectedHistorical;
    Heap::HistoricalReport(expectedHistorical, report);
    // Guards the test itself: a text longer than two pieces needs at least three sends, so joining
    // is really exercised.
    EXPECT_GT(allocation.size(), 2u * HeapProtocol::kSendPiece);
    EXPECT_EQ(allocation, expectedAllocation);
    EXPECT_EQ(historical, expectedHistorical);
    EXPECT_TRUE(client.IsConnected());

    for (void* block : blocks) EXPECT_TRUE(Heap::Free(block));
}

// Before the hello, the server still has to know how long each command is, in order to skip its
// arguments and find the next code. One wrong length would make it miss the hello or close the
// connection.
TEST_F(HeapServerTest, CommandsBeforeTheHelloAreReadWholeAndIgnored) {
    RawConnection raw(m_port);
    ASSERT_TRUE(raw.Connected());
    // Each argument byte, taken for a command, would desynchronise the stream:
    // 15 is a bad code, 1 would swallow the next bytes as a mode.
    ASSERT_TRUE(raw.Send({HeapProtocol::kGetBankUsage, 15}));
    ASSERT_TRUE(raw.Send({HeapProtocol::kSetStackDepth, 1, 0, 0, 0}));
    ASSERT_TRUE(raw.Send({HeapProtocol::kSetTrackingMode, 2, 0}));
    // Three commands in one send: a usage report with bank 0 as its argument, then two codes that
    // have no argument. An answer to either request for data would arrive ahead of the hello's
    // eight bytes and break the comparison below.
    ASSERT_TRUE(raw.Send({HeapProtocol::kUsageReport, 0, HeapProtocol::kGetAllocationId, HeapProtocol::kRequestDumpFile}));
    ASSERT_TRUE(raw.Send(kHello));
    // The first bytes back are the hello's answer, with the modes untouched.
    EXPECT_EQ(raw.Receive(8), (Bytes{0, 0, 0, 0, 8, 0, 0, 0}));
    // The skipped commands asked for tracking mode 2 and depth 1, so 0 and 8 show that neither was
    // applied.
    EXPECT_EQ(Heap::GetTrackingMode(), 0);
    EXPECT_EQ(Heap::GetStackDepth(), 8);

    // The same two bytes that were ignored earlier now get an answer: the command's own code, then
    // the usage as a 32-bit number. Nothing may follow it, or a skipped command was answered late.
    ASSERT_TRUE(raw.Send({HeapProtocol::kGetBankUsage, 15}));
    const Bytes usage = raw.Receive(5);
    ASSERT_EQ(usage.size(), 5u);
    EXPECT_EQ(usage[0], HeapProtocol::kGetBankUsage);
    EXPECT_EQ(HeapProtocol::GetU32(usage.data() + 1), Heap::GetBankUsage(15));
    EXPECT_TRUE(raw.NothingPending());
}

TEST_F(HeapServerTest, WrongVersionOrUnknownCodeClosesTheConnection) {
    {
        RawConnection raw(m_port);
        // The version bytes ff 0f 00 00 make 0x0fff, one below the accepted 0x1000, so a near miss
        // is refused as well.
        ASSERT_TRUE(raw.Send({HeapProtocol::kHello, 0xff, 0x0f, 0x00, 0x00}));
        EXPECT_TRUE(raw.PeerClosed());
    }
    {
        RawConnection raw(m_port);
        ASSERT_TRUE(raw.Send(kHello));
        // The handshake's answer has to be read first, because PeerClosed takes a waiting byte as
        // a sign that the connection is alive.
        EXPECT_EQ(raw.Receive(8).size(), 8u);
        ASSERT_TRUE(raw.Send({12}));
        EXPECT_TRUE(raw.PeerClosed());
    }
    {
        // Before the hello as well.
        RawConnection raw(m_port);
        ASSERT_TRUE(raw.Send({10}));
        EXPECT_TRUE(raw.PeerClosed());
    }
    // The server goes on serving others.
    HeapClient client(kTimeoutMs);
    EXPECT_TRUE(client.Connect("127.0.0.1", m_port));
}

TEST_F(HeapServerTest, SecondStartKeepsTheRunningServer) {
    // A start while the server runs reports success but changes nothing. Port 0 would allow a new
    // port, so the unchanged number shows that the call did not open another listener.
    EXPECT_TRUE(Heap::StartHeapServer("127.0.0.1", 0));
    EXPECT_EQ(Heap::GetHeapServerPort(), m_port);

    // A second server object cannot take the port that is in use.
    HeapServer other;
    EXPECT_FALSE(other.Start("127.0.0.1", m_port));
    EXPECT_EQ(other.GetPort(), 0);
    // Stop succeeds on a server whose start failed, so callers need not remember whether it ever
    // ran.
    EXPECT_TRUE(other.Stop());
    // Nor an address that is not this machine's.
    EXPECT_FALSE(other.Start("192.0.2.1", 0));
    // The .invalid top-level domain is reserved and does not resolve, so this covers the failure
    // of the name lookup, while the check above covers the failure to bind.
    EXPECT_FALSE(other.Start("no-such-host.invalid", 0));
}

// Covers a client past its hello and a connection that never sent one, since both must end on a
// stop. The restart at the end also gives TearDown a running server to stop.
TEST_F(HeapServerTest, StopEndsEveryConnection) {
    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    RawConnection idle(m_port);  // connected, never said hello
    ASSERT_TRUE(idle.Connected());
    ASSERT_TRUE(qvtest::WaitFor([&] { return client.GetBankUsage(0) == Heap::GetBankUsage(0); }));

    ASSERT_TRUE(Heap::StopHeapServer());
    EXPECT_TRUE(idle.PeerClosed());
    // A failed request gives 0, which could also be a real value, so IsConnected is what tells a
    // lost connection from an answer.
    EXPECT_EQ(client.GetAllocationId(), 0u);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.Connect("127.0.0.1", m_port));

    // And it can be started again.
    ASSERT_TRUE(Heap::StartHeapServer("127.0.0.1", 0));
    EXPECT_TRUE(client.Connect("127.0.0.1", Heap::GetHeapServerPort()));
}

// The request has no reply and the file is written in the background, so the test polls the folder
// until a file with the expected name start has content.
TEST_F(HeapServerTest, DumpFileOnRequest) {
    qvtest::TempDir dir;
    Heap::SetDumpFileBase(dir.File("program"));
    Heap::SetTrackingMode(1);
    void* block = AllocateOverThere(10, 17);

    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    EXPECT_TRUE(client.RequestDumpFile());
    std::string name;
    const bool written = qvtest::WaitFor([&] {
        DIR* folder = opendir(dir.Path().c_str());
        if (folder == nullptr) return false;
        while (dirent* entry = readdir(folder)) {
            if (std::string(entry->d_name).rfind("program.mem_dump.", 0) == 0) name = entry->d_name;
        }
        closedir(folder);
        // The file can exist before its text is in it, so a name alone is not enough to end the
        // wait.
        return !name.empty() && !dir.Read(name).empty();
    });
    ASSERT_TRUE(written);
    const std::string text = dir.Read(name);
    EXPECT_EQ(text.rfind("        Instr Addr,   # alloc,", 0), 0u) << text;
    // The counts of the one tracked allocation; the 10 at the end is the size of the block made
    // above.
    EXPECT_NE(text.find(",         1,         1,         0,        10,"), std::string::npos) << text;
    EXPECT_TRUE(Heap::Free(block));
}

TEST_F(HeapServerTest, ModesOutOfRangeAreRefusedAsTheHandshakeIs) {
    // Mode arguments are two bytes, lowest first: 0x39, 0x30 is 0x3039, or 12345. Each mode is
    // tried with its first value past the range (3 for tracking, 2 for guard) and with one that
    // needs both bytes.
    const struct {
        const char* name;
        Bytes request;
    } cases[] = {
        {"tracking 65535", {HeapProtocol::kSetTrackingMode, 0xff, 0xff}},
        {"tracking 3", {HeapProtocol::kSetTrackingMode, 3, 0}},
        {"guard 12345", {HeapProtocol::kSetGuardMode, 0x39, 0x30}},
        {"guard 2", {HeapProtocol::kSetGuardMode, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, because the server closes the one on which it got a bad
        // mode.
        RawConnection raw(m_port);
        ASSERT_TRUE(raw.Send(kHello));
        ASSERT_EQ(raw.Receive(8).size(), 8u);
        ASSERT_TRUE(raw.Send(c.request));
        EXPECT_TRUE(raw.PeerClosed());
        // The close has been seen by now, so the server has dealt with the request and a changed
        // mode would show here.
        EXPECT_EQ(Heap::GetTrackingMode(), 0);
        EXPECT_EQ(Heap::GetGuardMode(), 0);
    }
    // The last meaningful modes are taken.
    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    EXPECT_TRUE(client.SetTrackingMode(2));
    EXPECT_TRUE(client.SetGuardMode(1));
    EXPECT_TRUE(qvtest::WaitFor([] { return Heap::GetTrackingMode() == 2 && Heap::GetGuardMode() == 1; }));
}

// The dump threads alive now, by the name they give themselves.
size_t DumpThreadCount() {
    // Reads each thread's name from /proc, so it works on Linux alone. The kernel cuts names to 15
    // characters; the 14 of the name sought here fit. A thread that ends between the listing and
    // the open leaves the name empty and is not counted.
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "HeapDumpThread") ++count;
    }
    return count;
}

// Names come back sorted, because a directory is listed in no particular order.
std::vector<std::string> DumpFiles(const qvtest::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sends 20000 requests while a second thread keeps counting dump threads. Requests that come in
// during a dump must not start another beside it, so the highest count seen may be 0 or 1.
TEST_F(HeapServerTest, AFloodOfDumpRequestsRunsOneDumpAtATime) {
    qvtest::TempDir dir;
    Heap::SetDumpFileBase(dir.File("program"));
    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));

    std::atomic<bool> sampling{true};
    std::atomic<size_t> most{0};
    // The separate load and store of the maximum are enough because this thread is the sole
    // writer; the test reads the result after the join.
    std::thread sampler([&] {
        while (sampling.load()) most.store(std::max(most.load(), DumpThreadCount()));
    });
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(client.RequestDumpFile());
    // Served in order: once this answers, every request has been handled.
    EXPECT_EQ(client.GetAllocationId(), Heap::GetAllocationId());
    // The last dump started may not have named its thread yet: the heap's
    // own state says when it has ended.
    EXPECT_TRUE(qvtest::WaitFor([&] { return !Heap::DumpThreadRunning(); }));
    sampling = false;
    sampler.join();
    // The sampler may miss a short dump altogether; it must never see two.
    EXPECT_LE(most.load(), 1u);

    // Every dump written is whole.
    const std::vector<std::string> names = DumpFiles(dir);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        EXPECT_EQ(dir.Read(name).rfind("        Instr Addr,", 0), 0u) << name;
    }
}

// Writes three dumps under a replaced wall clock, so that a name built from the time alone would
// repeat. Three files with three different texts show that no dump took the name of another and
// overwrote it.
TEST(HeapDumpFileTest, DumpsInOneSecondTakeNamesOfTheirOwn) {
    qvtest::TempDir dir;
    Heap::SetDumpFileBase(dir.File("program"));
    qvtest::ScopedWallClock clock(1797170709250ULL);
    EXPECT_TRUE(Heap::WriteDumpFile("first"));
    EXPECT_TRUE(Heap::WriteDumpFile("second"));
    EXPECT_TRUE(Heap::WriteDumpFile("third"));
    Heap::SetDumpFileBase("");
    const std::vector<std::string> names = DumpFiles(dir);
    ASSERT_EQ(names.size(), 3u);
    std::vector<std::string> texts;
    for (const std::string& name : names) texts.push_back(dir.Read(name));
    // The order of the names need not be the order of writing, so the texts are sorted before they
    // are compared.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
}

// The server's own, with small limits, and a record of its log lines.
class HeapServerLimitsTest : public ::testing::Test {
protected:
    // The sink is added after the log is reset, so the test's counts start from nothing.
    void SetUp() override {
        logtest::ResetLog();
        m_log = CountedRef<logtest::RecordingSink>(new logtest::RecordingSink);
        ASSERT_EQ(AddLogSink(m_log.Get()), 0);
    }
    // Stops the server while the recording sink is still in place, and resets the log once the
    // server's threads have ended. A test that never called Start has no server to stop.
    void TearDown() override {
        if (m_server) {
            EXPECT_TRUE(m_server->Stop());
        }
        logtest::ResetLog();
    }
    // Port 0 picks a free port, which is returned for the clients. The server stays in m_server so
    // that TearDown can stop it, which allows one call per test.
    uint16_t Start(uint32_t maxClients, uint32_t idleLimitMs) {
        m_server = std::make_unique<HeapServer>(maxClients, idleLimitMs);
        EXPECT_TRUE(m_server->Start("127.0.0.1", 0));
        return m_server->GetPort();
    }
    bool Logged(const std::string& part) { return CountLogged(part) != 0; }
    // Counts lines that contain the text, not occurrences within a line. It works on the lines
    // recorded up to this moment, so a line that a server thread is about to write needs WaitFor
    // around the call.
    size_t CountLogged(const std::string& part) {
        const std::vector<std::string> texts = m_log->Texts();
        return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
            return text.find(part) != std::string::npos;
        }));
    }

    CountedRef<logtest::RecordingSink> m_log;
    // Set by a test that moves the server's clock itself; it outlives the
    // server's threads, which read it until the server stops.
    std::optional<qvtest::ScopedTimeSource> m_clock;
    std::unique_ptr<HeapServer> m_server;
};

TEST_F(HeapServerLimitsTest, ConnectionsPastTheCapAreRefused) {
    const uint16_t port = Start(2, HeapServer::kDefaultIdleLimitMs);
    HeapClient first(kTimeoutMs);
    HeapClient second(kTimeoutMs);
    ASSERT_TRUE(first.Connect("127.0.0.1", port));
    ASSERT_TRUE(second.Connect("127.0.0.1", port));
    RawConnection third(port);
    // The connect itself may succeed even past the cap, as the kernel completes it; the refusal
    // shows as a close after the server has accepted.
    EXPECT_TRUE(third.PeerClosed());
    EXPECT_TRUE(qvtest::WaitFor([&] { return Logged("Client refused: 2 connections are open already."); }));
    // Those within the cap are served, and a place freed is taken again.
    EXPECT_EQ(first.GetBankUsage(0), Heap::GetBankUsage(0));
    second.Disconnect();
    HeapClient again(kTimeoutMs);
    // Tried repeatedly, because the server learns of the disconnect in its own time and refuses
    // newcomers until it has freed the place.
    EXPECT_TRUE(qvtest::WaitFor([&] { return again.Connect("127.0.0.1", port); }));
}

TEST_F(HeapServerLimitsTest, AConnectionThatSaysNoHelloIsClosed) {
    // The clock stands still until all three are connected, so the talking
    // client's hello is in time however slowly this machine runs it.
    m_clock.emplace(1000);
    const uint16_t port = Start(HeapServer::kDefaultMaxClients, 200);
    HeapClient talking(kTimeoutMs);
    ASSERT_TRUE(talking.Connect("127.0.0.1", port));
    RawConnection silent(port);
    RawConnection halfHello(port);
    // Two of the hello's five bytes. A hello that has begun but not finished must not count as
    // one, or a client could hold a place with a single byte.
    ASSERT_TRUE(halfHello.Send({HeapProtocol::kHello, 0x00}));
    // Connecting succeeds before the server has accepted. If the clock moved on before all three
    // were logged, a late one would start its 200 ms after the jump and, with the clock standing
    // still again, never reach the limit.
    ASSERT_TRUE(qvtest::WaitFor([&] { return CountLogged(") connected.") == 3; }));
    m_clock->Advance(200);
    EXPECT_TRUE(silent.PeerClosed());
    EXPECT_TRUE(halfHello.PeerClosed());
    EXPECT_TRUE(Logged("said no hello within 200 ms; closed."));
    // A connection past its hello may rest as long as it likes.
    EXPECT_EQ(talking.GetAllocationId(), Heap::GetAllocationId());
}

TEST_F(HeapServerLimitsTest, FailedAcceptsBackOffInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime opens descriptors of its own for its checks;
    // with none left it reports false errors in whatever thread runs.
    GTEST_SKIP() << "the process runs out of descriptors on purpose";
#endif
    // The cap lies well above the 200 waiting connections, so that they are held back by the lack
    // of descriptors and not by the limit on clients.
    const uint16_t port = Start(1000, HeapServer::kDefaultIdleLimitMs);
    // 200 sockets made first; with the descriptor limit at 64 the server can
    // accept none of their connections, which stay waiting.
    std::vector<int> sockets;
    for (int i = 0; i < 200; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockets.push_back(s);
    }
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit low = original;
    // Lowers the soft limit alone, so it can be raised again without privileges. Descriptors
    // already open stay usable above the new limit, and the 200 sockets leave no free number below
    // 64, so every accept fails.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int s : sockets) {
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    // User and system time of the whole process, all threads together. The test's own thread
    // sleeps during the measurement and adds next to nothing.
    auto cpu = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    // A window of wall time over which the server's processor time is measured.
    const auto cpuBefore = cpu();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto cpuUsed = cpu() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    // Restored before the checks, so that reporting and the rest of the run have descriptors
    // again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    // Less than a quarter of one processor: over a second of wall time that is under 250 ms. A
    // loop that retried accept without a pause would use close to the full second.
    EXPECT_LT(cpuUsed * 4, wall) << std::chrono::duration_cast<std::chrono::milliseconds>(cpuUsed).count()
                                 << " ms of processor time";
    // 24 is EMFILE on Linux, the process's limit on open descriptors, which confirms that accept
    // failed for the intended reason.
    EXPECT_TRUE(Logged("Failed to accept a connection! Error code: 24"));

    // With descriptors back, the waiting connections are taken and served.
    for (int s : sockets) close(s);
    HeapClient client(kTimeoutMs);
    EXPECT_TRUE(qvtest::WaitFor([&] { return client.Connect("127.0.0.1", port); }));
}

// A stand-in server that answers the hello and then one request with `reply`;
// then it waits for the client to hang up, or hangs up itself.
class FakeServer {
public:
    enum class After { kWaitForClient, kHangUp };

    // Listens before the thread starts, so a client may connect as soon as the constructor
    // returns. Port 0 is replaced by the system's choice, which getsockname reads back. The thread
    // is started last, when every member it uses has its value.
    explicit FakeServer(Bytes reply, After after = After::kWaitForClient) : m_reply(std::move(reply)), m_after(after) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_listen, 1);
        socklen_t length = sizeof(address);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The join waits for Serve to finish, so some client must have connected, and with
    // kWaitForClient it must have hung up too. Declare the HeapClient after the FakeServer, so
    // that it is destroyed first.
    ~FakeServer() {
        m_thread.join();
        close(m_listen);
    }
    uint16_t Port() const { return m_port; }

private:
    void Serve() {
        const int client = accept(m_listen, nullptr, nullptr);
        if (client < 0) return;
        // Five bytes are the full hello, a code and a 32-bit version. MSG_WAITALL keeps reading
        // until they are all there, so none is left over to be taken for the request.
        unsigned char request[5];
        recv(client, request, sizeof(request), MSG_WAITALL);
        // A valid handshake answer: both modes 0, two bytes each, then a depth of 8 in four bytes.
        const unsigned char modes[8] = {0, 0, 0, 0, 8, 0, 0, 0};
        send(client, modes, sizeof(modes), MSG_NOSIGNAL);
        // Two bytes, a code and a bank number, so this serves the bank usage and report requests
        // but not ones of another length.
        recv(client, request, 2, MSG_WAITALL);
        send(client, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
        // Discards whatever else comes until the client closes, so that a lost connection in the
        // test is the client's own decision.
        while (m_after == After::kWaitForClient && recv(client, request, sizeof(request), 0) > 0) {
        }
        close(client);
    }

    Bytes m_reply;
    After m_after;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

TEST(HeapClientTest, RefusesAnOversizedReportLength) {
    Bytes reply = {HeapProtocol::kUsageReport, 0, 0, 0, 0};
    // One more than the largest length the client accepts. The length follows the reply code,
    // hence the offset of 1, and no text is sent after it.
    HeapProtocol::PutU32(reply.data() + 1, HeapProtocol::kMaxReportLength + 1);
    FakeServer server(reply);
    HeapClient client(kTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
    EXPECT_EQ(client.GetUsageReport(0), "");
    EXPECT_FALSE(client.IsConnected());
}

TEST(HeapClientTest, WrongReplyCodeOrShortTextFails) {
    {
        // A well-formed reply with the value 1 but the code of another request. A client that
        // skipped the check of the code would return 1 instead of 0.
        FakeServer server({HeapProtocol::kGetAllocationId, 1, 0, 0, 0});
        HeapClient client(kTimeoutMs);
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
        EXPECT_EQ(client.GetBankUsage(3), 0u);  // the reply carries another code
        EXPECT_FALSE(client.IsConnected());
    }
    {
        // Ten bytes announced, four sent, then the server hangs up.
        FakeServer server({HeapProtocol::kHistoricalReport, 10, 0, 0, 0, 'a', 'b', 'c', 'd'}, FakeServer::After::kHangUp);
        HeapClient client(kTimeoutMs);
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
        EXPECT_EQ(client.GetHistoricalReport(0), "");
        EXPECT_FALSE(client.IsConnected());
    }
}

}  // namespace
