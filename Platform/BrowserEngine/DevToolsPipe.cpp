/*
 * Carries JSON messages over a pair of descriptors, each message ended by a NUL byte. Send writes
 * on its caller's thread and files the reply callback under a new id. The reader thread that Start
 * begins polls the pipe, cuts its bytes into messages, and passes replies to their callbacks and
 * the rest to the event callback. m_lock guards the waiting callbacks, the tasks and the wake
 * descriptor; m_writeLock guards writing. Close fails whatever still waits, and Stop closes first
 * and then waits for the thread.
 */
#include "Platform/BrowserEngine/DevToolsPipe.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "Platform/BrowserEngine/WaitEnd.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace qvbrowser {
namespace {

constexpr char kCategory[] = "BrowserPipe";

// Leaves -1 behind, so a second close does nothing and poll skips the descriptor from then on.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// One write may take only part: with 4 of 10 bytes taken, the next round writes the other 6 from
// offset 4. After false the peer may hold half a message, so Send closes the connection.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

DevToolsConnection::DevToolsConnection(int readFd, int writeFd, int logFd, EventCallback onEvent,
                                       ClosedCallback onClosed)
    : m_readFd(readFd),
      m_writeFd(writeFd),
      m_logFd(logFd),
      m_onEvent(std::move(onEvent)),
      m_onClosed(std::move(onClosed)) {}

DevToolsConnection::~DevToolsConnection() {
    // Only a connection whose Stop saw its thread end may be destroyed; the
    // join is a last resort for an owner that did not keep it.
    if (!Stop() && m_thread.joinable()) m_thread.join();
    // One descriptor may serve both directions; it must be closed once, as its number could
    // already belong to something else by a second close.
    if (m_writeFd == m_readFd) m_writeFd = -1;
    CloseFd(m_readFd);
    CloseFd(m_writeFd);
    CloseFd(m_logFd);
}

bool DevToolsConnection::Start() {
    // A peer that has gone makes writes fail with EPIPE instead of a signal.
    struct sigaction current {};
    // The setting is for the whole process, so it changes only the default action; a handler
    // installed elsewhere stays.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::signal(SIGPIPE, SIG_IGN);
    }
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) return false;
    try {
        // IoLoop takes this lock first, so the thread can't report its end before m_ioRunning is
        // set; otherwise a quick end would be overwritten and Stop would wait for nothing.
        std::lock_guard<std::mutex> hold(m_lock);
        m_thread = std::thread([this] { IoLoop(); });
        m_ioRunning = true;
    } catch (const std::system_error&) {
        CloseFd(m_wakeFd);
        return false;
    }
    return true;
}

bool DevToolsConnection::Stop(std::chrono::milliseconds bound) {
    // Set before Close, which then logs no warning for a wanted end; it also makes PostIo refuse
    // and the loop leave at its next check.
    m_stopping = true;
    Close("the connection was stopped");
    // A thread given up once is not waited for again: later calls fail at once.
    if (m_left) return false;
    if (m_thread.joinable()) {
        Wake();
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_ioEnded.wait_for(hold, bound, [&] { return !m_ioRunning; })) {
            m_left = true;
            hold.unlock();
            QV_LOG(LL_Warning, kCategory, "DevToolsConnection::Stop",
                   "The pipe's reader thread did not end within %lld ms; it is left running.",
                   static_cast<long long>(bound.count()));
            return false;
        }
        hold.unlock();
        m_thread.join();
    }
    // Closed under the lock that every wake writes under, so no wake ever
    // reaches a descriptor that has since been closed or reused.
    std::lock_guard<std::mutex> hold(m_lock);
    CloseFd(m_wakeFd);
    return true;
}

void DevToolsConnection::Abandon(std::unique_ptr<DevToolsConnection> connection) {
    static std::mutex lock;
    // Never destroyed: the threads left running may use these to the end.
    static auto* kept = new std::vector<std::unique_ptr<DevToolsConnection>>;
    // Nobody joins it now: it ends on its own once its callback returns.
    if (connection->m_thread.joinable()) connection->m_thread.detach();
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(std::move(connection));
}

// Wakes add up in the eventfd's counter: three before the loop looks give one read of 3, which is
// enough because the loop takes all queued tasks at once.
void DevToolsConnection::Wake() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

bool DevToolsConnection::IoRunning() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ioRunning;
}

// After a join or detach the thread is no longer joinable and this is false; the stored id alone
// could match a later thread, as ids are reused.
bool DevToolsConnection::OnIoThread() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_thread.joinable() && std::this_thread::get_id() == m_ioThreadId;
}

// True means queued, not run: a Stop right after it can end the loop before the task's turn. The
// task is queued before the wake, so the woken loop finds it.
bool DevToolsConnection::PostIo(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stopping || !m_thread.joinable()) return false;
        m_ioTasks.push_back(std::move(task));
    }
    Wake();
    return true;
}

