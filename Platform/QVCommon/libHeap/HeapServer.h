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
// Failure: Start returns false when the address cannot be bound or listened
// on, or the thread cannot start (each logged); Stop returns false when the
// listen thread was not running, and the server is kept.

#include <cstdint>
#include <string>

class HeapServer {
public:
    class ListenThread;
    class ClientThread;

    HeapServer() = default;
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
    ListenThread* m_listenThread = nullptr;
};
