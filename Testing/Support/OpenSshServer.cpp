#include "Testing/Support/OpenSshServer.h"

#include "Testing/Support/Lines.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/RefusedPort.h"
#include "Testing/Support/UnopenedDisplay.h"
#include "Testing/Support/WaitFor.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

namespace qvtest {

namespace {

// The name the client knows the server's host key by, whatever its port.
constexpr const char* kHostAlias = "qv-test-sshd";

// A path as one word of an OpenSSH configuration line: in double quotes,
// each '%' doubled where the option expands % tokens.
std::string ConfigWord(const std::string& path, bool expandsTokens) {
    std::string word = "\"";
    for (const char c : path) {
        word += c;
        if (c == '%' && expandsTokens) word += '%';
    }
    return word + "\"";
}

// Whether this process's user namespace maps every user id, as the first
// one does: root's sshd changes to its privilege-separation user.
bool MapsEveryUser() {
    std::istringstream map(ReadAll("/proc/self/uid_map"));
    unsigned long long inside = 0, outside = 0, count = 0;
    return static_cast<bool>(map >> inside >> outside >> count) && count == 4294967295ULL;
}

// /etc/passwd as sshd's namespace sees it: `user` with `home` as its home
// and /bin/sh as its shell, so that a session runs its command alone,
// without the user's own start-up files (a shell's rc files may wait on
// locks in the user's home, or print), and the privilege-separation user
// `sshd` added when there is none: a user id no line has, in the group
// "nogroup".
std::string PasswdForSessions(const std::string& user, const std::string& home) {
    const std::string passwd = ReadAll("/etc/passwd");
    std::set<unsigned long> taken;
    bool hasSshd = false;
    std::string copy;
    for (std::string line : Lines(passwd)) {
        if (line.rfind("sshd:", 0) == 0) hasSshd = true;
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second != std::string::npos) taken.insert(std::strtoul(line.c_str() + second + 1, nullptr, 10));
        if (line.rfind(user + ":", 0) == 0) {
            // name:password:uid:gid:comment:home:shell
            size_t fifth = 0;
            for (int field = 0; field < 5 && fifth != std::string::npos; ++field) fifth = line.find(':', fifth + 1);
            if (fifth != std::string::npos) line = line.substr(0, fifth + 1) + home + ":/bin/sh";
        }
        copy += line + "\n";
    }
    if (hasSshd) return copy;
    unsigned long uid = 60000;
    while (taken.count(uid) != 0) ++uid;
    return copy + "sshd:x:" + std::to_string(uid) + ":65534::/run/sshd:/usr/sbin/nologin\n";
}

// What the first process of sshd's namespaces reports when a step before
// sshd's start fails.
struct ChildFailure {
    int step;
    int error;
};
constexpr const char* kSteps[] = {
    "make the mounts private",
    "give it a /proc of its own",
    "give it /etc/passwd with the user sshd",
    "give it /etc/shadow without a password",
    "give it a /run of its own",
    "make /run/sshd",
    "run sshd",
};

[[noreturn]] void FailChild(int report, int step) {
    const ChildFailure failure{step, errno};
    if (::write(report, &failure, sizeof failure) < 0) _exit(127);
    _exit(127);
}

// In the new namespaces, before sshd runs: only system calls, as the test
// program may have threads.
struct ChildPlan {
    bool root;
    const char* passwd;
    const char* shadow;  // the file over /etc/shadow; null when there is none
    const char* program;
    char* const* argv;
    char* const* envp;
    int log;
    int nothing;  // /dev/null
    int report;
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The sessions' programs find themselves in /proc by their process ids
    // (LeakSanitizer's threads, the launcher's other-instance check).
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) FailChild(plan.report, 0);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) FailChild(plan.report, 1);
    if (plan.root) {
        if (::mount(plan.passwd, "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) FailChild(plan.report, 2);
        if (plan.shadow != nullptr && ::mount(plan.shadow, "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
            FailChild(plan.report, 3);
        }
        if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) FailChild(plan.report, 4);
        if (::mkdir("/run/sshd", 0755) != 0 || ::chmod("/run/sshd", 0755) != 0) FailChild(plan.report, 5);
    }
    ::dup2(plan.nothing, STDIN_FILENO);
    ::dup2(plan.log, STDOUT_FILENO);
    ::dup2(plan.log, STDERR_FILENO);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    FailChild(plan.report, 6);
}

}  // namespace

