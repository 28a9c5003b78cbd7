/*
 * Starts, watches, kills and measures processes through pidfds, with /proc supplying times and
 * memory. DoCreateProcess spawns the child and SpawnProcess wraps its pidfd in a handle, which for
 * a caller with a callback also registers with the thread's demultiplexer. Every exit code goes
 * through ReadExit, which runs under the handle's exit lock, reaps the child and leaves the result
 * in ExitState for later questions. A handle released while its child still runs passes the pidfd
 * to the orphan list, which the next start works through.
 */
#include "Platform/QVCommon/libKal/QVProcess.h"

#include "Platform/QVCommon/libKal/QVIODemux.h"
#include "Platform/QVCommon/libKal/QVOS.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

// One per handle, guarded by its lock. Once read is true the child has been reaped or its end was
// seen, and the code can't be fetched from the system again, so the values here are the only
// record.
struct QV_OS::ProcessHandle::ExitState {
    std::mutex lock;
    bool read = false;        // the exit code below is known
    uint32_t readId = 0;      // id of the process whose exit code was read
    int32_t exitCode = 0;
    bool killed = false;      // this layer sent the kill
    bool timesKept = false;   // times read just before the process was reaped
    TimeValue userTime;
    TimeValue kernelTime;
};

namespace QV_OS {

namespace {

// Compared with a handle's id to recognise the own process, which is never waited for and is read
// through /proc/self.
const uint32_t g_processId = static_cast<uint32_t>(getpid());

constexpr const char* kPriorityNames[] = {"Below Normal", "Normal", "Above Normal", "High", "Real Time"};
constexpr int kPriorityNiceOffsets[] = {5, 0, -5, -10, -20};
constexpr int kMaxArgvTokens = 32;

// A pidfd stays bound to one process even after its number is given to another, so later waits and
// signals can't hit a stranger. Returns -1 with errno set on failure.
int OpenPidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int SendSignal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The program the way failure messages show it, in double quotes. Its
// arguments stay out: they can carry secrets (the game's pass key), and the
// messages go to standard output.
std::string DisplayProgram(const char* path) {
    std::string line = "\"";
    line += path != nullptr ? path : "";
    line += "\"";
    return line;
}

std::string ErrnoText(int error) {
    char text[256];
    StrError(error, text, sizeof(text));
    return text;
}

// Reads a small /proc file into a string; empty when it can't be read.
std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    // Files in /proc report no useful size, so reading goes on until read returns 0. An
    // interrupted read is repeated; another error ends the loop and keeps what was read so far.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

std::string ProcPath(ProcessHandle* process, const char* file) {
    if (process == nullptr || process->GetId() == g_processId) {
        return std::string("/proc/self/") + file;
    }
    return "/proc/" + std::to_string(process->GetId()) + "/" + file;
}

// The fields of /proc/<pid>/stat after the command name; fields[0] is the
// state (field 3 of the file).
bool ReadStatFields(const std::string& path, std::vector<unsigned long long>& fields) {
    const std::string text = ReadProcFile(path);
    // The command name stands in parentheses and may itself hold blanks and parentheses, as in "12
    // (a) b) S 1". Only the last ')' surely ends it.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    fields.clear();
    const char* p = text.c_str() + close + 1;
    while (*p != '\0') {
        while (*p == ' ') ++p;
        if (*p == '\0' || *p == '\n') break;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(p, &end, 10);
        // A field that is no number, such as the state letter, is stored as 0 rather than skipped,
        // so that fields[n] stays field n + 3 of the file.
        fields.push_back(end != p ? value : 0);
        while (*p != '\0' && *p != ' ') ++p;
    }
    // GetProcessCreationTime reads fields[19], so fewer than 20 fields count as a failure and
    // callers may index up to there unchecked.
    return fields.size() > 19;
}

TimeValue TicksToTime(unsigned long long ticks) {
    const long perSecond = sysconf(_SC_CLK_TCK);
    // At 100 ticks per second, 250 ticks are 250 x 1000 / 100 = 2,500 ms, returned as 2 s and 500
    // ms.
    const unsigned long long ms = ticks * 1000ull / static_cast<unsigned long long>(perSecond > 0 ? perSecond : 100);
    return TimeValue(static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000));
}

bool ReadTimesFromStat(const std::string& path, TimeValue* user, TimeValue* kernel) {
    std::vector<unsigned long long> fields;
    if (!ReadStatFields(path, fields)) {
        return false;
    }
    // utime and stime are fields 14 and 15 of the file.
    if (user != nullptr) *user = TicksToTime(fields[11]);
    if (kernel != nullptr) *kernel = TicksToTime(fields[12]);
    return true;
}

// The exit code of a waitid result: its status, 15 for a process this layer
// killed, 128 + the signal for another death by a signal.
int32_t ExitCodeOf(const siginfo_t& info, bool killed) {
    if (info.si_code == CLD_EXITED) {
        return info.si_status;
    }
    // The signal is tested as well as the flag: a process that exited by itself before the kill
    // reached it keeps its own status. A death by SIGSEGV (11) gives 128 + 11 = 139.
    if (killed && info.si_status == SIGKILL) {
        return kKilledExitCode;
    }
    return 128 + info.si_status;
}

// Process handles of our own children that were released while the child
// still ran: reaped later, so that no zombie stays behind.
std::mutex g_orphanLock;
// Allocated once and never destroyed, so a handle released by a static destructor at process end
// still finds the list. Callers hold g_orphanLock.
std::vector<int>& Orphans() {
    static auto* orphans = new std::vector<int>;
    return *orphans;
}

void ReapOrphans() {
    std::lock_guard<std::mutex> lock(g_orphanLock);
    std::vector<int>& orphans = Orphans();
    for (size_t i = 0; i < orphans.size();) {
        siginfo_t info{};
        const int result = waitid(P_PIDFD, static_cast<id_t>(orphans[i]), &info, WEXITED | WNOHANG);
        // With WNOHANG, waitid succeeds and leaves si_pid at 0 when the child has not ended. Any
        // other outcome means it was reaped just now or can't be waited for, and the descriptor is
        // done with.
        if (result == 0 && info.si_pid == 0) {
            ++i;  // still running
            continue;
        }
        ::close(orphans[i]);
        // The last entry fills the gap and i stays put, so the moved entry is looked at next. The
        // order of the list carries no meaning.
        orphans[i] = orphans.back();
        orphans.pop_back();
    }
}

enum class ExitPoll { kRunning, kEnded, kFailed };

// Reads the exit code once. With `block` waits for the end. Called with the
// exit state's lock held.
ExitPoll ReadExit(ProcessHandle* process, ProcessHandle::ExitState& state, bool block, int* error) {
    if (state.read) {
        return ExitPoll::kEnded;
    }
    const int fd = process->GetHandle();
    if (fd < 0) {
        *error = EBADF;
        return ExitPoll::kFailed;
    }
    // The times of a child are still readable while it is a zombie: keep them
    // for GetProcessTimes after the end.
    const std::string statPath = ProcPath(process, "stat");
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the child a zombie, which keeps its /proc entry readable for the times
        // below. Reaping here already would lose them.
        int flags = WEXITED | WNOWAIT;
        if (!block) flags |= WNOHANG;
        const int result = waitid(P_PIDFD, static_cast<id_t>(fd), &info, flags);
        if (result == 0) break;
        if (errno == EINTR) continue;
        if (errno == ECHILD) {
            // Not our child: its end can be seen, its exit code not.
            pollfd ready{fd, POLLIN, 0};
            int polled;
            do {
                // A pidfd becomes readable when its process ends, whoever the parent is. A timeout
                // of 0 only looks; -1 waits without limit.
                polled = ::poll(&ready, 1, block ? -1 : 0);
            } while (polled < 0 && errno == EINTR);
            if (polled < 0) {
                *error = errno;
                return ExitPoll::kFailed;
            }
            if (polled == 0) {
                return ExitPoll::kRunning;
            }
            state.read = true;
            state.readId = process->GetId();
            // The end is recorded with code 0 and timesKept stays false, so GetProcessTimes fails
            // for such a process from now on.
            state.exitCode = 0;
            return ExitPoll::kEnded;
        }
        *error = errno;
        return ExitPoll::kFailed;
    }
    if (info.si_pid == 0) {
        return ExitPoll::kRunning;
    }
    state.timesKept = ReadTimesFromStat(statPath, &state.userTime, &state.kernelTime);
    siginfo_t reaped{};
    // Without WNOWAIT this call removes the zombie and frees its process id. From here on
    // /proc/<id> may belong to another process, so the saved state must answer instead.
    while (waitid(P_PIDFD, static_cast<id_t>(fd), &reaped, WEXITED) != 0 && errno == EINTR) {
    }
    state.read = true;
    state.readId = process->GetId();
    // Uses the result of the first look, which already holds the status; the reaping call only
    // clears the zombie.
    state.exitCode = ExitCodeOf(info, state.killed);
    return ExitPoll::kEnded;
}

