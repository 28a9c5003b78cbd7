/*
 * Serves the files of one folder over HTTP on the loopback address and spoils the answers for
 * chosen paths, so a client can be tested against broken servers. A request is logged first, then
 * Answer looks up the fault set for its path and either replies at once or opens the file and
 * installs a content provider that sends the body later. Library threads run the handlers while
 * the test's thread sets faults and reads the log, so one mutex guards that shared state. Stop
 * wakes the waiting answers before it joins the listener.
 */
#include "Testing/HttpFaultServer/HttpFaultServer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace qvtest {

namespace {

// Bounds the copy buffers, and also how much one provider call sends for a body without a length.
constexpr size_t kChunk = 64 * 1024;
// How long a stalled answer holds its connection when nobody stops it.
constexpr auto kLongestStall = std::chrono::seconds(60);

// A file of the served folder, opened for one answer.
struct OpenedFile {
    // -1 means not opened, so the destructor has nothing to close when the path was refused or the
    // open failed.
    int fd = -1;
    uint64_t size = 0;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Refuses ".." anywhere in the path, not just as a whole component, so a file named "a..b" is
// answered with 404 as well.
bool IsSafePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    return path.find("..") == std::string::npos && path.find('\\') == std::string::npos;
}

// Copies [offset, offset + length) of the file into the sink.
bool SendRange(const std::shared_ptr<OpenedFile>& file, uint64_t offset, uint64_t length,
               httplib::DataSink& sink) {
    std::vector<char> buffer(kChunk);
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        // The position is passed explicitly, so the descriptor's own offset plays no part. A
        // result of 0 means the file ended before the range did, for instance because it shrank
        // after its size was taken; that fails like a read error instead of looping.
        ssize_t got = ::pread(file->fd, buffer.data(), want, static_cast<off_t>(offset));
        if (got <= 0) return false;
        if (!sink.write(buffer.data(), static_cast<size_t>(got))) return false;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

std::string HttpLoggedRequest::Header(const std::string& name) const {
    for (const std::string& line : headers) {
        size_t colon = line.find(':');
        // The colon must sit right at the name's length, so "Range" does not match "Range-Unit:
        // x". Case is ignored, the first matching line wins, and a header with a blank value gives
        // the same empty string as one that is absent.
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            size_t start = line.find_first_not_of(' ', colon + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

struct HttpFaultServer::Impl {
    std::string folder;
    httplib::Server server;
    std::thread listener;
    // Guards `stopping`, `faults` and `requests`. Mutable because the const readers of the log
    // lock it too.
    mutable std::mutex lock;
    std::condition_variable stopped;
    bool stopping = false;
    std::map<std::string, HttpFault> faults;
    std::vector<HttpLoggedRequest> requests;

    HttpFault FaultOf(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = faults.find(path);
        // Returns a copy, so an answer keeps the fault it started with even if the test changes or
        // clears the table meanwhile.
        return it == faults.end() ? HttpFault{} : it->second;
    }

    // Waits until the server stops or `period` passes; true when stopping.
    bool WaitStop(std::chrono::milliseconds period) {
        std::unique_lock<std::mutex> guard(lock);
        // The flag is tested before waiting, so a stop that came earlier is not missed, and a
        // period of 0 is a plain check of the flag.
        return stopped.wait_for(guard, period, [this] { return stopping; });
    }

    void Log(const httplib::Request& request) {
        HttpLoggedRequest logged;
        logged.requestLine = request.method + " " + request.target + " " + request.version;
        logged.path = request.path;
        logged.remotePort = request.remote_port;
        for (const auto& [name, value] : request.headers) {
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                continue;  // the library's own notes, not sent by the client
            }
            logged.headers.push_back(name + ": " + value);
        }
        // The entry is built before the lock is taken, which keeps the locked part down to the
        // append.
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(std::move(logged));
    }

    void Answer(const httplib::Request& request, httplib::Response& response);

    // Writes `length` bytes of the file repeated from `offset` on (zeros
    // once past `zerosFrom`), at `rate` bytes per second when not 0; false
    // when the client went or the server stops.
    bool SendGenerated(const std::shared_ptr<OpenedFile>& file, uint64_t offset, uint64_t length, uint64_t zerosFrom,
                       uint64_t rate, httplib::DataSink& sink) {
        std::vector<char> buffer(kChunk);
        // A drip sends a slice every 50 ms.
        const uint64_t slice = rate != 0 ? std::max<uint64_t>(rate / 20, 1) : buffer.size();
        while (length > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>({length, slice, buffer.size()}));
            // Fills the buffer piece by piece, a piece ending at the file's end, at `zerosFrom` or
            // when the slice is full. With a 10-byte file, offset 8 and n 5, it reads 2 bytes at
            // 8, then wraps and reads 3 at 0; with `zerosFrom` 10 the last 3 are zeros instead. An
            // empty file gives zeros throughout, which also avoids the modulo by 0.
            for (size_t i = 0; i < n;) {
                const uint64_t at = offset + i;
                if (at >= zerosFrom || file->size == 0) {
                    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0);
                    break;
                }
                const uint64_t from = at % file->size;
                const size_t take = static_cast<size_t>(std::min<uint64_t>({n - i, file->size - from, zerosFrom - at}));
                if (::pread(file->fd, buffer.data() + i, take, static_cast<off_t>(from)) != static_cast<ssize_t>(take)) {
                    return false;
                }
                i += take;
            }
            if (!sink.write(buffer.data(), n)) return false;
            offset += n;
            length -= n;
            // Without a rate this does not pause but still notices a stop, which is what ends an
            // endless body.
            if (WaitStop(std::chrono::milliseconds(rate != 0 ? 50 : 0))) return false;
        }
        return true;
    }
};

void HttpFaultServer::Impl::Answer(const httplib::Request& request, httplib::Response& response) {
    // Faults that need no file are settled in this first switch, so they work for paths that don't
    // exist in the folder.
    const HttpFault fault = FaultOf(request.path);
    switch (fault.kind) {
        case HttpFault::kStatus:
            response.status = fault.status;
            // HTTP allows no body with 204 and 304.
            if (fault.status != 204 && fault.status != 304) {
                response.set_content("error " + std::to_string(fault.status) + "\n", "text/plain");
            }
            return;
        case HttpFault::kRedirect:
            response.set_redirect(fault.text, 302);
            return;
        case HttpFault::kSilent:
            // Held before any byte of the answer; what follows the stop is
            // never read.
            WaitStop(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestStall));
            response.status = 503;
            return;
        default:
            break;
    }

    // The providers below run after this function has returned. They share ownership of the file,
    // which is closed when the last of them is gone.
    auto file = std::make_shared<OpenedFile>();
    struct stat info {};
    // The order matters: the path is checked before it is opened, and fstat needs the open
    // descriptor. The last test turns away folders, which can be opened read-only too.
    if (!IsSafePath(request.path) ||
        (file->fd = ::open((folder + request.path).c_str(), O_RDONLY | O_CLOEXEC)) < 0 ||
        ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        response.status = 404;
        response.set_content("not found\n", "text/plain");
        return;
    }
    file->size = static_cast<uint64_t>(info.st_size);
    const std::string type = fault.kind == HttpFault::kContentType ? fault.text : "application/octet-stream";

    switch (fault.kind) {
        case HttpFault::kCutBody:
        case HttpFault::kStall: {
            // The full size is announced but sending ends here: for a 1000-byte file and a fault
            // of 300 bytes, the client is promised 1000 and gets 300. The cap keeps SendRange from
            // running past the end of the file.
            const uint64_t after = std::min(fault.bytes, file->size);
            const bool stall = fault.kind == HttpFault::kStall;
            response.status = 200;
            response.set_content_provider(
                static_cast<size_t>(file->size), type,
                [this, file, after, stall](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset < after && !SendRange(file, offset, after - offset, sink)) return false;
                    // The bytes before the stall have already been handed to the sink, so the
                    // client has a partial body while the connection stays open.
                    if (stall) WaitStop(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestStall));
                    return false;  // ends the connection short of the announced length
                });
            return;
        }
        case HttpFault::kWrongLength: {
            // The body matches the announced length, but that length is not the file's. For a
            // 100-byte file, 150 gives the file and 50 zeros, and 40 gives its first 40 bytes.
            const uint64_t length = fault.bytes;
            const uint64_t rate = fault.rate;
            response.status = 200;
            response.set_content_provider(
                static_cast<size_t>(length), type,
                [this, file, length, rate](size_t offset, size_t, httplib::DataSink& sink) {
                    return SendGenerated(file, offset, length - offset, file->size, rate, sink);
                });
            return;
        }
        case HttpFault::kNoLength:
        case HttpFault::kChunked: {
            // 0 stands for a body with no practical end: it repeats the file until the client
            // leaves or the server stops.
            const uint64_t total = fault.bytes != 0 ? fault.bytes : UINT64_MAX;
            const uint64_t rate = fault.rate;
            const bool chunked = fault.kind == HttpFault::kChunked;
            auto provider = [this, file, total, rate, chunked](size_t offset, httplib::DataSink& sink) {
                // One piece per call: a total of 100000 goes out as 65536 and then 34464. `offset`
                // is what the body has sent so far.
                const uint64_t piece = std::min<uint64_t>(total - offset, kChunk);
                if (piece > 0 && !SendGenerated(file, offset, piece, UINT64_MAX, rate, sink)) return false;
                // Returning true without done() makes the library call again with the offset moved
                // on.
                if (offset + piece < total) return true;
                // A chunked body ends with its last chunk; one without a
                // length only by the close that a failed provider causes.
                if (!chunked) return false;
                sink.done();
                return true;
            };
            response.status = 200;
            if (chunked) {
                response.set_chunked_content_provider(type, provider);
            } else {
                response.set_content_provider(type, provider);
            }
            return;
        }
        case HttpFault::kTwoLengths: {
            // The library adds the file's own length after this one.
            response.status = 200;
            response.set_header("Content-Length", std::to_string(fault.bytes));
            response.set_content_provider(static_cast<size_t>(file->size), type,
                                          [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                              return SendRange(file, offset, length, sink);
                                          });
            return;
        }
        case HttpFault::kLongRange: {
            // Serves a single range with both ends given and inside the file. The library marks an
            // end that was left out with -1, so "bytes=5-" and "bytes=-5" are answered with 416.
            if (request.ranges.size() != 1 || request.ranges[0].first < 0 || request.ranges[0].second < 0 ||
                static_cast<uint64_t>(request.ranges[0].second) >= file->size) {
                response.status = 416;
                return;
            }
            const uint64_t first = static_cast<uint64_t>(request.ranges[0].first);
            const uint64_t last = static_cast<uint64_t>(request.ranges[0].second);
            // The body runs past the range that the header names. For a 100-byte file,
            // "bytes=10-19" and a fault of 5, the header says 10-19/100 while bytes 10 to 24 are
            // sent, 15 instead of 10. The file's end limits the surplus.
            const uint64_t end = std::min<uint64_t>(last + 1 + fault.bytes, file->size);
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                     std::to_string(file->size));
            response.set_chunked_content_provider(type, [file, first, end](size_t offset, httplib::DataSink& sink) {
                // `offset` counts body bytes, so `first` is added to get the position in the file.
                // One call sends the whole stretch, and done() then writes the closing chunk.
                if (first + offset < end && !SendRange(file, first + offset, end - first - offset, sink)) return false;
                sink.done();
                return true;
            });
            return;
        }
        case HttpFault::kIgnoreRange:
            // Without a length the library leaves the Range header alone.
            response.status = 200;
            response.set_chunked_content_provider(type, [file](size_t offset, httplib::DataSink& sink) {
                if (offset < file->size && !SendRange(file, offset, file->size - offset, sink)) return false;
                sink.done();
                return true;
            });
            return;
        case HttpFault::kThrottle: {
            // The floor of 20 keeps the slice below at 1 byte or more; with a slice of 0 the loop
            // would never advance.
            const uint64_t rate = std::max<uint64_t>(fault.bytes, 20);
            response.set_content_provider(
                static_cast<size_t>(file->size), type,
                [this, file, rate](size_t offset, size_t length, httplib::DataSink& sink) {
                    const uint64_t slice = rate / 20;  // one slice every 50 ms
                    uint64_t at = offset;
                    const uint64_t end = offset + length;
                    while (at < end) {
                        uint64_t n = std::min<uint64_t>(slice, end - at);
                        if (!SendRange(file, at, n, sink)) return false;
                        at += n;
                        // No pause after the last slice: 200 bytes at 1000 per second go out as
                        // four slices with three waits.
                        if (at < end && WaitStop(std::chrono::milliseconds(50))) return false;
                    }
                    return true;
                });
            return;
        }
        default:
            // Plain file; the library answers a single range with 206.
            response.set_content_provider(static_cast<size_t>(file->size), type,
                                          [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                              return SendRange(file, offset, length, sink);
                                          });
            return;
    }
}