OpenSshServer::OpenSshServer(const std::string& sshd, const std::string& xauth) : m_sshd(sshd), m_xauth(xauth) {
    if (!Prepare()) return;
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool retry = false;
        if (Start(&retry)) return;
        if (!retry) return;
    }
}

OpenSshServer::~OpenSshServer() {
    Stop();
    if (m_claim >= 0) ::close(m_claim);
}

std::string OpenSshServer::Log() const { return m_folder.Read("sshd.log"); }

bool OpenSshServer::Prepare() {
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) {
        m_unavailable = true;
        m_failure = "user " + std::to_string(::geteuid()) + " has no name, and sshd logs in only named users";
        return false;
    }
    m_user = user->pw_name;
    if (::geteuid() == 0 && !MapsEveryUser()) {
        m_unavailable = true;
        m_failure = "root here is the root of a user namespace that maps no other user, so sshd can't change to "
                    "its privilege-separation user";
        return false;
    }
    for (const char* key : {"host", "user"}) {
        const ProgramRun made = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                            std::string("qv-test-") + key, "-f", m_folder.File(key)},
                                           ProgramErrors::kInOutput);
        if (made.exitCode != 0) {
            m_failure = "ssh-keygen made no " + std::string(key) + " key: " + made.output;
            return false;
        }
    }
    const std::string userKey = m_folder.Read("user.pub");
    const std::string hostKey = m_folder.Read("host.pub");
    m_folder.Write("authorized_keys", userKey);
    // Made before sshd's xauth adds to it, which would say it made it.
    m_folder.Write("session.xauth", "");
    m_folder.Write("known_hosts", std::string(kHostAlias) + " " + hostKey);
    if (::chmod(m_folder.File("authorized_keys").c_str(), 0600) != 0) {
        m_failure = "authorized_keys: " + std::string(std::strerror(errno));
        return false;
    }
    if (::geteuid() == 0) {
        const std::string home = m_folder.File("home");
        if (::mkdir(home.c_str(), 0700) != 0) {
            m_failure = "the sessions' home " + home + ": " + std::string(std::strerror(errno));
            return false;
        }
        m_folder.Write("passwd", PasswdForSessions(m_user, home));
        // No password: "!" would lock the account even for a key.
        m_folder.Write("shadow", m_user + ":*:::::::\n");
    }
    // sshd takes the first number from its offset on that it can bind, below
    // 1000: a claimed number nothing answers on, which a session's display
    // is then checked against.
    const int first = 600 + static_cast<int>(::getpid() % 300);
    for (int number = first; number < first + 100 && m_claim < 0; ++number) {
        const int claim = ClaimDisplayNumber(number);
        if (claim < 0) continue;
        if (DisplayNumberIsFree(number)) {
            m_claim = claim;
            m_display = number;
        } else {
            ::close(claim);
        }
    }
    if (m_claim < 0) {
        m_failure = "no display number from " + std::to_string(first) + " was free for the forwarding";
        return false;
    }
    return true;
}

