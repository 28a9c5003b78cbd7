/*
 * Runs the HTTP download client against a server with scripted faults and against nginx, and
 * checks which callbacks its owner gets and in which order. Requests wait in a pending ring until
 * Start lets the client's sessions take them. What the sessions report comes back as indications,
 * which reach the owner's callbacks when the owner's thread turns its loop, so the tests pump
 * until an expected event is there. RecordingClient keeps the callbacks as events, and its
 * `action` hook answers a failure with resume, restart or stop.
 */
#include "Launcher/Patching/QVHttpFileClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "Launcher/Patching/QVHttpFileSession.h"
#include "Launcher/Patching/tests/RecordingClient.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/Support/TempDir.h"
#include "Testing/nginx/NginxServer.h"

namespace {

using qvtest::ClientEvent;
using qvtest::HttpFault;
using qvtest::Crc;
using qvtest::Pattern;
using qvtest::RecordingClient;

constexpr uint32_t kTimeoutMs = 10000;


// Gives a test its own folders for served and downloaded files and a fault server over the first.
// The served folder is declared first because the server takes its path.
class QVHttpFileClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // An ASSERT that fails here leaves only this helper, and the test goes on with a client that
    // was not opened.
    static void Open(RecordingClient& client) {
        ASSERT_EQ(0, client.Open("Quorvane Patcher", INTERNET_OPEN_TYPE_DIRECT, kTimeoutMs, kTimeoutMs));
    }
    // Size and CRC describe the expected file; a test that wants a file on disk recognised as
    // current has to pass both.
    int Add(RecordingClient& client, const std::string& path, const std::string& target, uint32_t size = 0,
            uint32_t crc = 0) {
        return client.AddFile(m_server.Url(path).c_str(), target.c_str(), 0, 0, size, crc, 0, 0, 0, 0, 0);
    }

    qvtest::TempDir m_served;
    qvtest::TempDir m_target;
    qvtest::HttpFaultServer m_server{m_served.Path()};
};

// Goes through the calls in order, with 0 for accepted and 1 for refused: Start, Pause and Stop
// are refused before Open, a second Open is refused, and Stop returns to the open state, from
// which Start works again.
TEST_F(QVHttpFileClientTest, StatesAndSessionCount) {
    RecordingClient client(0);
    EXPECT_EQ(1u, client.GetSessionCount());
    EXPECT_EQ(1, client.Start());  // not opened
    EXPECT_EQ(1, client.Pause());
    EXPECT_EQ(1, client.Stop());
    Open(client);
    EXPECT_EQ(1, client.Open("again", 0, 1, 1));
    EXPECT_EQ(0, client.Start());
    EXPECT_EQ(QVHttpFileClient::kRunning, client.GetState());
    EXPECT_EQ(0, client.Pause());
    EXPECT_EQ(1, client.Pause());
    EXPECT_EQ(0, client.Start());
    EXPECT_EQ(0, client.Stop());
    EXPECT_EQ(QVHttpFileClient::kOpen, client.GetState());
    // The threads already run: a second start makes the sessions ready again.
    EXPECT_EQ(0, client.Start());
}

// The owner here waits until it is woken, up to a bound no wake needs:
// every indication of a batch must wake it, also those a session sends
// while it goes on to its next file.
TEST_F(QVHttpFileClientTest, AnOwnerThatWaitsUntilWokenGetsEveryFileOfABatch) {
    constexpr int kFiles = 20;
    RecordingClient client(1);
    Open(client);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        m_served.Write(name, Pattern(4096, static_cast<unsigned>(i)));
        ASSERT_EQ(0, Add(client, "/" + name, m_target.File(name)));
    }
    ASSERT_EQ(0, client.Start());
    constexpr auto kBound = std::chrono::seconds(5);
    int waits = 0;
    int unwokenWaits = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client.allProcessed == 0 && std::chrono::steady_clock::now() < deadline) {
        const auto before = std::chrono::steady_clock::now();
        // Waits up to 5000 ms. A wait that lasts that long ended by its bound and not by an
        // indication, which counts as a missed wake; the 60 second deadline keeps a stuck batch
        // from hanging the test.
        ASSERT_EQ(0, QVThread::Current()->WaitForWork(static_cast<int32_t>(kBound.count() * 1000)));
        ++waits;
        if (std::chrono::steady_clock::now() - before >= kBound) ++unwokenWaits;
        QVThread::Current()->RunOnce(false, false);
    }
    EXPECT_EQ(1, client.allProcessed);
    EXPECT_EQ(0, unwokenWaits) << "a wait ran to its bound: an indication did not wake the owner";
    // Files that wait in the session carry it on without the owner, whose
    // news waits for the owner's next pass.
    EXPECT_LT(waits, kFiles) << "the owner was woken for every file";
    EXPECT_EQ(static_cast<size_t>(kFiles), client.Named("downloaded").size());
}

