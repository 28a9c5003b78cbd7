// The WinINet calls over libcurl's multi interface.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/WinCompat/inet/HttpResponseHeaders.h"
#include "Platform/WinCompat/inet/WinInet.h"

namespace {

// The buffered body past which the transfer pauses: one read block.
constexpr size_t kPauseAbove = 131070;
constexpr int kMaxRedirects = 5;
constexpr uint32_t kDefaultTimeoutMs = 60000;
// A wait of the transfer's loop; curl's own timers shorten it.
constexpr int kPollMs = 100;

void EnsureCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

uint32_t ErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_PARTIAL_FILE:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_WRITE_ERROR:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return ERROR_INTERNET_INVALID_CA;
        case CURLE_SSL_CONNECT_ERROR:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

BOOL Fail(uint32_t error) {
    QV_OS::SetLastError(error);
    return FALSE;
}

// The texts of a header argument: lines split at CR LF, empty ones dropped.
std::vector<std::string> SplitHeaderLines(const char* headers, int32_t length) {
    std::vector<std::string> lines;
    if (headers == nullptr) return lines;
    size_t size = length < 0 ? std::strlen(headers) : static_cast<size_t>(length);
    std::string all(headers, size);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find_first_of("\r\n", start);
        if (end == std::string::npos) end = all.size();
        if (end > start) lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string HeaderName(const std::string& line) {
    size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(0, colon);
}

// The settings a handle passes to its children.
struct Settings {
    std::string agent;
    uint32_t accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    std::string proxyBypass;
    uint32_t receiveTimeoutMs = kDefaultTimeoutMs;
    uint32_t sendTimeoutMs = kDefaultTimeoutMs;
    // A whole-transfer deadline from the request on; 0 for none. Only the
    // bounded download sets it.
    uint32_t deadlineMs = 0;
    // Asked on each turn of the transfer's loop; true ends the transfer as
    // cancelled. Only the bounded download sets it.
    URLDownloadCancelled cancelled = nullptr;
};

// The proxy that libcurl takes from the environment for plain HTTP.
std::string EnvironmentProxy() {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// A multi handle; its connection cache keeps connections between the
// transfers made on it, and it keeps the easy handle of an ended transfer
// (and its body buffer) for the next one, so a file after file costs no new
// easy handle.
struct CurlMulti {
    CURLM* handle = curl_multi_init();
    CURL* spare = nullptr;
    std::vector<char> spareBody;
    ~CurlMulti() {
        if (spare != nullptr) curl_easy_cleanup(spare);
        if (handle != nullptr) curl_multi_cleanup(handle);
    }
    CurlMulti() = default;
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;
};

// The multi handles of the calling thread, one per internet handle, so the
// URL handles that one thread opens through one internet handle reuse their
// connections as WinINet's keep-alive does. A multi handle is never used by
// two threads.
std::map<uint64_t, std::shared_ptr<CurlMulti>>& ThreadMultis() {
    thread_local std::map<uint64_t, std::shared_ptr<CurlMulti>> multis;
    return multis;
}

std::shared_ptr<CurlMulti> ThreadMultiFor(uint64_t internet) {
    std::shared_ptr<CurlMulti>& multi = ThreadMultis()[internet];
    if (!multi) multi = std::make_shared<CurlMulti>();
    return multi;
}

// One libcurl transfer: an easy handle on a multi handle that it owns or
// shares with the other URL handles of its thread and internet handle.
class Transfer {
public:
    ~Transfer() {
        Detach();
        if (m_easy != nullptr) {
            // A shared multi handle keeps one easy handle for the next
            // transfer of its thread (each transfer resets its options).
            if (m_sharedMulti && m_multiHolder->spare == nullptr) {
                m_multiHolder->spare = m_easy;
                m_body.clear();
                m_multiHolder->spareBody.swap(m_body);
            } else {
                curl_easy_cleanup(m_easy);
            }
        }
        curl_slist_free_all(m_headerList);
    }

    // `multi` null: a multi handle of its own.
    bool Init(std::shared_ptr<CurlMulti> multi = nullptr) {
        EnsureCurl();
        m_sharedMulti = static_cast<bool>(multi);
        if (multi && multi->spare != nullptr) {
            m_easy = multi->spare;
            multi->spare = nullptr;
            m_body.swap(multi->spareBody);
        } else {
            m_easy = curl_easy_init();
        }
        m_multiHolder = multi ? std::move(multi) : std::make_shared<CurlMulti>();
        m_multi = m_multiHolder->handle;
        return m_easy != nullptr && m_multi != nullptr;
    }

    // Starts a GET (or HEAD) of `url` and runs it until the final headers are
    // in; false with the last error set when it fails before that.
    // With `post`, the `bodyLength` bytes at `body` are copied and sent as
    // the POST body.
    BOOL Begin(const std::string& url, const Settings& settings, const std::vector<std::string>& headers,
               uint32_t flags, bool headOnly, bool post = false, const void* body = nullptr, uint32_t bodyLength = 0) {
        Detach();
        m_headers.Clear();
        m_body.clear();
        m_readAt = 0;
        m_done = false;
        m_paused = false;
        m_result = CURLE_OK;
        m_endError = 0;
        m_cancelled = settings.cancelled;
        m_lastProgress = std::chrono::steady_clock::now();
        m_hasDeadline = settings.deadlineMs != 0;
        m_deadline = m_lastProgress + std::chrono::milliseconds(settings.deadlineMs);
        m_followRedirects = (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
        curl_slist_free_all(m_headerList);
        m_headerList = nullptr;

        curl_easy_reset(m_easy);
        curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, m_followRedirects ? 1L : 0L);
        curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        if (headOnly) curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);
        if (post) {
            // The bytes are copied (the transfer outlives the caller's
            // buffer); the size goes first so that zero bytes inside count.
            curl_easy_setopt(m_easy, CURLOPT_POST, 1L);
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
            curl_easy_setopt(m_easy, CURLOPT_COPYPOSTFIELDS, bodyLength != 0 ? body : "");
            // WinINet sends the body at once: no "Expect: 100-continue" and
            // no wait for its answer.
            m_headerList = curl_slist_append(m_headerList, "Expect:");
        }
        if (!settings.agent.empty()) curl_easy_setopt(m_easy, CURLOPT_USERAGENT, settings.agent.c_str());
        // Two rules end a slow transfer. A stall, a stretch of the receive
        // time-out without a byte, is watched by the loop below. libcurl's
        // speed check ends a transfer whose speed, as libcurl averages it
        // over its last few seconds, stays below one byte a second for the
        // receive time-out and a second (61 s by default), whether bytes
        // still come or not: a drip slower than a byte a second ends there,
        // one of about a byte a second sits at its edge. The extra second is
        // there because libcurl measures speed once a whole second of the
        // clock has passed, so near the start it can see none while bytes
        // arrive.
        const uint32_t receiveMs = settings.receiveTimeoutMs == 0 ? kDefaultTimeoutMs : settings.receiveTimeoutMs;
        m_stallLimit = std::chrono::milliseconds(receiveMs);
        curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(receiveMs));
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((receiveMs + 999) / 1000 + 1));
        switch (settings.accessType) {
            case INTERNET_OPEN_TYPE_DIRECT:
                curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
                break;
            case INTERNET_OPEN_TYPE_PROXY:
                curl_easy_setopt(m_easy, CURLOPT_PROXY, settings.proxy.c_str());
                if (!settings.proxyBypass.empty()) {
                    curl_easy_setopt(m_easy, CURLOPT_NOPROXY, settings.proxyBypass.c_str());
                }
                break;
            default:
                break;  // libcurl reads the environment's proxies itself
        }
        if ((flags & (INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_RELOAD)) != 0) {
            m_headerList = curl_slist_append(m_headerList, "Pragma: no-cache");
        }
        for (const std::string& line : headers) m_headerList = curl_slist_append(m_headerList, line.c_str());
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headerList);
        curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
        curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, static_cast<long>(kPauseAbove));

        if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
        m_attached = true;
        while (!m_done && !HeadersIn()) {
            if (!Drive(true)) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
        }
        if (HeadersIn()) return TRUE;
        if (m_endError != 0) return Fail(m_endError);
        if (m_result == CURLE_OK) return Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
        return Fail(m_headers.IsBad() ? ERROR_HTTP_INVALID_SERVER_RESPONSE : ErrorFromCurl(m_result));
    }

    BOOL Read(void* buffer, uint32_t count, uint32_t* got) {
        *got = 0;
        if (!m_attached && !m_done) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        while (m_readAt == m_body.size() && !m_done) {
            m_body.clear();
            m_readAt = 0;
            Resume();
            if (m_readAt == m_body.size() && !m_done && !Drive(false)) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
        }
        if (m_readAt < m_body.size()) {
            size_t n = std::min<size_t>(count, m_body.size() - m_readAt);
            std::memcpy(buffer, m_body.data() + m_readAt, n);
            m_readAt += n;
            *got = static_cast<uint32_t>(n);
            if (m_readAt > kPauseAbove) {
                m_body.erase(m_body.begin(), m_body.begin() + static_cast<std::ptrdiff_t>(m_readAt));
                m_readAt = 0;
            }
            if (m_body.size() - m_readAt <= kPauseAbove) Resume();
            return TRUE;
        }
        if (m_endError != 0) return Fail(m_endError);
        if (m_result != CURLE_OK) return Fail(ErrorFromCurl(m_result));
        return TRUE;
    }

    const HttpResponseHeaders& Headers() const { return m_headers; }

    // Ends a transfer in flight; the connection goes back to the cache only
    // when the transfer had ended.
    void Detach() {
        if (m_attached) {
            curl_multi_remove_handle(m_multi, m_easy);
            m_attached = false;
        }
    }

