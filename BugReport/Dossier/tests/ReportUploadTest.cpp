/*
 * Sends bug reports with SendBugReportData to a server on a loopback port and checks the request
 * bytes, the result for each kind of answer, and the failures before any answer. The port comes
 * from the environment, the package from the current folder and the boundary from the clock. SetUp
 * fixes the folder and port and TearDown undoes them, since they are shared by the whole process.
 * The fixed clock lets the body be compared with known sizes and checksums.
 */
#include "BugReport/Dossier/ReportUpload.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Dossier/DossierExports.h"
#include "Testing/ReportServer/ReportServer.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/TempDir.h"

namespace {

// The boundary ends in the wall clock's seconds in hex: 1700000000000 ms is 1700000000 s, or
// 0x6553f100.
constexpr uint64_t kWallMs = 1700000000000ULL;
constexpr char kBoundary[] = "BugReportBoundary6553f100";

// One checksum stands for the whole body, so a mismatch tells that bytes differ but not where.
uint32_t Crc(const std::string& bytes) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// BugData has no constructor, and its move assignment leaves it without a
// copy constructor: callers fill one in place.
struct Record : BugData {
    Record() {
        Fill(*this);
    }
    static void Fill(BugData& record) {
    record.Product = "Tamber";
    record.Version = "1.2.3";
    record.Email = "player@example.com";
    record.Account = "";
    record.AddlInfo = "Ticket:123456-654321";
    record.Flags = "SentFromCourier|ClientCrash";
    record.BugDesc = "Crashed\r\nat the map";
    record.Attachment = "BugReport.wad";
    }
};

// Each test runs in a folder of its own (the package is "BugReport.wad"
// there) against a report server on a loopback port.
class ReportUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
        ASSERT_TRUE(m_server.Start());
        // The server has to be started first, since its port is known only then.
        setenv("QV_REPORT_PORT", std::to_string(m_server.Port()).c_str(), 1);
        // The 13-byte package of no element.
        m_dir.Write("BugReport.wad", std::string("QVWAD\x01\0\0\0\0\0\0\0", 13));
    }
    void TearDown() override {
        unsetenv("QV_REPORT_PORT");
        // A test may have installed a callback that refers to its own local variables, which are
        // gone by now.
        SetReportConnectCall(nullptr);
        // Leaves the temporary folder before the fixture removes it.
        EXPECT_EQ(chdir(m_previous), 0);
        free(m_previous);
    }
    bool Send(const BugData& record, const char* host = "127.0.0.1", const char* path = "/report_bug.pcgi") {
        return SendBugReportData(record, host, path);
    }

    qvtest::TempDir m_dir;
    // Without a fixed time the boundary, and with it the checksums, would differ from run to run.
    qvtest::ScopedWallClock m_clock{kWallMs};
    ReportServer m_server;
    char* m_previous = nullptr;
};

TEST_F(ReportUploadTest, SendsTheGoldenRequest) {
    ASSERT_TRUE(Send(Record()));
    // The relative name works because SetUp changed into the test's folder. The second send must
    // still succeed without the package.
    std::remove("BugReport.wad");
    ASSERT_TRUE(Send(Record()));
    ASSERT_TRUE(m_server.WaitForRequests(2));
    const std::vector<ReportServer::Request> requests = m_server.Requests();

    const ReportServer::Request& request = requests[0];
    EXPECT_EQ(request.line, "POST /report_bug.pcgi HTTP/1.1");
    EXPECT_EQ(request.headers, (std::vector<std::string>{
                                   "Host: 127.0.0.1:" + std::to_string(m_server.Port()),
                                   "User-Agent: Courier",
                                   "Accept: */*",
                                   std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
                                   "Content-Length: 1175",
                               }));
    EXPECT_EQ(request.body.size(), 1175u);
    // The port, which changes from run to run, stands only in the Host header, so the body's
    // checksum is stable.
    EXPECT_EQ(Crc(request.body), 0x6c9946f4u);
    // rfind with position 0 matches only at the start, so this checks how the body begins.
    EXPECT_EQ(request.body.rfind(std::string("--") + kBoundary +
                                     "\r\nContent-Disposition: form-data; name=\"Product\"",
                                 0),
              0u);
    const std::string end = std::string("Submit\r\n--") + kBoundary + "\r\n";
    EXPECT_EQ(request.body.substr(request.body.size() - end.size()), end);
    // The body ends with an ordinary delimiter, and the closing form with "--" must not appear
    // anywhere.
    EXPECT_EQ(request.body.find(std::string(kBoundary) + "--"), std::string::npos);

    // Without the package: an empty file part.
    EXPECT_EQ(requests[1].body.size(), 1162u);
    // The size falls from 1175 to 1162, exactly the 13 bytes of the package, so the file part
    // itself is still sent.
    EXPECT_EQ(Crc(requests[1].body), 0xaf00a65bu);
}

