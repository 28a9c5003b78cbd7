/*
 * Runs the WinInet calls and the URL download functions against real sockets on loopback: a server
 * that serves a temporary directory and can be told to misbehave per path, and a listener that
 * never answers. The fixture writes a 300000-byte pattern file, starts the server and opens a
 * session; tests open handles from it, read to the end and compare bytes, status and last error.
 * The download tests pass no session: they check that a failed download leaves an old target file
 * alone and no temporary behind.
 */
#include "Platform/WinCompat/inet/WinInet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/Temporaries.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::HttpFault;

constexpr uint32_t kOpenFlags = 0x84440100;

// The factor 31 is odd, so it steps through all 256 byte values, and i / 251 shifts the cycle by
// one as it goes on. Byte 0 is 0 and byte 256 is 1, so a block that is lost, doubled or moved by
// 256 shows up in a comparison.
std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return data;
}

// A loopback listener that takes connections and never answers.
class SilentListener {
public:
    SilentListener() {
        // Non-blocking, so that Accept can return at once when nobody waits. The kernel finishes
        // the handshake of a queued client by itself, so a client connects even if Accept is never
        // called.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        // The port is left at 0 for the kernel to choose, so getsockname must come after bind to
        // learn it. On a failed step the URL stays empty and the descriptor stays with the
        // destructor.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_fd, 1) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        m_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/file.bin";
    }
    ~SilentListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // Empty when the listener could not be made.
    const std::string& Url() const { return m_url; }
    // Takes a waiting connection, if any, and keeps it open.
    bool Accept() {
        const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return false;
        m_peers.push_back(peer);
        return true;
    }
    // Clearing the list after the close keeps a descriptor from being closed twice, since its
    // number may by then belong to something else.
    void ClosePeers() {
        for (const int peer : m_peers) ::close(peer);
        m_peers.clear();
    }

private:
    int m_fd = -1;
    std::string m_url;
    std::vector<int> m_peers;
};

class WinInetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file is in place before the server starts, and the session is opened last. The 10 s
        // receive time-out bounds a stalled read; a test that needs another value sets it before
        // opening its handle.
        m_file = Pattern(300000);
        m_dir.Write("file.bin", m_file);
        ASSERT_TRUE(m_server.Start());
        m_internet = InternetOpenA("Test Agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        ASSERT_NE(nullptr, m_internet);
        SetReceiveTimeout(10000);
    }
    void TearDown() override {
        if (m_internet != nullptr) InternetCloseHandle(m_internet);
    }

    void SetReceiveTimeout(uint32_t ms) {
        // ASSERT_TRUE leaves this helper only, not the test that called it; the test goes on,
        // marked as failed.
        ASSERT_TRUE(InternetSetOptionA(m_internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms)));
    }

    // Reads the body to its end; false with the last error on a failed read.
    static bool ReadAll(HINTERNET file, std::string* body, uint32_t block = 131070) {
        std::string buffer(block, '\0');
        for (;;) {
            uint32_t got = 0;
            if (!InternetReadFile(file, buffer.data(), block, &got)) return false;
            if (got == 0) return true;
            // Appended as it comes, so after a failed read the caller still holds what arrived
            // before it; the cut-body test compares those bytes.
            body->append(buffer.data(), got);
        }
    }

    static uint32_t Number(HINTERNET file, uint32_t query) {
        uint32_t value = 0;
        uint32_t length = sizeof(value);
        // A failed query gives a number that no status or length expected here can equal.
        if (!HttpQueryInfoA(file, query | HTTP_QUERY_FLAG_NUMBER, &value, &length, nullptr)) return 0xFFFFFFFF;
        return value;
    }

    // Order matters: the server's initializer takes the path of m_dir, so the directory must be
    // built first, and it is then destroyed after the server.
    qvtest::TempDir m_dir;
    qvtest::HttpFaultServer m_server{m_dir.Path()};
    std::string m_file;
    HINTERNET m_internet = nullptr;
};

