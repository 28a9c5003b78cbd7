/*
 * Runs the forwarder as a child process and talks to it over two pipes. The constructor spawns it
 * and waits for its first report line, which gives the display number; later lines stay in the
 * report pipe until Drain takes them in for Reports, Refused and Relayed. The lifeline pipe
 * carries no data: its write end closes with the object or with the test process, and that tells
 * the forwarder to end. Waiting asks the kernel instead of the forwarder.
 */
#include "Testing/Support/ForwardedDisplay.h"

#include "Testing/Support/Program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace qvtest {
namespace {

// A cookie may hold zero bytes, which would cut a command-line word short. The "-" for an empty
// one cannot be mistaken for hex.
std::string Hex(const std::string& bytes) {
    if (bytes.empty()) return "-";
    std::string hex;
    char pair[3];
    for (const char c : bytes) {
        // As a signed char, 0x80 would print as ffffff80 and be cut to ff; the cast gives 80.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

// Reads one line from `fd` within `wait`; false at end of file or the time-out.
bool ReadLine(int fd, std::chrono::milliseconds wait, std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    line->clear();
    for (;;) {
        // Rounded up, so that a last 0.4 ms waits 1 ms instead of counting as a time-out.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled != 1) return false;
        char c = 0;
        // One byte at a time, so that reports following the newline stay in the pipe for Drain.
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

}  // namespace

ForwardedDisplay::ForwardedDisplay(std::string cookie, int target, std::string targetCookie, Serving serving,
                                   LinkSpeed link) {
    int report[2];
    int lifeline[2];
    // Close-on-exec matters most for the lifeline: a child that inherited its write end would hold
    // it open after the destructor closed this one.
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    // The X server reads the client's program name from the first word of
    // its command line: the process runs the forwarder's file as "ssh".
    std::vector<std::string> words = {"ssh",
                                      Hex(cookie),
                                      std::to_string(target),
                                      Hex(targetCookie),
                                      serving == Serving::kOneAtATime ? "one" : "all",
                                      std::to_string(link.bytesPerSecond),
                                      std::to_string(link.delay.count())};
    std::vector<char*> argv = ArgumentVector(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Copies made by dup2 lose close-on-exec, so the forwarder keeps descriptor 3 for its reports
    // and 4 for the lifeline.
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], 4);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, QV_FORWARDER_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    ::close(lifeline[0]);
    m_report = report[0];
    m_lifeline = lifeline[1];
    if (failed != 0) return;
    m_pid = pid;
    // A loaded machine may take a while to start it.
    std::string line;
    if (ReadLine(m_report, std::chrono::seconds(60), &line) && line.rfind("number ", 0) == 0) {
        m_number = std::stoi(line.substr(7));
    }
    ::fcntl(m_report, F_SETFL, O_NONBLOCK);
}

ForwardedDisplay::~ForwardedDisplay() {
    if (m_lifeline >= 0) ::close(m_lifeline);
    if (m_pid > 0) {
        // The closed lifeline ends it; SIGKILL when it has not within 10 s.
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        pollfd ended{process, POLLIN, 0};
        if (process < 0 || ::poll(&ended, 1, 10000) != 1) ::kill(m_pid, SIGKILL);
        if (process >= 0) ::close(process);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_report >= 0) ::close(m_report);
}

void ForwardedDisplay::Drain() const {
    char buffer[4096];
    ssize_t got;
    while (m_report >= 0 && (got = ::read(m_report, buffer, sizeof buffer)) > 0) m_pending.append(buffer, size_t(got));
    // An unfinished line stays in m_pending: "rel" waits there until "ayed" and its newline come.
    for (size_t end; (end = m_pending.find('\n')) != std::string::npos; m_pending.erase(0, end + 1)) {
        m_reports.push_back(m_pending.substr(0, end));
    }
}

std::vector<std::string> ForwardedDisplay::Reports() const {
    Drain();
    return m_reports;
}

int ForwardedDisplay::Refused() const {
    const std::vector<std::string> reports = Reports();
    return static_cast<int>(std::count(reports.begin(), reports.end(), "refused"));
}

int ForwardedDisplay::Relayed() const {
    const std::vector<std::string> reports = Reports();
    return static_cast<int>(std::count(reports.begin(), reports.end(), "relayed"));
}

int ForwardedDisplay::Waiting() const {
    if (m_number < 0) return 0;
    // A listening socket's line in /proc/net/tcp gives its backlog as the
    // receive queue: "sl local rem st tx_queue:rx_queue ...", the address
    // 127.0.0.1 written as the hex of its bytes in memory.
    char listener[32];
    // Display 10 is port 6010, which gives 0100007F:177A.
    std::snprintf(listener, sizeof listener, "0100007F:%04X", 6000 + m_number);
    std::FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr) return 0;
    int waiting = 0;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char local[64];
        char state[8];
        unsigned long sent = 0;
        unsigned long backlog = 0;
        // Skipped fields do not count, so a full line gives 4; the heading line fails at the first
        // number and is passed over. State 0A is a listening socket.
        if (std::sscanf(line, " %*s %63s %*s %7s %lx:%lx", local, state, &sent, &backlog) == 4 &&
            std::strcmp(local, listener) == 0 && std::strcmp(state, "0A") == 0) {
            waiting = static_cast<int>(backlog);
        }
    }
    std::fclose(table);
    return waiting;
}

}  // namespace qvtest
