#pragma once
// HttpFaultServer: an HTTP/1.1 file server on 127.0.0.1 for download tests.
//
// It serves the files of one folder (GET and HEAD, single byte ranges
// answered with 206) on an ephemeral port, and lets a test script a fault
// for one path: an error status, a body cut after n bytes, a Content-Length
// other than the file's, a whole-file 200 in answer to a range, another
// Content-Type, a stall after n bytes, a throttled rate, a redirect, a body
// without any length or a chunked one (either of them endless if asked), two
// Content-Length headers that disagree, a range answered past its end, no
// answer at all.
// Every request line and its headers are logged before the request is
// answered.
//
// Threads: the server answers on its own threads. Every method may be
// called from any thread; faults and the log are guarded by one lock.
// Stop (or the destructor) ends stalls and throttles and waits for the
// server threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

struct HttpFault {
    enum Kind {
        kNone,
        kStatus,        // answers `status` with a short text body (none for 204 and 304)
        kCutBody,       // announces the whole file, sends `bytes`, closes
        kWrongLength,   // answers 200 with Content-Length `bytes` and that many bytes (the file, then zeros)
        kIgnoreRange,   // answers a range with 200 and the whole file (chunked)
        kContentType,   // serves the file with Content-Type `text`
        kStall,         // announces the whole file, sends `bytes`, then nothing
        kThrottle,      // sends the file at `bytes` bytes per second
        kRedirect,      // 302 to `text`
        kNoLength,      // answers 200 without a length and ends the body by closing: the file
                        // repeated up to `bytes` bytes, or without end when `bytes` is 0
        kChunked,       // the same, chunked
        kTwoLengths,    // answers 200 with the file and two Content-Length headers: `bytes`, then the file's
        kLongRange,     // answers a range with 206 and its Content-Range, then `bytes` bytes past it (chunked)
        kSilent,        // reads the request and sends nothing, not even headers, until the server stops
    };
    Kind kind = kNone;
    int status = 0;
    uint64_t bytes = 0;
    std::string text;
    // Bytes per second of the body for kWrongLength, kNoLength and kChunked;
    // 0 sends as fast as the client reads.
    uint64_t rate = 0;

    static HttpFault Status(int status) { return {kStatus, status, 0, {}}; }
    static HttpFault CutBody(uint64_t after) { return {kCutBody, 0, after, {}}; }
    static HttpFault WrongLength(uint64_t length) { return {kWrongLength, 0, length, {}}; }
    static HttpFault IgnoreRange() { return {kIgnoreRange, 0, 0, {}}; }
    static HttpFault ContentType(std::string type) { return {kContentType, 0, 0, std::move(type)}; }
    static HttpFault Stall(uint64_t after) { return {kStall, 0, after, {}}; }
    static HttpFault Throttle(uint64_t bytesPerSecond) { return {kThrottle, 0, bytesPerSecond, {}}; }
    static HttpFault Redirect(std::string location) { return {kRedirect, 0, 0, std::move(location)}; }
    static HttpFault NoLength(uint64_t total) { return {kNoLength, 0, total, {}}; }
    static HttpFault Chunked(uint64_t total) { return {kChunked, 0, total, {}}; }
    static HttpFault TwoLengths(uint64_t first) { return {kTwoLengths, 0, first, {}}; }
    static HttpFault LongRange(uint64_t extra) { return {kLongRange, 0, extra, {}}; }
    static HttpFault Silent() { return {kSilent, 0, 0, {}}; }
    // The same fault with its body sent at `bytesPerSecond`.
    HttpFault Dripping(uint64_t bytesPerSecond) const {
        HttpFault fault = *this;
        fault.rate = bytesPerSecond;
        return fault;
    }
};

// One logged request: its request line and its header lines ("Name: value").
struct HttpLoggedRequest {
    std::string requestLine;
    std::string path;
    std::vector<std::string> headers;
    int remotePort = 0;  // the client's end: equal ports, one connection

    // The value of the first header with this name (case-insensitive); empty
    // when there is none.
    std::string Header(const std::string& name) const;
};

class HttpFaultServer {
public:
    explicit HttpFaultServer(std::string folder);
    ~HttpFaultServer();
    HttpFaultServer(const HttpFaultServer&) = delete;
    HttpFaultServer& operator=(const HttpFaultServer&) = delete;

    // Binds 127.0.0.1 on an ephemeral port and starts answering; false when
    // the port could not be bound.
    bool Start();
    void Stop();

    uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path` (which begins with '/').
    std::string Url(const std::string& path) const;

    // Scripts a fault for one path (the request target without its query).
    void SetFault(const std::string& path, const HttpFault& fault);
    void ClearFaults();

    std::vector<HttpLoggedRequest> Requests() const;
    size_t RequestCount() const;
    // Requests for one path.
    size_t RequestCount(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    uint16_t m_port = 0;
};

}  // namespace qvtest
