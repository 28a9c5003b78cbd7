#include "Platform/WinCompat/ui/DisplayAddress.h"
#include "Platform/WinCompat/ui/DisplayProbe.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Testing/Support/RefusedPort.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/UnopenedDisplay.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XauthorityFile.h"
#include "Testing/Support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Xlib's opening, the oracle of the display tests. Declared here rather
// than through <X11/Xlib.h>, whose macros (None, Bool, True) would reach
// every test of this unity build.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

namespace {

using qvui::DisplayAnswer;

enum class Quit { kNone, kBefore, kOnceConnected };

// The opening of a display ends within its bound whatever the display does,
// and at once on a quit request, before or during the wait; one that came
// before makes no connection at all.
TEST(DisplayProbeTest, EndsWithinItsBoundOrAtAQuitRequest) {
    constexpr int kHangGuard = 60000;
    const struct {
        const char* name;
        bool stalled;  // else a display no server answers
        int boundMs;
        Quit quit;
        DisplayAnswer answer;
        std::string reason;
    } cases[] = {
        {"no server", false, kHangGuard, Quit::kNone, DisplayAnswer::kNotOpened,
         "no X server accepted the connection"},
        {"a server that never answers", true, 300, Quit::kNone, DisplayAnswer::kNotOpened,
         "the X server did not answer within 300 ms"},
        {"a quit request while it waits", true, kHangGuard, Quit::kOnceConnected, DisplayAnswer::kQuitRequested, ""},
        {"a quit request before", true, kHangGuard, Quit::kBefore, DisplayAnswer::kQuitRequested, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::StalledDisplay stalled;
        ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
        const std::string display = c.stalled ? stalled.Name() : qvtest::UnopenedDisplay();
        ASSERT_FALSE(display.empty()) << "no free display number";
        if (c.quit != Quit::kNone) UiCloseOnQuitRequest(nullptr);
        if (c.quit == Quit::kBefore) {
            ASSERT_EQ(raise(SIGTERM), 0);
        }
        std::thread asker;
        if (c.quit == Quit::kOnceConnected) {
            asker = std::thread([&] {
                if (stalled.WaitForClient(std::chrono::milliseconds(kHangGuard))) raise(SIGTERM);
            });
        }
        std::string reason;
        EXPECT_EQ(qvui::ProbeDisplay(display, c.boundMs, &reason), c.answer);
        EXPECT_EQ(reason, c.reason);
        if (asker.joinable()) asker.join();
        if (c.quit == Quit::kBefore) {
            EXPECT_FALSE(stalled.WaitForClient(std::chrono::milliseconds(0))) << "a connection after the request";
        }
        if (c.quit != Quit::kNone) {
            EXPECT_TRUE(UiTakeQuitRequest());
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
        }
    }
}

// Whether XOpenDisplay opens the display with XAUTHORITY naming `xauthority`.
bool XlibOpens(const std::string& display, const std::string& xauthority) {
    setenv("XAUTHORITY", xauthority.c_str(), 1);
    _XDisplay* opened = XOpenDisplay(display.c_str());
    unsetenv("XAUTHORITY");
    if (opened == nullptr) return false;
    XCloseDisplay(opened);
    return true;
}

// Whether the window layer opens the display with XAUTHORITY naming
// `xauthority`: a program's start (the probe, then SDL) in a process of its
// own, as Gatehouse and Courier make it. `said` gets its refusal.
bool LayerOpens(const std::string& display, const std::string& xauthority, const qvtest::TempDir& dir,
                std::string* said) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string line = *entry;
        if (line.rfind("QV_UI_", 0) != 0 && line.rfind("DISPLAY=", 0) != 0 && line.rfind("XAUTHORITY=", 0) != 0 &&
            line.rfind("LSAN_OPTIONS=", 0) != 0)
            environment.push_back(line);
    }
    // Under LeakSanitizer its list of suppressions would follow the line.
    environment.push_back("LSAN_OPTIONS=print_suppressions=0");
    environment.push_back("QV_UI_BACKEND=sdl");
    environment.push_back("DISPLAY=" + display);
    environment.push_back("XAUTHORITY=" + xauthority);
    std::vector<char*> envp;
    for (std::string& line : environment) envp.push_back(line.data());
    envp.push_back(nullptr);
    const std::string errors = dir.File("opening.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(QV_UI_DISPLAY_OPENING_PROGRAM), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, QV_UI_DISPLAY_OPENING_PROGRAM, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        *said = "not started";
        return false;
    }
    // Generous: the program ends within the display's bound of 5 s.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd wait{process, POLLIN, 0};
    if (process < 0 || poll(&wait, 1, 60000) != 1) kill(pid, SIGKILL);
    if (process >= 0) close(process);
    int status = 0;
    waitpid(pid, &status, 0);
    *said = dir.Read("opening.err");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HasIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// The display names Xlib takes, and some it refuses, on X servers of the
// test's own: the window layer's opening (the probe, then SDL) opens
// exactly those XOpenDisplay opens, on the same authorization file.
TEST(DisplayProbeTest, OpensEveryDisplayXlibOpensAndNoOther) {
    qvtest::TempDir dir;
    const std::string cookie = "0123456789abcdef";
    const std::string serverAuth = dir.Write("server.auth", qvtest::LocalCookieEntry(0, cookie));
    const qvtest::XvfbDisplay plain({"-listen", "tcp"});
    const qvtest::XvfbDisplay tcpOnly({"-nolisten", "unix", "-nolisten", "local", "-listen", "tcp"});
    const qvtest::XvfbDisplay cookieServer({"-listen", "tcp", "-auth", serverAuth});
    ASSERT_GE(plain.Number(), 0) << "Xvfb did not start";
    ASSERT_GE(tcpOnly.Number(), 0) << "Xvfb did not start";
    ASSERT_GE(cookieServer.Number(), 0) << "Xvfb did not start";
    const std::string n = std::to_string(plain.Number());
    const std::string t = std::to_string(tcpOnly.Number());
    const std::string a = std::to_string(cookieServer.Number());
    const std::string noAuth = dir.Write("none.auth", "");
    const std::string right = dir.Write("right.auth", qvtest::LocalCookieEntry(cookieServer.Number(), cookie));
    const std::string wrong =
        dir.Write("wrong.auth", qvtest::LocalCookieEntry(cookieServer.Number(), "fedcba9876543210"));
    // A loopback peer is the machine itself (family Local): an entry by the
    // loopback's address is not Xlib's.
    const std::string byAddress =
        dir.Write("address.auth", qvtest::XauthorityEntry(qvtest::kXauthFamilyInternet, std::string("\x7f\0\0\x01", 4),
                                                          a, "MIT-MAGIC-COOKIE-1", cookie));
    // An entry of a kind the probe does not send: Xlib sends it, the
    // server refuses it.
    const std::string xdm = dir.Write(
        "xdm.auth", qvtest::XauthorityEntry(qvtest::kXauthFamilyLocal, qvtest::LocalHostName(), a,
                                            "XDM-AUTHORIZATION-1", std::string(16, '\x5a')));
    const bool v6 = HasIpv6Loopback();
    const struct {
        std::string display;
        std::string xauthority;
        bool needsV6;
        bool opens;
    } cases[] = {
        {":" + n, noAuth, false, true},
        {":" + n + ".0", noAuth, false, true},
        {"unix:" + n, noAuth, false, true},
        {"unix/:" + n, noAuth, false, true},
        {"unix/unix:" + n, noAuth, false, true},
        {"tcp/127.0.0.1:" + n, noAuth, false, true},
        {"inet/127.0.0.1:" + n, noAuth, false, true},
        {"127.0.0.1:" + n, noAuth, false, true},
        {"localhost:" + n, noAuth, false, true},
        {"[::1]:" + n, noAuth, true, true},
        {"inet6/[::1]:" + n, noAuth, true, true},
        {":" + n + ".1", noAuth, false, false},      // no such screen
        {":" + n + ".0x", noAuth, false, false},     // no whole screen number
        {"tcp/:" + n, noAuth, false, false},         // TCP is for a host
        {"decnet/127.0.0.1:" + n, noAuth, false, false},
        {"127.0.0.1:" + n + "x", noAuth, false, false},
        {":" + t, noAuth, false, true},              // TCP on localhost when no local socket takes it
        {"unix:" + t, noAuth, false, false},
        {"unix/:" + t, noAuth, false, false},
        {"127.0.0.1:" + t, noAuth, false, true},
        {":" + a, right, false, true},
        {"127.0.0.1:" + a, right, false, true},
        {"[::1]:" + a, right, true, true},
        {":" + a, wrong, false, false},
        {":" + a, noAuth, false, false},
        {"127.0.0.1:" + a, byAddress, false, false},
        {":" + a, xdm, false, false},
        {":" + a, dir.File("missing.auth"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display + " with " + c.xauthority.substr(c.xauthority.rfind('/') + 1));
        if (c.needsV6 && !v6) {
            std::printf("| %s | skipped: no IPv6 on the loopback |\n", c.display.c_str());
            continue;
        }
        const bool xlib = XlibOpens(c.display, c.xauthority);
        std::string said;
        const auto started = std::chrono::steady_clock::now();
        const bool layer = LayerOpens(c.display, c.xauthority, dir, &said);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 started);
        std::printf("| %s | %s | Xlib %d | layer %d | %lld ms |\n", c.display.c_str(),
                    c.xauthority.substr(c.xauthority.rfind('/') + 1).c_str(), xlib, layer,
                    static_cast<long long>(took.count()));
        EXPECT_EQ(xlib, c.opens);
        EXPECT_EQ(layer, xlib) << said;
        // A refusal is the program's one line: the server's own reason never
        // reaches standard error, unless the file's entry is one only Xlib
        // sends, which Xlib then does.
        if (!layer && c.xauthority != xdm) {
            EXPECT_EQ(said, "DisplayOpening cannot open the display '" + c.display +
                                "': set DISPLAY to a display that runs, or run it without a window with "
                                "QV_UI_BACKEND=headless\n");
        }
    }
}

// A lookup that gives the test's own addresses, or waits until the test
// releases it.
class LookupStandIn {
public:
    explicit LookupStandIn(std::vector<qvui::LookedUpAddress> addresses) : m_state(std::make_shared<State>()) {
        m_state->addresses = std::move(addresses);
    }
    ~LookupStandIn() {
        Release();
        qvui::SetDisplayLookupForTesting({});
        // A lookup the probe gave up on ends before the test does.
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_state->running == 0; });
    }
    // The lookups wait until Release, or `delay` at most.
    void Hold(std::chrono::milliseconds delay) { m_state->delay = delay; }
    void Install() {
        qvui::SetDisplayLookupForTesting([state = m_state](const std::string&, unsigned short, bool,
                                                           std::vector<qvui::LookedUpAddress>* addresses) {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->running;
            ++state->started;
            state->changed.notify_all();
            state->changed.wait_for(lock, state->delay, [&] { return state->released; });
            *addresses = state->addresses;
            --state->running;
            state->changed.notify_all();
            return !addresses->empty();
        });
    }
    bool WaitForStart() {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_state->started > 0; });
    }
    bool Running() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->running > 0;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<qvui::LookedUpAddress> addresses;
        std::chrono::milliseconds delay{0};
        bool released = false;
        int running = 0;
        int started = 0;
    };
    std::shared_ptr<State> m_state;
};