TEST_F(QVHttpFileClientTest, PendingRingRefusesThe10001stRequest) {
    RecordingClient client(1);
    // The client is never opened, so no session takes requests out and the ring fills up. The
    // shared target name does no harm, as nothing is downloaded.
    for (size_t i = 0; i < QVHttpFileClient::kPendingCapacity; ++i) {
        ASSERT_EQ(0, Add(client, "/f" + std::to_string(i), m_target.File("f")));
    }
    EXPECT_EQ(QVHttpFileClient::kPendingCapacity, client.GetPendingCount());
    EXPECT_EQ(1, Add(client, "/one-more", m_target.File("f")));
    EXPECT_EQ(QVHttpFileClient::kPendingCapacity, client.GetPendingCount());
    client.Clear();
    EXPECT_EQ(0u, client.GetPendingCount());
    EXPECT_EQ(0, Add(client, "/one-more", m_target.File("f")));
}

TEST_F(QVHttpFileClientTest, RetryFromTheStartDeletesTheTmpKeepsTheTargetAndZeroesTheCounters) {
    const std::string target = m_target.File("game.bin");
    m_target.Write("game.bin", "old");
    m_target.Write("game.bin.tmp", "partial");
    RecordingClient client(1);
    Open(client);
    bool tmpGoneAtRetry = false;
    std::string targetAtRetry;
    int failures = 0;
    client.action = [&](const ClientEvent& e) {
        ++failures;
        // The first failure asks for a restart, the second for a stop, so the batch ends after two
        // requests.
        if (failures == 1) return static_cast<int>(QVHttpFileClient::UA_RETRY_RESTART);
        // The second failure sees the state the first retry left.
        tmpGoneAtRetry = !std::filesystem::exists(target + ".tmp");
        targetAtRetry = m_target.Read("game.bin");
        // With the restart the count goes back to 0 and this failure makes it 1; a resume would
        // give 2, as the next test shows.
        EXPECT_EQ(1u, e.counters[0]) << "counters start again from zero";
        return static_cast<int>(QVHttpFileClient::UA_STOP);
    };
    ASSERT_EQ(0, Add(client, "/missing", target));
    ASSERT_EQ(0, client.Start());
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.allProcessed > 0; }));
    EXPECT_EQ(2, failures);
    EXPECT_TRUE(tmpGoneAtRetry);
    // The old file stays until a download replaces it: a run that fails
    // after the restart must not lose it.
    EXPECT_EQ(targetAtRetry, "old");
    EXPECT_EQ(m_target.Read("game.bin"), "old");
    EXPECT_EQ(2u, m_server.RequestCount("/missing"));
}

TEST_F(QVHttpFileClientTest, RetryResumingRequeuesWithTheCountersKept) {
    RecordingClient client(1);
    Open(client);
    std::vector<uint32_t> seen;
    client.action = [&](const ClientEvent& e) {
        seen.push_back(e.counters[0]);
        // The size is taken after the push: failures 1 and 2 resume, failure 3 stops, and the kept
        // counter is seen as 1, 2, 3.
        return static_cast<int>(seen.size() < 3 ? QVHttpFileClient::UA_RETRY_RESUME : QVHttpFileClient::UA_STOP);
    };
    ASSERT_EQ(0, Add(client, "/missing", m_target.File("x")));
    ASSERT_EQ(0, client.Start());
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.allProcessed > 0; }));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), seen);
}

