/*
 * Accepts clients on a port chosen by the system, opens a matching connection to the server for
 * each, and copies bytes both ways while logging them. One thread runs the poll loop and does all
 * accepting and relaying; test threads read copies of the logs under m_lock. Pairs are appended
 * and never removed, so a connection's index stays valid for the proxy's lifetime. A corruption
 * has to be set before the chosen byte has been relayed, as it is applied in passing.
 */
#pragma once
// TapProxy: a TCP relay on 127.0.0.1 between a client and a server port, on
// a thread of its own, that records both directions of every connection it
// relays and can flip one byte of the first connection's server-to-client
// stream. Tests use it to read what went over the wire and to damage it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

class TapProxy {
public:
    using Bytes = std::vector<uint8_t>;

    explicit TapProxy(uint16_t serverPort) : m_serverPort(serverPort) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVInetAddress local;
        // Port 0 lets the system pick a free port, so tests can run side by side; getsockname then
        // tells which one it was.
        local.Set(ParseDottedQuad("127.0.0.1"), 0);
        ::bind(m_listener, static_cast<const sockaddr*>(local.Record()), QVInetAddress::kRecordSize);
        ::listen(m_listener, 8);
        QVInetAddress bound;
        socklen_t length = QVInetAddress::kRecordSize;
        ::getsockname(m_listener, static_cast<sockaddr*>(bound.MutableRecord()), &length);
        m_port = bound.GetPort();
        if (::pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
        // Started last, once the listener, port and pipe that Run uses are in place.
        m_thread = std::thread([this] { Run(); });
    }
    ~TapProxy() {
        // Set before the byte is written, so the thread woken by it finds the flag when it tests
        // its loop condition.
        m_stop = true;
        const char byte = 0;
        if (::write(m_wake[1], &byte, 1) < 0) m_stop = true;
        // The descriptors may be closed only after the join, since the thread could still be
        // polling them. From here on no lock is needed.
        m_thread.join();
        for (Pair& pair : m_pairs) {
            ::close(pair.client);
            ::close(pair.server);
        }
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    TapProxy(const TapProxy&) = delete;
    TapProxy& operator=(const TapProxy&) = delete;

    uint16_t Port() const { return m_port; }
    // Flips `mask` into the byte of the first connection's server-to-client
    // stream that lies `offset` bytes after the end of its first frame.
    void CorruptAfterFirstServerFrame(size_t offset, uint8_t mask) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_corruptOffset = offset;
        m_corruptMask = mask;
    }
    // Counts closed connections too, but not clients whose connection to the server failed.
    size_t Connections() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pairs.size();
    }
    Bytes ClientToServer(size_t connection) {
        std::lock_guard<std::mutex> lock(m_lock);
        return connection < m_pairs.size() ? m_pairs[connection].up : Bytes();
    }
    // The log is taken after the corruption, so it shows the damaged byte the client was sent. An
    // index without a connection gives an empty result.
    Bytes ServerToClient(size_t connection) {
        std::lock_guard<std::mutex> lock(m_lock);
        return connection < m_pairs.size() ? m_pairs[connection].down : Bytes();
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        Bytes up;
        Bytes down;
        // Cleared when either side closes, which ends polling for the pair. Its descriptors stay
        // open until the destructor, so their numbers can't be reused while the pair still holds
        // them.
        bool open = true;
    };

    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a signal that would end the test process.
    static bool SendAll(int socket, const uint8_t* data, size_t length) {
        while (length > 0) {
            const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }

    void Accept() {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVInetAddress target;
        target.Set(ParseDottedQuad("127.0.0.1"), m_serverPort);
        // If the server can't be reached the client is dropped and no pair is recorded. The lock
        // isn't held during the connect, so tests can still read the logs.
        if (::connect(server, static_cast<const sockaddr*>(target.Record()), QVInetAddress::kRecordSize) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        Pair pair;
        pair.client = client;
        pair.server = server;
        m_pairs.push_back(std::move(pair));
    }

    // Relays one read; false when that side closed.
    bool Relay(size_t index, bool fromClient) {
        uint8_t buffer[65536];
        int from, to;
        {
            // Only the descriptors are copied under the lock; recv and send run without it, as
            // they may block.
            std::lock_guard<std::mutex> lock(m_lock);
            from = fromClient ? m_pairs[index].client : m_pairs[index].server;
            to = fromClient ? m_pairs[index].server : m_pairs[index].client;
        }
        const ssize_t count = ::recv(from, buffer, sizeof(buffer), 0);
        if (count <= 0) return false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            Bytes& log = fromClient ? m_pairs[index].up : m_pairs[index].down;
            const size_t start = log.size();
            // The length lies in bytes 2 and 3, so at least four bytes of the stream are needed.
            // It is read as a plain 16-bit value, which requires the first server frame to be in
            // the short form.
            if (!fromClient && index == 0 && m_corruptMask != 0 && log.size() + count >= 4) {
                Bytes all = log;
                all.insert(all.end(), buffer, buffer + count);
                const size_t firstFrame = 4 + (all[2] | all[3] << 8);
                const size_t at = firstFrame + m_corruptOffset;
                // With length 14 the first frame ends at 18, and offset 2 selects stream byte 20.
                // If 18 bytes are logged and 30 arrive, buffer[2] is flipped. A byte beyond this
                // read leaves the mask set for a later one.
                if (at >= start && at < start + static_cast<size_t>(count)) {
                    buffer[at - start] ^= m_corruptMask;
                    m_corruptMask = 0;
                }
            }
            // Logged before it is sent on, so a test that has received the data will find it in
            // the log.
            log.insert(log.end(), buffer, buffer + count);
        }
        return SendAll(to, buffer, static_cast<size_t>(count));
    }

    void Run() {
        while (!m_stop) {
            // Rebuilt in each round. Slots 0 and 1 are the wake pipe and the listener; from slot 2
            // on, entry k belongs to owners[k - 2].
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            std::vector<std::pair<size_t, bool>> owners;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (size_t i = 0; i < m_pairs.size(); ++i) {
                    if (!m_pairs[i].open) continue;
                    fds.push_back({m_pairs[i].client, POLLIN, 0});
                    owners.emplace_back(i, true);
                    fds.push_back({m_pairs[i].server, POLLIN, 0});
                    owners.emplace_back(i, false);
                }
            }
            if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
            // May add a pair, but `fds` and `owners` were filled before, so the new pair is first
            // polled in the next round.
            if (fds[1].revents != 0) Accept();
            for (size_t k = 2; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                const auto [index, fromClient] = owners[k - 2];
                if (!Relay(index, fromClient)) {
                    std::lock_guard<std::mutex> lock(m_lock);
                    Pair& pair = m_pairs[index];
                    // Both sides of a pair can be ready in the same round, so the second may fail
                    // after the first has already shut the pair down. A close on one side ends
                    // both directions.
                    if (pair.open) {
                        pair.open = false;
                        ::shutdown(pair.client, SHUT_RDWR);
                        ::shutdown(pair.server, SHUT_RDWR);
                    }
                }
            }
        }
    }

    uint16_t m_serverPort;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    // Guards m_pairs with its logs and the corruption settings, which are shared by the relay
    // thread and the tests.
    std::mutex m_lock;
    std::vector<Pair> m_pairs;
    size_t m_corruptOffset = 0;
    uint8_t m_corruptMask = 0;
    std::thread m_thread;
};