qvui::LookedUpAddress LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    return {AF_INET, SOCK_STREAM, 0, std::vector<unsigned char>(bytes, bytes + sizeof address)};
}

// A host name's addresses are tried in turn within the bound: one that
// refuses gives way to the next, as in Xlib, whichever the list holds.
TEST(DisplayProbeTest, TriesEachAddressOfAHostInTurn) {
    const qvtest::XvfbDisplay server({"-listen", "tcp"});
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const uint16_t refused = qvtest::RefusedPort();
    ASSERT_NE(refused, 0);
    const int served = 6000 + server.Number();
    const std::string host = "twice.invalid:" + std::to_string(server.Number());
    const struct {
        const char* name;
        std::vector<qvui::LookedUpAddress> addresses;
        DisplayAnswer answer;
    } cases[] = {
        {"the first refuses, the second answers", {LoopbackAddress(refused), LoopbackAddress(served)},
         DisplayAnswer::kAnswered},
        {"the only one refuses", {LoopbackAddress(refused)}, DisplayAnswer::kNotOpened},
        {"none", {}, DisplayAnswer::kNotOpened},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LookupStandIn lookup(c.addresses);
        lookup.Install();
        std::string reason;
        EXPECT_EQ(qvui::ProbeDisplay(host, 60000, &reason), c.answer) << reason;
    }
    // Xlib on the address that answers, the oracle of the first case.
    EXPECT_TRUE(XlibOpens("127.0.0.1:" + std::to_string(server.Number()), "/nonexistent"));
}

