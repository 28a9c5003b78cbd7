/*
 * Collects one response's header lines and answers queries over them. AddLine takes the lines in
 * order: a status line starts the block afresh, field lines are split at the colon and stored, and
 * an empty line completes it. Limits and syntax are checked as lines arrive, and the first failure
 * marks the block bad. Query then refuses a bad block or one without a status; otherwise it gets
 * the value as text and copies it out as text or as a 32-bit number.
 */
#include "Platform/WinCompat/inet/HttpResponseHeaders.h"

#include <strings.h>

#include <cstring>

#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/WinCompat/inet/WinInet.h"

namespace {

std::string Trim(const char* data, size_t length) {
    size_t begin = 0;
    while (begin < length && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
    // CR and LF are trimmed only at the end, which is enough to turn a bare CR LF into an empty
    // string.
    while (length > begin && (data[length - 1] == ' ' || data[length - 1] == '\t' || data[length - 1] == '\r' ||
                              data[length - 1] == '\n')) {
        --length;
    }
    return std::string(data + begin, length - begin);
}

// "HTTP/1.1 200 OK" or "HTTP/2 404": the three-digit code after the version.
bool ParseStatusLine(const std::string& line, uint32_t* status) {
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    size_t space = line.find(' ');
    // Three characters must follow the space: in "HTTP/2 404" the space is at 6 and the size is
    // 10, which just fits.
    if (space == std::string::npos || space + 4 > line.size()) return false;
    uint32_t code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        code = code * 10 + static_cast<uint32_t>(line[i] - '0');
    }
    // A fourth digit, as in "2000", is refused here.
    if (space + 4 < line.size() && line[space + 4] != ' ') return false;
    // This also keeps 0 free to mean that no status was read.
    if (code < 100) return false;
    *status = code;
    return true;
}

}  // namespace

void HttpResponseHeaders::Clear() { *this = HttpResponseHeaders(); }

bool HttpResponseHeaders::AddLine(const char* data, size_t length) {
    // Checked before the status line, so a new response does not revive a bad block; only Clear
    // does.
    if (m_bad) return false;
    if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        Clear();
        m_statusLine = Trim(data, length);
        // Sizes are counted as delivered, line ends included, not as trimmed.
        m_bytes = length;
        m_lines = 1;
        if (length > kMaxBytes || !ParseStatusLine(m_statusLine, &m_status)) m_bad = true;
        return !m_bad;
    }
    std::string line = Trim(data, length);
    if (line.empty()) {
        // An empty line before any status line is an error, not an empty block.
        if (m_status == 0) m_bad = true;
        m_complete = true;
        return !m_bad;
    }
    if (m_complete) return true;  // trailers after the body are not kept
    m_bytes += length;
    ++m_lines;
    if (m_status == 0 || m_lines > kMaxLines || m_bytes > kMaxBytes) {
        m_bad = true;
        return false;
    }
    // The first colon splits the line, so later ones stay in the value: "X: a:b" gives "X" and
    // "a:b". A colon at the start would mean an empty name.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        m_bad = true;
        return false;
    }
    Field field;
    field.name = Trim(line.data(), colon);
    field.value = Trim(line.data() + colon + 1, line.size() - colon - 1);
    // Two lengths that disagree leave the body's end unknown: no answer to
    // take, whichever one the transfer went by.
    if (strcasecmp(field.name.c_str(), "Content-Length") == 0) {
        // The new field is not stored yet, so Find sees only earlier ones. Values are compared as
        // text: "10" and "010" disagree, while an exact repeat is accepted.
        const std::string* earlier = Find("Content-Length");
        if (earlier != nullptr && *earlier != field.value) {
            m_bad = true;
            return false;
        }
    }
    m_fields.push_back(std::move(field));
    return true;
}

// The pointer leads into m_fields and is good only until the next AddLine or Clear.
const std::string* HttpResponseHeaders::Find(const char* name) const {
    // The last occurrence wins, as a later header replaces an earlier one.
    const std::string* found = nullptr;
    for (const Field& field : m_fields) {
        if (strcasecmp(field.name.c_str(), name) == 0) found = &field.value;
    }
    return found;
}

bool HttpResponseHeaders::ParseNumber(const std::string& text, uint32_t* value) {
    // 4294967295 has ten digits. Any ten digits fit in 64 bits, so the sum cannot overflow before
    // the range check below.
    if (text.empty() || text.size() > 10) return false;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

std::string HttpResponseHeaders::Text(uint32_t query, bool* found) const {
    *found = true;
    const std::string* value = nullptr;
    switch (query) {
        case HTTP_QUERY_STATUS_CODE:
            return std::to_string(m_status);
        case HTTP_QUERY_STATUS_TEXT: {
            // The reason follows the second space: in "HTTP/1.1 404 Not Found" the spaces at 8 and
            // 12 leave "Not Found". "HTTP/2 404" has no second space and gives an empty text,
            // which still counts as found.
            size_t space = m_statusLine.find(' ', m_statusLine.find(' ') + 1);
            return space == std::string::npos ? std::string() : m_statusLine.substr(space + 1);
        }
        case HTTP_QUERY_RAW_HEADERS_CRLF: {
            std::string raw = m_statusLine + "\r\n";
            for (const Field& field : m_fields) raw += field.name + ": " + field.value + "\r\n";
            // The extra CR LF is the empty line that ends a header block. The lines are rebuilt
            // from trimmed parts, so spacing may differ from what was received.
            return raw + "\r\n";
        }
        case HTTP_QUERY_CONTENT_TYPE:
            value = Find("Content-Type");
            break;
        case HTTP_QUERY_CONTENT_LENGTH:
            value = Find("Content-Length");
            break;
        case HTTP_QUERY_LOCATION:
            value = Find("Location");
            break;
        case HTTP_QUERY_CONTENT_RANGE:
            value = Find("Content-Range");
            break;
        default:
            break;
    }
    if (value == nullptr) {
        *found = false;
        return {};
    }
    return *value;
}

uint32_t HttpResponseHeaders::Query(uint32_t infoLevel, void* buffer, uint32_t* length) const {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    if (m_bad || m_status == 0) return ERROR_HTTP_HEADER_NOT_FOUND;
    // The modifier bits must go first, or the number would match no case in Text.
    const uint32_t query = infoLevel & ~HTTP_QUERY_MODIFIER_FLAGS_MASK;
    bool found = false;
    const std::string text = Text(query, &found);
    if (!found) return ERROR_HTTP_HEADER_NOT_FOUND;

    if ((infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0) {
        uint32_t number = 0;
        // The value is checked before the buffer, so asking for "text/html" as a number reports an
        // invalid header whatever the buffer's size.
        if (!ParseNumber(text, &number)) return ERROR_HTTP_INVALID_HEADER;
        if (buffer == nullptr || *length < sizeof(number)) {
            *length = sizeof(number);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(buffer, &number, sizeof(number));
        *length = sizeof(number);
        return 0;
    }
    // The size asked for includes the zero, but the length reported on success does not:
    // "text/html" needs 10 bytes and reports 9.
    if (buffer == nullptr || *length < text.size() + 1) {
        *length = static_cast<uint32_t>(text.size() + 1);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = static_cast<uint32_t>(text.size());
    return 0;
}
