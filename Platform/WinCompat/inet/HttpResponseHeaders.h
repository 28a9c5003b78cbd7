#pragma once
// HttpResponseHeaders: the header block of one HTTP response as the
// transfer's header callback delivers it, line by line, and the answers of
// HttpQueryInfoA over it.
//
// A status line ("HTTP/...") starts a new block, so after redirects and
// interim answers only the last response's headers are kept. The block is
// bounded: at most kMaxLines lines and kMaxBytes bytes; a line past either
// bound, a line without a colon or a status line that does not parse makes
// the block bad, and a bad block answers no query. What a server sends is
// outside input: every number is parsed with its bounds checked.
//
// One thread uses an object at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HttpResponseHeaders {
public:
    static constexpr size_t kMaxLines = 100;
    static constexpr size_t kMaxBytes = 64 * 1024;

    // Takes one line as delivered (with or without its CR LF). Returns false
    // once the block is bad. An empty line ends the block.
    bool AddLine(const char* data, size_t length);
    void Clear();

    bool IsBad() const { return m_bad; }
    // True once the empty line after the headers has been seen.
    bool IsComplete() const { return m_complete; }
    // 0 until a status line was read.
    uint32_t Status() const { return m_status; }
    bool IsInterim() const { return m_status >= 100 && m_status < 200; }
    bool HasHeader(const char* name) const { return Find(name) != nullptr; }

    // HttpQueryInfoA over the block: `infoLevel` is a query number with its
    // modifier flags. 0 on success, else the last-error number to report.
    // `length` holds the buffer's size on entry; on success the bytes written
    // (text without its zero), on ERROR_INSUFFICIENT_BUFFER the bytes needed.
    uint32_t Query(uint32_t infoLevel, void* buffer, uint32_t* length) const;

    // Parses a whole header value as an unsigned decimal below 2^32.
    static bool ParseNumber(const std::string& text, uint32_t* value);

private:
    const std::string* Find(const char* name) const;
    std::string Text(uint32_t query, bool* found) const;

    struct Field {
        std::string name;
        std::string value;
    };
    std::string m_statusLine;
    uint32_t m_status = 0;
    std::vector<Field> m_fields;
    size_t m_bytes = 0;
    size_t m_lines = 0;
    bool m_bad = false;
    bool m_complete = false;
};
