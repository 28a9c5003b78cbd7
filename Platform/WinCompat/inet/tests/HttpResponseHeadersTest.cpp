/*
 * Checks a parser of HTTP response headers by itself, with no server or socket. Lines go in one at
 * a time through AddLine, an empty line closes the block, and Query then answers from what was
 * gathered, as text or as a 32-bit number. A block that breaks a rule or a limit turns bad
 * instead, and its queries fail.
 */
#include "Platform/WinCompat/inet/HttpResponseHeaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/WinCompat/inet/WinInet.h"

namespace {

void Feed(HttpResponseHeaders& headers, std::initializer_list<const char*> lines) {
    for (const char* line : lines) headers.AddLine(line, std::strlen(line));
}

// On success Query leaves in length the count of characters without the closing zero, so the
// string is built from exactly that many. A failure gives an empty string, hence the error
// argument for telling it from an empty value.
std::string QueryText(const HttpResponseHeaders& headers, uint32_t query, uint32_t* error = nullptr) {
    char buffer[512] = {};
    uint32_t length = sizeof(buffer);
    uint32_t result = headers.Query(query, buffer, &length);
    if (error != nullptr) *error = result;
    return result == 0 ? std::string(buffer, length) : std::string();
}

TEST(HttpResponseHeadersTest, AnswersTheQueriesOfTheLastResponse) {
    HttpResponseHeaders headers;
    // A second status line after a finished block starts over: the 302 and its Location must be
    // gone, and the 200 must stand alone.
    Feed(headers, {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                   "Content-Length: 1234\r\n", "Content-Type:  application/octet-stream \r\n", "\r\n"});
    ASSERT_TRUE(headers.IsComplete());
    EXPECT_EQ(200u, headers.Status());
    EXPECT_FALSE(headers.HasHeader("Location"));
    EXPECT_EQ("200", QueryText(headers, HTTP_QUERY_STATUS_CODE));
    EXPECT_EQ("OK", QueryText(headers, HTTP_QUERY_STATUS_TEXT));
    EXPECT_EQ("application/octet-stream", QueryText(headers, HTTP_QUERY_CONTENT_TYPE));
    // The raw block is rebuilt, not echoed: the two spaces before the type become one and the
    // space after it goes.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: application/octet-stream\r\n\r\n",
              QueryText(headers, HTTP_QUERY_RAW_HEADERS_CRLF));

    uint32_t number = 0;
    uint32_t length = sizeof(number);
    ASSERT_EQ(0u, headers.Query(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &number, &length));
    EXPECT_EQ(1234u, number);
    EXPECT_EQ(4u, length);

    uint32_t error = 0;
    QueryText(headers, HTTP_QUERY_CONTENT_RANGE, &error);
    EXPECT_EQ(ERROR_HTTP_HEADER_NOT_FOUND, error);
}

TEST(HttpResponseHeadersTest, TooSmallABufferReportsTheBytesNeeded) {
    HttpResponseHeaders headers;
    Feed(headers, {"HTTP/1.1 200 OK", "Content-Type: text/html", ""});
    char small[4];
    uint32_t length = sizeof(small);
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, headers.Query(HTTP_QUERY_CONTENT_TYPE, small, &length));
    EXPECT_EQ(10u, length);  // "text/html" and its zero
    // A null buffer with length 0 asks for the size; a number needs 4 bytes whatever its digits.
    length = 0;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, headers.Query(HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, nullptr, &length));
    EXPECT_EQ(4u, length);
}

TEST(HttpResponseHeadersTest, NumbersAreCheckedWhole) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // The range ends at 2^32 - 1 = 4294967295; one more must fail rather than wrap to 0.
    const Case cases[] = {{"0", true, 0},          {"4294967295", true, 4294967295u},
                          {"4294967296", false, 0}, {"99999999999", false, 0},
                          {"-1", false, 0},         {"12a", false, 0},
                          {"", false, 0},           {" 5", false, 0}};
    for (const Case& c : cases) {
        uint32_t value = 7;
        EXPECT_EQ(c.ok, HttpResponseHeaders::ParseNumber(c.text, &value)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.value, value) << c.text;
        }
    }
    HttpResponseHeaders headers;
    // The header is there but 5000000000 does not fit 32 bits, so the error is a bad header, not a
    // missing one.
    Feed(headers, {"HTTP/1.1 200 OK", "Content-Length: 5000000000", ""});
    uint32_t number = 0;
    uint32_t length = sizeof(number);
    EXPECT_EQ(ERROR_HTTP_INVALID_HEADER, headers.Query(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &number, &length));
}

TEST(HttpResponseHeadersTest, MalformedOrOversizedBlocksAreBad) {
    const std::string longValue(HttpResponseHeaders::kMaxBytes, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {
        {"no status line", {"Content-Length: 3"}},
        {"status without code", {"HTTP/1.1 OK"}},
        {"status code of two digits", {"HTTP/1.1 20 OK"}},
        {"line without colon", {"HTTP/1.1 200 OK", "garbage"}},
        {"value too long", {"HTTP/1.1 200 OK", "X-Long: " + longValue}},
        {"two lengths that differ", {"HTTP/1.1 200 OK", "Content-Length: 3", "content-length: 200000"}},
    };
    Case many{"too many lines", {"HTTP/1.1 200 OK"}};
    // The status line counts too: with kMaxLines headers the block has kMaxLines + 1 lines. The
    // later atLimit block leaves out the last and must pass.
    for (size_t i = 0; i < HttpResponseHeaders::kMaxLines; ++i) many.lines.push_back("X-N: 1");
    cases.push_back(many);
    for (const Case& c : cases) {
        HttpResponseHeaders headers;
        for (const std::string& line : c.lines) headers.AddLine(line.data(), line.size());
        headers.AddLine("", 0);
        EXPECT_TRUE(headers.IsBad()) << c.name;
        uint32_t length = 16;
        char buffer[16];
        EXPECT_NE(0u, headers.Query(HTTP_QUERY_STATUS_CODE, buffer, &length)) << c.name;
    }
    HttpResponseHeaders atLimit;
    for (const std::string& line : std::vector<std::string>(many.lines.begin(), many.lines.end() - 1)) {
        atLimit.AddLine(line.data(), line.size());
    }
    EXPECT_FALSE(atLimit.IsBad());
    HttpResponseHeaders repeated;
    // Two equal lengths agree on where the body ends; the earlier case with 3 and 200000 does not,
    // and is bad.
    Feed(repeated, {"HTTP/1.1 200 OK", "Content-Length: 3", "Content-Length: 3", ""});
    EXPECT_FALSE(repeated.IsBad());
}

}  // namespace
