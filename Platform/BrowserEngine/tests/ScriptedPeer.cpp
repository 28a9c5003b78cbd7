/*
 * Plays the browser's side of a DevTools conversation on one end of a Unix socket pair, while the
 * launcher it creates hands the other end to the engine. A background thread cuts the incoming
 * stream at NUL bytes, parses each piece as JSON, records it and picks a reply under m_lock, then
 * sends with that lock released. m_writeLock keeps messages whole when a test thread sends events
 * while the peer thread replies. Answers and silences are looked up when a command arrives, so a
 * test must script them beforehand.
 */
#include "Platform/BrowserEngine/tests/ScriptedPeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Testing/Support/WaitFor.h"

namespace qvtest {

// Nested in the peer so that it can fill the peer's private fields directly, under the same m_lock
// the accessors take.
class ScriptedPeer::PeerLauncher final : public qvbrowser::ChromiumLauncher {
public:
    explicit PeerLauncher(ScriptedPeer* peer) : m_peer(peer) {}
    bool Launch(const std::vector<std::string>& arguments, bool, qvbrowser::ChromiumPipe* pipe) override {
        std::lock_guard<std::mutex> hold(m_peer->m_lock);
        m_peer->m_arguments = arguments;
        m_peer->m_environment = Environment();
        m_peer->m_launched = true;
        // Negative when socketpair failed or an earlier launch took the end, so a second launch
        // fails; its arguments are recorded all the same and Launched() answers true.
        if (m_peer->m_theirs < 0) return false;
        pipe->readFd = m_peer->m_theirs;
        pipe->writeFd = m_peer->m_theirs;
        m_peer->m_theirs = -1;  // the engine's now
        return true;
    }
    void Finish(std::chrono::milliseconds) override {}
    long long WorkDone() const override {
        std::lock_guard<std::mutex> hold(m_peer->m_lock);
        ++m_peer->m_workAsked;
        m_peer->m_changed.notify_all();
        // The callback runs with m_lock held, so it must not call peer methods that take this
        // lock, such as Commands or WorkAsked.
        return m_peer->m_work ? m_peer->m_work() : -1;
    }

private:
    ScriptedPeer* m_peer;
};

ScriptedPeer::ScriptedPeer() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
        m_ours = ends[0];
        m_theirs = ends[1];
        // Started in the constructor's body, when every member, including the mutexes declared
        // after m_thread, has been built.
        m_thread = std::thread([this] { Run(); });
    }
}

ScriptedPeer::~ScriptedPeer() {
    // The shutdown in Exit wakes a blocked recv, without which the join could wait forever. The
    // descriptors are closed only after the join, so the thread can't read from a reused number.
    Exit();
    if (m_thread.joinable()) m_thread.join();
    if (m_ours >= 0) ::close(m_ours);
    if (m_theirs >= 0) ::close(m_theirs);
}

void ScriptedPeer::Answer(const std::string& method, nlohmann::json result) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_answers[method] = std::move(result);
}

void ScriptedPeer::SetWork(std::function<long long()> work) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_work = std::move(work);
}

int ScriptedPeer::WorkAsked() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_workAsked;
}

void ScriptedPeer::Silence(const std::string& method) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_silenced.push_back(method);
}

void ScriptedPeer::Write(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_writeLock);
    size_t done = 0;
    while (done < text.size()) {
        // May accept only part: of 100 bytes, 60 taken leaves 40 for the next round. MSG_NOSIGNAL
        // turns a closed far end into an error return instead of a SIGPIPE that would kill the
        // test process.
        const ssize_t written = ::send(m_ours, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

void ScriptedPeer::SendEvent(const std::string& method, nlohmann::json params, const std::string& sessionId) {
    nlohmann::json message = {{"method", method}, {"params", std::move(params)}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    // JSON text escapes control characters, so a NUL can only be the end of a message. It is built
    // by count because the literal "\0" would append nothing.
    Write(message.dump() + std::string(1, '\0'));
}

void ScriptedPeer::SendRaw(const std::string& bytes) { Write(bytes); }

void ScriptedPeer::Exit() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_exited) return;
        m_exited = true;
    }
    ::shutdown(m_ours, SHUT_RDWR);
}