HttpFaultServer::HttpFaultServer(std::string folder) : m_impl(std::make_unique<Impl>()) {
    m_impl->folder = std::move(folder);
    Impl* impl = m_impl.get();
    // Runs before routing, so requests that no route handles are logged as well. Unhandled lets
    // the library carry on to the route below.
    impl->server.set_pre_routing_handler([impl](const httplib::Request& request, httplib::Response&) {
        impl->Log(request);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto answer = [impl](const httplib::Request& request, httplib::Response& response) {
        impl->Answer(request, response);
    };
    // One pattern takes all paths; Answer sorts them out itself. The handlers hold a bare pointer
    // to Impl, which stays valid because the server they belong to lives inside it.
    impl->server.Get(".*", answer);
}

// The listener must be joined before Impl goes: destroying a joinable std::thread ends the
// program, and the handlers use Impl's members.
HttpFaultServer::~HttpFaultServer() { Stop(); }

// Does nothing when already started. The port is picked by the system and bound here, before the
// thread starts, so a failure can be returned to the caller and Url is right once this returns
// true.
bool HttpFaultServer::Start() {
    if (m_impl->listener.joinable()) return true;
    int port = m_impl->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    m_port = static_cast<uint16_t>(port);
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        // Cleared before the listener runs; left over from an earlier Stop, it would cut short the
        // answers that wait.
        m_impl->stopping = false;
    }
    m_impl->listener = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
    // A stop before the accept loop runs would be lost: wait for it.
    while (!m_impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The flag is set and the waiters are woken first, because the listener's end waits for answers in
// progress and a stalled one could hold the join for up to 60 seconds. A repeated call finds no
// thread to join and is harmless.
void HttpFaultServer::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        m_impl->stopping = true;
    }
    m_impl->stopped.notify_all();
    if (m_impl->listener.joinable()) {
        m_impl->server.stop();
        m_impl->listener.join();
    }
}

std::string HttpFaultServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void HttpFaultServer::SetFault(const std::string& path, const HttpFault& fault) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // Replaces an earlier fault for the path. The key is compared with the request's path as a
    // whole, so it needs the leading slash.
    m_impl->faults[path] = fault;
}

void HttpFaultServer::ClearFaults() {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->faults.clear();
}

std::vector<HttpLoggedRequest> HttpFaultServer::Requests() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // A copy, so the caller can walk through it while further requests are being logged.
    return m_impl->requests;
}

size_t HttpFaultServer::RequestCount() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->requests.size();
}

size_t HttpFaultServer::RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // Compares the path without its query, so a request for "/a?x=1" counts for "/a".
    return static_cast<size_t>(std::count_if(m_impl->requests.begin(), m_impl->requests.end(),
                                             [&](const HttpLoggedRequest& r) { return r.path == path; }));
}

}  // namespace qvtest