// The host name's lookup is not charged to the bound: a lookup that takes
// longer than the bound still reaches a server that answers at once. A
// quit request during a lookup that never ends ends the probe at once,
// leaving the lookup to its thread.
TEST(DisplayProbeTest, TheLookupIsNotChargedToTheBoundAndAQuitRequestEndsIt) {
    const qvtest::XvfbDisplay server({"-listen", "tcp"});
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string host = "slow.invalid:" + std::to_string(server.Number());
    {
        LookupStandIn lookup({LoopbackAddress(6000 + server.Number())});
        // A resolver that answers after twice the bound.
        lookup.Hold(std::chrono::milliseconds(600));
        lookup.Install();
        std::string reason;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(qvui::ProbeDisplay(host, 300, &reason), DisplayAnswer::kAnswered) << reason;
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
    }
    {
        LookupStandIn lookup({LoopbackAddress(6000 + server.Number())});
        lookup.Hold(std::chrono::minutes(10));
        lookup.Install();
        UiCloseOnQuitRequest(nullptr);
        std::chrono::steady_clock::time_point asked;
        std::thread asker([&] {
            if (lookup.WaitForStart()) {
                asked = std::chrono::steady_clock::now();
                raise(SIGTERM);
            }
        });
        std::string reason;
        EXPECT_EQ(qvui::ProbeDisplay(host, 60000, &reason), DisplayAnswer::kQuitRequested) << reason;
        const auto ended = std::chrono::steady_clock::now();
        asker.join();
        EXPECT_TRUE(lookup.Running()) << "the probe waited for the lookup";
        std::printf("| a quit request during a lookup | probe ended %lld ms after it |\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count()));
        EXPECT_TRUE(UiTakeQuitRequest());
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
    }
}

// A stand-in X server on a loopback port of its own: it takes one
// connection, reads the setup request's header and answers with `answer`,
// then keeps the connection until the client closes it (or closes it at
// once with `closeAfter`).
class AnsweringServer {
public:
    AnsweringServer(std::string answer, bool closeAfter) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_listener, 4) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, answer = std::move(answer), closeAfter] {
            const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char header[12];
            size_t got = 0;
            for (ssize_t now = 1; got < sizeof header && now > 0; got += static_cast<size_t>(std::max<ssize_t>(now, 0)))
                now = recv(client, header + got, sizeof header - got, 0);
            const ssize_t sent = send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            (void)sent;
            if (!closeAfter) {
                char rest[256];
                while (recv(client, rest, sizeof rest, 0) > 0) {
                }
            }
            close(client);
        });
    }
    ~AnsweringServer() {
        if (m_listener >= 0) shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) close(m_listener);
    }
    AnsweringServer(const AnsweringServer&) = delete;
    AnsweringServer& operator=(const AnsweringServer&) = delete;

    int Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

