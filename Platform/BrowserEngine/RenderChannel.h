#pragma once
// The browser side of the render side's channel (see RenderSide.h for the
// messages): starts the sub-process with its end of a socket pair at
// descriptor 3, reads what it sends on a thread of its own, and asks it
// about navigations.
//
// Threads: the reader thread hands every message but navigation answers
// to the message callback; Send and AskNavigation may be called from any
// thread. AskNavigation waits for its answer at most the bound given, and
// not at all once the channel is closed. The sub-process's end (a crash, a
// kill) is logged and closes the channel: the closed callback runs once,
// on the reader thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvbrowser {

class RenderChannel {
public:
    using MessageCallback = std::function<void(nlohmann::json&& message)>;

    RenderChannel() = default;
    ~RenderChannel() { Stop(); }
    RenderChannel(const RenderChannel&) = delete;
    RenderChannel& operator=(const RenderChannel&) = delete;

    // Starts `program --type=renderer` and waits up to `bound` for its
    // hello, and then in further steps of `bound` for as long as the program
    // used processor time in the step before, up to `whileWorking` in all (a
    // loaded machine starts it slowly); false (with a log line, and nothing
    // left running) without it.
    bool Start(const std::string& program, std::chrono::milliseconds bound, MessageCallback onMessage,
               std::function<void()> onClosed, std::chrono::milliseconds whileWorking = {});
    // The same over a socket whose other end a render side already holds
    // (taken over).
    bool StartOn(int fd, std::chrono::milliseconds bound, MessageCallback onMessage, std::function<void()> onClosed);
    // The switches the hello carried.
    const std::vector<std::string>& Switches() const { return m_switches; }
    // Tells the render side the script engine is up and waits up to `bound`
    // until it has registered its extensions (they reach the message
    // callback first).
    bool InitializeWebKit(std::chrono::milliseconds bound);
    // True when the render side cancels the navigation; false when it lets
    // it go, does not answer within `bound` (logged) or is gone.
    bool AskNavigation(int browser, bool main, const std::string& url, bool redirect,
                       std::chrono::milliseconds bound);
    bool Send(const nlohmann::json& message);
    bool IsClosed();
    // The sub-process's id; -1 when there is none.
    int ProcessId() const { return m_processId; }
    // Closes the channel, joins the reader and ends the sub-process (it
    // leaves by itself when the channel closes; it is killed after 2 s).
    void Stop();

private:
    bool WaitFor(std::chrono::milliseconds bound, const std::function<bool()>& done);
    void Read();
    void Closed();

    int m_fd = -1;
    int m_processId = -1;
    std::thread m_reader;
    MessageCallback m_onMessage;
    std::function<void()> m_onClosed;
    std::vector<std::string> m_switches;

    std::mutex m_lock;  // guards what follows, and writes
    std::condition_variable m_changed;
    bool m_hello = false;
    int m_ready = 0;
    bool m_closed = false;
    int m_nextNavigation = 1;
    std::map<int, int> m_answers;  // navigation id -> -1 waiting, 0 go on, 1 cancel
};

}  // namespace qvbrowser
