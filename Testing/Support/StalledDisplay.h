#pragma once
// An X display name (":<n>") whose socket takes each connection and never
// answers, as a stalled forwarded display does: an X client's opening waits
// there for the server's first bytes. The listener is the abstract socket
// "/tmp/.X11-unix/X<n>", which an X client on Linux tries before the file of
// that name, so nothing is left in the file system, whatever ends the test.
// The number is taken from those UnopenedDisplay tries, among the free ones;
// the number is claimed (see UnopenedDisplay.h) while the object lives, so
// two runs never share one, and an UnopenedDisplay asked for while this one
// lives is another number. Empty
// `Name()` when none of them could be had. One thread at a time.

#include "Testing/Support/UnopenedDisplay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvtest {

class StalledDisplay {
public:
    StalledDisplay() {
        const int first = FirstDisplayNumberTried();
        for (int number = first; number < first + kDisplayNumbersTried && m_listener < 0; ++number) {
            const int claim = ClaimDisplayNumber(number);
            if (claim < 0) continue;
            const int fd = DisplayNumberIsFree(number)
                               ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)
                               : -1;
            sockaddr_un address;
            const socklen_t length = AbstractDisplayAddress(number, &address);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                ::listen(fd, 16) == 0) {
                m_listener = fd;
                m_claim = claim;
                m_name = ":" + std::to_string(number);
            } else {
                if (fd >= 0) ::close(fd);
                ::close(claim);
            }
        }
    }
    ~StalledDisplay() {
        for (const int client : m_clients) ::close(client);
        if (m_listener >= 0) ::close(m_listener);
        if (m_claim >= 0) ::close(m_claim);
    }
    StalledDisplay(const StalledDisplay&) = delete;
    StalledDisplay& operator=(const StalledDisplay&) = delete;

    const std::string& Name() const { return m_name; }

    // Waits at most `wait` for a client that has connected and sent its
    // first bytes (an X client's opening, now waiting for the answer), and
    // keeps its connection open. A connection closed without a byte (a
    // check whether the number is free) does not count.
    bool WaitForClient(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            while (true) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0) break;
                m_clients.push_back(client);
            }
            std::vector<pollfd> waits = {{m_listener, POLLIN, 0}};
            for (auto client = m_clients.begin(); client != m_clients.end();) {
                char byte;
                const ssize_t got = ::recv(*client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (got > 0) return true;
                if (got == 0) {
                    ::close(*client);
                    client = m_clients.erase(client);
                    continue;
                }
                waits.push_back({*client, POLLIN, 0});
                ++client;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || m_listener < 0) return false;
            ::poll(waits.data(), waits.size(), static_cast<int>(left));
        }
    }

private:
    int m_listener = -1;
    int m_claim = -1;
    std::string m_name;
    std::vector<int> m_clients;
};

}  // namespace qvtest
