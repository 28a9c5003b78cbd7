// The display's opening within a bound: the display's socket found and
// connected as libxcb does it, X11's connection setup request with the
// authorization libxcb would send, the answer watched by the caller's poll
// together with the bound and the quit requests, a refusal read for its
// reason; the host name's lookup and SDL's own opening each run on a thread
// of their own, watched by the same poll.

#include "Platform/WinCompat/ui/DisplayProbe.h"

#include "Platform/WinCompat/ui/DisplayAddress.h"
#include "Platform/WinCompat/ui/Internal.h"
#include "Platform/WinCompat/ui/UiLayer.h"

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qvui {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kX11TcpPort = 6000;
constexpr char kMagicCookie[] = "MIT-MAGIC-COOKIE-1";
constexpr char kXdmAuthorization[] = "XDM-AUTHORIZATION-1";
// The address families of an authorization entry (X11/X.h's FamilyInternet
// and FamilyInternet6; Xauth.h gives FamilyLocal).
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;
// The first byte of a refusing answer to the connection setup request
// (Success is 1), and how much of its reason is read.
constexpr unsigned char kSetupFailed = 0;
constexpr unsigned char kSetupAuthenticate = 2;
constexpr size_t kMaximumReason = 1024;

std::mutex g_lookupMutex;
DisplayLookup g_lookup;

// Waits for `events` on `fd` (none for a negative one) until the deadline
// (none when null) or a quit request: 1 ready, 0 at the deadline, -1 for a
// quit request.
int WaitFor(int fd, short events, const Clock::time_point* deadline) {
    for (;;) {
        // The request descriptor is emptied before the look, so a request
        // after the look leaves it readable for the poll below.
        const int requests = QuitRequestHandle();
        if (requests >= 0) {
            uint64_t count = 0;
            const ssize_t emptied = read(requests, &count, sizeof count);
            (void)emptied;  // nothing to read: nothing came
        }
        if (UiQuitRequested()) return -1;
        int timeout = -1;
        if (deadline != nullptr) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return 0;
            timeout = static_cast<int>(left.count());
        }
        pollfd waits[2] = {{fd, events, 0}, {requests, POLLIN, 0}};
        const int ready = poll(waits, 2, timeout);
        if (ready > 0 && waits[0].revents != 0) return 1;
    }
}

enum class Step { kDone, kFailed, kTimedOut, kQuit };

Step FromWait(int waited) { return waited < 0 ? Step::kQuit : Step::kTimedOut; }

// A local socket, abstract or a file: connected at once or not at all. A
// full backlog (EAGAIN) is tried again until the deadline, as libxcb's
// blocking connect would wait there. kFailed leaves the error in `error`.
Step ConnectUnix(const std::string& path, bool abstract, Clock::time_point deadline, int* fd, int* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof address.sun_path) {
        *error = ENAMETOOLONG;
        return Step::kFailed;
    }
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const socklen_t length = abstract ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())
                                      : static_cast<socklen_t>(sizeof address);
    for (;;) {
        *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (*fd < 0) {
            *error = errno;
            return Step::kFailed;
        }
        if (connect(*fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return Step::kDone;
        *error = errno;
        close(*fd);
        *fd = -1;
        if (*error != EAGAIN) return Step::kFailed;
        const Clock::time_point retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
        const int waited = WaitFor(-1, 0, &retry);
        if (waited < 0) return Step::kQuit;
        if (Clock::now() >= deadline) return Step::kTimedOut;
    }
}

// Each address in turn, as libxcb walks them: one that refuses (at once, or
// later through SO_ERROR) gives way to the next; all within the deadline.
Step ConnectTcp(const std::vector<LookedUpAddress>& addresses, Clock::time_point deadline, int* fd) {
    for (const LookedUpAddress& at : addresses) {
        *fd = socket(at.family, at.type | SOCK_CLOEXEC | SOCK_NONBLOCK, at.protocol);
        if (*fd < 0) continue;
        const auto* address = reinterpret_cast<const sockaddr*>(at.address.data());
        if (connect(*fd, address, static_cast<socklen_t>(at.address.size())) == 0) return Step::kDone;
        if (errno == EINPROGRESS) {
            const int waited = WaitFor(*fd, POLLOUT, &deadline);
            int error = 0;
            socklen_t size = sizeof error;
            if (waited == 1 && getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                return Step::kDone;
            }
            if (waited != 1) {
                close(*fd);
                *fd = -1;
                return FromWait(waited);
            }
        }
        close(*fd);
        *fd = -1;
    }
    return Step::kFailed;
}

bool SystemLookup(const std::string& host, unsigned short port, bool bracketedV6,
                  std::vector<LookedUpAddress>* addresses) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV | (bracketedV6 ? AI_NUMERICHOST : 0);
    hints.ai_family = bracketedV6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(at->ai_addr);
        addresses->push_back({at->ai_family, at->ai_socktype, at->ai_protocol,
                              std::vector<unsigned char>(bytes, bytes + at->ai_addrlen)});
    }
    freeaddrinfo(found);
    return true;
}