bool OpenSshServer::Start(bool* retry) {
    m_port = RefusedPort();
    if (m_port == 0) {
        m_failure = "no free loopback port";
        return false;
    }
    std::ostringstream config;
    config << "ListenAddress 127.0.0.1:" << m_port << "\n"
           << "AddressFamily inet\n"
           << "HostKey " << ConfigWord(m_folder.File("host"), false) << "\n"
           << "PidFile none\n"
           << "AuthorizedKeysFile " << ConfigWord(m_folder.File("authorized_keys"), true) << "\n"
           << "AuthenticationMethods publickey\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "HostbasedAuthentication no\n"
           << "GSSAPIAuthentication no\n"
           << "UsePAM no\n"
           << "PermitRootLogin prohibit-password\n"
           << "AllowUsers " << m_user << "\n"
           // The keys lie in a temporary folder below the world-writable
           // /tmp, which the strict modes refuse.
           << "StrictModes no\n"
           << "PermitUserEnvironment no\n"
           << "PermitUserRC no\n"
           << "AllowAgentForwarding no\n"
           << "AllowTcpForwarding no\n"
           << "AllowStreamLocalForwarding no\n"
           << "PermitTunnel no\n"
           << "PermitTTY no\n"
           << "X11Forwarding yes\n"
           << "X11UseLocalhost yes\n"
           << "X11DisplayOffset " << m_display << "\n"
           << "XAuthLocation " << ConfigWord(m_xauth, false) << "\n"
           << "SetEnv " << ConfigWord("XAUTHORITY=" + SessionAuthority(), false) << "\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "UseDNS no\n";
    const std::string configFile = m_folder.Write("sshd_config", config.str());

    const std::string logFile = m_folder.File("sshd.log");
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2] = {-1, -1};
    if (log < 0 || nothing < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        m_failure = "sshd's log: " + std::string(std::strerror(errno));
        for (const int fd : {log, nothing, report[0], report[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return false;
    }
    const bool root = ::geteuid() == 0;
    const std::string passwd = m_folder.File("passwd");
    const std::string shadow = m_folder.File("shadow");
    std::vector<std::string> words = {m_sshd, "-D", "-e", "-f", configFile};
    std::vector<char*> argv = ArgumentVector(words);
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path.data(), nullptr};
    const char* privateShadow = ::access("/etc/shadow", F_OK) == 0 ? shadow.c_str() : nullptr;
    const ChildPlan plan{root, passwd.c_str(), privateShadow, m_sshd.c_str(), argv.data(), envp, log, nothing, report[1]};

    // clone rather than clone3, which seccomp filters (a container's) may
    // refuse outright: a copy of this process, as fork makes, in the new
    // namespaces, its pidfd written where the parent's thread id would go.
    const unsigned long flags = CLONE_NEWPID | CLONE_NEWNS | CLONE_PIDFD | SIGCHLD;
    const long pid = ::syscall(SYS_clone, flags, nullptr, &m_process, nullptr, nullptr);
    if (pid == 0) RunChild(plan);
    const int cloneError = errno;
    ::close(log);
    ::close(nothing);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        m_process = -1;
        m_unavailable = true;
        m_failure = "sshd runs as the first process of process and mount namespaces of its own, which the system "
                    "refused: " + std::string(std::strerror(cloneError));
        return false;
    }
    m_pid = static_cast<int>(pid);
    ChildFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        Stop();
        m_unavailable = failure.step != 6;  // the system refused a mount
        m_failure = std::string("could not ") + kSteps[failure.step] + ": " + std::strerror(failure.error);
        return false;
    }

    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(m_port) + ".";
    const auto ended = [&] {
        pollfd process{m_process, POLLIN, 0};
        return ::poll(&process, 1, 0) == 1;
    };
    // A loaded machine may take a while to start it.
    WaitFor([&] { return Log().find(listening) != std::string::npos || ended(); }, std::chrono::seconds(60));
    if (Log().find(listening) != std::string::npos && !ended()) return true;
    const std::string written = Log();
    Stop();
    *retry = written.find("Address already in use") != std::string::npos;
    m_failure = "sshd did not listen on 127.0.0.1 port " + std::to_string(m_port) + ":\n" + written;
    return false;
}

void OpenSshServer::Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    pollfd process{m_process, POLLIN, 0};
    if (m_process < 0 || ::poll(&process, 1, 10000) != 1) ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    if (m_process >= 0) ::close(m_process);
    m_pid = 0;
    m_process = -1;
}

std::vector<std::string> OpenSshServer::ClientArguments(X11Forwarding forwarding, const std::string& command) const {
    const std::vector<std::string> options = {
        "BatchMode=yes",
        "StrictHostKeyChecking=yes",
        std::string("HostKeyAlias=") + kHostAlias,
        "UserKnownHostsFile=" + ConfigWord(m_folder.File("known_hosts"), true),
        "GlobalKnownHostsFile=/dev/null",
        "CheckHostIP=no",
        "UpdateHostKeys=no",
        "IdentityAgent=none",
        "IdentitiesOnly=yes",
        "IdentityFile=" + ConfigWord(m_folder.File("user"), true),
        "PreferredAuthentications=publickey",
        "XAuthLocation=" + ConfigWord(m_xauth, false),
        "ConnectTimeout=60",
    };
    std::vector<std::string> argv = {"ssh", "-F", "none", "-T", "-p", std::to_string(m_port), "-l", m_user};
    for (const std::string& option : options) argv.insert(argv.end(), {"-o", option});
    if (forwarding == X11Forwarding::kTrusted) {
        argv.push_back("-Y");
    } else {
        argv.insert(argv.end(), {"-o", "ForwardX11Trusted=no", "-X"});
    }
    argv.insert(argv.end(), {"127.0.0.1", command});
    return argv;
}

}  // namespace qvtest