private:
    bool HeadersIn() const {
        if (!m_headers.IsComplete() || m_headers.IsBad() || m_headers.IsInterim()) return false;
        const uint32_t status = m_headers.Status();
        // A redirect that libcurl follows is not the final answer.
        if (m_followRedirects && status >= 300 && status < 400 && m_headers.HasHeader("Location")) return false;
        return true;
    }

    void Resume() {
        if (m_paused) {
            m_paused = false;
            m_lastProgress = std::chrono::steady_clock::now();
            curl_easy_pause(m_easy, CURLPAUSE_CONT);
        }
    }

    // One turn: run what is ready, note the end, and unless what the caller
    // waits for (the headers, or body bytes) is there, wait for the sockets.
    bool Drive(bool forHeaders) {
        if (m_cancelled != nullptr && m_cancelled()) {
            EndEarly(ERROR_INTERNET_OPERATION_CANCELLED);
            return true;
        }
        if (m_hasDeadline && std::chrono::steady_clock::now() >= m_deadline) {
            // The whole transfer took too long, however steadily it moved.
            EndEarly(ERROR_INTERNET_TIMEOUT);
            return true;
        }
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) return false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            // The end of any transfer of a shared multi handle goes to its own object.
            Transfer* ended = nullptr;
            if (message->msg == CURLMSG_DONE &&
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&ended)) == CURLE_OK &&
                ended != nullptr) {
                ended->m_done = true;
                ended->m_result = message->data.result;
            }
        }
        if (m_done || (forHeaders ? HeadersIn() : m_readAt < m_body.size())) return true;
        if (m_paused) return true;
        if (std::chrono::steady_clock::now() - m_lastProgress > m_stallLimit) {
            // Nothing arrived for the receive time-out: the transfer ends here.
            EndEarly(ERROR_INTERNET_TIMEOUT);
            return true;
        }
        QV_OS::RunBeforeWait();
        return curl_multi_poll(m_multi, nullptr, 0, kPollMs, nullptr) == CURLM_OK;
    }

    // Ends the transfer on the stall limit or the deadline (12002), or on
    // the caller's cancel check (12017): what is buffered can still be read,
    // then reads fail with that error.
    void EndEarly(uint32_t error) {
        Detach();
        m_done = true;
        m_endError = error;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t length = size * count;
        self->m_lastProgress = std::chrono::steady_clock::now();
        return self->m_headers.AddLine(data, length) ? length : 0;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t length = size * count;
        if (self->m_body.size() - self->m_readAt > kPauseAbove) {
            self->m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->m_lastProgress = std::chrono::steady_clock::now();
        self->m_body.insert(self->m_body.end(), data, data + length);
        return length;
    }

    CURL* m_easy = nullptr;
    bool m_sharedMulti = false;
    std::shared_ptr<CurlMulti> m_multiHolder;
    CURLM* m_multi = nullptr;
    curl_slist* m_headerList = nullptr;
    bool m_attached = false;
    bool m_done = false;
    bool m_paused = false;
    bool m_followRedirects = true;
    // The error the loop ended the transfer with; 0 while it has not.
    uint32_t m_endError = 0;
    URLDownloadCancelled m_cancelled = nullptr;
    std::chrono::steady_clock::time_point m_lastProgress;
    std::chrono::milliseconds m_stallLimit{kDefaultTimeoutMs};
    bool m_hasDeadline = false;
    std::chrono::steady_clock::time_point m_deadline;
    CURLcode m_result = CURLE_OK;
    HttpResponseHeaders m_headers;
    std::vector<char> m_body;
    size_t m_readAt = 0;
};

}  // namespace