// An answer to the setup request: its status byte, the byte after it, and
// `data` in 4-byte units after the 8-byte header.
std::string SetupAnswer(char status, char second, std::string data) {
    data.resize((data.size() + 3) / 4 * 4, '\0');
    const size_t units = data.size() / 4;
    return std::string{status, second, 11, 0, 0, 0, static_cast<char>(units & 0xff), static_cast<char>(units >> 8)} +
           data;
}

// A server that refuses the connection (Failed or Authenticate) gives its
// reason in the probe's clause, whatever it holds around it, so that Xlib,
// which would write it to standard error, is never asked; Success is an
// answer.
TEST(DisplayProbeTest, AServerThatRefusesTheConnectionGivesItsReason) {
    const std::string cookie = "Invalid MIT-MAGIC-COOKIE-1 key";
    const std::string clients = "Maximum number of clients reached\n";
    const std::string refused = "the X server refused the connection";
    const struct {
        const char* name;
        std::string answer;
        bool closeAfter;
        DisplayAnswer expected;
        std::string reason;
    } cases[] = {
        {"Failed", SetupAnswer(0, static_cast<char>(cookie.size()), cookie), false, DisplayAnswer::kNotOpened,
         refused + ": " + cookie},
        {"Failed with a line feed, then closed", SetupAnswer(0, static_cast<char>(clients.size()), clients), true,
         DisplayAnswer::kNotOpened, refused + ": Maximum number of clients reached"},
        {"Authenticate", SetupAnswer(2, 0, "Authentication needed"), false, DisplayAnswer::kNotOpened,
         refused + ": Authentication needed"},
        {"Failed cut short", std::string{0, 30, 11}, true, DisplayAnswer::kNotOpened, refused},
        {"Success", SetupAnswer(1, 0, std::string(32, '\0')), false, DisplayAnswer::kAnswered, ""},
    };
    // No authorization file: the probe sends none, as Xlib would.
    setenv("XAUTHORITY", "/nonexistent", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringServer server(c.answer, c.closeAfter);
        ASSERT_NE(server.Port(), 0);
        LookupStandIn lookup({LoopbackAddress(server.Port())});
        lookup.Install();
        std::string reason;
        EXPECT_EQ(qvui::ProbeDisplay("refusing.invalid:0", 60000, &reason), c.expected);
        EXPECT_EQ(reason, c.reason);
    }
    unsetenv("XAUTHORITY");
}