// One step's run, shared by its thread and the caller: a caller that gives
// up on it leaves it to the thread, which frees it when the step ends.
// How many steps run on threads of their own have not returned yet.
std::atomic<int> g_stepsUnderWay{0};

// An exit handler: while a step given up on is still under way, the process
// ends here, with the status exit() was given and its streams flushed,
// before the rest of exit() tears down what that step's thread may be using
// inside its library (libX11's and SDL's ELF destructors in particular,
// which free the locks and tables an opening in progress takes). Registered
// at each give-up (GiveUpOnTheStep), so it runs before every handler and
// static destructor registered up to then. What is registered later runs
// first, and a step given up on uses none of it: the thread touches only
// what it shares with its step (StepRun, the step's own objects, on the
// heap), the libraries it is inside, and the window layer's namespace-scope
// objects, built as the layer was loaded; and once the layer gave up on the
// display, its X error handlers neither log nor end the program
// (GiveUpOnTheDisplay). The main thread's way out (main's return) destroys
// only its own objects before exit() runs this.
void EndWhileAStepIsUnderWay(int status, void*) {
    if (g_stepsUnderWay.load() == 0) return;
    std::fflush(nullptr);
    _exit(status);
}

void GiveUpOnTheStep() { on_exit(&EndWhileAStepIsUnderWay, nullptr); }

struct StepRun {
    ~StepRun() {
        if (wake >= 0) close(wake);
    }
    std::mutex mutex;
    bool ended = false;
    int wake = -1;  // written once the step ended
};

// The processor time a thread's clock shows (0 when it cannot be read: a
// thread that ended).
Clock::duration ProcessorTime(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// How often a silence bound looks at the step's processor clock.
constexpr auto kSilenceLook = std::chrono::milliseconds(250);

// Looks the host up on a thread of its own, watched here together with the
// quit requests: kDone, kFailed (no address) or kQuit. The lookup itself
// has no bound of the probe's own; the resolver's time-outs end it.
Step LookUp(const std::string& host, unsigned short port, bool bracketedV6, std::vector<LookedUpAddress>* addresses) {
    DisplayLookup lookup;
    {
        std::lock_guard<std::mutex> guard(g_lookupMutex);
        lookup = g_lookup;
    }
    if (!lookup) lookup = SystemLookup;
    struct Found {
        bool any = false;
        std::vector<LookedUpAddress> addresses;
    };
    auto found = std::make_shared<Found>();
    const StepEnd end = RunOnItsOwnThread(
        [found, lookup, host, port, bracketedV6] { found->any = lookup(host, port, bracketedV6, &found->addresses); },
        /*silenceMs=*/-1);
    if (end == StepEnd::kQuitRequested) return Step::kQuit;
    *addresses = std::move(found->addresses);
    return found->any ? Step::kDone : Step::kFailed;
}

// A host's TCP connection as libxcb makes it: the protocol, if any, one of
// tcp, inet and inet6; an empty host is "localhost"; "[literal]" a numeric
// IPv6 address. The deadline starts once the name is looked up.
Step ConnectHost(const DisplayName& name, int boundMs, Clock::time_point* deadline, int* fd, std::string* reason) {
    if (name.hasProtocol && name.protocol != "tcp" && name.protocol != "inet" && name.protocol != "inet6") {
        *reason = "its protocol is not known";
        return Step::kFailed;
    }
    std::string host = name.host.empty() ? std::string("localhost") : name.host;
    bool bracketedV6 = false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        bracketedV6 = true;
    }
    const auto port = static_cast<unsigned short>(kX11TcpPort + name.number);
    std::vector<LookedUpAddress> addresses;
    const Step looked = LookUp(host, port, bracketedV6, &addresses);
    if (looked == Step::kFailed) *reason = "its host name was not found";
    if (looked != Step::kDone) return looked;
    *deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    return ConnectTcp(addresses, *deadline, fd);
}

