// The Chromium program on Linux: a process group of its own started with
// the DevTools pipe handed over, its end waited for by its process
// descriptor, and what is left of the group found through /proc and killed.
// The sandbox probe forks a child that tries a user namespace.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/BrowserEngine/ChromiumLauncher.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace qvbrowser {
namespace {

constexpr char kCategory[] = "BrowserEngine";

// Whether this process may make a user namespace: a child tries, so ours
// stays as it is.
bool UserNamespacesWork() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Debian's setuid sandbox helper beside the Chromium program.
bool SandboxHelperPresent() {
    struct stat st {};
    return ::stat("/usr/lib/chromium/chrome-sandbox", &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & S_ISUID) != 0;
}

// Calls `visit` with each process's folder in /proc ("/proc/<pid>") and
// pid until it answers true; readdir, not std::filesystem, as a process
// ending meanwhile must not throw.
template <class Visit>
void ForEachProcess(Visit visit) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (visit("/proc/" + name, static_cast<pid_t>(std::stol(name)))) break;
    }
    ::closedir(proc);
}

// The fields of "/proc/<pid>/stat" after "pid (name)", whose name may hold
// blanks and ')'; empty when the process is gone.
std::string StatFields(const std::string& folder) {
    const int fd = ::open((folder + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[1024];
    const ssize_t size = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (size <= 0) return {};
    text[size] = '\0';
    const char* after = std::strrchr(text, ')');
    return after == nullptr ? std::string() : std::string(after + 1);
}

// Whether a live (not yet dead) process is in the process group `group`.
bool GroupHasLiveProcess(pid_t group) {
    bool found = false;
    ForEachProcess([&](const std::string& folder, pid_t) {
        char state = 0;
        int parent = 0, processGroup = 0;
        if (std::sscanf(StatFields(folder).c_str(), " %c %d %d", &state, &parent, &processGroup) != 3) return false;
        found = processGroup == group && state != 'Z' && state != 'X';
        return found;
    });
    return found;
}

// The live processes of this user whose command line names `text` (a
// zombie's command line is empty).
std::vector<pid_t> LiveProcessesNaming(const std::string& text) {
    std::vector<pid_t> found;
    const uid_t self = ::geteuid();
    ForEachProcess([&](const std::string& folder, pid_t pid) {
        struct stat owner {};
        if (::stat(folder.c_str(), &owner) != 0 || owner.st_uid != self) return false;
        const int fd = ::open((folder + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::string commandLine;
        char chunk[4096];
        ssize_t got = 0;
        // A command line is bounded by the system; this read is too.
        while (commandLine.size() < (1u << 20) && (got = ::read(fd, chunk, sizeof chunk)) > 0) {
            commandLine.append(chunk, static_cast<size_t>(got));
        }
        ::close(fd);
        if (commandLine.find(text) != std::string::npos) found.push_back(pid);
        return false;
    });
    return found;
}

// Waits, at most `bound`, until every process of the group has died.
void WaitForGroupToEnd(pid_t group, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (GroupHasLiveProcess(group)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            QV_LOG(LL_Warning, kCategory, "ChromiumLauncher::Finish",
                   "Processes of Chromium's group %d are still alive after %lld ms.", static_cast<int>(group),
                   static_cast<long long>(bound.count()));
            return;
        }
        ::killpg(group, SIGKILL);
        ::usleep(5000);
    }
}

class ProcessLauncher final : public ChromiumLauncher {
public:
    ~ProcessLauncher() override { Finish(std::chrono::milliseconds(0)); }

    bool Launch(const std::vector<std::string>& arguments, bool quiet, ChromiumPipe* pipe) override {
        const char* configured = std::getenv("QV_CHROMIUM");
        const std::string program = configured != nullptr && configured[0] != '\0' ? configured : "/usr/bin/chromium";
        m_program = program;
        m_failure.clear();
        if (::access(program.c_str(), X_OK) != 0) {
            m_failure = Name() + " can't be run: " + std::strerror(errno);
            QV_LOG(LL_Error, kCategory, "ChromiumLauncher::Launch", "%s; scripts/setup installs it.", m_failure.c_str());
            return false;
        }
        int commands[2] = {-1, -1};
        int replies[2] = {-1, -1};
        int errors[2] = {-1, -1};
        bool ok = ::pipe2(commands, O_CLOEXEC) == 0 && ::pipe2(replies, O_CLOEXEC) == 0;
        if (ok && quiet) {
            errors[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ok = errors[1] >= 0;
        } else if (ok) {
            ok = ::pipe2(errors, O_CLOEXEC) == 0;
        }
        if (ok) {
            std::vector<const char*> argv{program.c_str()};
            for (const std::string& argument : arguments) argv.push_back(argument.c_str());
            argv.push_back(nullptr);
            const QV_OS::HandedDescriptor handed[] = {
                {commands[0], 3}, {replies[1], 4}, {errors[1], 2}, {InheritedDescriptor(), kInheritedDescriptor}};
            const std::vector<std::string> environment = MergedEnvironment(Environment());
            std::vector<const char*> envp;
            for (const std::string& entry : environment) envp.push_back(entry.c_str());
            envp.push_back(nullptr);
            QV_OS::SpawnOptions options;
            options.newProcessGroup = true;
            options.handedDescriptors = handed;
            options.handedDescriptorCount = InheritedDescriptor() >= 0 ? 4 : 3;
            options.environment = envp.data();
            m_process = QV_OS::SpawnProcess(program.c_str(), argv.data(), false, nullptr, nullptr,
                                            QV_OS::kPriorityNormal, false, options);
            ok = static_cast<bool>(m_process);
        }
        for (int fd : {commands[0], replies[1], errors[1]}) {
            if (fd >= 0) ::close(fd);
        }
        if (!ok) {
            m_failure = Name() + " could not be started";
            QV_LOG(LL_Error, kCategory, "ChromiumLauncher::Launch", "%s.", m_failure.c_str());
            for (int fd : {commands[1], replies[0], errors[0]}) {
                if (fd >= 0) ::close(fd);
            }
            return false;
        }
        pipe->readFd = replies[0];
        pipe->writeFd = commands[1];
        pipe->logFd = errors[0];
        return true;
    }

    void Finish(std::chrono::milliseconds timeout) override {
        if (!m_process) return;
        pollfd exited = {m_process->GetHandle(), POLLIN, 0};
        int polled = 0;
        do {
            polled = ::poll(&exited, 1, static_cast<int>(timeout.count()));
        } while (polled < 0 && errno == EINTR);
        if (polled == 0 && timeout.count() > 0) {
            QV_LOG(LL_Warning, kCategory, "ChromiumLauncher::Finish",
                   "Chromium did not end within %lld ms; its processes are killed.",
                   static_cast<long long>(timeout.count()));
        }
        // The leader is not reaped yet, so its group id is still ours: what
        // is left of the group (helpers, renderers) goes with it.
        const pid_t group = static_cast<pid_t>(m_process->GetId());
        ::killpg(group, SIGKILL);
        int32_t exitCode = 0;
        QV_OS::KillProcessAndWait(m_process.Get(), &exitCode);
        m_process.Reset();
        // A killed helper runs on until the signal reaches it, and may still
        // write into the profile: the caller removes that folder next.
        WaitForGroupToEnd(group, std::chrono::seconds(10));
    }

    long long WorkDone() const override {
        return m_process ? ProcessorTime(static_cast<int>(m_process->GetId()), true) : -1;
    }
    std::string Name() const override { return m_program.empty() ? "Chromium" : "Chromium (" + m_program + ")"; }
    std::string LaunchFailure() const override { return m_failure; }

    std::string ExitReason() override {
        if (!m_process) return {};
        // A Chromium that failed to come up may take a moment to end.
        pollfd exited = {m_process->GetHandle(), POLLIN, 0};
        while (::poll(&exited, 1, 1000) < 0 && errno == EINTR) {
        }
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(m_process->GetHandle()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            return "still runs";
        }
        if (info.si_code == CLD_EXITED) return "ended with exit code " + std::to_string(info.si_status);
        return "was killed by signal " + std::to_string(info.si_status) + " (" + strsignal(info.si_status) + ")";
    }

private:
    // Ours, with the overrides in place of the variables of the same name.
    static std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
        std::vector<std::string> merged;
        auto named = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                              [&](const std::string& o) { return named(o) == named(text); });
            if (!replaced) merged.push_back(text);
        }
        merged.insert(merged.end(), overrides.begin(), overrides.end());
        return merged;
    }

    CountedRef<QV_OS::ProcessHandle> m_process;
    std::string m_program;  // of the last Launch
    std::string m_failure;  // why the last Launch failed
};

}  // namespace

