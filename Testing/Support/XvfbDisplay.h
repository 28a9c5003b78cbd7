#pragma once
// An X server of the test's own: Xvfb on a display number taken from those
// UnopenedDisplay tries, among the free ones, with the test's options
// ("-listen tcp", "-nolisten unix", "-auth <file>", ...). It runs with
// -noreset: a server that resets when its last client leaves drops the
// connections that come meanwhile, so a test opening the display again and
// again would fail by chance. It runs without GLX, which no test draws
// with: the extension loads Mesa's software driver, which on AMD processors
// moves its thread to every processor in turn to learn their caches, and
// such a move waits in the kernel, minutes on a loaded virtual machine,
// while the processor it goes to is kept busy. The number is claimed as UnopenedDisplay
// does while the server runs, and Xvfb's lock file claims it against other
// X servers, so two runs never share one: a number another takes first
// makes Xvfb end, and the next is tried. Xvfb is ended (SIGTERM, then
// SIGKILL after 10 s) with the object, and removes its lock and socket
// itself. `Number()` is -1 when no Xvfb came up. One thread at a time.

#include "Testing/Support/ChildSignals.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/UnopenedDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

class XvfbDisplay {
public:
    explicit XvfbDisplay(const std::vector<std::string>& options = {}) {
        const int first = FirstDisplayNumberTried();
        int starts = 0;
        for (int number = first; number < first + kDisplayNumbersTried && m_number < 0 && starts < 8; ++number) {
            const int claim = ClaimDisplayNumber(number);
            if (claim < 0) continue;
            if (DisplayNumberIsFree(number)) {
                ++starts;
                if (Start(number, options)) {
                    m_number = number;
                    m_claim = claim;
                    continue;
                }
            }
            ::close(claim);
        }
    }
    ~XvfbDisplay() {
        Stop();
        if (m_claim >= 0) ::close(m_claim);
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    int Number() const { return m_number; }
    std::string Name() const { return m_number < 0 ? std::string() : ":" + std::to_string(m_number); }
    // Ends the server at once (SIGKILL), as a crash of the X server would;
    // its clients' connections break. What a killed server leaves (its lock
    // file and its socket's file) is removed.
    void Kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        Stop();
        ::unlink(("/tmp/.X" + std::to_string(m_number) + "-lock").c_str());
        ::unlink(("/tmp/.X11-unix/X" + std::to_string(m_number)).c_str());
    }

private:
    // Starts Xvfb on `number`; true once it listens (it writes the number
    // to descriptor 3 then), false when it ended first or took a minute.
    bool Start(int number, const std::vector<std::string>& options) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        std::vector<std::string> words = {"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-noreset",
                                          "-extension", "GLX", "-screen", "0", "800x600x24"};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv = ArgumentVector(words);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const ChildSignals signals;
        const int failed = ::posix_spawnp(&m_pid, "Xvfb", &actions, signals.Attributes(), argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (failed != 0) {
            m_pid = 0;
            ::close(fds[0]);
            return false;
        }
        std::string written;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{fds[0], POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready != 1) break;
            char c = 0;
            const ssize_t got = ::read(fds[0], &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1 || c == '\n') break;
            written += c;
        }
        ::close(fds[0]);
        if (written == std::to_string(number)) return true;
        Stop();
        return false;
    }

    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        pollfd wait{process, POLLIN, 0};
        if (process < 0 || ::poll(&wait, 1, 10000) != 1) ::kill(m_pid, SIGKILL);
        if (process >= 0) ::close(process);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

    pid_t m_pid = 0;
    int m_number = -1;
    int m_claim = -1;
};

}  // namespace qvtest