TEST_F(ReportUploadTest, EdgeCasesOfTheBody) {
    Record record;
    record.Email = "";
    record.BugDesc = "line one\nline two\r\n\r\nlast";
    ASSERT_TRUE(Send(record));
    ASSERT_TRUE(Send(record));  // the same second: the same boundary
    ASSERT_TRUE(m_server.WaitForRequests(2));
    const std::vector<ReportServer::Request> requests = m_server.Requests();
    EXPECT_EQ(requests[0].body, requests[1].body);

    // Seven fields with an empty part after each take indexes 0 to 13, the file 14, "submit" 15
    // and the empty rest 16. Field k is therefore at 2k: Email, the third, at 4.
    const std::vector<std::string> parts = ReportServer::SplitParts(requests[0].body, kBoundary);
    // Seven fields, each followed by an empty part, the file, "submit", and
    // nothing after the last delimiter (the body has no closing one).
    ASSERT_EQ(parts.size(), 17u);
    EXPECT_EQ(parts[16], "");
    EXPECT_EQ(parts[14].rfind("Content-Disposition: form-data; name=\"Attachment\"; filename=\"BugReport.wad\"\r\n", 0),
              0u);
    EXPECT_EQ(parts[4], "Content-Disposition: form-data; name=\"Email\"\r\n\r\n\r\n");
    EXPECT_EQ(parts[6], "Content-Disposition: form-data; name=\"Account\"\r\n\r\n\r\n");
    // Line ends inside a value are sent as they are, whether "\n" or "\r\n".
    EXPECT_EQ(parts[12], "Content-Disposition: form-data; name=\"BugDesc\"\r\n\r\nline one\nline two\r\n\r\nlast\r\n");
    for (int i = 1; i < 14; i += 2) EXPECT_EQ(parts[i], "") << i;
    EXPECT_EQ(parts[15], "Content-Disposition: form-data; name=\"submit\"\r\n\r\nSubmit\r\n");

    // Without QV_REPORT_PORT the connection goes to port 80, whatever the
    // path holds.
    unsetenv("QV_REPORT_PORT");
    std::vector<int> ports;
    // Notes the port and gives a null handle, so the send fails without touching the network.
    SetReportConnectCall([&ports](HINTERNET, const char*, INTERNET_PORT port) {
        ports.push_back(port);
        return static_cast<HINTERNET>(nullptr);
    });
    EXPECT_FALSE(Send(record, "127.0.0.1", "/report_bug.pcgi"));
    // Joined to the host as text, this path would read as port 8080.
    EXPECT_FALSE(Send(record, "127.0.0.1", ":8080/x"));
    EXPECT_EQ(ports, (std::vector<int>{80, 80}));
}

TEST_F(ReportUploadTest, ResultIsTrueOnlyForA2xxAnswer) {
    struct Case {
        const char* what;
        // Holds the status, a delay, and whether to close without answering.
        ReportServer::Answer answer;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"200", {200, 0, false}, true},
        {"204", {204, 0, false}, true},
        {"404", {404, 0, false}, false},
        {"500", {500, 0, false}, false},
        {"a close without answer", {200, 0, true}, false},
        {"an answer held a moment", {200, 50, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Queues one answer for the single send that follows.
        m_server.Script({c.answer});
        EXPECT_EQ(Send(Record()), c.expected);
    }
    // One connection per case, so a failed send is not tried again.
    EXPECT_EQ(m_server.Connections(), cases.size());
}

TEST_F(ReportUploadTest, FailuresBeforeAnyAnswer) {
    // Nothing listens on a port whose listener is gone.
    uint16_t deadPort;
    {
        // The server is destroyed at the end of this block, which frees the port but keeps its
        // number for the test.
        ReportServer gone;
        ASSERT_TRUE(gone.Start());
        deadPort = gone.Port();
    }
    setenv("QV_REPORT_PORT", std::to_string(deadPort).c_str(), 1);
    EXPECT_FALSE(Send(Record()));
    // The "invalid" top-level domain is reserved and does not resolve, so this fails at the name
    // lookup.
    EXPECT_FALSE(Send(Record(), "report.invalid"));
    // The live port is set again, so that a connection made by one of the cases below would reach
    // the server and be counted.
    setenv("QV_REPORT_PORT", std::to_string(m_server.Port()).c_str(), 1);

    struct Case {
        const char* host;
        const char* path;
    };
    // Each host or path is empty or holds a character that would change the meaning of the address
    // or request. "/p\r\nX: y", for one, would end the request line early and add a header.
    for (const Case& c : {Case{"127.0.0.1/x", "/p"}, Case{"user@127.0.0.1", "/p"}, Case{"127.0.0.1?", "/p"},
                          Case{"127.0.0.1#", "/p"}, Case{"127.0.0.1 x", "/p"}, Case{"127.0.0.1\r\n", "/p"},
                          Case{"", "/p"}, Case{"127.0.0.1", "/p q"}, Case{"127.0.0.1", "/p\r\nX: y"},
                          Case{"127.0.0.1", "/p\t"}}) {
        EXPECT_FALSE(Send(Record(), c.host, c.path)) << c.host << " " << c.path;
    }
    // Zero connections show that these were refused before connecting, not turned down by the
    // server.
    EXPECT_EQ(m_server.Connections(), 0u);
}

}  // namespace