std::unique_ptr<ChromiumLauncher> MakeChromiumProcessLauncher() { return std::make_unique<ProcessLauncher>(); }

long long ProcessorTime(int pid, bool wholeGroup) {
    long long ticks = -1;
    const auto add = [&](const std::string& folder) {
        const std::string fields = StatFields(folder);
        char state = 0;
        int parent = 0, processGroup = 0;
        unsigned long long user = 0, system = 0;
        long long childrenUser = 0, childrenSystem = 0;
        // state ppid pgrp session tty tpgid flags minflt cminflt majflt
        // cmajflt utime stime cutime cstime
        if (std::sscanf(fields.c_str(), " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &state,
                        &parent, &processGroup, &user, &system, &childrenUser, &childrenSystem) != 7 ||
            (wholeGroup && processGroup != pid)) {
            return;
        }
        ticks = std::max(ticks, 0LL) + static_cast<long long>(user + system) + childrenUser + childrenSystem;
    };
    if (wholeGroup) {
        ForEachProcess([&](const std::string& folder, pid_t) {
            add(folder);
            return false;
        });
    } else {
        add("/proc/" + std::to_string(pid));
    }
    return ticks;
}

void EndProcessesNaming(const std::string& profile, std::chrono::milliseconds bound) {
    if (profile.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (std::vector<pid_t> left = LiveProcessesNaming(profile); !left.empty(); left = LiveProcessesNaming(profile)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            QV_LOG(LL_Warning, kCategory, "ChromiumEngine::Stop",
                   "%zu processes naming Chromium's profile %s are still alive after %lld ms.", left.size(),
                   profile.c_str(), static_cast<long long>(bound.count()));
            return;
        }
        for (const pid_t process : left) ::kill(process, SIGKILL);
        ::usleep(5000);
    }
}

std::string SandboxOffReason(std::string* how) {
    if (::geteuid() == 0) return "the launcher runs as root";
    if (UserNamespacesWork()) {
        *how = "user namespaces";
        return {};
    }
    if (SandboxHelperPresent()) {
        *how = "the setuid sandbox helper";
        return {};
    }
    return "neither user namespaces nor the sandbox helper are available";
}

}  // namespace qvbrowser