// The host name's lookup runs on a thread that takes the fault signals, so
// that a fault in the resolver reaches the crash handling, and none of the
// program's others.
TEST(DisplayProbeTest, TheLookupThreadTakesTheFaultSignalsOnly) {
    sigset_t mask;
    sigemptyset(&mask);
    qvui::SetDisplayLookupForTesting(
        [&mask](const std::string&, unsigned short, bool, std::vector<qvui::LookedUpAddress>*) {
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            return false;
        });
    std::string reason;
    EXPECT_EQ(qvui::ProbeDisplay("mask.invalid:0", 60000, &reason), DisplayAnswer::kNotOpened);
    qvui::SetDisplayLookupForTesting({});
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
        EXPECT_EQ(sigismember(&mask, fault), 0) << strsignal(fault);
    }
    for (const int other : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE, SIGUSR1}) {
        EXPECT_EQ(sigismember(&mask, other), 1) << strsignal(other);
    }
}

// A step of the opening on a thread of its own (SDL's, which may wait for
// an X server for good) ends for its caller when it returns, when it has
// used no processor time for the silence bound, or at a quit request; a step
// that keeps working, as over a slow link that answers, is never cut by
// the bound however long it takes.
TEST(DisplayProbeTest, AStepOnItsOwnThreadEndsAtItsEndItsSilenceOrAQuitRequest) {
    enum class Kind { kReturns, kWaitsForGood, kWorksOn };
    constexpr int kBound = 1000;
    const struct {
        const char* name;
        Kind kind;
        int silenceMs;
        bool quit;
        qvui::StepEnd end;
    } cases[] = {
        {"a step that returns", Kind::kReturns, kBound, false, qvui::StepEnd::kEnded},
        {"a step that waits for good", Kind::kWaitsForGood, kBound, false, qvui::StepEnd::kSilent},
        {"a step that works on for three bounds", Kind::kWorksOn, kBound, false, qvui::StepEnd::kEnded},
        {"a quit request while a step waits", Kind::kWaitsForGood, 600000, true, qvui::StepEnd::kQuitRequested},
        {"a quit request while a step waits without a bound", Kind::kWaitsForGood, -1, true,
         qvui::StepEnd::kQuitRequested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the step shares with the test; a step given up on releases it
        // when the test lets it go.
        struct Shared {
            std::mutex mutex;
            std::condition_variable changed;
            bool started = false;
            bool released = false;
            bool returned = false;
        };
        auto shared = std::make_shared<Shared>();
        const Kind kind = c.kind;
        auto step = [shared, kind] {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->started = true;
            shared->changed.notify_all();
            if (kind == Kind::kWaitsForGood) shared->changed.wait(lock, [&] { return shared->released; });
            if (kind == Kind::kWorksOn) {
                // A slow server's answers, one every 50 ms, each a little work.
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kBound);
                while (!shared->released && std::chrono::steady_clock::now() < end) {
                    shared->changed.wait_for(lock, std::chrono::milliseconds(50));
                    volatile unsigned sum = 0;
                    for (unsigned i = 0; i < 100000; ++i) sum = sum + i;
                }
            }
            shared->returned = true;
        };
        if (c.quit) UiCloseOnQuitRequest(nullptr);
        std::chrono::steady_clock::time_point asked;
        std::thread asker;
        if (c.quit) {
            asker = std::thread([&] {
                std::unique_lock<std::mutex> lock(shared->mutex);
                if (shared->changed.wait_for(lock, std::chrono::seconds(60), [&] { return shared->started; })) {
                    asked = std::chrono::steady_clock::now();
                    raise(SIGTERM);
                }
            });
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(qvui::RunOnItsOwnThread(step, c.silenceMs), c.end);
        const auto ended = std::chrono::steady_clock::now();
        if (asker.joinable()) asker.join();
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            EXPECT_EQ(shared->returned, c.end == qvui::StepEnd::kEnded);
            shared->released = true;
            shared->changed.notify_all();
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);
        std::printf("| %s | ended after %lld ms |\n", c.name, static_cast<long long>(took.count()));
        if (c.kind == Kind::kWorksOn || c.end == qvui::StepEnd::kSilent) {
            EXPECT_GE(took, std::chrono::milliseconds(c.kind == Kind::kWorksOn ? 3 * kBound : kBound));
        }
        if (c.quit) {
            std::printf("| %s | ended %lld ms after the request |\n", c.name,
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count()));
            EXPECT_TRUE(UiTakeQuitRequest());
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
        }
    }
}

