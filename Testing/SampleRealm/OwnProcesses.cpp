#include "Testing/SampleRealm/OwnProcesses.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace samplerealm {
namespace {

// An exit status passed on: a death by a signal as 128 + the signal.
int WaitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool WriteFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

void Report(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) < 0) return;
}

// Process and mount namespaces for this process's next children; inside a
// user namespace of their own (this process's ids mapped onto themselves)
// when this process is not root or root may not make them.
std::string Unshare() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const int own = CLONE_NEWPID | CLONE_NEWNS;
    if (uid == 0 && unshare(own) == 0) return "";
    if (unshare(own | CLONE_NEWUSER) != 0) return Failure("unshare");
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        return Failure("the user namespace's id maps");
    }
    return "";
}

// A /proc of the new process namespace and an empty /dev/shm, seen only here.
std::string MountOwn() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failure("private mounts");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return Failure("mount /proc");
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return Failure("mount /dev/shm");
    return "";
}

// In the child of the first process: makes the namespaces and their first
// process, which reaps every orphan there (nginx among them) and ends with
// the exit status of its child that goes on with main. Returns only in that
// child; `report` gets "+" from it, or why the namespaces failed.
void EnterOwnProcesses(pid_t first, int report) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != first) _exit(1);
    std::string failed = Unshare();
    if (!failed.empty()) {
        Report(report, failed);
        _exit(0);
    }
    const pid_t init = fork();
    if (init < 0) {
        Report(report, Failure("fork"));
        _exit(0);
    }
    if (init > 0) {
        close(report);
        _exit(WaitForExit(init));
    }
    // Process 1 of the new namespace: when it ends, every process there ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    failed = MountOwn();
    if (!failed.empty()) {
        Report(report, failed);
        _exit(0);
    }
    const pid_t main = fork();
    if (main < 0) {
        Report(report, Failure("fork"));
        _exit(0);
    }
    if (main == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Report(report, "+");
        close(report);
        return;
    }
    close(report);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == main) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (ended < 0 && errno != EINTR) _exit(1);
    }
}

}  // namespace

void RunInOwnProcesses(const char* program) {
    std::string why;
    int report[2];
    std::fflush(nullptr);
    const pid_t first = getpid();
    if (pipe2(report, O_CLOEXEC) != 0) {
        why = Failure("pipe");
    } else if (const pid_t outer = fork(); outer < 0) {
        why = Failure("fork");
        close(report[0]);
        close(report[1]);
    } else if (outer == 0) {
        close(report[0]);
        EnterOwnProcesses(first, report[1]);
        return;
    } else {
        close(report[1]);
        char buffer[256];
        ssize_t got = 0;
        while ((got = read(report[0], buffer, sizeof(buffer))) != 0) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            why.append(buffer, static_cast<size_t>(got));
            if (why == "+") {
                close(report[0]);
                _exit(WaitForExit(outer));
            }
        }
        close(report[0]);
        WaitForExit(outer);
        if (why.empty()) why = "the namespaces' first process ended";
    }
    std::fprintf(stderr,
                 "%s: the launchers run among every process of the machine (%s): a launcher running elsewhere "
                 "stops them with IFnAlreadyRunning\n",
                 program, why.c_str());
}

}  // namespace samplerealm
