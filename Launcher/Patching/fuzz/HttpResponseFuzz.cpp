// Server bytes as a response header block, line by line as the transfer's
// header callback delivers them, then every query the engines make; and the
// same bytes as a URL through the range engine's split.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Launcher/Patching/QVHttpFileSession.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/WinCompat/inet/HttpResponseHeaders.h"
#include "Platform/WinCompat/inet/WinInet.h"

namespace {

void Check(bool condition) {
    // Unlike assert, this stays active when NDEBUG is defined, and the fuzzer records the abort as
    // a crash.
    if (!condition) std::abort();
}

// Errors other than a short buffer are accepted, since arbitrary input may lack any header.
void QueryAll(const HttpResponseHeaders& headers) {
    static constexpr uint32_t kQueries[] = {HTTP_QUERY_CONTENT_TYPE,  HTTP_QUERY_CONTENT_LENGTH,
                                            HTTP_QUERY_STATUS_CODE,   HTTP_QUERY_STATUS_TEXT,
                                            HTTP_QUERY_RAW_HEADERS_CRLF, HTTP_QUERY_LOCATION,
                                            HTTP_QUERY_CONTENT_RANGE, 0xFFFF};
    for (uint32_t query : kQueries) {
        uint32_t number = 0;
        uint32_t length = sizeof(number);
        if (headers.Query(query | HTTP_QUERY_FLAG_NUMBER, &number, &length) == 0) Check(length == sizeof(number));
        // Small enough to reach both outcomes: up to 7 characters fit with the NUL, longer values
        // must take the retry below.
        char small[8];
        length = sizeof(small);
        uint32_t error = headers.Query(query, small, &length);
        if (error == ERROR_INSUFFICIENT_BUFFER) {
            std::string buffer(length, '\0');
            uint32_t size = length;
            Check(headers.Query(query, buffer.data(), &size) == 0);
            // The length counts the NUL when the buffer is too small but not on success. For a
            // 9-character value the first call gives 10 and the second 9, with the NUL at index 9.
            Check(size + 1 == length && buffer[size] == '\0');
        } else if (error == 0) {
            Check(length < sizeof(small) && small[length] == '\0');
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    HttpResponseHeaders headers;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (text[i] == '\n') {
            // The newline is passed along with its line.
            headers.AddLine(text + start, i + 1 - start);
            start = i + 1;
        }
    }
    // Input that does not end in a newline still delivers its last piece.
    if (start < size) headers.AddLine(text + start, size - start);
    QueryAll(headers);

    std::string host;
    std::string path;
    uint16_t port = 0;
    // A refused URL is a valid result; only accepted ones must meet the checks. Port starts at 0,
    // so success has to set it.
    if (QVHttpFileSession::SplitUrl(std::string(text, size), &host, &port, &path)) {
        Check(!host.empty() && host.find('/') == std::string::npos && host.find(':') == std::string::npos);
        Check(port != 0 && !path.empty() && path[0] == '/');
    }
    return 0;
}
