#pragma once
// An X display name (":<n>") that no server answers, for tests of programs
// that cannot open their display. Nothing listens on any place an X client
// tries for it: the abstract socket "/tmp/.X11-unix/X<n>", the file of that
// name, and the loopback's TCP port 6000 + n (IPv4 and IPv6). The numbers
// tried start at 20000 plus a part of the process id, so their ports lie
// below the ephemeral range (from 32768) that test servers are given. Empty
// when none of 200 numbers is free.
//
// Runs of tests at once (ctest -j, two users' runs) try overlapping
// numbers, so every helper here claims a number before it looks whether the
// number is free and keeps the claim while it serves it: an abstract socket
// name of its own, bound and never listened on, which the kernel lets go
// when the holder closes it or ends, leaving nothing behind. A number one
// test counts on as unanswered is then never served meanwhile by another
// run's Xvfb, stalled display or forwarding.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace qvtest {

// Whether something accepts a connection at the address.
inline bool AcceptsConnection(int family, const void* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = ::connect(fd, static_cast<const sockaddr*>(address), length) == 0;
    ::close(fd);
    return answered;
}

// The abstract socket address an X client tries first for display `number`.
inline socklen_t AbstractDisplayAddress(int number, sockaddr_un* address) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // The abstract name: a zero byte, then the path.
    std::memcpy(address->sun_path + 1, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
}

// Whether nothing answers on any place an X client tries for display
// `number`.
inline bool DisplayNumberIsFree(int number) {
    sockaddr_un local;
    const socklen_t abstractLength = AbstractDisplayAddress(number, &local);
    if (AcceptsConnection(AF_UNIX, &local, abstractLength)) return false;
    if (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) return false;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(6000 + number));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (AcceptsConnection(AF_INET, &v4, sizeof v4)) return false;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(6000 + number));
    v6.sin6_addr = in6addr_loopback;
    return !AcceptsConnection(AF_INET6, &v6, sizeof v6);
}

// Claims display number `number` for the test helpers of every run on the
// machine: the descriptor holding the claim, or -1 when another holds it.
inline int ClaimDisplayNumber(int number) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const std::string name = "qv-test-display-claim-" + std::to_string(number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    ::close(fd);
    return -1;
}

// The display numbers tried, in order: [first, first + count).
inline int FirstDisplayNumberTried() { return 20000 + static_cast<int>(::getpid() % 5000); }
inline constexpr int kDisplayNumbersTried = 200;

// The number stays claimed for the rest of the process's life, as its
// name is handed out as text.
inline std::string UnopenedDisplay() {
    const int first = FirstDisplayNumberTried();
    for (int number = first; number < first + kDisplayNumbersTried; ++number) {
        const int claim = ClaimDisplayNumber(number);
        if (claim < 0) continue;
        if (DisplayNumberIsFree(number)) return ":" + std::to_string(number);
        ::close(claim);
    }
    return {};
}

}  // namespace qvtest
