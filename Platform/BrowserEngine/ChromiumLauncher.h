#pragma once
// Starting and ending the Chromium program the engine drives. The engine
// owns one launcher: Launch starts the peer with its DevTools pipe, Finish
// asks nothing of it but waits for it to end and kills what is left of it.
// Tests give a scripted peer in place of the program.
//
// Threads: the engine calls a launcher from the UI thread only (Start and
// Stop). Failure: Launch returns false with a log line and leaves no
// descriptor open.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qvbrowser {

// The pipe to a started Chromium: its end of the replies (read), of the
// commands (write) and of its standard error (-1 when that goes nowhere).
struct ChromiumPipe {
    int readFd = -1;
    int writeFd = -1;
    int logFd = -1;
};

// Starts and ends the peer. The default starts the Chromium program; tests
// give a scripted peer.
class ChromiumLauncher {
public:
    virtual ~ChromiumLauncher() = default;
    // `arguments` are the switches, without the program. `quiet` sends the
    // peer's standard error nowhere.
    virtual bool Launch(const std::vector<std::string>& arguments, bool quiet, ChromiumPipe* pipe) = 0;
    // Waits up to `timeout` for the peer to end (it was asked to), then
    // ends whatever of it is left (at once for 0).
    virtual void Finish(std::chrono::milliseconds timeout) = 0;
    // How the peer ended, when it has (after a failed start); empty when
    // it runs on or this launcher can't tell.
    virtual std::string ExitReason() { return {}; }
    // The processor time the peer's processes have used so far, in a unit
    // of the launcher's (it changes while they work, and stays while they
    // are stopped or wait); -1 when this launcher can't tell.
    virtual long long WorkDone() const { return -1; }
    // The peer as messages name it ("Chromium (/usr/bin/chromium)").
    virtual std::string Name() const { return "Chromium"; }
    // Why the last Launch failed, as a clause ("... can't be run: ..."); empty
    // when it did not or this launcher can't tell.
    virtual std::string LaunchFailure() const { return {}; }

    // "NAME=value" entries that replace the inherited variables of the same
    // name in the next Launch's environment.
    void SetEnvironment(std::vector<std::string> overrides) { m_environment = std::move(overrides); }
    const std::vector<std::string>& Environment() const { return m_environment; }
    // A descriptor the next Launch hands the peer (at kInheritedDescriptor),
    // so that what it holds (the profile's lock) lasts while the peer runs;
    // -1 for none. The caller keeps it open until then.
    void SetInheritedDescriptor(int fd) { m_inherited = fd; }
    int InheritedDescriptor() const { return m_inherited; }

    static constexpr int kInheritedDescriptor = 5;

private:
    std::vector<std::string> m_environment;
    int m_inherited = -1;
};

// Starts QV_CHROMIUM, else /usr/bin/chromium, in a process group of its own
// with the pipe at descriptors 3 (commands) and 4 (replies), and the
// inherited descriptor at 5.
std::unique_ptr<ChromiumLauncher> MakeChromiumProcessLauncher();

// Whether Chromium's sandbox can run here: not as root (it refuses to), and
// only with user namespaces or Debian's setuid helper. Returns why it
// can't, or empty when it can, with `how` saying which of the two it uses.
std::string SandboxOffReason(std::string* how);

// The processor time, in clock ticks, that the process `pid` has used, with
// that of the children it has reaped; with `wholeGroup`, that of every
// process of the process group `pid`. -1 when no such process is found.
long long ProcessorTime(int pid, bool wholeGroup);

// Ends the processes of this user whose command line names `profile`, and
// waits, at most `bound`, until none lives: Chromium starts its crash
// handlers in a session of their own, out of reach of its group's end, with
// their database in the profile.
void EndProcessesNaming(const std::string& profile, std::chrono::milliseconds bound);

}  // namespace qvbrowser
