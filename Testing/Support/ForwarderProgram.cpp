// The forwarding program behind ForwardedDisplay: a stand-in of ssh's X11
// forwarding as its own process, started with argv[0] "ssh" so that an X
// server takes its connections for forwarded ones, as it takes the real
// ssh's (it decides by the program name of the client on its local socket).
//
//   ssh <cookie hex> <target display> <target cookie hex> all|one <bytes/s> <delay ms>
//
// It takes a free display number m (claimed as UnopenedDisplay does),
// listens on 127.0.0.1 port 6000 + m and writes "number m\n" to descriptor
// 3 ("number -1\n" when none could be had). It reports there each
// connection it accepts ("accepted\n") and each one that ends ("closed\n").
// Each client's connection setup request must carry MIT-MAGIC-COOKIE-1 with
// the cookie, or the connection is closed ("refused\n"); otherwise the
// forwarder connects to the target display's abstract socket, sends the
// request there with the target cookie in place of the client's (no
// authorization when empty), writes "relayed\n" and passes the bytes both
// ways until either side closes. With "one" a later connection is accepted only once the open one
// has closed (it waits in the listener's backlog meanwhile). A rate of
// bytes a second other than 0, and a delay, make each direction a slow
// link. It ends on SIGTERM, when descriptor 4 (the test's lifeline) reads
// end of file, or when its parent dies.

#include "Testing/Support/UnopenedDisplay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReport = 3;
constexpr int kLifeline = 4;
constexpr char kMagicCookie[] = "MIT-MAGIC-COOKIE-1";
// What one direction of a link may hold before the forwarder stops reading
// its source: bounds the memory a fast side can make the slow link keep.
constexpr size_t kQueueLimit = 1u << 20;

void Report(const std::string& line) {
    const std::string text = line + "\n";
    const ssize_t written = ::write(kReport, text.data(), text.size());
    (void)written;
}