// The display's socket as libxcb finds it: TCP for a host other than
// "unix" (unless the protocol is unix); else the abstract socket, then the
// file, then, for ":n" alone, TCP on localhost.
Step ConnectDisplay(const DisplayName& name, int boundMs, Clock::time_point* deadline, int* fd,
                    std::string* reason) {
    const bool unixProtocol = name.hasProtocol && name.protocol == "unix";
    if (!unixProtocol && !name.host.empty() && name.host != "unix") {
        return ConnectHost(name, boundMs, deadline, fd, reason);
    }
    if (name.hasProtocol && !unixProtocol) {
        *reason = "its protocol is not known";
        return Step::kFailed;
    }
    *deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(name.number);
    int error = 0;
    Step step = ConnectUnix(path, /*abstract=*/true, *deadline, fd, &error);
    // Another failure than a missing or refusing abstract socket ends the
    // opening there, as in libxcb.
    if (step != Step::kFailed || (error != ENOENT && error != ECONNREFUSED)) return step;
    step = ConnectUnix(path, /*abstract=*/false, *deadline, fd, &error);
    if (step != Step::kFailed || name.hasProtocol || !name.host.empty()) return step;
    return ConnectHost(name, boundMs, deadline, fd, reason);
}

std::string Bound(int boundMs) {
    return boundMs % 1000 == 0 ? std::to_string(boundMs / 1000) + " s" : std::to_string(boundMs) + " ms";
}

// The authorization libxcb sends on the connected socket: the best entry
// of XAUTHORITY's file (else ~/.Xauthority) for the peer's address and the
// display number. Only MIT-MAGIC-COOKIE-1 is sent; `other` tells of an
// entry of another kind, which libxcb would send instead.
struct Authorization {
    std::string name;
    std::string data;
    bool other = false;
};

Authorization FindAuthorization(int fd, int number) {
    Authorization found;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        length = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_UNIX) {
            return found;
        }
    }
    // A Unix socket or a loopback peer is the machine itself: family Local
    // with its host name; another peer is named by its address.
    unsigned short family = FamilyLocal;
    const char* address = nullptr;
    size_t addressLength = 0;
    if (peer.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        address = reinterpret_cast<const char*>(v6.s6_addr);
        addressLength = sizeof v6.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            address += 12;
            addressLength = 4;
            uint32_t v4 = 0;
            std::memcpy(&v4, address, sizeof v4);
            if (v4 != htonl(INADDR_LOOPBACK)) family = kFamilyInternet;
        } else if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
            family = kFamilyInternet6;
        }
    } else if (peer.ss_family == AF_INET) {
        const in_addr& v4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
        address = reinterpret_cast<const char*>(&v4.s_addr);
        addressLength = sizeof v4.s_addr;
        if (v4.s_addr != htonl(INADDR_LOOPBACK)) family = kFamilyInternet;
    } else if (peer.ss_family != AF_UNIX) {
        return found;
    }
    char hostName[256];
    if (family == FamilyLocal) {
        if (gethostname(hostName, sizeof hostName) != 0) return found;
        hostName[sizeof hostName - 1] = '\0';
        address = hostName;
        addressLength = std::strlen(hostName);
    }
    const std::string displayNumber = std::to_string(number);
    char* names[] = {const_cast<char*>(kXdmAuthorization), const_cast<char*>(kMagicCookie)};
    int nameLengths[] = {sizeof kXdmAuthorization - 1, sizeof kMagicCookie - 1};
    Xauth* entry = XauGetBestAuthByAddr(family, static_cast<unsigned short>(addressLength), address,
                                        static_cast<unsigned short>(displayNumber.size()), displayNumber.c_str(), 2,
                                        names, nameLengths);
    if (entry == nullptr) return found;
    const std::string name(entry->name, entry->name_length);
    if (name == kMagicCookie && entry->data_length > 0) {
        found.name = name;
        found.data.assign(entry->data, entry->data_length);
    } else if (name != kMagicCookie) {
        found.other = true;
    }
    XauDisposeAuth(entry);
    return found;
}

// X11's connection setup request: little-endian byte order, protocol 11.0,
// the authorization's name and data each padded to four bytes.
std::string SetupRequest(const Authorization& authorization) {
    auto padded = [](std::string text) {
        text.resize((text.size() + 3) / 4 * 4, '\0');
        return text;
    };
    const size_t nameLength = authorization.name.size();
    const size_t dataLength = authorization.data.size();
    std::string request = {'l', 0, 11, 0, 0, 0};
    request += static_cast<char>(nameLength & 0xff);
    request += static_cast<char>(nameLength >> 8);
    request += static_cast<char>(dataLength & 0xff);
    request += static_cast<char>(dataLength >> 8);
    request += std::string(2, '\0');
    return request + padded(authorization.name) + padded(authorization.data);
}