uint64_t BootTimeMs() {
    timespec real{};
    timespec boot{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const int64_t realMs = static_cast<int64_t>(real.tv_sec) * 1000 + real.tv_nsec / 1000000;
    const int64_t bootMs = static_cast<int64_t>(boot.tv_sec) * 1000 + boot.tv_nsec / 1000000;
    // CLOCK_BOOTTIME counts time spent suspended too, so wall clock minus boot clock gives the
    // moment of booting. The result shifts when the wall clock is set.
    return static_cast<uint64_t>(realMs - bootMs);
}

uint64_t ReadStatusKilobytes(const std::string& text, const char* key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    // strtoull skips the blanks after the key and stops at the unit, so "VmRSS:   2048 kB" gives
    // 2048.
    return std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

// ---------------------------------------------------------------------------
// ProcessHandle

ProcessHandle::ProcessHandle(uint32_t id, int handle) : m_id(id), m_handle(handle), m_exit(new ExitState) {}

ProcessHandle::~ProcessHandle() {
    if (m_handle >= 0) {
        bool reaped = true;
        // The own process can't be waited for, so its handle would only need closing.
        if (m_id != g_processId) {
            std::lock_guard<std::mutex> lock(m_exit->lock);
            int error = 0;
            // A last look without blocking reaps a child that has already ended. Only kRunning
            // counts as not reaped; a failed look leaves nothing to wait for later.
            reaped = m_exit->read || ReadExit(this, *m_exit, false, &error) != ExitPoll::kRunning;
        }
        if (reaped) {
            ::close(m_handle);
        } else {
            siginfo_t info{};
            // This tells children from other processes: waitid succeeds for a running child and
            // fails with ECHILD for a process opened by id, whose descriptor can simply be closed.
            // WNOWAIT keeps the child waitable for ReapOrphans.
            if (waitid(P_PIDFD, static_cast<id_t>(m_handle), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                std::lock_guard<std::mutex> lock(g_orphanLock);
                Orphans().push_back(m_handle);  // our child: reap it later
            } else {
                ::close(m_handle);
            }
        }
    }
    delete m_exit;
}

// Takes over the descriptor without closing an earlier one, so it must be called on an object that
// has none, as Start does after the constructor passed -1.
void ProcessHandle::SetProcess(uint32_t id, int handle) {
    m_id = id;
    m_handle = handle;
}

bool ProcessHandle::GetRememberedExitCode(int32_t* exitCode) const {
    std::lock_guard<std::mutex> lock(m_exit->lock);
    if (!m_exit->read) {
        return false;
    }
    if (exitCode != nullptr) *exitCode = m_exit->exitCode;
    return true;
}

// ---------------------------------------------------------------------------
// QVProcStatusIOHandler

QVProcStatusIOHandler::QVProcStatusIOHandler(void* user, ProcessExitCallback callback)
    : ProcessHandle(0, -1),
      // Posted as a copy: the handle in the payload then lives in the copy,
      // which the event list deletes after the callback, and never in this
      // object's own buffers, where it would keep the object alive forever.
      m_exitEvent(user, callback, QVEvent::kQueuedCopies) {}

QVProcStatusIOHandler::~QVProcStatusIOHandler() = default;

int32_t QVProcStatusIOHandler::Start(uint32_t id, int handle) {
    // Set before registering, so the handle owns the pidfd even when Register fails and the
    // destructor deals with it.
    SetProcess(id, handle);
    SetHandleAndMask(handle, kEvent);
    if (Register() != 0) {
        return -1;
    }
    // Taken only after registering succeeded. The reference makes the object outlive the caller's
    // own until OnClose drops it; taken before a failed Register, it would never be dropped.
    m_self.Assign(this);
    return 0;
}

int32_t QVProcStatusIOHandler::OnEvent(uint32_t) {
    // An empty self-reference means the handler is already closed, so no second exit event is
    // posted.
    if (!m_self) {
        return -1;
    }
    ProcessExit exit;
    exit.process.Assign(this);
    // Reads and remembers the exit code, so the payload and later questions to the handle give the
    // same answer. The pidfd became ready because the process ended, so the return value is not
    // needed.
    IsProcessRunning(this, &exit.exitCode);
    m_exitEvent.Post(exit);
    // Closing the handler unregisters it and drops the self-reference
    // (OnClose); the posted event's payload keeps this object alive until
    // the callback has run.
    return -1;
}

int32_t QVProcStatusIOHandler::OnExcept(uint32_t) {
    return m_self ? 0 : -1;
}

void QVProcStatusIOHandler::OnClose(uint32_t) {
    m_self.Reset();  // may delete this object; nothing may follow
}

// ---------------------------------------------------------------------------
// Starting

int DoCreateProcess(const char* const* argv, uint32_t* id, const char* path, bool detached, int* handle,
                    uint32_t priorityIndex, bool /*newConsole: no consoles here*/, const SpawnOptions& options) {
    // Starts are the moment for clearing up after earlier children; without it, those whose
    // handles went early would stay zombies.
    ReapOrphans();
    const std::string command = DisplayProgram(path);
    const char* fallback[] = {path, nullptr};
    // A missing or empty vector is replaced by one with the path alone, so the child always has an
    // argv[0].
    char* const* arguments = const_cast<char* const*>(argv != nullptr && argv[0] != nullptr ? argv : fallback);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    // The child starts with default signal handling and an empty signal mask.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive an exec, so without these two settings the
    // child would inherit whatever this thread has set.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (detached) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 stands for the child's own process id, which makes it the leader of a new group.
        // A detached child needs none of this, since a new session brings its own group.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    // A child gets the standard three and what is handed to it, nothing
    // else this process holds or inherited from its own starter (a shell or
    // a desktop may leave any descriptor open). Handed descriptors are first
    // copied above every target number, so that no dup2 overwrites a source
    // still to be handed; the copies are close-on-exec and closed here after
    // the start.
    std::vector<int> copies;
    if (options.handedDescriptorCount > 0) {
        // Starts at 2 so that the copies never land on the standard three. With targets 0 and 5,
        // highest becomes 5, the copies start at 6, the child closes 3 and 4, and everything from
        // 6 up goes with closefrom.
        int highest = 2;
        for (size_t i = 0; i < options.handedDescriptorCount; ++i) {
            highest = std::max(highest, options.handedDescriptors[i].target);
        }
        for (size_t i = 0; i < options.handedDescriptorCount; ++i) {
            const HandedDescriptor& handed = options.handedDescriptors[i];
            const int copy = ::fcntl(handed.source, F_DUPFD_CLOEXEC, highest + 1);
            if (copy < 0) continue;  // the start fails below: the child would miss it
            copies.push_back(copy);
            // dup2 clears close-on-exec on the target, so the handed number survives the exec
            // although the copy does not. The actions run in the order they were added: all dup2
            // calls come before the closes.
            posix_spawn_file_actions_adddup2(&actions, copy, handed.target);
        }
        // highest itself is left out because it is either a target or 2, and nothing above it is
        // touched before the closefrom below.
        for (int number = 3; number < highest; ++number) {
            const bool target = std::any_of(options.handedDescriptors,
                                            options.handedDescriptors + options.handedDescriptorCount,
                                            [number](const HandedDescriptor& h) { return h.target == number; });
            if (!target) posix_spawn_file_actions_addclose(&actions, number);
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    std::string folder;
    if (options.workingFolder != nullptr) {
        folder = options.workingFolder;
        std::replace(folder.begin(), folder.end(), '\\', '/');
        // The exec comes after the file actions, so a relative program path is looked up from the
        // new folder, not from ours.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }

    pid_t pid = 0;
    // A null path skips the spawn and is reported as this error.
    int error = EINVAL;
    if (path != nullptr) {
        char* const* environment =
            options.environment != nullptr ? const_cast<char* const*>(options.environment) : environ;
        error = options.searchPath ? posix_spawnp(&pid, path, &actions, &attributes, arguments, environment)
                                   : posix_spawn(&pid, path, &actions, &attributes, arguments, environment);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its own duplicates by now, so closing ours doesn't affect it.
    for (const int copy : copies) ::close(copy);
    if (error == 0 && copies.size() != options.handedDescriptorCount) {
        // A descriptor could not be handed: the child must not run without it.
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        error = EBADF;
    }
    if (error != 0) {
        SetLastErrorFromErrno(error);
        std::fprintf(stdout, "CreateProcess failed (%u, %s) for '%s' in %s.\n", GetLastError(),
                     ErrnoText(error).c_str(), command.c_str(), "DoCreateProcess");
        std::fflush(stdout);
        // Set again at the end, because the message output above may have changed errno and
        // callers rely on it.
        errno = error;
        return 1;
    }
    const int pidfd = OpenPidfd(pid);
    if (pidfd < 0) {
        // Without a handle the child can't be watched; end it and report.
        const int openError = errno;
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        SetLastErrorFromErrno(openError);
        std::fprintf(stdout, "CreateProcess failed (%u, %s) for '%s' in %s.\n", GetLastError(),
                     ErrnoText(openError).c_str(), command.c_str(), "DoCreateProcess");
        std::fflush(stdout);
        errno = openError;
        return 1;
    }
    // A priority the system refuses (raising needs a privilege) never fails a start.
    errno = 0;
    // -1 is a valid nice value, so only errno, cleared beforehand, tells a failure from a result.
    const int ownNice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) {
        // The offset is relative to our own nice value and clamped to the system's range. From 0,
        // High gives -10; from 18, Below Normal gives 18 + 5 = 23, clamped to 19.
        setpriority(PRIO_PROCESS, static_cast<id_t>(pid),
                    std::clamp(ownNice + NiceOffsetFromPriorityClass(priorityIndex), -20, 19));
    }
    if (id != nullptr) *id = static_cast<uint32_t>(pid);
    if (handle != nullptr) {
        *handle = pidfd;
    } else {
        ::close(pidfd);
    }
    return 0;
}

CountedRef<ProcessHandle> SpawnProcess(const char* path, const char* const* argv, bool detached, void* user,
                                       ProcessExitCallback callback, uint32_t priorityIndex, bool newConsole,
                                       const SpawnOptions& options) {
    CountedRef<QVProcStatusIOHandler> handler;
    // The handler is made before the start, so running out of memory here leaves no child behind.
    if (callback != nullptr) {
        handler.Assign(new (std::nothrow) QVProcStatusIOHandler(user, callback));
        if (!handler) {
            std::fprintf(stdout, "Failed to instantiate QVProcStatusIOHandler for '%s' in %s.\n", path,
                         "QV_OS::SpawnProcess");
            std::fflush(stdout);
            return {};
        }
    }
    uint32_t id = 0;
    int pidfd = -1;
    if (DoCreateProcess(argv, &id, path, detached, &pidfd, priorityIndex, newConsole, options) != 0) {
        return {};
    }
    if (handler) {
        // Start takes over the pidfd whether or not it succeeds, so it must not be closed here.
        if (handler->Start(id, pidfd) != 0) {
            std::fprintf(stdout, "RegisterIOHandler failed for '%s' in %s.\n", path, "QV_OS::SpawnProcess");
            std::fflush(stdout);
            return {};
        }
        // The caller's reference is separate from the handler's own, so dropping it does not
        // cancel the exit report.
        return CountedRef<ProcessHandle>(handler.Get());
    }
    CountedRef<ProcessHandle> process(new (std::nothrow) ProcessHandle(id, pidfd));
    if (!process) {
        ::close(pidfd);
        std::fprintf(stdout, "Failed to instantiate QV_OS::ProcessHandle for '%s' in %s.\n", path,
                     "QV_OS::SpawnProcess");
        std::fflush(stdout);
    }
    return process;
}

CountedRef<ProcessHandle> OpenProcess(uint32_t id) {
    if (id == 0) {
        return {};
    }
    if (id == g_processId) {
        return GetCurrentProcessHandle();
    }
    const int pidfd = OpenPidfd(static_cast<pid_t>(id));
    if (pidfd < 0) {
        // Saved at once, since the calls that build and print the message may change errno.
        const int error = errno;
        SetLastErrorFromErrno(error);
        std::fprintf(stdout, "OpenProcess for %u failed (%u, %s) in %s.\n", id, GetLastError(),
                     ErrnoText(error).c_str(), "QV_OS::OpenProcess");
        std::fflush(stdout);
        return {};
    }
    return CountedRef<ProcessHandle>(new ProcessHandle(id, pidfd));
}

// With no descriptor, DoKillProcess refuses this handle, and its destructor has nothing to close
// or reap.
CountedRef<ProcessHandle> GetCurrentProcessHandle() {
    // The own process needs no descriptor: it runs as long as anyone asks.
    return CountedRef<ProcessHandle>(new ProcessHandle(g_processId, -1));
}

uint32_t GetProcessId() {
    return g_processId;
}

// ---------------------------------------------------------------------------
// State and termination

bool IsProcessRunning(ProcessHandle* process, int32_t* exitCode) {
    if (exitCode != nullptr) *exitCode = 0;
    if (process == nullptr) {
        return false;
    }
    ProcessHandle::ExitState& state = process->GetExitState();
    std::lock_guard<std::mutex> lock(state.lock);
    // A remembered code answers without asking the system. The id is compared too, because
    // SetProcess can give a handle another process.
    if (state.read && state.readId == process->GetId()) {
        if (exitCode != nullptr) *exitCode = state.exitCode;
        return false;
    }
    // Tested before ReadExit, which would fail with EBADF on the own handle's missing descriptor.
    if (process->GetId() == g_processId) {
        return true;
    }
    int error = 0;
    switch (ReadExit(process, state, false, &error)) {
        case ExitPoll::kRunning:
            return true;
        case ExitPoll::kEnded:
            if (exitCode != nullptr) *exitCode = state.exitCode;
            return false;
        // When the state can't be read, the process counts as not running and *exitCode keeps the
        // 0 set at the start, so the message is the only sign of the failure.
        case ExitPoll::kFailed:
            break;
    }
    std::fprintf(stdout, "GetExitCode failed (%s) for process %u in %s.\n", ErrnoText(error).c_str(),
                 process->GetId(), "QV_OS::IsProcessRunning");
    std::fflush(stdout);
    return false;
}

int DoKillProcess(ProcessHandle* process, bool wait, int32_t* exitCode) {
    if (process == nullptr || process->GetHandle() < 0) {
        return 1;
    }
    ProcessHandle::ExitState& state = process->GetExitState();
    // Held during the blocking wait as well, so other threads asking about this handle wait until
    // the process has ended. Callers must not hold it already: the mutex is not recursive, which
    // is why KillProcess and KillProcessAndWait call IsProcessRunning first and let it release the
    // lock.
    std::lock_guard<std::mutex> lock(state.lock);
    if (!state.read) {
        if (SendSignal(process->GetHandle(), SIGKILL) == 0) {
            // Set under the same lock that ReadExit needs, so whoever reads the code next sees the
            // flag and reports 15 instead of 128 + 9 = 137.
            state.killed = true;
        } else if (errno != ESRCH) {
            return 1;
        }
    }
    if (!wait) {
        return 0;
    }
    int error = 0;
    if (ReadExit(process, state, true, &error) != ExitPoll::kEnded) {
        std::fprintf(stdout, "GetExitCodeProcess failed (%s) for process %u in %s.\n", ErrnoText(error).c_str(),
                     process->GetId(), "DoKillProcess");
        std::fflush(stdout);
        return 1;
    }
    if (exitCode != nullptr) *exitCode = state.exitCode;
    return 0;
}

int KillProcessAndWait(ProcessHandle* process, int32_t* exitCode) {
    if (exitCode != nullptr) *exitCode = 0;
    int32_t code = 0;
    // Also true for a null process or one whose state can't be read; both give 0 here, with exit
    // code 0.
    if (!IsProcessRunning(process, &code)) {
        if (exitCode != nullptr) *exitCode = code;
        return 0;
    }
    if (process->IsStatusHandler()) {
        auto* handler = static_cast<QVProcStatusIOHandler*>(process);
        // A handler may only be closed on the thread whose demultiplexer holds it. Called on
        // another thread, the kill goes ahead with the handler still registered, and its own
        // thread gets the exit event as usual.
        if (handler->IsRegistered() && handler->GetDemux() == QVIODemux::PerThreadData().Get()) {
            // Closed first, so that no exit event is posted.
            CountedRef<ProcessHandle> keep(process);
            // OnClose drops the handler's self-reference, which may be the last one besides keep;
            // without keep the process could be deleted before the kill.
            handler->Close(QVIOHandler::kAllBits);
            return DoKillProcess(process, true, exitCode);
        }
    }
    return DoKillProcess(process, true, exitCode);
}

int KillProcess(ProcessHandle* process) {
    int32_t code = 0;
    if (!IsProcessRunning(process, &code)) {
        return 0;
    }
    // The exit code is left for a later IsProcessRunning or the status handler, or for the orphan
    // list when the handle is released first.
    return DoKillProcess(process, false, nullptr);
}

// ---------------------------------------------------------------------------
// Times and memory

int GetProcessTimes(ProcessHandle* process, TimeValue* user, TimeValue* kernel) {
    if (process == nullptr || process->GetId() == g_processId) {
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) != 0) {
            return 1;
        }
        if (user != nullptr) {
            *user = TimeValue(static_cast<int32_t>(usage.ru_utime.tv_sec),
                              static_cast<int32_t>(usage.ru_utime.tv_usec / 1000));
        }
        if (kernel != nullptr) {
            *kernel = TimeValue(static_cast<int32_t>(usage.ru_stime.tv_sec),
                                static_cast<int32_t>(usage.ru_stime.tv_usec / 1000));
        }
        return 0;
    }
    ProcessHandle::ExitState& state = process->GetExitState();
    {
        std::lock_guard<std::mutex> lock(state.lock);
        // Once the exit was read, the id may already belong to another process, so /proc is not
        // consulted; without saved times the call fails.
        if (state.read) {
            if (!state.timesKept) {
                return 1;
            }
            if (user != nullptr) *user = state.userTime;
            if (kernel != nullptr) *kernel = state.kernelTime;
            return 0;
        }
    }
    return ReadTimesFromStat(ProcPath(process, "stat"), user, kernel) ? 0 : 1;
}

int GetProcessCreationTime(ProcessHandle* process, TimeValue* creation) {
    if (process == nullptr || creation == nullptr) {
        return 1;
    }
    std::vector<unsigned long long> fields;
    if (!ReadStatFields(ProcPath(process, "stat"), fields)) {
        return 1;
    }
    // starttime (field 22) counts clock ticks since boot.
    const long perSecond = sysconf(_SC_CLK_TCK);
    // At 100 ticks per second, a start time of 12,345 ticks is 12,345 x 1000 / 100 = 123,450 ms
    // after boot. The multiplication comes first so that fractions of a second are not lost.
    const uint64_t sinceBootMs = fields[19] * 1000ull / static_cast<uint64_t>(perSecond > 0 ? perSecond : 100);
    const uint64_t ms = BootTimeMs() + sinceBootMs;
    *creation = TimeValue(static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000));
    return 0;
}

TimeValue GetProcessStartTime(int /*which*/) {
    // Computed once, so later changes of the wall clock, which would shift BootTimeMs, don't alter
    // the answer. The static's initialisation lets one thread compute while others wait.
    static const TimeValue start = []() {
        CountedRef<ProcessHandle> self = GetCurrentProcessHandle();
        TimeValue value;
        if (GetProcessCreationTime(self.Get(), &value) != 0) {
            value = TimeValue::Now();
        }
        return value;
    }();
    return start;
}

int GetProcessMemory(ProcessHandle* process, uint64_t* privateBytes, uint64_t* workingSet) {
    if (privateBytes != nullptr) *privateBytes = 0;
    if (workingSet != nullptr) *workingSet = 0;
    const std::string status = ReadProcFile(ProcPath(process, "status"));
    // A zombie's status file has no Vm lines, so an ended but unreaped process gives 1 here, just
    // like a missing file, and both results stay 0.
    if (status.find("VmRSS:") == std::string::npos) {
        return 1;
    }
    // Private bytes: the writable private memory (data and stack); working
    // set: the resident memory.
    if (privateBytes != nullptr) {
        *privateBytes = (ReadStatusKilobytes(status, "VmData:") + ReadStatusKilobytes(status, "VmStk:")) * 1024;
    }
    // The file counts in units of 1024 bytes: 2048 kB becomes 2,097,152 bytes.
    if (workingSet != nullptr) *workingSet = ReadStatusKilobytes(status, "VmRSS:") * 1024;
    return 0;
}

// ---------------------------------------------------------------------------
// Command line and arguments

int GetProgramName(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return 1;
    }
    // Clearing the whole buffer also supplies the terminator, since at most size - 1 bytes are
    // copied. A longer name is cut to fit.
    std::memset(buffer, 0, size);
    // The file separates the arguments with null bytes, so strlen on the text stops at the end of
    // the first one.
    const std::string line = ReadProcFile("/proc/self/cmdline");
    if (line.empty()) {
        return 1;
    }
    // The arguments arrive already split: the first one is the program,
    // blanks and all.
    const size_t length = std::min<size_t>(std::strlen(line.c_str()), size - 1);
    std::memcpy(buffer, line.data(), length);
    return 0;
}

char** BuildArgv(const char* program, const char* text) {
    if (program == nullptr) program = "";
    if (text == nullptr) text = "";
    const size_t programSize = std::strlen(program) + 1;
    const size_t textSize = std::strlen(text) + 1;
    // Room for the program, 32 tokens and the closing null: 34 pointers. The vector comes first in
    // the block so that it has malloc's alignment; the two texts follow.
    const size_t vectorSize = (kMaxArgvTokens + 2) * sizeof(char*);
    char* block = static_cast<char*>(std::malloc(vectorSize + programSize + textSize));
    if (block == nullptr) {
        return nullptr;
    }
    char** argv = reinterpret_cast<char**>(block);
    char* programCopy = block + vectorSize;
    char* textCopy = programCopy + programSize;
    std::memcpy(programCopy, program, programSize);
    std::memcpy(textCopy, text, textSize);
    int count = 0;
    argv[count++] = programCopy;
    char* save = nullptr;
    // strtok_r writes terminators into the copy, never into the caller's text, and the tokens
    // point into that copy. count starts at 1 for the program, so the last token allowed goes to
    // argv[32] and the null to argv[33]. Runs of separators yield no empty tokens.
    for (char* token = strtok_r(textCopy, " \t\n", &save); token != nullptr && count <= kMaxArgvTokens;
         token = strtok_r(nullptr, " \t\n", &save)) {
        argv[count++] = token;
    }
    argv[count] = nullptr;
    return argv;
}

void FreeArgv(char** argv) {
    // The vector's address is that of the whole block, so this one free releases the strings too.
    // FreeStringArray must not be used on it, as its strings were not allocated singly.
    std::free(argv);
}

void FreeStringArray(char** strings) {
    if (strings == nullptr) {
        return;
    }
    for (char** s = strings; *s != nullptr; ++s) {
        std::free(*s);
    }
    std::free(strings);
}

int System(const char* command) {
    // A failure to run the command at all gives -1 from system(), so it also becomes 1.
    return std::system(command) != 0 ? 1 : 0;
}

const char* GetPriorityClassName(uint32_t index) {
    return index <= kPriorityRealTime ? kPriorityNames[index] : "<Invalid>";
}

int NiceOffsetFromPriorityClass(uint32_t index) {
    // The index is checked before the table is read; 7, for example, falls back to Normal with
    // offset 0.
    return kPriorityNiceOffsets[index <= kPriorityRealTime ? index : kPriorityNormal];
}

}  // namespace QV_OS
