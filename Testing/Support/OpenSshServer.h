#pragma once
// OpenSSH's server (sshd) for one test, and the client's command line that
// reaches it, so that a test sees what a player sees through `ssh -X` and
// `ssh -Y`. The server listens on 127.0.0.1, on a port the kernel had free
// (another run's server never answers in its place: the client checks the
// host key made for this one), forwards X11 on a display number claimed
// among all runs on the machine as UnopenedDisplay does, and logs in only
// the user running the test, by a key made for it (ssh-keygen). Its folder
// holds the keys, the configuration, the client's known hosts and the X
// authority file sshd's xauth writes for a session (sshd's SetEnv
// XAUTHORITY), so nothing lands in the user's home; a session's command
// gets sshd's clean environment with DISPLAY and XAUTHORITY added.
//
// sshd runs in the foreground (-D -e, its log in a file) as the first
// process of a process namespace of its own, with that namespace's /proc in
// a mount namespace of its own: when it ends, every session and every
// program a session started ends with it. As root it needs its
// privilege-separation user `sshd` and a root-owned /run/sshd, which it gets
// in that mount namespace (a copy of /etc/passwd with the user added, a
// private /run, and an /etc/shadow where root has no password, as a locked
// one would refuse even a key), so the machine is left as it was; that
// /etc/passwd also gives the user a home in the server's folder and /bin/sh
// as the shell, so a session runs its command without the user's start-up
// files. As any other user it runs unprivileged. The server is ended (SIGTERM, then
// SIGKILL after 10 s) and reaped with the object. One thread at a time.

#include "Testing/Support/TempDir.h"

#include <string>
#include <vector>

namespace qvtest {

enum class X11Forwarding {
    kTrusted,    // ssh -Y
    kUntrusted,  // ssh -o ForwardX11Trusted=no -X
};

class OpenSshServer {
public:
    // Starts `sshd` (an absolute path), with `xauth` (an absolute path) as
    // the xauth of its sessions.
    OpenSshServer(const std::string& sshd, const std::string& xauth);
    ~OpenSshServer();
    OpenSshServer(const OpenSshServer&) = delete;
    OpenSshServer& operator=(const OpenSshServer&) = delete;

    // Empty while the server listens; else why it does not.
    const std::string& Failure() const { return m_failure; }
    // Whether the machine can't run it (it refuses the namespaces, or the
    // user has no name): a test skips then, saying `Failure()`.
    bool Unavailable() const { return m_unavailable; }

    int Port() const { return m_port; }
    // The X11 display number a session gets ("localhost:<n>.0").
    int DisplayNumber() const { return m_display; }
    // What sshd has logged so far.
    std::string Log() const;
    // The X authority file sshd's xauth writes a session's cookie into.
    std::string SessionAuthority() const { return m_folder.File("session.xauth"); }

    // The ssh client's argument vector that runs `command` (a line for the
    // user's shell there) in a session of this server with `forwarding`,
    // without a terminal. The client reads no configuration file and no
    // agent, and takes the server only by its host key. Its environment is
    // the caller's: DISPLAY and XAUTHORITY name the display it forwards.
    std::vector<std::string> ClientArguments(X11Forwarding forwarding, const std::string& command) const;

private:
    bool Prepare();
    // Starts sshd on a free port; false with `retry` when another process
    // took the port first.
    bool Start(bool* retry);
    void Stop();

    TempDir m_folder;
    std::string m_sshd;
    std::string m_xauth;
    std::string m_user;
    std::string m_failure;
    bool m_unavailable = false;
    int m_port = 0;
    int m_display = -1;
    int m_claim = -1;    // holds the display number's claim
    int m_pid = 0;
    int m_process = -1;  // sshd's pidfd
};

}  // namespace qvtest