// Sends the whole request within the deadline: 1 sent, 0 not (the deadline
// or a failed send), -1 for a quit request.
int SendAll(int fd, const std::string& request, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t now = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (now > 0) {
            sent += static_cast<size_t>(now);
            continue;
        }
        if (now < 0 && errno != EAGAIN && errno != EINTR) return 0;
        const int waited = WaitFor(fd, POLLOUT, &deadline);
        if (waited != 1) return waited;
    }
    return 1;
}

// Reads up to `size` bytes within the deadline: how many came (fewer when
// the server closed, the deadline passed or the socket failed), -1 for a
// quit request.
ssize_t ReceiveUpTo(int fd, char* into, size_t size, Clock::time_point deadline) {
    size_t got = 0;
    while (got < size) {
        const ssize_t now = recv(fd, into + got, size - got, MSG_DONTWAIT);
        if (now > 0) {
            got += static_cast<size_t>(now);
            continue;
        }
        if (now == 0 || (errno != EAGAIN && errno != EINTR)) break;
        const int waited = WaitFor(fd, POLLIN, &deadline);
        if (waited < 0) return -1;
        if (waited == 0) break;
    }
    return static_cast<ssize_t>(got);
}

// The rest of a refusal whose status byte came: the server's reason, which
// libxcb would write to standard error, goes into `reason` as one clause.
// 1, or -1 for a quit request.
int ReadRefusal(int fd, unsigned char status, Clock::time_point deadline, std::string* reason) {
    // After the status: the reason's length (Failed), the protocol version,
    // and the length of what follows in 4-byte units, in the byte order the
    // request asked for (little-endian).
    char header[7];
    ssize_t got = ReceiveUpTo(fd, header, sizeof header, deadline);
    if (got < 0) return -1;
    std::string text;
    if (got == static_cast<ssize_t>(sizeof header)) {
        const size_t following = (size_t{static_cast<unsigned char>(header[5])} |
                                  size_t{static_cast<unsigned char>(header[6])} << 8) * 4;
        // Failed counts its reason's bytes; Authenticate's reason is all
        // that follows, padded with zero bytes.
        const size_t length = status == kSetupFailed ? static_cast<unsigned char>(header[0]) : following;
        text.resize(std::min(length, kMaximumReason));
        got = ReceiveUpTo(fd, text.data(), text.size(), deadline);
        if (got < 0) return -1;
        text.resize(static_cast<size_t>(got));
    }
    text.resize(std::min(text.size(), text.find('\0')));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    *reason = "the X server refused the connection" + (text.empty() ? std::string() : ": " + text);
    return 1;
}

}  // namespace

bool ParseDisplayName(const std::string& whole, DisplayName* parsed) {
    // strtoul stops at a zero byte, as it would in a C string.
    const std::string name = whole.substr(0, whole.find('\0'));
    DisplayName result;
    std::string rest = name;
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
        result.hasProtocol = true;
        result.protocol = name.substr(0, slash);
        rest = name.substr(slash + 1);
    }
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    result.host = rest.substr(0, colon);
    const char* number = rest.c_str() + colon + 1;
    char* dot = nullptr;
    result.number = static_cast<int>(std::strtoul(number, &dot, 10));
    if (dot == number) return false;
    if (*dot != '\0') {
        if (*dot != '.') return false;
        const char* screen = dot + 1;
        char* end = nullptr;
        result.screen = static_cast<int>(std::strtoul(screen, &end, 10));
        if (end == screen || *end != '\0') return false;
    }
    *parsed = std::move(result);
    return true;
}

void SetDisplayLookupForTesting(DisplayLookup lookup) {
    std::lock_guard<std::mutex> guard(g_lookupMutex);
    g_lookup = std::move(lookup);
}

