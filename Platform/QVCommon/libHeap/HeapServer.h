#pragma once
// The heap report server: a small TCP server through which a remote tool
// (HeapClient) reads and steers the debug heap of a running program.
//
// A listen thread accepts connections and gives each client a thread of its
// own; all are QVThreads that check their state at least every 100 ms, so a
// stop takes effect promptly. A client must first send the hello (command 0,
// version 0x1000); commands that come before it are read whole and ignored.
// The wire format is in HeapProtocol.h.
//
// Threads: Start and Stop are called by the owner (Heap::StartHeapServer and
// Heap::StopHeapServer keep the process's one server); the listen thread alone
// changes its list of clients. Client threads work on the process-wide heap.
//
// Limits, so that no client can exhaust the process: at most maxClients
// connections at once (a connection beyond them is closed at once, with a
// log line); a connection that has not said hello within idleLimitMs is
// closed (with a log line); after an accept that fails (descriptors used
// up, for example) the listen thread waits acceptBackoffMs before it tries
// again; a dump file request while a dump is being written is refused with
// a log line (Heap::StartDumpThread).
//
// Failure: Start returns false when the address cannot be bound or listened
// on, or the thread cannot start (each logged); Stop returns false when the
// listen thread was not running, and the server is kept.

#include <cstdint>
#include <string>

class HeapServer {
public:
    class ListenThread;
    class ClientThread;

    static constexpr uint32_t kDefaultMaxClients = 16;
    static constexpr uint32_t kDefaultIdleLimitMs = 30000;
    static constexpr uint32_t kDefaultAcceptBackoffMs = 100;

    explicit HeapServer(uint32_t maxClients = kDefaultMaxClients, uint32_t idleLimitMs = kDefaultIdleLimitMs,
                        uint32_t acceptBackoffMs = kDefaultAcceptBackoffMs);
    ~HeapServer();
    HeapServer(const HeapServer&) = delete;
    HeapServer& operator=(const HeapServer&) = delete;

    // Binds `address` (numeric IPv4 text or a host name) and `port` (0 picks a
    // free one) and starts the listen thread. False when already started.
    bool Start(const char* address, uint16_t port);
    // Stops the listen thread and every client thread, waiting for them
    // (unless the process is exiting). True when nothing runs afterwards.
    bool Stop();
    // The port the server listens on; 0 when not started.
    uint16_t GetPort() const;

private:
    uint32_t m_maxClients;
    uint32_t m_idleLimitMs;
    uint32_t m_acceptBackoffMs;
    ListenThread* m_listenThread = nullptr;
};