bool FromHex(const std::string& hex, std::string* bytes) {
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        char* end = nullptr;
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

size_t Padded(size_t n) { return (n + 3) / 4 * 4; }

// A length of the setup request, read in its byte order; the header is in.
size_t Length(const std::string& request, size_t at) {
    const auto first = static_cast<unsigned char>(request[at]);
    const auto second = static_cast<unsigned char>(request[at + 1]);
    return request[0] == 'l' ? size_t(first) | size_t(second) << 8 : size_t(first) << 8 | size_t(second);
}

// The setup request's whole size once its header is in (0 before).
size_t RequestSize(const std::string& request) {
    if (request.size() < 12) return 0;
    return 12 + Padded(Length(request, 6)) + Padded(Length(request, 8));
}

// The request with its authorization replaced by `cookie`'s (none when
// empty), in the client's byte order.
std::string Rewritten(const std::string& request, const std::string& cookie) {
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

// The bytes of one direction waiting for the link: each chunk leaves no
// earlier than its arrival plus the delay, at the link's rate.
struct Direction {
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    std::deque<Chunk> chunks;
    size_t held = 0;
    bool sourceClosed = false;
};

struct Link {
    int client = -1;
    int server = -1;        // -1 until the request passed
    std::string request;    // the setup request as read so far
    Direction up, down;     // client to server, server to client
};

// A link's rate shared by every connection, per direction, as one ssh
// connection carries every forwarded channel.
class Budget {
public:
    explicit Budget(double rate) : m_rate(rate), m_burst(std::max(4096.0, rate / 20)), m_tokens(m_burst) {}
    bool Limited() const { return m_rate > 0; }
    // How many bytes may go now.
    size_t Allowed() {
        if (!Limited()) return SIZE_MAX;
        Refill();
        return static_cast<size_t>(m_tokens);
    }
    void Spend(size_t bytes) {
        if (Limited()) m_tokens -= static_cast<double>(bytes);
    }
    // Milliseconds until a byte may go again (0: now).
    int Wait() {
        if (!Limited()) return 0;
        Refill();
        return m_tokens >= 1 ? 0 : static_cast<int>((1 - m_tokens) / m_rate * 1000) + 1;
    }

private:
    void Refill() {
        const Clock::time_point now = Clock::now();
        m_tokens = std::min(m_burst, m_tokens + std::chrono::duration<double>(now - m_last).count() * m_rate);
        m_last = now;
    }
    double m_rate;
    double m_burst;
    double m_tokens;
    Clock::time_point m_last = Clock::now();
};

class Forwarder {
public:
    Forwarder(std::string cookie, int target, std::string targetCookie, bool oneAtATime, double rate,
              std::chrono::milliseconds delay)
        : m_cookie(std::move(cookie)),
          m_target(target),
          m_targetCookie(std::move(targetCookie)),
          m_oneAtATime(oneAtATime),
          m_delay(delay),
          m_upBudget(rate),
          m_downBudget(rate) {}

    // Takes and claims a display number; -1 when none could be had.
    int Listen() {
        const int first = qvtest::FirstDisplayNumberTried();
        for (int number = first; number < first + qvtest::kDisplayNumbersTried; ++number) {
            const int claim = qvtest::ClaimDisplayNumber(number);
            if (claim < 0) continue;
            const int fd = qvtest::DisplayNumberIsFree(number)
                               ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)
                               : -1;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(6000 + number));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 16) == 0) {
                m_listener = fd;
                return number;  // the claim stays held until the program ends
            }
            if (fd >= 0) ::close(fd);
            ::close(claim);
        }
        return -1;
    }

    void Serve() {
        for (;;) {
            std::vector<pollfd> waits = {{kLifeline, POLLIN, 0}};
            const bool accepting = !m_oneAtATime || m_links.empty();
            waits.push_back({accepting ? m_listener : -1, POLLIN, 0});
            for (const Link& link : m_links) {
                waits.push_back({link.client, Events(link.up, link.down, m_downBudget), 0});
                waits.push_back({link.server, Events(link.down, link.up, m_upBudget), 0});
            }
            if (::poll(waits.data(), waits.size(), Timeout()) < 0 && errno != EINTR) return;
            if (waits[0].revents != 0) return;
            size_t at = 2;
            for (auto link = m_links.begin(); link != m_links.end();) {
                const short client = waits[at++].revents;
                const short server = waits[at++].revents;
                if (Step(*link, client, server)) {
                    ++link;
                } else {
                    ::close(link->client);
                    if (link->server >= 0) ::close(link->server);
                    link = m_links.erase(link);
                    Report("closed");
                }
            }
            if (waits[1].revents != 0) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client >= 0) {
                    m_links.push_back(Link{client, -1, {}, {}, {}});
                    Report("accepted");
                }
            }
        }
    }