int DevToolsConnection::Send(std::string_view method, nlohmann::json params, const std::string& sessionId,
                             ReplyCallback onReply) {
    int id = 0;
    {
        // m_closed is read under the lock with which Close empties the map. A callback filed here
        // is thus either still there for Close to fail, or the closing is seen and it fails below.
        // It is filed before the write because the reply can arrive before Send returns.
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_closed) {
            id = m_nextId++;
            if (onReply) m_waiting.emplace(id, std::move(onReply));
        }
    }
    if (id == 0) {
        if (onReply) onReply(DevToolsReply{false, {}, "the connection is closed"});
        return 0;
    }
    nlohmann::json message = {{"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    // Invalid UTF-8 is replaced rather than thrown on. JSON text escapes control characters, so
    // the NUL added below is the message's only one.
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\0');
    bool written = false;
    {
        // Held for the whole message, so that two senders' bytes never mix. It is not m_lock, so a
        // write that blocks on a full pipe doesn't keep the reader from delivering replies.
        std::lock_guard<std::mutex> hold(m_writeLock);
        written = m_writeFd >= 0 && WriteAll(m_writeFd, text.data(), text.size());
    }
    if (!written) {
        QV_LOG(LL_Warning, kCategory, "DevToolsConnection::Send", "Writing %.*s failed: %s.",
               static_cast<int>(method.size()), method.data(), std::strerror(errno));
        Close("writing to the pipe failed");
        return 0;
    }
    return id;
}

DevToolsReply DevToolsConnection::Call(std::string_view method, nlohmann::json params, const std::string& sessionId,
                                       std::chrono::milliseconds timeout, const std::function<bool()>& keepWaiting) {
    struct Waiter {
        std::mutex lock;
        std::condition_variable done;
        std::optional<DevToolsReply> reply;
    };
    // Shared with the callback, which may still run after this call has given up and returned.
    // When Send fails, the callback has already run with the error, and the wait below finds it.
    auto waiter = std::make_shared<Waiter>();
    const int id = Send(method, std::move(params), sessionId, [waiter](DevToolsReply&& reply) {
        std::lock_guard<std::mutex> hold(waiter->lock);
        waiter->reply = std::move(reply);
        waiter->done.notify_all();
    });
    std::unique_lock<std::mutex> hold(waiter->lock);
    const auto replied = [&] { return waiter->reply.has_value(); };
    bool answered = WaitUntilOrEnded(waiter->done, hold, timeout, replied);
    while (!answered && keepWaiting && !WaitsEnded()) {
        hold.unlock();
        const bool goOn = keepWaiting();
        hold.lock();
        if (!goOn) break;
        answered = WaitUntilOrEnded(waiter->done, hold, timeout, replied);
    }
    // Asked again because the reply may have come while keepWaiting ran without the lock.
    if (!answered && !replied()) {
        hold.unlock();
        std::lock_guard<std::mutex> holdMap(m_lock);
        m_waiting.erase(id);
        return DevToolsReply{false, {}, WaitsEnded() ? "the wait was ended" : "no reply in time"};
    }
    return std::move(*waiter->reply);
}

void DevToolsConnection::Close(const char* reason) {
    // The first caller alone goes on, so m_onClosed runs at most once, after the waiting callbacks
    // and on whichever thread closed: the reader, a sender or the one in Stop.
    if (m_closed.exchange(true)) return;
    if (!m_stopping) {
        QV_LOG(LL_Warning, kCategory, "DevToolsConnection::Close", "The DevTools pipe closed: %s.", reason);
    }
    std::map<int, ReplyCallback> waiting;
    {
        // Taken out under the lock but called without it, since a callback may call Send, which
        // locks m_lock again.
        std::lock_guard<std::mutex> hold(m_lock);
        waiting.swap(m_waiting);
    }
    for (auto& [id, callback] : waiting) {
        callback(DevToolsReply{false, {}, reason});
    }
    if (m_onClosed) m_onClosed();
    Wake();
}

// Chunks end anywhere. After "ab" and then "c", NUL, "d", NUL, the first call keeps "ab", the
// second routes "abc" from m_pending and then "d" straight from the buffer.
bool DevToolsConnection::Receive(const char* data, size_t size) {
    while (size > 0 && !m_closed) {
        const char* end = static_cast<const char*>(std::memchr(data, '\0', size));
        if (end == nullptr) {
            if (m_pending.size() + size > kMaxMessageBytes) {
                m_pending.clear();
                m_pending.shrink_to_fit();
                Close("a message exceeded 64 MiB");
                return false;
            }
            m_pending.append(data, size);
            return true;
        }
        const size_t length = static_cast<size_t>(end - data);
        if (m_pending.empty()) {
            Route(std::string_view(data, length));
        } else {
            m_pending.append(data, length);
            std::string message;
            message.swap(m_pending);
            Route(message);
        }
        data = end + 1;
        size -= length + 1;
    }
    return !m_closed;
}

void DevToolsConnection::Route(std::string_view text) {
    if (text.empty()) {
        QV_LOG(LL_DebugLow, kCategory, "DevToolsConnection::Route", "Dropped an empty message.");
        return;
    }
    // With exceptions off, bad JSON gives a discarded value, which is no object and is dropped
    // below.
    nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!message.is_object()) {
        QV_LOG(LL_Warning, kCategory, "DevToolsConnection::Route", "Dropped a message that is not a JSON object.");
        return;
    }
    auto sessionIt = message.find("sessionId");
    if (sessionIt != message.end() && !sessionIt->is_string()) {
        QV_LOG(LL_Warning, kCategory, "DevToolsConnection::Route", "Dropped a message with a malformed session.");
        return;
    }
    auto idIt = message.find("id");
    if (idIt != message.end()) {
        if (!idIt->is_number_integer()) {
            QV_LOG(LL_Warning, kCategory, "DevToolsConnection::Route", "Dropped a reply with a malformed id.");
            return;
        }
        const int64_t id = idIt->get<int64_t>();
        ReplyCallback callback;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            auto waiting = m_waiting.find(static_cast<int>(id));
            // The range is checked on the full 64 bits: 4294967297 becomes 1 in the cast and could
            // find callback 1, but it is not below m_nextId.
            if (id >= 1 && id < m_nextId && waiting != m_waiting.end()) {
                callback = std::move(waiting->second);
                m_waiting.erase(waiting);
            }
        }
        if (!callback) {
            QV_LOG(LL_DebugLow, kCategory, "DevToolsConnection::Route", "Dropped a reply nobody waits for (%lld).",
                   static_cast<long long>(id));
            return;
        }
        DevToolsReply reply;
        auto result = message.find("result");
        auto error = message.find("error");
        if (result != message.end() && result->is_object()) {
            reply.ok = true;
            reply.result = std::move(*result);
        } else if (error != message.end() && error->is_object()) {
            auto text = error->find("message");
            reply.error = text != error->end() && text->is_string() ? text->get<std::string>() : "error";
        } else {
            reply.error = "malformed reply";
        }
        callback(std::move(reply));
        return;
    }
    auto methodIt = message.find("method");
    auto paramsIt = message.find("params");
    if (methodIt == message.end() || !methodIt->is_string() ||
        (paramsIt != message.end() && !paramsIt->is_object())) {
        QV_LOG(LL_Warning, kCategory, "DevToolsConnection::Route", "Dropped a message of unknown shape.");
        return;
    }
    nlohmann::json params = paramsIt != message.end() ? std::move(*paramsIt) : nlohmann::json::object();
    const std::string session = sessionIt != message.end() ? sessionIt->get<std::string>() : std::string();
    if (m_onEvent) m_onEvent(methodIt->get<std::string>(), session, std::move(params));
}

