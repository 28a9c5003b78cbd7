/*
 * Starts child programs with posix_spawnp and gathers what they print and how they end. RunProgram
 * blocks: it drains the child's pipe to end-of-file, then reaps the child, both under one
 * deadline, and kills it when that passes. BackgroundProgram sends the output to files and returns
 * at once; its later calls wait on a pidfd and reap through the same WaitUntil. There m_ended
 * records that the child is gone, which keeps its pid from being signalled or waited for again.
 */
#include "Testing/Support/Program.h"

#include "Testing/Support/ChildSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, as poll would take that as no time limit. The cast drops fractions: with 0.9 ms
// left this gives 0, and poll only checks.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads the pipe until every writer has closed it or the deadline passes;
// false at the deadline.
bool ReadUntilClosed(int fd, Clock::time_point deadline, std::string* output) {
    char buffer[16384];
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, MillisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero is end-of-file; a read error also ends the loop as if the pipe had closed.
        if (got <= 0) return true;
        // Once the cap is reached `room` is 0, but reading goes on, or the child would block on a
        // full pipe. With 100 bytes of room, a read of 16384 appends 100.
        const size_t room = kMaxProgramOutput - std::min(kMaxProgramOutput, output->size());
        output->append(buffer, std::min(room, static_cast<size_t>(got)));
    }
}

enum class Waited { kEnded, kRunning, kLost };

// Waits for the child until the deadline.
Waited WaitUntil(pid_t pid, Clock::time_point deadline, int* status) {
    for (;;) {
        const pid_t ended = ::waitpid(pid, status, WNOHANG);
        if (ended == pid) return Waited::kEnded;
        if (ended < 0 && errno != EINTR) return Waited::kLost;  // reaped elsewhere: its code is unknown
        // Tested after waitpid, so a deadline already past still gets one check, which Ended
        // relies on.
        if (Clock::now() >= deadline) return Waited::kRunning;
        ::usleep(1000);
    }
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, ProgramErrors errors, std::chrono::milliseconds timeout) {
    ProgramRun run;
    if (argv.empty()) return run;
    int ends[2];
    // Close-on-exec keeps the write end out of programs other threads start meanwhile, whose copy
    // would hold off end-of-file. The dup2 copies below lose the flag, so the child keeps its
    // output.
    if (::pipe2(ends, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    if (errors == ProgramErrors::kInOutput) posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    if (errors == ProgramErrors::kDiscarded) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> arguments = ArgumentVector(argv);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (failed != 0) {
        ::close(ends[0]);
        return run;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    // End-of-file needs this process's own write end closed first, as done above. A descendant
    // that inherited the output also holds the pipe open, so the run can time out though the
    // program itself has ended.
    const bool closed = ReadUntilClosed(ends[0], deadline, &run.output);
    ::close(ends[0]);
    int status = 0;
    const Waited waited = closed ? WaitUntil(pid, deadline, &status) : Waited::kRunning;
    if (waited == Waited::kRunning) {
        run.timedOut = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
    }
    if (waited == Waited::kEnded && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                     const std::string& output, const std::string& errors) {
    if (argv.empty()) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int append = O_WRONLY | O_CREAT | O_APPEND;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), append, 0600);
    if (errors == output) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), append, 0600);
    }
    const ChildSignals signals;
    std::vector<char*> arguments = ArgumentVector(argv);
    std::vector<char*> variables = ArgumentVector(environment);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0].c_str(), &actions, signals.Attributes(), arguments.data(), variables.data()) == 0) {
        m_pid = pid;
        // The pidfd turns readable when the child ends, so Ended can sleep in poll. If the call
        // fails, -1 is kept and Ended checks every millisecond instead.
        m_process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundProgram::~BackgroundProgram() {
    if (m_pid > 0 && !m_ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_process >= 0) ::close(m_process);
}

bool BackgroundProgram::Ended(std::chrono::milliseconds wait) {
    if (m_pid <= 0) return true;
    if (m_ended) return true;
    const Clock::time_point deadline = Clock::now() + wait;
    // Only an interrupted poll repeats. Poll does not reap; the waitpid in WaitUntil does, and
    // fills m_status.
    for (;;) {
        pollfd process = {m_process, POLLIN, 0};
        const int polled = m_process < 0 ? 0 : ::poll(&process, 1, MillisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) continue;
        break;
    }
    // Without a pidfd the wait is WaitUntil's.
    const Waited waited = WaitUntil(m_pid, m_process < 0 ? deadline : Clock::now(), &m_status);
    // The low seven bits of -1 are not 0, so WIFEXITED is false and ExitCode gives -1.
    if (waited == Waited::kLost) m_status = -1;  // reaped elsewhere: no exit code
    m_ended = waited != Waited::kRunning;
    return m_ended;
}

// m_status starts at 0, which would read as exit code 0, so m_ended is tested first.
int BackgroundProgram::ExitCode() const { return m_ended && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

void BackgroundProgram::Stop(std::chrono::milliseconds grace) {
    // Also returns for a program that never started: its m_pid is 0, and kill would signal the
    // test's own process group.
    if (Ended()) return;
    ::kill(m_pid, SIGTERM);
    if (Ended(grace)) return;
    ::kill(m_pid, SIGKILL);
    Ended(std::chrono::seconds(60));
}

// For example, it's becomes 'it'\''s': close the quotes, an escaped quote, open them again. Empty
// text gives '', still one word.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace qvtest
