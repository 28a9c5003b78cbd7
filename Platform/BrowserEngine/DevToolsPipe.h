#pragma once
// The connection to Chromium's DevTools pipe: messages are JSON objects,
// each ended by a NUL byte, commands one way and replies and events the
// other.
//
// Threads: the connection owns an IO thread that reads the pipe, splits and
// parses what arrives, hands each reply to the callback of its command and
// each event to the event callback, both on the IO thread; it also runs the
// tasks posted to it. Commands may be sent from any thread; each message is
// written whole under one lock. Call waits for its reply on the calling
// thread.
//
// What the peer sends is outside input: a message that is not JSON, not an
// object or not of the shape of a reply or an event is dropped with a log
// line; a reply nobody waits for is dropped; more than 64 MiB without a NUL
// closes the connection. When the connection closes (the peer's end, a read
// error, an overflow, Stop), every waiting command gets a failed reply and
// the closed callback runs once; later commands fail at once.
//
// Stop waits for the IO thread with a bound: a thread held in a callback is
// left running, and its connection must then outlive it (Abandon keeps it
// for the rest of the process). So must whatever its callbacks reach: an
// owner that goes gives them only state they share with it, never itself
// (ChromiumEngine does so). The IO thread also looks at Stop's request
// between waits of at most kLookEvery, so a lost wake only delays it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvbrowser {

struct DevToolsReply {
    bool ok = false;
    nlohmann::json result;  // the reply's result object when ok
    std::string error;      // the peer's error message, or why there is no reply
};

class DevToolsConnection {
public:
    using ReplyCallback = std::function<void(DevToolsReply&&)>;
    using EventCallback = std::function<void(const std::string& method, const std::string& sessionId,
                                             nlohmann::json&& params)>;
    using ClosedCallback = std::function<void()>;

    static constexpr size_t kMaxMessageBytes = size_t{64} << 20;
    static constexpr std::chrono::milliseconds kStopBound{1000};
    static constexpr std::chrono::milliseconds kLookEvery{250};

    // Takes ownership of the descriptors (either may be -1; they may be
    // the same socket). `logFd`, when not -1, is read line by line into the
    // log (the peer's standard error).
    DevToolsConnection(int readFd, int writeFd, int logFd, EventCallback onEvent, ClosedCallback onClosed);
    ~DevToolsConnection();
    DevToolsConnection(const DevToolsConnection&) = delete;
    DevToolsConnection& operator=(const DevToolsConnection&) = delete;

    // Starts the IO thread; false when it can't be started.
    bool Start();
    // Closes the connection and waits up to `bound` for the IO thread to
    // end; not from the IO thread. False when the thread is still running
    // (held in a callback): it runs no further task or event, and the
    // connection must be kept alive (Abandon), never destroyed.
    bool Stop(std::chrono::milliseconds bound = kStopBound);
    // Keeps a connection whose Stop left its IO thread running for the rest
    // of the process, so that the thread never meets its connection freed;
    // what the callback it is held in reaches is the owner's to keep alive.
    static void Abandon(std::unique_ptr<DevToolsConnection> connection);
    // Whether the IO thread runs, one that Stop left behind included.
    bool IoRunning() const;

    // Sends a command; the callback (optional) gets its reply on the IO
    // thread, or a failed reply at once when the connection is closed.
    // Returns the command's id (counting from 1), 0 when it was not sent.
    int Send(std::string_view method, nlohmann::json params, const std::string& sessionId,
             ReplyCallback onReply = {});
    // Sends a command and waits for its reply up to `timeout`, or until the
    // engine's waits end (WaitEnd.h); a reply that comes later is dropped.
    // When `keepWaiting` is given, it is asked each time `timeout` has passed
    // without the reply, and the wait goes on for another `timeout` while it
    // answers true. Never on the IO thread.
    DevToolsReply Call(std::string_view method, nlohmann::json params, const std::string& sessionId,
                       std::chrono::milliseconds timeout, const std::function<bool()>& keepWaiting = {});

    bool PostIo(std::function<void()> task);
    bool OnIoThread() const;
    bool IsClosed() const { return m_closed.load(); }

    // What the IO thread does with bytes read: split at NULs, parse, route.
    // Public so that tests and the fuzzer feed it directly. False once the
    // connection is closed.
    bool Receive(const char* data, size_t size);
    // Marks the connection closed and fails what waits; runs the closed
    // callback the first time.
    void Close(const char* reason);

private:
    void Route(std::string_view text);
    void IoLoop();
    void ReadLog();
    void Wake();

    int m_readFd;
    int m_writeFd;
    int m_logFd;
    int m_wakeFd = -1;
    EventCallback m_onEvent;
    ClosedCallback m_onClosed;

    std::string m_pending;  // bytes after the last NUL; IO thread
    std::string m_logLine;  // IO thread
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_left{false};  // Stop gave up waiting for the IO thread

    std::mutex m_writeLock;     // one message at a time on the pipe
    // Guards the waiting map, ids, tasks, the wake descriptor's writes and
    // close, and the IO thread's end.
    mutable std::mutex m_lock;
    std::condition_variable m_ioEnded;
    bool m_ioRunning = false;
    int m_nextId = 1;
    std::map<int, ReplyCallback> m_waiting;
    std::vector<std::function<void()>> m_ioTasks;
    std::thread m_thread;
    std::thread::id m_ioThreadId;
};

}  // namespace qvbrowser