TEST_F(QVHttpFileClientTest, AllFilesProcessedComesOnceAfterTheLastIndication) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; ++i) files["/f" + std::to_string(i)] = Pattern(50000 + 1000 * i, i);
    for (const auto& [path, data] : files) m_served.Write(path.substr(1), data);
    m_target.Write("f0", files["/f0"]);  // current: skipped
    RecordingClient client(2);
    Open(client);
    for (const auto& [path, data] : files) {
        ASSERT_EQ(0, Add(client, path, m_target.File(path.substr(1)), static_cast<uint32_t>(data.size()), Crc(data)));
    }
    // The seventh request is for a file the server lacks. With f0 skipped and f1 to f5 downloaded,
    // it makes the one failure; no `action` is set here, and that failure is final.
    ASSERT_EQ(0, Add(client, "/gone", m_target.File("gone")));
    ASSERT_EQ(0, client.Start());
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.allProcessed > 0; }));
    // Every file has had its last word before the batch was reported done.
    EXPECT_EQ(1u, client.Named("skipped").size());
    EXPECT_EQ(5u, client.Named("downloaded").size());
    EXPECT_EQ(1u, client.Named("failed").size());
    EXPECT_EQ(0u, client.GetPendingCount());
    EXPECT_EQ(0u, client.GetInProgressCount());
    // A second batch after the first ends with one more report, not two.
    m_served.Write("late", "late file");
    // The client is still running, so the request is picked up without another Start.
    ASSERT_EQ(0, Add(client, "/late", m_target.File("late")));
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.allProcessed > 1; }));
    EXPECT_EQ(2, client.allProcessed);
    EXPECT_EQ(6u, client.Named("downloaded").size());
    for (const auto& [path, data] : files) EXPECT_EQ(data, m_target.Read(path.substr(1))) << path;
}

TEST_F(QVHttpFileClientTest, StopDuringADownloadIsAnInterruptionAndTheRequestIsRequeued) {
    const std::string data = Pattern(400000, 3);
    m_served.Write("slow.bin", data);
    // Slows the 400000 bytes down so that Stop meets a transfer under way; without this the file
    // could be finished first.
    m_server.SetFault("/slow.bin", HttpFault::Throttle(100000));
    RecordingClient client(1);
    client.action = [](const ClientEvent&) { return static_cast<int>(QVHttpFileClient::UA_RETRY_RESUME); };
    Open(client);
    ASSERT_EQ(0, Add(client, "/slow.bin", m_target.File("slow.bin"), static_cast<uint32_t>(data.size()), Crc(data)));
    ASSERT_EQ(0, client.Start());
    ASSERT_TRUE(RecordingClient::Pump([&] { return !client.Named("progress").empty(); }));
    EXPECT_EQ(0, client.Stop());
    // Stop returns before the interruption is reported; that arrives through the loop, and the
    // counts are looked at after it.
    ASSERT_TRUE(RecordingClient::Pump([&] { return !client.Named("interrupted").empty(); }));
    EXPECT_EQ(1u, client.GetPendingCount());
    EXPECT_EQ(0u, client.GetInProgressCount());
    EXPECT_FALSE(std::filesystem::exists(m_target.File("slow.bin")));

    // Clearing the fault lets the second attempt finish quickly. Start is enough to go on, as Stop
    // left the client open.
    m_server.ClearFaults();
    ASSERT_EQ(0, client.Start());
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.allProcessed > 0; }));
    EXPECT_EQ(1u, client.Named("downloaded").size());
    EXPECT_EQ(data, m_target.Read("slow.bin"));
}

TEST_F(QVHttpFileClientTest, SendHttpGetAsksOnceAndReadsNothing) {
    m_served.Write("metrics", Pattern(100000, 4));
    // Called on the class, without a client or Open. The request is in the server's log when the
    // call returns, and the log counts by path without the query.
    QVHttpFileClient::SendHttpGet(m_server.Url("/metrics?x=1").c_str());
    ASSERT_EQ(1u, m_server.RequestCount("/metrics"));
    const qvtest::HttpLoggedRequest request = m_server.Requests()[0];
    EXPECT_EQ("GET /metrics?x=1 HTTP/1.1", request.requestLine);
    EXPECT_EQ("Quorvane Patcher", request.Header("User-Agent"));
    // A server that is not there ends it silently.
    QVHttpFileClient::SendHttpGet("http://name.invalid/metrics");
}