std::vector<PeerCommand> ScriptedPeer::Commands() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_commands;
}

std::vector<PeerCommand> ScriptedPeer::Commands(const std::string& method) const {
    std::vector<PeerCommand> chosen;
    for (const PeerCommand& command : Commands()) {
        if (command.method == method) chosen.push_back(command);
    }
    return chosen;
}

bool ScriptedPeer::WaitForCommand(const std::string& method, size_t count) {
    // Counts from the peer's construction, not from this call: to wait for a second command of a
    // method, pass 2.
    return WaitFor([&] { return Commands(method).size() >= count; });
}

std::unique_ptr<qvbrowser::ChromiumLauncher> ScriptedPeer::Launcher() { return std::make_unique<PeerLauncher>(this); }

std::vector<std::string> ScriptedPeer::LaunchedEnvironment() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_environment;
}

std::vector<std::string> ScriptedPeer::LaunchedArguments() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_arguments;
}

bool ScriptedPeer::Launched() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_launched;
}

void ScriptedPeer::Run() {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::recv(m_ours, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        pending.append(buffer, static_cast<size_t>(count));
        size_t end;
        // One recv may bring half a command or several. From "A\0B" this handles A and keeps B
        // until its own NUL arrives.
        while ((end = pending.find('\0')) != std::string::npos) {
            Handle(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_exited = true;
}

void ScriptedPeer::Handle(const std::string& text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    PeerCommand command;
    command.id = message.value("id", 0);
    command.method = message.value("method", "");
    command.params = message.value("params", nlohmann::json::object());
    command.sessionId = message.value("sessionId", "");
    nlohmann::json result = nlohmann::json::object();
    bool silent = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Recorded before silence is applied, so a silenced command still shows up in Commands.
        m_commands.push_back(command);
        const bool all = std::find(m_silenced.begin(), m_silenced.end(), "*") != m_silenced.end();
        silent = std::find(m_silenced.begin(), m_silenced.end(), command.method) != m_silenced.end() ||
                 (all && command.method != "Browser.getVersion");
        if (auto answer = m_answers.find(command.method); answer != m_answers.end()) {
            result = answer->second;
        } else if (command.method == "Target.createTarget") {
            // The number is used up even when the reply is silenced.
            result = {{"targetId", "T" + std::to_string(++m_targets)}};
        } else if (command.method == "Page.getFrameTree") {
            result = {{"frameTree", {{"frame", {{"id", "F" + command.sessionId.substr(1)}}}}}};
        } else if (command.method == "Browser.getVersion") {
            result = {{"product", "ScriptedPeer/1.0"}};
        }
    }
    m_changed.notify_all();
    if (silent) return;
    Write(nlohmann::json({{"id", command.id}, {"result", result}}).dump() + std::string(1, '\0'));
    // Sent after the reply, so the engine reads the target's id first. A scripted answer counts
    // too: targetId "T9" attaches as session "S9", and one without a targetId attaches nothing.
    if (command.method == "Target.createTarget" && result.contains("targetId")) {
        // New pages are auto-attached, held until they are let go.
        const std::string target = result["targetId"];
        SendEvent("Target.attachedToTarget", {{"sessionId", "S" + target.substr(1)},
                                              {"targetInfo", {{"targetId", target}, {"type", "page"}}},
                                              {"waitingForDebugger", true}});
    }
    // Comes after the reply is written, so the engine can read it before the stream ends. A
    // silenced Browser.close returned above and leaves the end open.
    if (command.method == "Browser.close") Exit();
}

}  // namespace qvtest