TEST_F(WinInetTest, OpensAUrlAndReadsTheWholeBodyInBlocks) {
    HINTERNET file = InternetOpenUrlA(m_internet, m_server.Url("/file.bin").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(200u, Number(file, HTTP_QUERY_STATUS_CODE));
    EXPECT_EQ(m_file.size(), Number(file, HTTP_QUERY_CONTENT_LENGTH));
    std::string body;
    // 300000 bytes in blocks of 4096 take at least 74 reads, and one more that gives 0 bytes to
    // mark the end.
    EXPECT_TRUE(ReadAll(file, &body, 4096));
    EXPECT_EQ(m_file, body);
    // Past the end every read gives 0 bytes with success.
    char byte;
    uint32_t got = 7;
    EXPECT_TRUE(InternetReadFile(file, &byte, 1, &got));
    EXPECT_EQ(0u, got);
    EXPECT_TRUE(InternetCloseHandle(file));

    // Status queries and reads past the end are served from the one request already sent.
    ASSERT_EQ(1u, m_server.RequestCount());
    const qvtest::HttpLoggedRequest request = m_server.Requests()[0];
    EXPECT_EQ("GET /file.bin HTTP/1.1", request.requestLine);
    EXPECT_EQ("no-cache", request.Header("Pragma"));
    EXPECT_EQ("Test Agent", request.Header("User-Agent"));
    EXPECT_EQ("", request.Header("Accept-Encoding"));
}

TEST_F(WinInetTest, RangeHeaderGoesOutAsGivenAndOneConnectionServesSeveralRequests) {
    HINTERNET connect = InternetConnectA(m_internet, "127.0.0.1", m_server.Port(), "", "", INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(nullptr, connect);
    HINTERNET request = HttpOpenRequestA(connect, "GET", "/file.bin", nullptr, nullptr, nullptr, 0x84440300, 0);
    ASSERT_NE(nullptr, request);
    for (uint32_t offset : {100u, 250000u}) {
        // Both ends of a byte range are included, so offset 100 asks for 100-101, which is 2 bytes
        // of the 300000.
        const std::string range = "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + 1) + "\r\n";
        // The same request handle is sent twice. Without the replace flag the second round could
        // carry the Range of the first as well; -1 says the text is ended by its zero.
        ASSERT_TRUE(HttpAddRequestHeadersA(request, range.c_str(), -1, HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE));
        ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
        EXPECT_EQ(206u, Number(request, HTTP_QUERY_STATUS_CODE));
        char text[128];
        uint32_t length = sizeof(text);
        ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_RANGE, text, &length, nullptr));
        EXPECT_EQ("bytes " + std::to_string(offset) + "-" + std::to_string(offset + 1) + "/300000", std::string(text));
        std::string body;
        EXPECT_TRUE(ReadAll(request, &body));
        EXPECT_EQ(m_file.substr(offset, 2), body);
    }
    InternetCloseHandle(request);
    InternetCloseHandle(connect);

    const auto requests = m_server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("bytes=100-101", requests[0].Header("Range"));
    // Replaced, not added: the second request carries one Range header.
    EXPECT_EQ("bytes=250000-250001", requests[1].Header("Range"));
    size_t ranges = 0;
    for (const std::string& line : requests[1].headers) ranges += line.rfind("Range:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1u, ranges);
}

TEST_F(WinInetTest, UrlHandlesOfOneThreadReuseTheConnectionAndMayOverlap) {
    std::string first;
    std::string second;
    // The first handle is read to its end and closed, which frees its connection for the second
    // open. The third open comes while the second body is still unread, so it needs a connection
    // of its own; the remote ports at the end show both.
    HINTERNET a = InternetOpenUrlA(m_internet, m_server.Url("/file.bin").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_TRUE(ReadAll(a, &first));
    InternetCloseHandle(a);
    a = InternetOpenUrlA(m_internet, m_server.Url("/file.bin").c_str(), nullptr, 0, kOpenFlags, 0);
    HINTERNET b = InternetOpenUrlA(m_internet, m_server.Url("/file.bin").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // Interleaved reads: each handle gets its own body and its own end.
    second.clear();
    std::string third;
    std::string block(7000, '\0');
    bool aDone = false;
    bool bDone = false;
    // The handles read in different sizes, so they may end in different turns: at least 43 reads
    // of 7000 against 60 of 5000. The done flags keep a finished handle from being read again.
    while (!aDone || !bDone) {
        uint32_t got = 0;
        if (!aDone) {
            ASSERT_TRUE(InternetReadFile(a, block.data(), 7000, &got));
            second.append(block.data(), got);
            aDone = got == 0;
        }
        if (!bDone) {
            ASSERT_TRUE(InternetReadFile(b, block.data(), 5000, &got));
            third.append(block.data(), got);
            bDone = got == 0;
        }
    }
    InternetCloseHandle(a);
    InternetCloseHandle(b);
    EXPECT_EQ(m_file, first);
    EXPECT_EQ(m_file, second);
    EXPECT_EQ(m_file, third);
    const auto requests = m_server.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
    EXPECT_NE(requests[1].remotePort, requests[2].remotePort);
}

TEST_F(WinInetTest, ErrorStatusesOpenAndReportTheirStatus) {
    // An HTTP error is still an answer: the open succeeds and the caller must look at the status
    // to see the 500 or 404.
    m_server.SetFault("/file.bin", HttpFault::Status(500));
    HINTERNET file = InternetOpenUrlA(m_internet, m_server.Url("/file.bin").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(500u, Number(file, HTTP_QUERY_STATUS_CODE));
    InternetCloseHandle(file);
    file = InternetOpenUrlA(m_internet, m_server.Url("/missing").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(404u, Number(file, HTTP_QUERY_STATUS_CODE));
    InternetCloseHandle(file);
}

TEST_F(WinInetTest, CutBodyFailsTheRead) {
    m_server.SetFault("/file.bin", HttpFault::CutBody(1000));
    HINTERNET file = InternetOpenUrlA(m_internet, m_server.Url("/file.bin").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, file);
    std::string body;
    // The server breaks off after 1000 bytes. Those must be handed over before the read fails, and
    // the early end must not pass as a normal one.
    EXPECT_FALSE(ReadAll(file, &body));
    EXPECT_EQ(ERROR_INTERNET_CONNECTION_ABORTED, QV_OS::GetLastError());
    EXPECT_EQ(m_file.substr(0, 1000), body);
    InternetCloseHandle(file);
}

TEST_F(WinInetTest, StallFailsAfterTheReceiveTimeoutButASlowTransferLives) {
    // The time-out measures silence, not the whole transfer. It is set on the session before the
    // handle is opened.
    SetReceiveTimeout(1000);
    m_server.SetFault("/file.bin", HttpFault::Stall(5000));
    HINTERNET file = InternetOpenUrlA(m_internet, m_server.Url("/file.bin").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, file);
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadAll(file, &body));
    EXPECT_EQ(ERROR_INTERNET_TIMEOUT, QV_OS::GetLastError());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    InternetCloseHandle(file);

    // 60000 bytes at 30000 bytes/s: longer than the time-out, never stalled.
    m_dir.Write("slow.bin", m_file.substr(0, 60000));
    m_server.SetFault("/slow.bin", HttpFault::Throttle(30000));
    file = InternetOpenUrlA(m_internet, m_server.Url("/slow.bin").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, file);
    body.clear();
    EXPECT_TRUE(ReadAll(file, &body));
    EXPECT_EQ(m_file.substr(0, 60000), body);
    InternetCloseHandle(file);
}

TEST_F(WinInetTest, RedirectsAreFollowedOverHttpOnly) {
    m_server.SetFault("/moved", HttpFault::Redirect(m_server.Url("/file.bin")));
    HINTERNET file = InternetOpenUrlA(m_internet, m_server.Url("/moved").c_str(), nullptr, 0, kOpenFlags, 0);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(200u, Number(file, HTTP_QUERY_STATUS_CODE));
    std::string body;
    EXPECT_TRUE(ReadAll(file, &body));
    EXPECT_EQ(m_file, body);
    InternetCloseHandle(file);

    // The target's scheme is checked on redirects as well as on the first URL; following this one
    // would hand a local file to the caller.
    m_server.SetFault("/local", HttpFault::Redirect("file:///etc/passwd"));
    EXPECT_EQ(nullptr, InternetOpenUrlA(m_internet, m_server.Url("/local").c_str(), nullptr, 0, kOpenFlags, 0));
    EXPECT_EQ(ERROR_INTERNET_UNRECOGNIZED_SCHEME, QV_OS::GetLastError());

    m_server.SetFault("/loop", HttpFault::Redirect(m_server.Url("/loop")));
    EXPECT_EQ(nullptr, InternetOpenUrlA(m_internet, m_server.Url("/loop").c_str(), nullptr, 0, kOpenFlags, 0));
    EXPECT_EQ(ERROR_HTTP_REDIRECT_FAILED, QV_OS::GetLastError());
    // The first request and 5 followed redirects make 6; the next redirect is refused without
    // being sent.
    EXPECT_EQ(1u + 5u, m_server.RequestCount("/loop"));

    EXPECT_EQ(nullptr, InternetOpenUrlA(m_internet, "file:///etc/passwd", nullptr, 0, kOpenFlags, 0));
}

TEST_F(WinInetTest, ConnectionFailuresCarryTheirNumbers) {
    // The .invalid top-level domain is reserved and never resolves, whatever the network.
    EXPECT_EQ(nullptr, InternetOpenUrlA(m_internet, "http://name.invalid/file.bin", nullptr, 0, kOpenFlags, 0));
    EXPECT_EQ(ERROR_INTERNET_NAME_NOT_RESOLVED, QV_OS::GetLastError());

    // A port that was free a moment ago refuses the connection.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size));
    ::close(s);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    EXPECT_EQ(nullptr, InternetOpenUrlA(m_internet, url.c_str(), nullptr, 0, kOpenFlags, 0));
    EXPECT_EQ(ERROR_INTERNET_CANNOT_CONNECT, QV_OS::GetLastError());
}

TEST_F(WinInetTest, ProxyOptionReportsTheChoice) {
    HINTERNET viaProxy = InternetOpenA("a", INTERNET_OPEN_TYPE_PROXY, "http://proxy.example:3128", "localhost", 0);
    alignas(INTERNET_PROXY_INFO) char buffer[256];
    // 8 bytes can't hold the structure, so the call must fail. length is then set anew, as it is
    // both input and output.
    uint32_t length = 8;
    EXPECT_FALSE(InternetQueryOptionA(viaProxy, INTERNET_OPTION_PROXY, buffer, &length));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, QV_OS::GetLastError());
    length = sizeof(buffer);
    ASSERT_TRUE(InternetQueryOptionA(viaProxy, INTERNET_OPTION_PROXY, buffer, &length));
    auto* info = reinterpret_cast<INTERNET_PROXY_INFO*>(buffer);
    EXPECT_EQ(INTERNET_OPEN_TYPE_PROXY, info->dwAccessType);
    EXPECT_STREQ("http://proxy.example:3128", info->lpszProxy);
    EXPECT_STREQ("localhost", info->lpszProxyBypass);
    InternetCloseHandle(viaProxy);

    length = sizeof(buffer);
    // info still points into buffer, so it shows the new answer. With no proxy the text must be an
    // empty string, not null.
    ASSERT_TRUE(InternetQueryOptionA(m_internet, INTERNET_OPTION_PROXY, buffer, &length));
    EXPECT_EQ(INTERNET_OPEN_TYPE_DIRECT, info->dwAccessType);
    EXPECT_STREQ("", info->lpszProxy);
}

TEST_F(WinInetTest, UrlDownloadToFileReplacesTheTargetOnlyWhenWhole) {
    const std::string target = m_dir.File("copy.bin");
    EXPECT_EQ(S_OK, URLDownloadToFileA(nullptr, m_server.Url("/file.bin").c_str(), target.c_str(), 0, nullptr));
    EXPECT_EQ(m_file, m_dir.Read("copy.bin"));

    // The old content is a marker: it must survive the failures that follow, and is checked once
    // after the last.
    m_dir.Write("copy.bin", "old");
    EXPECT_EQ(INET_E_DOWNLOAD_FAILURE,
              URLDownloadToFileA(nullptr, m_server.Url("/missing").c_str(), target.c_str(), 0, nullptr));
    // A cut body, and answers that carry no file: an empty 204 or 304, a
    // redirect without a Location and its page.
    for (const HttpFault& fault : {HttpFault::CutBody(10), HttpFault::Status(204), HttpFault::Status(304),
                                   HttpFault::Status(302)}) {
        m_server.SetFault("/file.bin", fault);
        EXPECT_EQ(INET_E_DOWNLOAD_FAILURE,
                  URLDownloadToFileA(nullptr, m_server.Url("/file.bin").c_str(), target.c_str(), 0, nullptr))
            << fault.kind << " " << fault.status;
    }
    EXPECT_EQ("old", m_dir.Read("copy.bin"));
    EXPECT_EQ(qvtest::TemporariesIn(m_dir.Path()), std::vector<std::string>{});
}

// A body passes its limit while it arrives: the byte past it fails the
// download, whatever the answer announced or left open.
TEST_F(WinInetTest, BoundedDownloadRefusesABodyPastItsLimit) {
    const std::string target = m_dir.File("copy.bin");
    URLDownloadLimits limits;
    // The limit is inclusive: 300000 bytes pass at 300000 and fail at 299999.
    limits.maxBytes = m_file.size();
    EXPECT_EQ(S_OK, URLDownloadToFileBoundedA(m_server.Url("/file.bin").c_str(), target.c_str(), limits));
    EXPECT_EQ(m_file, m_dir.Read("copy.bin"));

    m_dir.Write("copy.bin", "old");
    limits.maxBytes = m_file.size() - 1;
    EXPECT_EQ(INET_E_DOWNLOAD_FAILURE,
              URLDownloadToFileBoundedA(m_server.Url("/file.bin").c_str(), target.c_str(), limits));
    EXPECT_EQ(ERROR_FILE_TOO_LARGE, QV_OS::GetLastError());
    // Bodies without a length and chunked ones, far longer than the limit
    // (the server would send 1 GiB).
    limits.maxBytes = 65536;
    for (const HttpFault& fault : {HttpFault::NoLength(uint64_t{1} << 30), HttpFault::Chunked(uint64_t{1} << 30)}) {
        m_server.SetFault("/endless", fault);
        m_dir.Write("endless", m_file);
        EXPECT_EQ(INET_E_DOWNLOAD_FAILURE,
                  URLDownloadToFileBoundedA(m_server.Url("/endless").c_str(), target.c_str(), limits))
            << fault.kind;
        EXPECT_EQ(ERROR_FILE_TOO_LARGE, QV_OS::GetLastError()) << fault.kind;
    }
    EXPECT_EQ("old", m_dir.Read("copy.bin"));
    EXPECT_EQ(qvtest::TemporariesIn(m_dir.Path()), std::vector<std::string>{});
}

// The deadline ends a download that never stalls, and one whose answer never
// comes, long before the stall limit (60 s here) would.
TEST_F(WinInetTest, BoundedDownloadEndsAtItsDeadline) {
    const std::string target = m_dir.File("copy.bin");
    m_dir.Write("copy.bin", "old");
    URLDownloadLimits limits;
    limits.deadlineMs = 500;
    // 40000 bytes at 2000 bytes/s: 20 s of a steady drip.
    m_server.SetFault("/file.bin", HttpFault::NoLength(40000).Dripping(2000));
    // The full drip would take 20 s, so an end within 15 s means the deadline cut it, with room
    // for a slow machine beyond the 500 ms.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(INET_E_DOWNLOAD_FAILURE,
              URLDownloadToFileBoundedA(m_server.Url("/file.bin").c_str(), target.c_str(), limits));
    EXPECT_EQ(ERROR_INTERNET_TIMEOUT, QV_OS::GetLastError());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

    // A listener that takes the connection and never answers.
    const SilentListener silent;
    ASSERT_FALSE(silent.Url().empty());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(INET_E_DOWNLOAD_FAILURE, URLDownloadToFileBoundedA(silent.Url().c_str(), target.c_str(), limits));
    EXPECT_EQ(ERROR_INTERNET_TIMEOUT, QV_OS::GetLastError());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    EXPECT_EQ("old", m_dir.Read("copy.bin"));
    EXPECT_EQ(qvtest::TemporariesIn(m_dir.Path()), std::vector<std::string>{});
}

// The cancel check of a bounded download: set from another thread, as a
// signal handler's request would be.
std::atomic<bool> g_cancel{false};
// A plain function without arguments can't reach a test's locals, so the flag lives outside; it is
// atomic because the download reads it while another thread sets it.
bool Cancelled() { return g_cancel.load(); }

// A cancel check that says true ends a bounded download within a turn of its
// loop wherever it stands: before its request, while the server holds back
// the answer, while it holds back the body. The temporary goes and the
// target stays; the deadline (30 s) and the stall limit (60 s) are far off.
TEST_F(WinInetTest, BoundedDownloadEndsWhenItsCancelCheckSaysSo) {
    const std::string target = m_dir.File("copy.bin");
    m_dir.Write("copy.bin", "old");
    SilentListener silent;
    ASSERT_FALSE(silent.Url().empty());
    m_server.SetFault("/held.bin", HttpFault::Stall(1000));
    m_dir.Write("held.bin", m_file);
    struct Case {
        const char* name;
        std::string url;
        // What holds once the download stands where the row stops it; null:
        // the check says true before the download begins.
        std::function<bool()> standing;
    };
    // The conditions are asked by the cancelling thread while the download runs. silent.Accept
    // takes the connection it finds, so it says true once for it; that is enough, as the wait ends
    // there.
    const Case cases[] = {
        {"before the request", m_server.Url("/file.bin"), nullptr},
        {"no answer", silent.Url(), [&] { return silent.Accept(); }},
        {"a held body", m_server.Url("/held.bin"),
         [&] {
             // One temporary of exactly 1000 bytes means that all the server lets out before its
             // stall is on disk, and the download is now waiting for more.
             const std::vector<std::string> left = qvtest::TemporariesIn(m_dir.Path());
             return left.size() == 1 && m_dir.Read(left[0]).size() == 1000;
         }},
    };
    URLDownloadLimits limits;
    limits.deadlineMs = 30000;
    limits.cancelled = &Cancelled;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t requestsBefore = m_server.RequestCount();
        // Set before the thread and the download start: true for the row without a condition, and
        // back to false for the others, undoing the row before.
        g_cancel = c.standing == nullptr;
        std::chrono::steady_clock::time_point cancelledAt = std::chrono::steady_clock::now();
        std::thread canceller([&] {
            // If the condition never comes true, the flag stays false and the download runs into
            // its 30 s deadline, which gives another error than the one expected below.
            if (c.standing && qvtest::WaitFor(c.standing)) {
                cancelledAt = std::chrono::steady_clock::now();
                g_cancel = true;
            }
        });
        const HRESULT result = URLDownloadToFileBoundedA(c.url.c_str(), target.c_str(), limits);
        // Read at once, before later calls on this thread can change it. The end time is taken
        // before the join, so waiting for the thread isn't counted.
        const uint32_t error = QV_OS::GetLastError();
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        // cancelledAt is written by the thread, so it may be read only after the join.
        const auto took = ended - cancelledAt;
        EXPECT_EQ(INET_E_DOWNLOAD_FAILURE, result);
        EXPECT_EQ(ERROR_INTERNET_OPERATION_CANCELLED, error);
        // A hang guard; the figure itself is printed, not tested.
        EXPECT_LT(took, std::chrono::seconds(10));
        std::printf("| cancelled at %s | %lld ms |\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        if (c.standing == nullptr) {
            // A cancel that is already set must stop the download before a request goes out.
            EXPECT_EQ(m_server.RequestCount(), requestsBefore);
        }
        EXPECT_EQ("old", m_dir.Read("copy.bin"));
        EXPECT_EQ(qvtest::TemporariesIn(m_dir.Path()), std::vector<std::string>{});
        // The silent listener's connection is kept open until here, so it can't end the download
        // by closing.
        silent.ClosePeers();
    }
    // The flag outlives the test, so it goes back to false for whatever runs next.
    g_cancel = false;
}

}  // namespace