// Checks from three sides that four sessions share out 400 files without doubling or losing one:
// the client's callbacks, the files on disk and nginx's own access log.
TEST(QVHttpFileClientNginxTest, FourSessionsFetchEveryFileOnceAndWhole) {
    qvtest::TempDir root;
    qvtest::TempDir work;
    qvtest::TempDir target;
    constexpr int kFiles = 400;
    std::vector<std::string> data(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        // No two files have the same size: file 0 has 1000 bytes, file 399 has 1000 + 97 * 399 =
        // 39703. They are spread over ten folders, so file 37 is d7/f37.
        data[i] = Pattern(1000 + 97 * static_cast<size_t>(i), static_cast<unsigned>(i));
        root.Write("d" + std::to_string(i % 10) + "/f" + std::to_string(i), data[i]);
    }
    qvtest::NginxServer nginx(root.Path(), work.Path());
    ASSERT_TRUE(nginx.Start());

    RecordingClient client(4);
    ASSERT_EQ(0, client.Open("Quorvane Patcher", INTERNET_OPEN_TYPE_DIRECT, kTimeoutMs, kTimeoutMs));
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/d" + std::to_string(i % 10) + "/f" + std::to_string(i);
        // The file's number goes in as the name hash and comes back in the event, where it serves
        // as the index into `seen`.
        ASSERT_EQ(0, client.AddFile(nginx.Url(path).c_str(), target.File(path.substr(1)).c_str(), 0,
                                    static_cast<uint32_t>(i), static_cast<uint32_t>(data[i].size()), Crc(data[i]), 0,
                                    0, 0, 0, 0));
    }
    ASSERT_EQ(0, client.Start());
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.allProcessed > 0; }, std::chrono::seconds(120)));

    const auto downloaded = client.Named("downloaded");
    EXPECT_EQ(static_cast<size_t>(kFiles), downloaded.size());
    EXPECT_EQ(static_cast<size_t>(kFiles), client.Named("started").size());
    EXPECT_TRUE(client.Named("failed").empty());
    std::vector<int> seen(kFiles, 0);
    for (const ClientEvent& e : downloaded) ++seen[e.nameHash];
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(1, seen[i]) << i;
        EXPECT_EQ(data[i], target.Read("d" + std::to_string(i % 10) + "/f" + std::to_string(i))) << i;
    }
    // Both are stopped before the log is read, so that nginx has written its last lines.
    client.Stop();
    nginx.Stop();
    // nginx saw each file asked once.
    std::ifstream log(work.File("logs/access.log"));
    std::map<std::string, int> asked;
    for (std::string line; std::getline(log, line);) {
        const size_t get = line.find("\"GET ");
        // The marker with its opening quote is 5 characters long, so the path starts at get + 5
        // and runs to the next space: a request "GET /d7/f37 HTTP/1.1" gives /d7/f37.
        if (get != std::string::npos) ++asked[line.substr(get + 5, line.find(' ', get + 5) - get - 5)];
    }
    EXPECT_EQ(static_cast<size_t>(kFiles), asked.size());
    for (const auto& [path, count] : asked) EXPECT_EQ(1, count) << path;
}

}  // namespace

namespace {

// A client whose skipped callback posts work to its own thread and holds the
// indications until that work ran, as the patcher does with its transitions.
class PostingClient : public RecordingClient {
public:
    using RecordingClient::RecordingClient;

    std::vector<std::string> order;

protected:
    void OnFileDownloadSkipped(const char* source, const char* target, uint32_t bytes, uint32_t crc, uint32_t low,
                               uint32_t high, uint32_t nameHash) override {
        RecordingClient::OnFileDownloadSkipped(source, target, bytes, crc, low, high, nameHash);
        order.push_back("skipped " + std::to_string(nameHash));
        // Counted before the post, so that the hold is in force when this callback returns.
        ++m_queued;
        m_step.Post();
    }
    bool IndicationsHeld() const override { return m_queued != 0; }

private:
    void Step() {
        order.push_back("step");
        --m_queued;
        // The hold ends with the last queued step; resuming earlier would let an indication in
        // between two steps.
        if (m_queued == 0) ResumeIndications();
    }