StepEnd RunOnItsOwnThread(std::function<void()> step, int silenceMs) {
    auto run = std::make_shared<StepRun>();
    run->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool started = false;
    bool clocked = false;
    clockid_t clock{};
    if (run->wake >= 0) {
        // The thread takes the fault signals only: a fault inside it reaches
        // the crash handling; the program's other signals go to its other
        // threads, which serve them.
        sigset_t blocked;
        sigset_t previous;
        sigfillset(&blocked);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, fault);
        pthread_sigmask(SIG_SETMASK, &blocked, &previous);
        g_stepsUnderWay.fetch_add(1);
        try {
            std::thread thread([run, step] {
                step();
                {
                    std::lock_guard<std::mutex> guard(run->mutex);
                    run->ended = true;
                }
                const uint64_t one = 1;
                const ssize_t written = write(run->wake, &one, sizeof one);
                (void)written;  // a full counter is readable already
                g_stepsUnderWay.fetch_sub(1);
            });
            // A thread keeps its handle until it is detached, so the clock is
            // found while the handle is sure to be good.
            clocked = pthread_getcpuclockid(thread.native_handle(), &clock) == 0;
            thread.detach();
            started = true;
        } catch (const std::system_error&) {
            g_stepsUnderWay.fetch_sub(1);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (!started) {
        // No thread to be had: the step runs here, as it would without one.
        step();
        return StepEnd::kEnded;
    }
    // Without the thread's clock the silence is counted from the start.
    Clock::duration used = clocked ? ProcessorTime(clock) : Clock::duration{};
    Clock::time_point lastUse = Clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(run->mutex);
            if (run->ended) return StepEnd::kEnded;
        }
        Clock::time_point look;
        if (silenceMs >= 0) {
            const Clock::time_point now = Clock::now();
            if (const Clock::duration nowUsed = clocked ? ProcessorTime(clock) : used; nowUsed != used) {
                used = nowUsed;
                lastUse = now;
            }
            const Clock::time_point silent = lastUse + std::chrono::milliseconds(silenceMs);
            if (now >= silent) {
                GiveUpOnTheStep();
                return StepEnd::kSilent;
            }
            look = std::min(silent, now + kSilenceLook);
        }
        const int waited = WaitFor(run->wake, POLLIN, silenceMs >= 0 ? &look : nullptr);
        if (waited < 0) {
            GiveUpOnTheStep();
            return StepEnd::kQuitRequested;
        }
        uint64_t count = 0;
        const ssize_t emptied = read(run->wake, &count, sizeof count);
        (void)emptied;  // nothing to read: the look came first
    }
}

DisplayAnswer ProbeDisplay(const std::string& display, int boundMs, std::string* reason, int* connection) {
    // A request that came already ends the start before any connection.
    if (UiQuitRequested()) return DisplayAnswer::kQuitRequested;
    DisplayName name;
    if (!ParseDisplayName(display, &name)) {
        *reason = "its name is no display name";
        return DisplayAnswer::kNotOpened;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    int fd = -1;
    reason->clear();
    switch (ConnectDisplay(name, boundMs, &deadline, &fd, reason)) {
    case Step::kDone:
        break;
    case Step::kFailed:
        if (reason->empty()) *reason = "no X server accepted the connection";
        return DisplayAnswer::kNotOpened;
    case Step::kTimedOut:
        *reason = "the X server did not answer within " + Bound(boundMs);
        return DisplayAnswer::kNotOpened;
    case Step::kQuit:
        reason->clear();
        return DisplayAnswer::kQuitRequested;
    }
    const Authorization authorization = FindAuthorization(fd, name.number);
    DisplayAnswer answer = DisplayAnswer::kNotOpened;
    *reason = "the X server did not answer within " + Bound(boundMs);
    int ready = SendAll(fd, SetupRequest(authorization), deadline);
    bool closed = ready == 0 && Clock::now() < deadline;
    bool refused = false;
    if (ready == 1) {
        ready = WaitFor(fd, POLLIN, &deadline);
        unsigned char first = 0;
        if (ready == 1 && recv(fd, &first, 1, MSG_DONTWAIT) == 1) {
            refused = first == kSetupFailed || first == kSetupAuthenticate;
            if (refused) {
                ready = ReadRefusal(fd, first, deadline, reason);
            } else {
                answer = DisplayAnswer::kAnswered;
                reason->clear();
            }
        } else if (ready == 1) {
            closed = true;
        }
    }
    if ((closed || refused) && authorization.other) {
        // An entry of a kind the probe does not send is Xlib's to send: a
        // server that closed on, or refused, the probe without it is left to
        // Xlib.
        answer = DisplayAnswer::kAnswered;
        reason->clear();
    } else if (closed) {
        *reason = "the X server closed the connection without an answer";
    }
    if (ready < 0) {
        answer = DisplayAnswer::kQuitRequested;
        reason->clear();
    }
    if (answer == DisplayAnswer::kAnswered && connection != nullptr) {
        *connection = fd;
    } else {
        close(fd);
    }
    return answer;
}

}  // namespace qvui
