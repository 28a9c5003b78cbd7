#pragma once
// An X display name (":<n>") that no server answers, for tests of programs
// that cannot open their display. Nothing listens on any place an X client
// tries for it: the abstract socket "/tmp/.X11-unix/X<n>", the file of that
// name, and the loopback's TCP port 6000 + n (IPv4 and IPv6). The numbers
// tried start at 20000 plus a part of the process id, so their ports lie
// below the ephemeral range (from 32768) that test servers are given. Empty
// when none of 200 numbers is free.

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

inline std::string UnopenedDisplay() {
    const int first = 20000 + static_cast<int>(::getpid() % 5000);
    for (int number = first; number < first + 200; ++number) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        // The abstract name: a zero byte, then the path.
        std::memcpy(local.sun_path + 1, path.data(), path.size());
        const socklen_t abstractLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (AcceptsConnection(AF_UNIX, &local, abstractLength)) continue;
        if (::access(path.c_str(), F_OK) == 0) continue;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(6000 + number));
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (AcceptsConnection(AF_INET, &v4, sizeof v4)) continue;
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(6000 + number));
        v6.sin6_addr = in6addr_loopback;
        if (AcceptsConnection(AF_INET6, &v6, sizeof v6)) continue;
        return ":" + std::to_string(number);
    }
    return {};
}

}  // namespace qvtest