struct InetHandle {
    enum Kind { kInternet, kUrl, kConnect, kRequest };
    explicit InetHandle(Kind k) : kind(k) {}
    virtual ~InetHandle() = default;

    static constexpr uint32_t kMagic = 0x494E4554;  // "INET"
    uint32_t magic = kMagic;
    Kind kind;
    Settings settings;
    // The internet handle this one descends from (its own for an internet
    // handle): the key of the per-thread multi handles.
    uint64_t serial = 0;
};

namespace {

struct UrlHandle : InetHandle {
    UrlHandle() : InetHandle(kUrl) {}
    Transfer transfer;
};

struct ConnectHandle : InetHandle {
    ConnectHandle() : InetHandle(kConnect) {}
    std::string scheme = "http";
    std::string host;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTP_PORT;
    std::shared_ptr<Transfer> transfer;
};

struct RequestHandle : InetHandle {
    RequestHandle() : InetHandle(kRequest) {}
    std::string url;
    bool headOnly = false;
    bool post = false;
    uint32_t flags = 0;
    std::vector<std::string> headers;
    std::shared_ptr<Transfer> transfer;
    bool sent = false;
};

InetHandle* Valid(HINTERNET handle) {
    if (handle == nullptr || handle->magic != InetHandle::kMagic) return nullptr;
    return handle;
}

Transfer* TransferOf(InetHandle* handle) {
    if (handle == nullptr) return nullptr;
    if (handle->kind == InetHandle::kUrl) return &static_cast<UrlHandle*>(handle)->transfer;
    if (handle->kind == InetHandle::kRequest) {
        auto* request = static_cast<RequestHandle*>(handle);
        return request->sent ? request->transfer.get() : nullptr;
    }
    return nullptr;
}

}  // namespace

