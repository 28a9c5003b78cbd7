/*
 * Sends requests with and without bodies through the WinInet calls to a recording server on
 * loopback, then checks what arrived. The fixture keeps one session and one connection handle for
 * a test; Send opens, uses and closes a request handle of its own for each call. WaitForRequests
 * comes before Requests, so that the recorded list is complete when it is read.
 */
#include "Platform/WinCompat/inet/WinInet.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Testing/ReportServer/ReportServer.h"

namespace {

// Request handles of one connection to a recording server.
class WinInetPostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Start());
        m_internet = InternetOpenA("Poster", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        ASSERT_NE(m_internet, nullptr);
        m_connect = InternetConnectA(m_internet, "127.0.0.1", m_server.Port(), nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, 0);
        ASSERT_NE(m_connect, nullptr);
    }
    void TearDown() override {
        InternetCloseHandle(m_connect);
        InternetCloseHandle(m_internet);
    }
    // Sends one request; the status, or 0 when the send failed.
    uint32_t Send(const char* verb, const std::string& headers, const void* body, uint32_t length) {
        HINTERNET request = HttpOpenRequestA(m_connect, verb, "/upload", nullptr, nullptr, nullptr, 0, 0);
        if (request == nullptr) return 0;
        uint32_t status = 0;
        uint32_t size = sizeof status;
        // The query runs only after a successful send. Any failure sets status back to 0, which no
        // HTTP answer uses, so it can't be taken for a real status.
        if (!HttpSendRequestA(request, headers.c_str(), static_cast<int32_t>(headers.size()), body, length) ||
            !HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
            status = 0;
        }
        InternetCloseHandle(request);
        return status;
    }
    // Compares by prefix and without regard to case, so name may be a bare header name or run on
    // into the value, as "Content-Length: 0" does.
    static int Count(const std::vector<std::string>& headers, const char* name) {
        int count = 0;
        for (const std::string& header : headers)
            if (strncasecmp(header.c_str(), name, std::strlen(name)) == 0) ++count;
        return count;
    }

    ReportServer m_server;
    HINTERNET m_internet = nullptr;
    HINTERNET m_connect = nullptr;
};

TEST_F(WinInetPostTest, PostSendsTheBytesAsGivenWithoutExpect) {
    // Above 1 MiB, with zero bytes inside.
    std::string body(2 * 1024 * 1024 + 3, '\0');
    // Every seventh byte gets the low 8 bits of its index (7 at 7, 3 at 259) and the rest stay
    // zero; code that stopped at a zero would cut the body short.
    for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i);
    m_server.Script({{204, 0, false}});
    EXPECT_EQ(Send("POST", "Content-Type: multipart/form-data; boundary=x\r\n", body.data(),
                   static_cast<uint32_t>(body.size())),
              204u);
    ASSERT_TRUE(m_server.WaitForRequests(1));
    const ReportServer::Request request = m_server.Requests()[0];
    EXPECT_EQ(request.line, "POST /upload HTTP/1.1");
    // A plain comparison keeps a mismatch from printing two bodies of 2 MiB.
    EXPECT_TRUE(request.body == body);
    EXPECT_EQ(Count(request.headers, "Expect:"), 0);
    EXPECT_EQ(Count(request.headers, "Content-Type:"), 1);
    EXPECT_EQ(Count(request.headers, "Content-Type: multipart/form-data; boundary=x"), 1);
    const std::string length = "Content-Length: " + std::to_string(body.size());
    EXPECT_EQ(Count(request.headers, length.c_str()), 1);
}

TEST_F(WinInetPostTest, EmptyBodiesAndOtherVerbs) {
    EXPECT_EQ(Send("POST", "", nullptr, 0), 200u);
    const char bytes[] = "ignored";
    // The GET is given 8 bytes, the text and its zero, and must send none of them.
    EXPECT_EQ(Send("GET", "", bytes, sizeof bytes), 200u);
    ASSERT_TRUE(m_server.WaitForRequests(2));
    const std::vector<ReportServer::Request> requests = m_server.Requests();
    EXPECT_EQ(requests[0].line, "POST /upload HTTP/1.1");
    EXPECT_EQ(Count(requests[0].headers, "Content-Length: 0"), 1);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].line, "GET /upload HTTP/1.1");
    EXPECT_EQ(requests[1].body, "");

    // An unsupported verb is refused when the request is opened, before anything is sent.
    EXPECT_EQ(HttpOpenRequestA(m_connect, "PUT", "/upload", nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(QV_OS::GetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

}  // namespace