// Reads once per round, so a talkative log can't starve the pipe. From "one", newline, "two" it
// logs "one" and keeps "two" for the next read.
void DevToolsConnection::ReadLog() {
    char buffer[4096];
    const ssize_t count = ::read(m_logFd, buffer, sizeof buffer);
    if (count <= 0) {
        if (count == 0 || (errno != EINTR && errno != EAGAIN)) CloseFd(m_logFd);
        return;
    }
    m_logLine.append(buffer, static_cast<size_t>(count));
    size_t start = 0;
    for (size_t newline; (newline = m_logLine.find('\n', start)) != std::string::npos; start = newline + 1) {
        QV_LOG(LL_DebugLow, "Chromium", "Chromium", "%.*s", static_cast<int>(newline - start),
               m_logLine.data() + start);
    }
    m_logLine.erase(0, start);
    // Bounds what a stream without newlines can pile up; the unfinished line is dropped.
    if (m_logLine.size() > 4096) m_logLine.clear();
}

void DevToolsConnection::IoLoop() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ioThreadId = std::this_thread::get_id();
    }
    // Reports the end however the loop is left; Stop waits for this before it joins.
    struct Ended {
        DevToolsConnection* self;
        ~Ended() {
            std::lock_guard<std::mutex> hold(self->m_lock);
            self->m_ioRunning = false;
            self->m_ioEnded.notify_all();
        }
    } ended{this};
    std::vector<char> buffer(size_t{256} << 10);
    while (!m_stopping) {
        // poll ignores negative descriptors. Without the -1 a pipe at its end would be ready every
        // time and the loop would spin; tasks and the log are still served until Stop.
        pollfd fds[3] = {{m_wakeFd, POLLIN, 0}, {m_closed ? -1 : m_readFd, POLLIN, 0}, {m_logFd, POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(kLookEvery.count())) < 0) {
            if (errno == EINTR) continue;
            Close("polling the pipe failed");
            break;
        }
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                // Swapped out so that a task can post another without a deadlock; that one runs in
                // a later round.
                tasks.swap(m_ioTasks);
            }
            for (auto& task : tasks) {
                // A thread that Stop left runs nothing more of its owner's.
                if (m_left) break;
                task();
            }
        }
        // Any event counts, not just POLLIN: a hang-up or error may come alone, and the read then
        // tells which it was.
        if (fds[1].revents != 0) {
            const ssize_t count = ::read(m_readFd, buffer.data(), buffer.size());
            if (count > 0) {
                Receive(buffer.data(), static_cast<size_t>(count));
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                Close(count == 0 ? "the peer closed its end" : "reading the pipe failed");
            }
        }
        if (fds[2].revents != 0) ReadLog();
    }
}

}  // namespace qvbrowser