HINTERNET InternetOpenA(const char* agent, uint32_t accessType, const char* proxy, const char* proxyBypass,
                        uint32_t) {
    EnsureCurl();
    auto* handle = new (std::nothrow) InetHandle(InetHandle::kInternet);
    if (handle == nullptr) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    static std::atomic<uint64_t> serials{0};
    handle->serial = ++serials;
    handle->settings.agent = agent != nullptr ? agent : "";
    handle->settings.accessType = accessType;
    if (accessType == INTERNET_OPEN_TYPE_PROXY) {
        handle->settings.proxy = proxy != nullptr ? proxy : "";
        handle->settings.proxyBypass = proxyBypass != nullptr ? proxyBypass : "";
    }
    return handle;
}

BOOL InternetSetOptionA(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length) {
    InetHandle* inet = Valid(handle);
    if (inet == nullptr) return Fail(ERROR_INVALID_HANDLE);
    uint32_t* target = nullptr;
    switch (option) {
        case INTERNET_OPTION_SEND_TIMEOUT:
            target = &inet->settings.sendTimeoutMs;
            break;
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
            target = &inet->settings.receiveTimeoutMs;
            break;
        default:
            return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
    if (buffer == nullptr || length < sizeof(uint32_t)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(target, buffer, sizeof(uint32_t));
    return TRUE;
}

BOOL InternetQueryOptionA(HINTERNET handle, uint32_t option, void* buffer, uint32_t* length) {
    InetHandle* inet = Valid(handle);
    if (inet == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const Settings& s = inet->settings;
    if (option == INTERNET_OPTION_PROXY) {
        std::string proxy = s.accessType == INTERNET_OPEN_TYPE_PROXY ? s.proxy
                            : s.accessType == INTERNET_OPEN_TYPE_DIRECT ? std::string()
                                                                        : EnvironmentProxy();
        std::string bypass = s.accessType == INTERNET_OPEN_TYPE_PROXY ? s.proxyBypass : std::string();
        const uint32_t need = static_cast<uint32_t>(sizeof(INTERNET_PROXY_INFO) + proxy.size() + bypass.size() + 2);
        if (buffer == nullptr || *length < need) {
            *length = need;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        auto* info = static_cast<INTERNET_PROXY_INFO*>(buffer);
        char* texts = static_cast<char*>(buffer) + sizeof(INTERNET_PROXY_INFO);
        std::memcpy(texts, proxy.c_str(), proxy.size() + 1);
        std::memcpy(texts + proxy.size() + 1, bypass.c_str(), bypass.size() + 1);
        info->dwAccessType = proxy.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY;
        info->lpszProxy = texts;
        info->lpszProxyBypass = texts + proxy.size() + 1;
        *length = need;
        return TRUE;
    }
    uint32_t value = 0;
    switch (option) {
        case INTERNET_OPTION_SEND_TIMEOUT:
            value = s.sendTimeoutMs;
            break;
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
            value = s.receiveTimeoutMs;
            break;
        default:
            return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
    if (buffer == nullptr || *length < sizeof(value)) {
        *length = sizeof(value);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &value, sizeof(value));
    *length = sizeof(value);
    return TRUE;
}

HINTERNET InternetOpenUrlA(HINTERNET internet, const char* url, const char* headers, int32_t headersLength,
                           uint32_t flags, uintptr_t) {
    InetHandle* parent = Valid(internet);
    if (parent == nullptr || parent->kind != InetHandle::kInternet) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (url == nullptr || *url == '\0') {
        Fail(ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    std::unique_ptr<UrlHandle> handle(new (std::nothrow) UrlHandle());
    if (!handle || !handle->transfer.Init(ThreadMultiFor(parent->serial))) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    handle->settings = parent->settings;
    handle->serial = parent->serial;
    if (!handle->transfer.Begin(url, handle->settings, SplitHeaderLines(headers, headersLength), flags, false)) {
        return nullptr;  // the last error is set
    }
    return handle.release();
}

HINTERNET InternetConnectA(HINTERNET internet, const char* host, INTERNET_PORT port, const char*, const char*,
                           uint32_t service, uint32_t flags, uintptr_t) {
    InetHandle* parent = Valid(internet);
    if (parent == nullptr || parent->kind != InetHandle::kInternet) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (host == nullptr || *host == '\0' || service != INTERNET_SERVICE_HTTP) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::unique_ptr<ConnectHandle> handle(new (std::nothrow) ConnectHandle());
    if (!handle) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    handle->transfer = std::make_shared<Transfer>();
    if (!handle->transfer->Init()) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    handle->settings = parent->settings;
    handle->host = host;
    const bool secure = (flags & INTERNET_FLAG_SECURE) != 0;
    handle->scheme = secure ? "https" : "http";
    handle->port = port != 0 ? port : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    return handle.release();
}

HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* path, const char*, const char*,
                           const char**, uint32_t flags, uintptr_t) {
    InetHandle* parent = Valid(connect);
    if (parent == nullptr || parent->kind != InetHandle::kConnect) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* connection = static_cast<ConnectHandle*>(parent);
    std::string method = verb != nullptr && *verb != '\0' ? verb : "GET";
    if (method != "GET" && method != "HEAD" && method != "POST") {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string target = path != nullptr && *path != '\0' ? path : "/";
    if (target[0] != '/') target.insert(0, "/");
    std::unique_ptr<RequestHandle> handle(new (std::nothrow) RequestHandle());
    if (!handle) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    handle->settings = connection->settings;
    // A literal IPv6 host needs its brackets inside a URL.
    const std::string host =
        connection->host.find(':') != std::string::npos ? "[" + connection->host + "]" : connection->host;
    handle->url = connection->scheme + "://" + host + ":" + std::to_string(connection->port) + target;
    handle->headOnly = method == "HEAD";
    handle->post = method == "POST";
    handle->flags = flags;
    handle->transfer = connection->transfer;
    return handle.release();
}

BOOL HttpAddRequestHeadersA(HINTERNET request, const char* headers, int32_t headersLength, uint32_t modifiers) {
    InetHandle* inet = Valid(request);
    if (inet == nullptr || inet->kind != InetHandle::kRequest) return Fail(ERROR_INVALID_HANDLE);
    auto* handle = static_cast<RequestHandle*>(inet);
    std::vector<std::string> lines = SplitHeaderLines(headers, headersLength);
    if (lines.empty()) return Fail(ERROR_INVALID_PARAMETER);
    for (const std::string& line : lines) {
        if (line.find(':') == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
        if ((modifiers & HTTP_ADDREQ_FLAG_REPLACE) != 0) {
            const std::string name = HeaderName(line);
            auto same = [&](const std::string& kept) { return strcasecmp(HeaderName(kept).c_str(), name.c_str()) == 0; };
            auto it = std::find_if(handle->headers.begin(), handle->headers.end(), same);
            if (it != handle->headers.end()) {
                *it = line;
                continue;
            }
            if ((modifiers & HTTP_ADDREQ_FLAG_ADD) == 0) continue;
        }
        handle->headers.push_back(line);
    }
    return TRUE;
}

BOOL HttpSendRequestA(HINTERNET request, const char* headers, int32_t headersLength, const void* optional,
                      uint32_t optionalLength) {
    InetHandle* inet = Valid(request);
    if (inet == nullptr || inet->kind != InetHandle::kRequest) return Fail(ERROR_INVALID_HANDLE);
    auto* handle = static_cast<RequestHandle*>(inet);
    if (optional == nullptr && optionalLength != 0) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> lines = handle->headers;
    for (std::string& line : SplitHeaderLines(headers, headersLength)) lines.push_back(std::move(line));
    handle->sent = true;
    // A caller's Content-Type replaces libcurl's form type.
    return handle->transfer->Begin(handle->url, handle->settings, lines, handle->flags, handle->headOnly,
                                   handle->post, optional, optionalLength);
}

BOOL HttpQueryInfoA(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* length, uint32_t*) {
    Transfer* transfer = TransferOf(Valid(request));
    if (transfer == nullptr) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    uint32_t error = transfer->Headers().Query(infoLevel, buffer, length);
    return error == 0 ? TRUE : Fail(error);
}

BOOL InternetReadFile(HINTERNET file, void* buffer, uint32_t bytesToRead, uint32_t* bytesRead) {
    if (bytesRead == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *bytesRead = 0;
    Transfer* transfer = TransferOf(Valid(file));
    if (transfer == nullptr) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    if (buffer == nullptr && bytesToRead != 0) return Fail(ERROR_INVALID_PARAMETER);
    return transfer->Read(buffer, bytesToRead, bytesRead);
}

BOOL InternetCloseHandle(HINTERNET handle) {
    InetHandle* inet = Valid(handle);
    if (inet == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (inet->kind == InetHandle::kRequest) {
        auto* request = static_cast<RequestHandle*>(inet);
        if (request->sent) request->transfer->Detach();
    }
    // This thread's connections of the internet handle go with it; another
    // thread's go when that thread ends.
    if (inet->kind == InetHandle::kInternet) ThreadMultis().erase(inet->serial);
    inet->magic = 0;
    delete inet;
    return TRUE;
}

namespace {

// Writes the body of `file` into a locked temporary beside the file
// ("<fileName>.qvtmp-XXXXXX") and renames it over the file when it ended
// whole within `maxBytes` (0: any size); the temporary goes on every other
// path. The lock is held until the rename or the removal, so a download
// killed midway leaves a temporary that the next start's sweep of dead
// temporaries removes, and two downloads of one file never share one.
bool SaveBody(HINTERNET file, const char* fileName, uint64_t maxBytes) {
    std::string temporary(std::strlen(fileName) + sizeof(QV_OS::kTemporaryMark) + 8, '\0');
    const QV_OS::FileHandle out = QV_OS::CreateTemporaryBeside(fileName, temporary.data(), temporary.size());
    if (out == QV_OS::kInvalidFileHandle) return false;
    temporary.resize(std::strlen(temporary.c_str()));
    std::vector<char> block(64 * 1024);
    uint64_t total = 0;
    uint32_t got = 0;
    bool ok = true;
    while ((ok = InternetReadFile(file, block.data(), static_cast<uint32_t>(block.size()), &got) != FALSE) && got > 0) {
        total += got;
        if (maxBytes != 0 && total > maxBytes) {
            QV_OS::SetLastError(ERROR_FILE_TOO_LARGE);
            ok = false;
            break;
        }
        if (QV_OS::WriteAll(out, block.data(), got) != got) {
            QV_OS::SetLastErrorFromErrno(errno != 0 ? errno : EIO);
            ok = false;
            break;
        }
    }
    if (ok && std::rename(temporary.c_str(), fileName) == 0) {
        QV_OS::CloseFile(out);
        return true;
    }
    ::unlink(temporary.c_str());
    QV_OS::CloseFile(out);
    return false;
}

}  // namespace

HRESULT URLDownloadToFileA(void* caller, const char* url, const char* fileName, uint32_t, void* callback) {
    if (caller != nullptr || callback != nullptr) {
        QV_OS::SetLastError(ERROR_INVALID_PARAMETER);
        return INET_E_DOWNLOAD_FAILURE;
    }
    return URLDownloadToFileBoundedA(url, fileName, URLDownloadLimits{});
}

HRESULT URLDownloadToFileBoundedA(const char* url, const char* fileName, const URLDownloadLimits& limits) {
    if (url == nullptr || fileName == nullptr || *fileName == '\0') {
        QV_OS::SetLastError(ERROR_INVALID_PARAMETER);
        return INET_E_DOWNLOAD_FAILURE;
    }
    HINTERNET internet = InternetOpenA("", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (internet == nullptr) return INET_E_DOWNLOAD_FAILURE;
    internet->settings.deadlineMs = limits.deadlineMs;
    internet->settings.cancelled = limits.cancelled;
    HRESULT result = INET_E_DOWNLOAD_FAILURE;
    HINTERNET file = InternetOpenUrlA(internet, url, nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    uint32_t status = 0;
    uint32_t size = sizeof(status);
    if (file != nullptr &&
        HttpQueryInfoA(file, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) &&
        status == 200 && SaveBody(file, fileName, limits.maxBytes)) {
        result = S_OK;
    }
    if (file != nullptr) InternetCloseHandle(file);
    InternetCloseHandle(internet);
    return result;
}