// Where the exit handler of the child below says that exit() tore down.
int g_teardownReport = -1;

// A program that ends while a step the layer gave up on is still under way
// ends with the status exit() was given and its buffered output written,
// but exit()'s teardown (an exit handler registered before the give-up
// stands for the rest: static destructors, the libraries' own destructors)
// never runs beneath that step's thread. A program whose step ended goes
// through the whole of exit().
TEST(DisplayProbeTest, AProgramEndingWhileAStepGivenUpOnRunsEndsWithItsStatusAndNoTeardown) {
    const struct {
        const char* name;
        bool stepWaitsForGood;
        const char* teardown;  // what the exit handler wrote
    } cases[] = {
        {"a step given up on, still under way", true, ""},
        {"a step that ended", false, "torn down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int output[2];
        int report[2];
        ASSERT_EQ(pipe(output), 0);
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(output[0]);
            close(report[0]);
            if (dup2(output[1], STDOUT_FILENO) < 0) _exit(90);
            g_teardownReport = report[1];
            std::atexit([] {
                const ssize_t written = write(g_teardownReport, "torn down", 9);
                (void)written;
            });
            // Held in stdio's buffer (a pipe is not a terminal) until a flush.
            std::printf("buffered");
            const bool waitsForGood = c.stepWaitsForGood;
            const qvui::StepEnd end = qvui::RunOnItsOwnThread(
                [waitsForGood] {
                    if (waitsForGood) {
                        for (;;) pause();
                    }
                },
                /*silenceMs=*/100);
            if (end != (waitsForGood ? qvui::StepEnd::kSilent : qvui::StepEnd::kEnded)) _exit(91);
            std::exit(7);
        }
        close(output[1]);
        close(report[1]);
        const auto readAll = [](int fd) {
            std::string text;
            char buffer[256];
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
            close(fd);
            return text;
        };
        const std::string written = readAll(output[0]);
        const std::string teardown = readAll(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(written, "buffered");
        EXPECT_EQ(teardown, c.teardown);
    }
}

}  // namespace