    int m_queued = 0;
    QVCallbackEvent m_step{this, QVCallbackEvent::Method<&PostingClient::Step>};
};

TEST_F(QVHttpFileClientTest, WorkACallbackPostsRunsBeforeTheNextIndication) {
    PostingClient client(3);
    Open(client);
    // The files on disk already match in size and CRC, so the three requests end as skipped.
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string data = Pattern(1000, i);
        m_served.Write("f" + std::to_string(i), data);
        m_target.Write("f" + std::to_string(i), data);
        ASSERT_EQ(0, client.AddFile(m_server.Url("/f" + std::to_string(i)).c_str(),
                                    m_target.File("f" + std::to_string(i)).c_str(), 0, i, 1000, Crc(data), 0, 0, 0,
                                    0, 0));
    }
    ASSERT_EQ(0, client.Start());
    // Each session takes one file; then the indications still to come (an
    // accepted and a skipped one per file not yet reported) all wait in the
    // ring before the owner's loop runs again.
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.GetPendingCount() == 0; }));
    // Of the 6 indications, two per file, those already delivered are taken off: with one file
    // started and none skipped, 5 are still to come.
    const size_t toCome = 2 * 3 - client.Named("started").size() - client.Named("skipped").size();
    // WaitFor does not turn the owner's loop, so the indications pile up. The next pass then finds
    // several at once, and without the hold it could deliver a second skip before the first one's
    // step.
    ASSERT_TRUE(qvtest::WaitFor([&] { return client.PendingIndications() >= toCome; }));
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.allProcessed == 1 && client.order.size() == 6; }));
    // The sessions finish in any order; each skip's step comes before the
    // next skip.
    std::set<std::string> skipped;
    for (size_t i = 0; i < client.order.size(); ++i) {
        if (i % 2 == 0) {
            EXPECT_EQ(client.order[i].compare(0, 8, "skipped "), 0) << ::testing::PrintToString(client.order);
            skipped.insert(client.order[i]);
        } else {
            EXPECT_EQ(client.order[i], "step") << ::testing::PrintToString(client.order);
        }
    }
    EXPECT_EQ(skipped, (std::set<std::string>{"skipped 0", "skipped 1", "skipped 2"}));
}

}  // namespace

namespace {

TEST_F(QVHttpFileClientTest, ABusySessionHoldsRequestsUpToItsBoundAndAStopHandsThemAllBackInOrder) {
    m_served.Write("slow", Pattern(400000, 1));
    // "slow" comes first and takes the only session; the five small files queue up behind it.
    const std::vector<std::string> names = {"slow", "a", "b", "c", "d", "e"};
    for (size_t i = 1; i < names.size(); ++i) m_served.Write(names[i], Pattern(1000, static_cast<int>(i) + 1));
    m_server.SetFault("/slow", HttpFault::Throttle(20000));
    RecordingClient client(1);
    client.action = [](const ClientEvent&) { return static_cast<int>(QVHttpFileClient::UA_RETRY_RESUME); };
    Open(client);
    for (const std::string& name : names) ASSERT_EQ(0, Add(client, "/" + name, m_target.File(name)));
    ASSERT_EQ(0, client.Start());
    // While "slow" downloads, the next four wait inside the session; the
    // last stays with the client.
    const uint32_t held = static_cast<uint32_t>(QVHttpFileSession::kQueuedAhead);
    // One file in transfer and four queued make 5 in progress, which leaves 6 - 1 - 4 = 1 pending.
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.GetInProgressCount() == 1 + held; }));
    EXPECT_EQ(names.size() - 1 - held, client.GetPendingCount());
    EXPECT_EQ(0, client.Stop());
    ASSERT_TRUE(RecordingClient::Pump([&] { return client.Named("interrupted").size() == 1 + held; }));
    // The interruptions must come as slow, a, b, c, d, the order in which the files were added.
    for (uint32_t i = 0; i <= held; ++i) EXPECT_EQ(m_target.File(names[i]), client.Named("interrupted")[i].target);
    EXPECT_EQ(0u, client.GetInProgressCount());
    // The five handed back join "e", which never left the ring.
    EXPECT_EQ(names.size(), client.GetPendingCount());
    EXPECT_TRUE(client.Named("downloaded").empty());
}

}  // namespace
