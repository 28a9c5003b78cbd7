/*
 * Runs the browser process's end of a socket to the render sub-process. Start forks and executes
 * the program, StartOn puts a reader thread on the socket, and both succeed once the hello has
 * come. Messages are JSON texts ended by a zero byte: Send writes them under m_lock, Read fills in
 * the fields that callers wait on and passes other kinds to the message callback. Callers sleep in
 * WaitFor until an answer or the channel's end wakes them. Stop ends the socket, the thread and
 * then the process.
 */
#include "Platform/BrowserEngine/RenderChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/BrowserEngine/ChromiumLauncher.h"
#include "Platform/BrowserEngine/RenderSide.h"
#include "Platform/BrowserEngine/WaitEnd.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace qvbrowser {
namespace {
constexpr char kCategory[] = "BrowserEngine";
using Json = nlohmann::json;
}  // namespace

bool RenderChannel::Start(const std::string& program, std::chrono::milliseconds bound, MessageCallback onMessage,
                          std::function<void()> onClosed, std::chrono::milliseconds whileWorking) {
    int fds[2];
    // Both ends are close-on-exec, so other programs this process starts don't inherit them. The
    // child's descriptor 3 must lose that flag: dup2 clears it on the copy but does nothing when
    // the end already is 3, hence the fcntl call.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        QV_LOG(LL_Error, kCategory, "RenderChannel::Start", "No socket pair: %s.", std::strerror(errno));
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (fds[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(fds[1], 3) < 0) {
            ::_exit(127);
        }
        // The sub-process gets the standard three and its channel, nothing
        // else this process holds without close-on-exec (what its own
        // starter left it included).
        ::close_range(4, ~0U, 0);
        char type[] = "--type=renderer";
        char* argv[] = {const_cast<char*>(program.c_str()), type, nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (child < 0) {
        QV_LOG(LL_Error, kCategory, "RenderChannel::Start", "The sub-process could not start: %s.",
               std::strerror(errno));
        ::close(fds[0]);
        return false;
    }
    m_processId = child;
    const auto started = std::chrono::steady_clock::now();
    const auto keepWaiting = WhileWorking([child] { return ProcessorTime(child, false); }, bound, whileWorking);
    // A program that can't be executed exits with 127, which closes its end, so the reader sees
    // the end and the wait stops early. In that case onClosed has run before Start returns false.
    bool hello = StartOn(fds[0], bound, std::move(onMessage), std::move(onClosed));
    while (!hello && keepWaiting()) hello = WaitFor(bound, [this] { return m_hello; });
    if (!hello) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        QV_LOG(LL_Error, kCategory, "RenderChannel::Start", "The sub-process %s sent no hello within %lld ms.",
               program.c_str(), static_cast<long long>(waited.count()));
        Stop();
        return false;
    }
    return true;
}

bool RenderChannel::StartOn(int fd, std::chrono::milliseconds bound, MessageCallback onMessage,
                            std::function<void()> onClosed) {
    // The reader uses these without the lock, so they must be set before it starts. A false return
    // leaves the reader running until Stop. For a socket taken over, m_processId stays -1 and Stop
    // has no process to wait for.
    m_fd = fd;
    m_onMessage = std::move(onMessage);
    m_onClosed = std::move(onClosed);
    m_reader = std::thread([this] { Read(); });
    return WaitFor(bound, [this] { return m_hello; });
}

// done runs with m_lock held and must not lock it again. Closing also ends the wait, so done is
// asked once more: an answer that came just before the end still counts. The reader thread must
// not wait here, since it brings the answers.
bool RenderChannel::WaitFor(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(m_lock);
    return WaitUntilOrEnded(m_changed, hold, bound, [&] { return done() || m_closed; }) && done();
}

bool RenderChannel::InitializeWebKit(std::chrono::milliseconds bound) {
    int before = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Read before sending, so a ready that arrives before the wait begins still counts: 0
        // before, 1 after, and 1 > 0 holds at once.
        before = m_ready;
    }
    return Send(Json{{"t", "webkit"}}) && WaitFor(bound, [&] { return m_ready > before; });
}

