#pragma once
// A stand-in of ssh's X11 forwarding: a listener on 127.0.0.1, port 6000 + m
// for a free display number m (taken and claimed as UnopenedDisplay does), so
// that "127.0.0.1:m" and "localhost:m" reach it. Like ssh, it reads each
// client's connection setup request and closes the connection at once when
// its MIT-MAGIC-COOKIE-1 is missing or not `cookie`; otherwise it connects
// to the local display `target` (its abstract socket), sends the request
// there with `targetCookie` in place of the client's (no authorization when
// empty) and relays both ways until either side closes. One thread of its
// own serves every connection; it ends with the object. `Number()` is -1
// when no port could be had.

#include "Testing/Support/UnopenedDisplay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class ForwardedDisplay {
public:
    ForwardedDisplay(std::string cookie, int target, std::string targetCookie)
        : m_cookie(std::move(cookie)), m_target(target), m_targetCookie(std::move(targetCookie)) {
        const int first = FirstDisplayNumberTried();
        for (int number = first; number < first + kDisplayNumbersTried && m_listener < 0; ++number) {
            const int claim = ClaimDisplayNumber(number);
            if (claim < 0) continue;
            const int fd =
                DisplayNumberIsFree(number) ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(6000 + number));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 16) == 0) {
                m_listener = fd;
                m_claim = claim;
                m_number = number;
            } else {
                if (fd >= 0) ::close(fd);
                ::close(claim);
            }
        }
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        if (m_listener >= 0 && m_stop >= 0) m_thread = std::thread([this] { Serve(); });
    }
    ~ForwardedDisplay() {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            const ssize_t written = ::write(m_stop, &one, sizeof one);
            (void)written;
            m_thread.join();
        }
        for (const Link& link : m_links) {
            ::close(link.client);
            if (link.server >= 0) ::close(link.server);
        }
        if (m_stop >= 0) ::close(m_stop);
        if (m_listener >= 0) ::close(m_listener);
        if (m_claim >= 0) ::close(m_claim);
    }
    ForwardedDisplay(const ForwardedDisplay&) = delete;
    ForwardedDisplay& operator=(const ForwardedDisplay&) = delete;

    int Number() const { return m_number; }
    // Connections closed for a missing or wrong cookie, and connections
    // relayed to the target, so far.
    int Refused() const { return m_refused.load(); }
    int Relayed() const { return m_relayed.load(); }

private:
    struct Link {
        int client = -1;
        int server = -1;       // -1 until the request passed
        std::string request;   // the setup request as read so far
    };

    // The lengths of the request's authorization name and data, read in
    // its byte order; the header must be in.
    static size_t Length(const std::string& request, size_t at) {
        const auto first = static_cast<unsigned char>(request[at]);
        const auto second = static_cast<unsigned char>(request[at + 1]);
        return request[0] == 'l' ? size_t(first) | size_t(second) << 8 : size_t(first) << 8 | size_t(second);
    }
    static size_t Padded(size_t n) { return (n + 3) / 4 * 4; }

    // The setup request's whole size once its header is in (0 before).
    static size_t RequestSize(const std::string& request) {
        if (request.size() < 12) return 0;
        return 12 + Padded(Length(request, 6)) + Padded(Length(request, 8));
    }

    // The request with its authorization replaced by `cookie`'s (none when
    // empty), in the client's byte order.
    static std::string Rewritten(const std::string& request, const std::string& cookie) {
        const bool little = request[0] == 'l';
        const std::string name = cookie.empty() ? std::string() : std::string(kMagicCookie);
        auto twoBytes = [&](size_t value) {
            const char low = static_cast<char>(value & 0xff);
            const char high = static_cast<char>((value >> 8) & 0xff);
            return little ? std::string{low, high} : std::string{high, low};
        };
        auto padded = [](std::string text) {
            text.resize(Padded(text.size()), '\0');
            return text;
        };
        return request.substr(0, 6) + twoBytes(name.size()) + twoBytes(cookie.size()) + request.substr(10, 2) +
               padded(name) + padded(cookie);
    }

    // Whether the whole request carries MIT-MAGIC-COOKIE-1 with the cookie.
    bool Admits(const std::string& request) const {
        const size_t name = Length(request, 6);
        const size_t data = Length(request, 8);
        return request.substr(12, name) == kMagicCookie && request.substr(12 + Padded(name), data) == m_cookie;
    }

    static bool SendAll(int fd, const char* bytes, size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }

    int ConnectTarget() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address;
        const socklen_t length = AbstractDisplayAddress(m_target, &address);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
        ::close(fd);
        return -1;
    }

    // Reads what `from` has and passes it on; false when the link ends.
    bool Pass(Link& link, bool fromClient) {
        char buffer[65536];
        const ssize_t got = ::recv(fromClient ? link.client : link.server, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        if (link.server >= 0) return SendAll(fromClient ? link.server : link.client, buffer, size_t(got));
        link.request.append(buffer, size_t(got));
        const size_t size = RequestSize(link.request);
        if (size == 0 || link.request.size() < size) return true;
        if (!Admits(link.request)) {
            ++m_refused;
            return false;
        }
        link.server = ConnectTarget();
        if (link.server < 0) return false;
        ++m_relayed;
        const std::string request = Rewritten(link.request, m_targetCookie) + link.request.substr(size);
        link.request.clear();
        return SendAll(link.server, request.data(), request.size());
    }

    void Serve() {
        for (;;) {
            std::vector<pollfd> waits = {{m_stop, POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (const Link& link : m_links) {
                waits.push_back({link.client, POLLIN, 0});
                waits.push_back({link.server, POLLIN, 0});  // ignored while -1
            }
            if (::poll(waits.data(), waits.size(), -1) < 0) continue;
            if (waits[0].revents != 0) return;
            std::vector<Link> kept;
            for (size_t i = 0; i < m_links.size(); ++i) {
                Link& link = m_links[i];
                bool open = true;
                if (waits[2 + 2 * i].revents != 0) open = Pass(link, true);
                if (open && waits[3 + 2 * i].revents != 0) open = Pass(link, false);
                if (open) {
                    kept.push_back(link);
                } else {
                    ::close(link.client);
                    if (link.server >= 0) ::close(link.server);
                }
            }
            m_links = std::move(kept);
            if (waits[1].revents != 0) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) m_links.push_back({client, -1, {}});
            }
        }
    }

    static constexpr char kMagicCookie[] = "MIT-MAGIC-COOKIE-1";
    const std::string m_cookie;
    const int m_target;
    const std::string m_targetCookie;
    int m_listener = -1;
    int m_claim = -1;
    int m_number = -1;
    int m_stop = -1;
    std::atomic<int> m_refused{0};
    std::atomic<int> m_relayed{0};
    std::vector<Link> m_links;  // the serving thread's, then the destructor's
    std::thread m_thread;
};

}  // namespace qvtest