private:
    // What to wait for on one end: its input while the queue toward the
    // other end has room, and room to write while its own queue has bytes
    // that are due and the budget allows them.
    short Events(const Direction& from, const Direction& to, Budget& budget) {
        short events = 0;
        if (!from.sourceClosed && from.held < kQueueLimit) events |= POLLIN;
        if (!to.chunks.empty() && to.chunks.front().due <= Clock::now() && budget.Wait() == 0) events |= POLLOUT;
        return events;
    }

    // The time until a queued chunk falls due or the budget refills.
    int Timeout() {
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        auto consider = [&](const Direction& direction, Budget& budget) {
            if (direction.chunks.empty()) return;
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(direction.chunks.front().due - now).count();
            const int wait = std::max<int>(static_cast<int>(std::max<long long>(due, 0)), budget.Wait());
            if (timeout < 0 || wait < timeout) timeout = wait;
        };
        for (const Link& link : m_links) {
            consider(link.up, m_upBudget);
            consider(link.down, m_downBudget);
        }
        return timeout;
    }

    // One round of a link; false when it ends.
    bool Step(Link& link, short client, short server) {
        if (client & (POLLIN | POLLHUP | POLLERR)) {
            if (!Read(link, true)) return false;
        }
        if (link.server >= 0 && (server & (POLLIN | POLLHUP | POLLERR))) {
            if (!Read(link, false)) return false;
        }
        if (link.server >= 0 && !Write(link.server, link.up, m_upBudget)) return false;
        if (!Write(link.client, link.down, m_downBudget)) return false;
        // A side that closed ends the link once what it sent has gone.
        return !(link.up.sourceClosed && link.up.chunks.empty()) && !(link.down.sourceClosed && link.down.chunks.empty());
    }

    bool Read(Link& link, bool fromClient) {
        Direction& direction = fromClient ? link.up : link.down;
        char buffer[65536];
        const ssize_t got = ::recv(fromClient ? link.client : link.server, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (got <= 0) {
            direction.sourceClosed = true;
            return link.server >= 0;
        }
        if (!fromClient || link.server >= 0) {
            Queue(direction, std::string(buffer, size_t(got)));
            return true;
        }
        link.request.append(buffer, size_t(got));
        const size_t size = RequestSize(link.request);
        if (link.request.size() > (1u << 18)) return false;
        if (size == 0 || link.request.size() < size) return true;
        if (!Admits(link.request)) {
            Report("refused");
            return false;
        }
        link.server = ConnectTarget();
        if (link.server < 0) return false;
        Report("relayed");
        Queue(direction, Rewritten(link.request, m_targetCookie) + link.request.substr(size));
        link.request.clear();
        return true;
    }

    void Queue(Direction& direction, std::string bytes) {
        direction.held += bytes.size();
        direction.chunks.push_back({Clock::now() + m_delay, std::move(bytes)});
    }

    // Sends what is due within the budget; false when the end is gone.
    static bool Write(int fd, Direction& direction, Budget& budget) {
        while (!direction.chunks.empty() && direction.chunks.front().due <= Clock::now()) {
            std::string& bytes = direction.chunks.front().bytes;
            const size_t allowed = std::min(bytes.size(), budget.Allowed());
            if (allowed == 0) return true;
            const ssize_t sent = ::send(fd, bytes.data(), allowed, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) return errno == EAGAIN || errno == EINTR;
            budget.Spend(size_t(sent));
            direction.held -= size_t(sent);
            bytes.erase(0, size_t(sent));
            if (bytes.empty()) direction.chunks.pop_front();
            if (size_t(sent) < allowed) return true;
        }
        return true;
    }

    // Whether the whole request carries MIT-MAGIC-COOKIE-1 with the cookie.
    bool Admits(const std::string& request) const {
        const size_t name = Length(request, 6);
        const size_t data = Length(request, 8);
        return request.substr(12, name) == kMagicCookie && request.substr(12 + Padded(name), data) == m_cookie;
    }

    int ConnectTarget() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address;
        const socklen_t length = qvtest::AbstractDisplayAddress(m_target, &address);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0) {
            return fd;
        }
        ::close(fd);
        return -1;
    }

    const std::string m_cookie;
    const int m_target;
    const std::string m_targetCookie;
    const bool m_oneAtATime;
    const std::chrono::milliseconds m_delay;
    Budget m_upBudget;
    Budget m_downBudget;
    int m_listener = -1;
    std::list<Link> m_links;
};

}  // namespace

int main(int argc, char** argv) {
    // Ends with the test that started it, whatever ends that.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string cookie, targetCookie;
    if (argc != 7 || !FromHex(argv[1], &cookie) || !FromHex(argv[3], &targetCookie)) {
        std::fprintf(stderr, "usage: ssh <cookie hex> <target display> <target cookie hex> all|one <bytes/s> <delay ms>\n");
        Report("number -1");
        return 2;
    }
    // SIGTERM at its default ends it, whatever the test's process blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    Forwarder forwarder(cookie, std::atoi(argv[2]), targetCookie, std::string(argv[4]) == "one", std::atof(argv[5]),
                        std::chrono::milliseconds(std::atoi(argv[6])));
    const int number = forwarder.Listen();
    Report("number " + std::to_string(number));
    if (number < 0) return 1;
    forwarder.Serve();
    return 0;
}