bool RenderChannel::AskNavigation(int browser, bool main, const std::string& url, bool redirect,
                                  std::chrono::milliseconds bound) {
    int id = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_closed) return false;
        id = m_nextNavigation++;
        // The slot must exist before the question goes out, since Read ignores ids it can't find.
        // An answer turns -1 into 0 or 1, which ends the wait; one that comes after the erase is
        // dropped.
        m_answers[id] = -1;
    }
    bool answered = Send(Json{{"t", "nav"}, {"id", id}, {"b", browser}, {"main", main}, {"url", url},
                              {"redirect", redirect}}) &&
                    WaitFor(bound, [&] { return m_answers[id] >= 0; });
    std::lock_guard<std::mutex> hold(m_lock);
    const bool cancel = answered && m_answers[id] == 1;
    m_answers.erase(id);
    if (!answered && !m_closed) {
        QV_LOG(LL_Warning, kCategory, "RenderChannel::AskNavigation",
               "The render side did not answer within %lld ms; the navigation goes on.",
               static_cast<long long>(bound.count()));
    }
    return cancel;
}

bool RenderChannel::Send(const Json& message) {
    // Invalid UTF-8 is replaced instead of throwing. The dump escapes control characters, so the
    // byte added below is the message's one zero byte.
    std::string bytes = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes.push_back('\0');
    // Held for the whole message, so two threads' messages can't mix when send takes fewer bytes
    // than offered.
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_closed || m_fd < 0) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the reader sees the end and closes
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool RenderChannel::IsClosed() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_closed;
}

void RenderChannel::Read() {
    ChannelReader reader;
    char buffer[65536];
    auto onMessage = [this](std::string&& text) {
        Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("t") || !message["t"].is_string()) {
            QV_LOG(LL_Warning, kCategory, "RenderChannel::Read", "A malformed message from the render side was dropped.");
            return;
        }
        const std::string kind = message["t"];
        if (kind == "hello") {
            std::lock_guard<std::mutex> hold(m_lock);
            // Later hellos are ignored, so m_switches stays unchanged once m_hello is set and
            // Switches can return it without the lock.
            if (m_hello) return;
            if (message.contains("switches") && message["switches"].is_array()) {
                for (const Json& value : message["switches"]) {
                    if (value.is_string() && value.get_ref<const std::string&>().rfind("--", 0) == 0) {
                        m_switches.push_back(value);
                    }
                }
            }
            m_hello = true;
        } else if (kind == "ready") {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_ready;
        } else if (kind == "nav") {
            if (!message.contains("id") || !message["id"].is_number_integer() || !message.contains("cancel") ||
                !message["cancel"].is_boolean()) {
                return;
            }
            std::lock_guard<std::mutex> hold(m_lock);
            auto waiting = m_answers.find(message["id"].get<int>());
            if (waiting != m_answers.end()) waiting->second = message["cancel"].get<bool>() ? 1 : 0;
        } else {
            // Called without the lock, so the callback may use Send. While it runs, the reader
            // handles nothing else, navigation answers included.
            if (m_onMessage) m_onMessage(std::move(message));
            return;
        }
        m_changed.notify_all();
    };
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!reader.Feed(std::string_view(buffer, static_cast<size_t>(n)), onMessage)) {
            QV_LOG(LL_Error, kCategory, "RenderChannel::Read", "The render side sent too much without an end.");
            break;
        }
    }
    Closed();
}

void RenderChannel::Closed() {
    bool stopping = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Already set means Stop began the closing, so the end is expected and neither logged nor
        // reported.
        stopping = m_closed;
        m_closed = true;
    }
    m_changed.notify_all();
    if (stopping) return;
    QV_LOG(LL_Error, kCategory, "RenderChannel::Closed",
           "The render side has gone; pages go on without their native functions and navigation checks.");
    if (m_onClosed) m_onClosed();
}

void RenderChannel::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closed = true;
        // shutdown makes the reader's blocked read return and shows the sub-process the end of its
        // input. The descriptor is closed after the join, so its number can't be reused under the
        // reader.
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_processId > 0) {
        // It leaves by itself once its channel is closed.
        int status = 0;
        // 200 rounds of 10 ms give the process 2 s to leave. A waitpid error other than EINTR
        // means there is no such child to wait for, so its id must not be signalled.
        for (int waited = 0; waited < 200; ++waited) {
            const pid_t done = ::waitpid(m_processId, &status, WNOHANG);
            if (done == m_processId || (done < 0 && errno != EINTR)) {
                m_processId = -1;
                return;
            }
            ::poll(nullptr, 0, 10);
        }
        ::kill(m_processId, SIGKILL);
        while (::waitpid(m_processId, &status, 0) < 0 && errno == EINTR) {
        }
        m_processId = -1;
    }
}

}  // namespace qvbrowser
