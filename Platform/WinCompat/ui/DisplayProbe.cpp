// The display's opening within a bound: the X11 connection setup exchanged
// by hand on a non-blocking socket, the caller's poll watching the answer,
// the bound and the quit requests at once.

#include "Platform/WinCompat/ui/DisplayProbe.h"

#include "Platform/WinCompat/ui/Internal.h"
#include "Platform/WinCompat/ui/UiLayer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace qvui {
namespace {

using Clock = std::chrono::steady_clock;

// The X11 connection setup request: little-endian byte order, protocol
// 11.0, no authorization. Any answer (success, failure or a demand to
// authenticate) shows that a server serves the display.
constexpr unsigned char kSetupRequest[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int kX11TcpPort = 6000;

// A display name "[host]:number[.screen]" split; false for another form.
bool SplitDisplay(const std::string& display, std::string* host, unsigned* number) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    *host = display.substr(0, colon);
    const char* first = display.data() + colon + 1;
    const char* last = display.data() + display.size();
    const auto [end, error] = std::from_chars(first, last, *number);
    return error == std::errc() && end != first && (end == last || *end == '.') && *number < 60000;
}

// A connection to the display's socket started, not waited for: -1 with
// errno when none could be made.
int ConnectUnix(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A local connection is made at once or not at all (EAGAIN: a full
    // backlog, a server that does not accept).
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

int ConnectTcp(const std::string& host, unsigned number) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(kX11TcpPort + number);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    for (const addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// The display's socket as Xlib finds it: for a local display the abstract
// name first, then the file; else TCP.
int ConnectDisplay(const std::string& host, unsigned number) {
    if (!host.empty() && host != "unix") return ConnectTcp(host, number);
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    const int fd = ConnectUnix(path, /*abstract=*/true);
    return fd >= 0 ? fd : ConnectUnix(path, /*abstract=*/false);
}

std::string Bound(int boundMs) {
    return boundMs % 1000 == 0 ? std::to_string(boundMs / 1000) + " s" : std::to_string(boundMs) + " ms";
}

// Waits for `events` on `fd` until the deadline or a quit request: 1 ready,
// 0 at the deadline, -1 for a quit request.
int WaitFor(int fd, short events, Clock::time_point deadline) {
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
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd waits[2] = {{fd, events, 0}, {requests, POLLIN, 0}};
        const int ready = poll(waits, 2, static_cast<int>(left.count()));
        if (ready > 0 && waits[0].revents != 0) return 1;
    }
}

}  // namespace

DisplayAnswer ProbeDisplay(const std::string& display, int boundMs, std::string* reason) {
    // A request that came already ends the start before any connection.
    if (UiQuitRequested()) return DisplayAnswer::kQuitRequested;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    std::string host;
    unsigned number = 0;
    if (!SplitDisplay(display, &host, &number)) {
        *reason = "its name is no display name";
        return DisplayAnswer::kNotOpened;
    }
    const int fd = ConnectDisplay(host, number);
    if (fd < 0) {
        *reason = "no X server accepted the connection";
        return DisplayAnswer::kNotOpened;
    }
    DisplayAnswer answer = DisplayAnswer::kNotOpened;
    *reason = "the X server did not answer within " + Bound(boundMs);
    // The connection completes (or fails) when the socket turns writable;
    // the request then goes out whole, as it fits any socket buffer.
    int ready = WaitFor(fd, POLLOUT, deadline);
    int error = 0;
    socklen_t size = sizeof error;
    if (ready == 1 && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 ||
                       send(fd, kSetupRequest, sizeof kSetupRequest, MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(sizeof kSetupRequest))) {
        *reason = "no X server accepted the connection";
        ready = 0;
    } else if (ready == 1) {
        ready = WaitFor(fd, POLLIN, deadline);
        unsigned char first = 0;
        if (ready == 1) {
            if (recv(fd, &first, 1, MSG_DONTWAIT) == 1) {
                answer = DisplayAnswer::kAnswered;
                reason->clear();
            } else {
                *reason = "the X server closed the connection without an answer";
            }
        }
    }
    if (ready < 0) {
        answer = DisplayAnswer::kQuitRequested;
        reason->clear();
    }
    close(fd);
    return answer;
}

}  // namespace qvui
