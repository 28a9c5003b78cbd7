#pragma once
// A scripted stand-in for Chromium's end of the DevTools pipe, on a
// socketpair: it reads the engine's commands, records them, and answers
// from a script (a result per method, silence, or an error); a test also
// makes it send events or raw bytes, or close its end as a dying Chromium
// would. Browser.close makes it close its end, as Chromium exits.
//
// Threads: the peer answers on a thread of its own; every method may be
// called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/BrowserEngine/ChromiumEngine.h"

namespace qvtest {

struct PeerCommand {
    int id = 0;
    std::string method;
    nlohmann::json params;
    std::string sessionId;
};

class ScriptedPeer {
public:
    ScriptedPeer();
    ~ScriptedPeer();

    // The result of a method (default: an empty object; Target.createTarget
    // makes targets "T1", "T2", ..., each auto-attached as session "S1",
    // "S2", ...; Page.getFrameTree gives main frames "F1", "F2", ...).
    void Answer(const std::string& method, nlohmann::json result);
    // Methods never answered; "*" silences everything after Browser.getVersion.
    void Silence(const std::string& method);

    void SendEvent(const std::string& method, nlohmann::json params, const std::string& sessionId = {});
    void SendRaw(const std::string& bytes);
    // Closes the peer's end at once.
    void Exit();
    // What the launcher says of the peer's processor time (WorkDone); each
    // ask is counted. Unset, it can't tell (-1).
    void SetWork(std::function<long long()> work);
    int WorkAsked() const;

    std::vector<PeerCommand> Commands() const;
    std::vector<PeerCommand> Commands(const std::string& method) const;
    // True once a command of that method has come within the time-out.
    bool WaitForCommand(const std::string& method, size_t count = 1);

    // A launcher that hands the engine this peer's other end and records
    // the switches; it must not outlive the peer.
    std::unique_ptr<qvbrowser::ChromiumLauncher> Launcher();
    std::vector<std::string> LaunchedArguments() const;
    // The variables the engine set for the peer's environment.
    std::vector<std::string> LaunchedEnvironment() const;
    bool Launched() const;

private:
    class PeerLauncher;
    void Run();
    void Handle(const std::string& text);
    void Write(const std::string& text);

    int m_ours = -1;
    int m_theirs = -1;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::mutex m_writeLock;
    std::map<std::string, nlohmann::json> m_answers;
    std::vector<std::string> m_silenced;
    std::function<long long()> m_work;
    int m_workAsked = 0;
    std::vector<PeerCommand> m_commands;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    bool m_launched = false;
    bool m_exited = false;
    int m_targets = 0;
};

}  // namespace qvtest
