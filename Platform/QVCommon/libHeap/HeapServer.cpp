/*
 * Lets remote clients read and steer the debug heap over TCP. HeapServer::Start opens the
 * listening socket on the caller's thread and then starts a listen thread, which gives each
 * accepted connection a client thread of its own. A client thread reads a command byte and its
 * fixed-size argument, calls into Heap and sends the reply if the command has one. Sockets are
 * non-blocking and waits are short, so threads notice a stop soon. On a normal stop the listen
 * thread ends its clients itself; in an exiting process the sockets are shut down and the threads
 * let go.
 */
#include "Platform/QVCommon/libHeap/HeapServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libHeap/HeapLog.h"
#include "Platform/QVCommon/libHeap/HeapProtocol.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVThread.h"

namespace {

// How long a server thread waits for a socket before it looks at its state again.
constexpr int kPollMilliseconds = 100;

}  // namespace

// Serves one connection. It owns the socket from construction on and closes it when its loop ends,
// or in the destructor if it never ran.
class HeapServer::ClientThread : public QVThread {
public:
    ClientThread(int socket, uint32_t idleLimitMs)
        : QVThread("HeapServer::ClientThread", nullptr, nullptr, nullptr, 0, kDefaultStackSize),
          m_socket(socket),
          m_helloDeadline(QV_OS::TimeGetTime() + idleLimitMs),
          m_idleLimitMs(idleLimitMs) {}
    ~ClientThread() override { CloseSocket(); }

    int32_t Run(void*) override {
        RunForever();
        return 0;
    }

    // Wakes the thread out of any wait on its socket; used when the process
    // is exiting and nobody waits for the thread.
    void ShutDownSocket() {
        // With the lock held, the thread cannot close the socket between the test and the
        // shutdown, when its number might already stand for another open file.
        std::lock_guard<std::mutex> lock(m_socketLock);
        if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
    }

    bool ReceiveMessage(uint8_t code);

private:
    void RunForever();
    bool Running() const { return GetState() == kRunning; }
    // A connection that has not said hello in time is given up.
    bool HelloOverdue() const {
        // The signed difference stays right when the 32-bit millisecond clock wraps: with a
        // deadline of 0x10 and a clock of 0xFFFFFFF0 it is -32, so not yet due. This holds for
        // limits up to 2^31 ms.
        return !m_handshakeDone && static_cast<int32_t>(QV_OS::TimeGetTime() - m_helloDeadline) >= 0;
    }
    // Waits (in steps, while the thread runs) until the socket is ready for `events`.
    bool WaitFor(short events);
    bool ReceiveAll(void* buffer, std::size_t size);
    bool SendAll(const void* buffer, std::size_t size);
    bool SendReport(uint8_t code, const std::string& text);
    void CloseSocket() {
        std::lock_guard<std::mutex> lock(m_socketLock);
        if (m_socket >= 0) close(m_socket);
        // The -1 makes a second call, such as the destructor's after the loop has ended, do
        // nothing.
        m_socket = -1;
    }

    std::mutex m_socketLock;  // only for the socket's closing and shutdown
    int m_socket = -1;
    // The peer's "address:port" for the log lines, set at the start of RunForever.
    std::string m_name;
    // Touched by the client thread alone, so it needs no lock.
    bool m_handshakeDone = false;
    uint32_t m_helloDeadline;  // on the millisecond clock
    // Needed after construction only for the log text; the deadline has been worked out by then.
    uint32_t m_idleLimitMs;
};

// Owns the listening socket and the list of client threads. Open must have succeeded before the
// thread is started, as RunForever uses the socket without a check.
class HeapServer::ListenThread : public QVThread {
public:
    ListenThread(std::string address, uint16_t port, uint32_t maxClients, uint32_t idleLimitMs,
                 uint32_t acceptBackoffMs)
        : QVThread("HeapServer::ListenThread", nullptr, nullptr, nullptr, 0, kDefaultStackSize),
          m_address(std::move(address)),
          m_port(port),
          m_maxClients(maxClients),
          m_idleLimitMs(idleLimitMs),
          m_acceptBackoffMs(acceptBackoffMs) {}
    ~ListenThread() override {
        // Still open here only if RunForever never got to close it, for instance when the thread
        // could not be started.
        if (m_socket >= 0) close(m_socket);
    }

    // Creates, binds and listens on the socket; false (logged) on failure.
    bool Open();
    // Read from other threads, hence the atomic; relaxed order is enough because no other data is
    // published through it.
    uint16_t BoundPort() const { return m_boundPort.load(std::memory_order_relaxed); }

    int32_t Run(void*) override {
        RunForever();
        return 0;
    }

    // For a process that is exiting: wakes every thread out of its socket
    // wait and lets the clients go without waiting for them.
    void AbandonClients();

private:
    void RunForever();
    void Accept();
    void ReleaseEndedClients();

    std::string m_address;
    uint16_t m_port;
    uint32_t m_maxClients;
    uint32_t m_idleLimitMs;
    uint32_t m_acceptBackoffMs;
    bool m_acceptFailing = false;  // the failure was logged
    // The port really in use, which differs from m_port when that is 0 and the system picks one.
    std::atomic<uint16_t> m_boundPort{0};
    int m_socket = -1;
    // The list is changed by the listen thread alone; the lock keeps
    // AbandonClients (another thread) off the list and the socket meanwhile.
    std::mutex m_clientsLock;
    // Whoever takes a thread off this list calls StopAndRelease for it, exactly once.
    std::vector<ClientThread*> m_clients;
};

// Runs on the caller's thread, so that HeapServer::Start can report a bad address or a taken port
// directly. Each failure after the socket's creation closes it and sets it back to -1, which keeps
// the destructor from closing it again.
bool HeapServer::ListenThread::Open() {
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_socket < 0) {
        HEAP_LOG(Error, "HeapServer::ListenThread::RunForever", "Failed to create socket!");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    if (!HeapProtocol::ResolveIPv4(m_address.c_str(), address.sin_addr.s_addr)) {
        close(m_socket);
        m_socket = -1;
        return false;
    }
    const int reuse = 1;
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        HEAP_LOG(Error, "HeapServer::ListenThread::RunForever", "Failed to bind to port %u", unsigned{m_port});
        close(m_socket);
        m_socket = -1;
        return false;
    }
    if (listen(m_socket, 0x7fffffff) != 0) {  // the system caps the backlog at its own maximum
        HEAP_LOG(Error, "HeapServer::ListenThread::RunForever", "Failed to listen on port %u", unsigned{m_port});
        close(m_socket);
        m_socket = -1;
        return false;
    }
    // Asks the system for the bound port, the only way to learn it when port 0 was requested.
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        m_boundPort.store(ntohs(bound.sin_port), std::memory_order_relaxed);
    return true;
}

// Accepts until told to stop, then ends the clients itself, so that they are dealt with before
// this thread finishes.
void HeapServer::ListenThread::RunForever() {
    while (GetState() == kRunning) {
        RunOnce(false, false);
        pollfd waiting{m_socket, POLLIN, 0};
        if (poll(&waiting, 1, kPollMilliseconds) > 0 && (waiting.revents & POLLIN) != 0) {
            // Ended clients are dropped before the new connection is counted; otherwise they could
            // use up the limit and have it refused.
            ReleaseEndedClients();
            Accept();
        }
        ReleaseEndedClients();
    }

    std::vector<ClientThread*> clients;
    {
        // Socket and list are given up in one step, so AbandonClients finds either both in place
        // or a socket of -1 and an empty list.
        std::lock_guard<std::mutex> lock(m_clientsLock);
        close(m_socket);
        m_socket = -1;
        clients.swap(m_clients);
    }
    // Done on the swapped-out list without the lock, so that AbandonClients is not held up while
    // clients are being stopped.
    for (ClientThread* client : clients) {
        client->Stop(true);
        client->StopAndRelease();
    }
}

void HeapServer::ListenThread::Accept() {
    constexpr const char* kFunction = "HeapServer::ListenThread::RunForever";
    // The flags are given again because on Linux an accepted socket does not inherit them.
    // ReceiveAll and SendAll need the non-blocking mode: EAGAIN is what leads them to WaitFor,
    // where a stop is noticed.
    const int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
        const int error = errno;
        // The connection went away after poll reported it, or a signal came in: there is nothing
        // to log, and the main loop simply polls again.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return;
        // The connection stays waiting (descriptors used up, for example):
        // trying again at once would keep a core busy.
        if (!m_acceptFailing) {
            m_acceptFailing = true;
            HEAP_LOG(Error, kFunction, "Failed to accept a connection! Error code: %d", error);
        }
        // With no descriptors, poll is a plain sleep. It holds up the whole listen thread, so a
        // stop request is also noticed only after it.
        poll(nullptr, 0, static_cast<int>(m_acceptBackoffMs));
        return;
    }
    // A success ends the run of failures, so the next failure is logged again.
    m_acceptFailing = false;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_clientsLock);
        count = m_clients.size();
    }
    // With a limit of 4 the fifth connection is accepted and closed at once; left in the backlog,
    // it would make every poll return immediately.
    if (count >= m_maxClients) {
        HEAP_LOG(Status, kFunction, "Client refused: %u connections are open already.", m_maxClients);
        close(client);
        return;
    }
    auto* thread = new ClientThread(client, m_idleLimitMs);
    if (thread->Start(true) != 0) {
        HEAP_LOG(Error, kFunction, "Failed to start client thread (%p)!", static_cast<void*>(thread));
        // The thread object already owns the socket, so closing it here as well would close the
        // number twice.
        thread->StopAndRelease();
    } else {
        // Listed only once it has started, because ReleaseEndedClients drops threads whose state
        // is not kRunning.
        std::lock_guard<std::mutex> lock(m_clientsLock);
        m_clients.push_back(thread);
    }
}

void HeapServer::ListenThread::ReleaseEndedClients() {
    std::lock_guard<std::mutex> lock(m_clientsLock);
    for (auto at = m_clients.begin(); at != m_clients.end();) {
        if ((*at)->GetState() != kRunning) {
            (*at)->StopAndRelease();
            // erase returns the following element, so the loop steps forward only in the other
            // branch.
            at = m_clients.erase(at);
        } else {
            ++at;
        }
    }
}

void HeapServer::ListenThread::AbandonClients() {
    std::lock_guard<std::mutex> lock(m_clientsLock);
    // Shut down but not closed: the listen thread may still be polling this number, and after a
    // close it could be given to another file.
    if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
    for (ClientThread* client : m_clients) {
        // Takes the client's socket lock inside the list lock. The client thread takes its socket
        // lock alone, so the two cannot block each other for good.
        client->ShutDownSocket();
        client->StopAndRelease();
    }
    // Emptied so that the listen thread, should it still run its own cleanup, does not release
    // these threads a second time.
    m_clients.clear();
}

// The connection's main loop: it waits for a command byte and hands it to ReceiveMessage, until a
// stop, an overdue hello, a closed connection or a refused message ends it.
void HeapServer::ClientThread::RunForever() {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(m_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        HEAP_LOG(Error, "HeapServer::ClientThread::RunForever", "Failed to get peer name for socket %d! Error code: %d",
                 m_socket, errno);
        CloseSocket();
        return;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    char name[64];
    std::snprintf(name, sizeof(name), "%s:%d", text, static_cast<int>(ntohs(peer.sin_port)));
    m_name = name;
    HEAP_LOG(Status, "HeapServer::ClientThread::RunForever", "Client (%s) connected.", m_name.c_str());

    while (Running()) {
        RunOnce(false, false);
        if (HelloOverdue()) {
            HEAP_LOG(Status, "HeapServer::ClientThread::RunForever", "Client (%s) said no hello within %u ms; closed.",
                     m_name.c_str(), m_idleLimitMs);
            break;
        }
        pollfd waiting{m_socket, POLLIN, 0};
        // Timeouts and poll errors alike go back to the top, where the state and the hello
        // deadline are looked at again.
        if (poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
        uint8_t code = 0;
        const ssize_t got = recv(m_socket, &code, 1, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A count of 0 means that the peer has closed its side.
        if (got != 1 || !ReceiveMessage(code)) {
            HEAP_LOG(Status, "HeapServer::ClientThread::RunForever", "Client (%s) connection closed!", m_name.c_str());
            break;
        }
    }
    CloseSocket();
}

bool HeapServer::ClientThread::WaitFor(short events) {
    // A message begun before the hello must end within the same limit.
    while (Running() && !HelloOverdue()) {
        pollfd waiting{m_socket, events, 0};
        const int ready = poll(&waiting, 1, kPollMilliseconds);
        // poll also reports errors and hang-ups this way; the recv or send that the caller tries
        // next then returns the failure.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// Tries to read first and waits only when nothing is there. A size of 0, as for commands without
// an argument, succeeds without touching the socket.
bool HeapServer::ClientThread::ReceiveAll(void* buffer, std::size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = recv(m_socket, at, size, 0);
        if (got > 0) {
            at += got;
            size -= static_cast<std::size_t>(got);
        } else if (got == 0) {
            // The peer closed in the middle of a message, so the rest will not come.
            return false;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!WaitFor(POLLIN)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool HeapServer::ClientThread::SendAll(const void* buffer, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the whole process.
        const ssize_t sent = send(m_socket, at, size, MSG_NOSIGNAL);
        if (sent > 0) {
            // send may take only part of the data; the loop goes on from the first byte not yet
            // taken.
            at += sent;
            size -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(POLLOUT)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool HeapServer::ClientThread::SendReport(uint8_t code, const std::string& text) {
    // The length goes out as 4 bytes, so a longer text cannot be announced; false closes the
    // connection.
    if (text.size() > UINT32_MAX) return false;
    unsigned char head[5];
    head[0] = code;
    HeapProtocol::PutU32(head + 1, static_cast<uint32_t>(text.size()));
    if (!SendAll(head, sizeof(head))) return false;
    // A text of 70000 bytes goes out as 32768, 32768 and 4464 bytes; an empty one as the 5-byte
    // head alone.
    for (std::size_t offset = 0; offset < text.size(); offset += HeapProtocol::kSendPiece) {
        const std::size_t piece = std::min<std::size_t>(HeapProtocol::kSendPiece, text.size() - offset);
        if (!SendAll(text.data() + offset, piece)) return false;
    }
    return true;
}

// Carries out one command, its code having been read already. False makes RunForever close the
// connection; true keeps it open, even if the command was ignored or a dump refused.
bool HeapServer::ClientThread::ReceiveMessage(uint8_t code) {
    constexpr const char* kFunction = "HeapServer::ClientThread::ReceiveMessage";
    // Must come before the argument is read, as the code is the index into kArgumentBytes.
    if (code > HeapProtocol::kLastCommand) {
        HEAP_LOG(Status, kFunction, "Client (%s) sent bad message!", m_name.c_str());
        return false;
    }
    unsigned char argument[4] = {};
    if (!ReceiveAll(argument, static_cast<std::size_t>(HeapProtocol::kArgumentBytes[code]))) return false;

    if (code == HeapProtocol::kHello) {
        if (HeapProtocol::GetU32(argument) != HeapProtocol::kVersion) {
            HEAP_LOG(Error, kFunction, "Client (%s) sent invalid version!", m_name.c_str());
            return false;
        }
        unsigned char reply[8];
        HeapProtocol::PutU16(reply, static_cast<uint16_t>(Heap::GetTrackingMode()));
        HeapProtocol::PutU16(reply + 2, static_cast<uint16_t>(Heap::GetGuardMode()));
        HeapProtocol::PutU32(reply + 4, static_cast<uint32_t>(Heap::GetStackDepth()));
        if (!SendAll(reply, sizeof(reply))) return false;
        // Set only after the whole reply has gone out; from here on the hello deadline no longer
        // applies and the other commands are carried out.
        m_handshakeDone = true;
        return true;
    }
    // Before the hello, commands are ignored; their arguments were read above
    // so that they are not taken for commands.
    if (!m_handshakeDone) return true;

    switch (code) {
    case HeapProtocol::kSetTrackingMode: {
        // Read as an unsigned 16-bit number, so it cannot be negative and the upper bound is the
        // only test needed.
        const int mode = HeapProtocol::GetU16(argument);
        if (mode > Heap::kLastTrackingMode) {
            HEAP_LOG(Error, kFunction, "Client (%s) sent invalid heap debug mode %d!", m_name.c_str(), mode);
            return false;
        }
        HEAP_LOG(Status, kFunction, "Client (%s) setting heap debug mode to %d", m_name.c_str(), mode);
        Heap::SetTrackingMode(mode);
        return true;
    }
    case HeapProtocol::kSetGuardMode: {
        const int mode = HeapProtocol::GetU16(argument);
        if (mode > Heap::kLastGuardMode) {
            HEAP_LOG(Error, kFunction, "Client (%s) sent invalid EF mode %d!", m_name.c_str(), mode);
            return false;
        }
        HEAP_LOG(Status, kFunction, "Client (%s) setting EF mode to %d", m_name.c_str(), mode);
        Heap::SetGuardMode(mode);
        return true;
    }
    case HeapProtocol::kSetStackDepth: {
        const auto depth = static_cast<int32_t>(HeapProtocol::GetU32(argument));
        HEAP_LOG(Status, kFunction, "Client (%s) setting stack size to %d", m_name.c_str(), depth);
        Heap::SetStackDepth(depth);
        return true;
    }
    case HeapProtocol::kGetBankUsage: {
        unsigned char reply[5];
        reply[0] = code;
        HeapProtocol::PutU32(reply + 1, Heap::GetBankUsage(argument[0]));
        return SendAll(reply, sizeof(reply));
    }
    case HeapProtocol::kUsageReport:
    case HeapProtocol::kAllocationReport:
    case HeapProtocol::kHistoricalReport: {
        // The text is built in full before anything is sent, because its length goes ahead of it.
        Heap::Report report;
        Heap::Dump(report, argument[0]);
        std::string text;
        if (code == HeapProtocol::kUsageReport) {
            HEAP_LOG(Status, kFunction, "Client (%s) requesting usage report.", m_name.c_str());
            Heap::UsageReport(text, report);
        } else if (code == HeapProtocol::kAllocationReport) {
            HEAP_LOG(Status, kFunction, "Client (%s) requesting allocation report.", m_name.c_str());
            Heap::AllocationReport(text, report);
        } else {
            HEAP_LOG(Status, kFunction, "Client (%s) requesting historical report.", m_name.c_str());
            Heap::HistoricalReport(text, report);
        }
        return SendReport(code, text);
    }
    case HeapProtocol::kRequestDumpFile:
        HEAP_LOG(Status, kFunction, "Client (%s) requesting historical dump.", m_name.c_str());
        // A refusal is only logged: the protocol has no reply to this command, and the client
        // would take extra bytes for the start of its next reply.
        if (!Heap::StartDumpThread()) {
            HEAP_LOG(Status, kFunction, "Client (%s) historical dump refused: one is being written.",
                     m_name.c_str());
        }
        return true;
    case HeapProtocol::kGetAllocationId: {
        unsigned char reply[5];
        reply[0] = code;
        HeapProtocol::PutU32(reply + 1, Heap::GetAllocationId());
        return SendAll(reply, sizeof(reply));
    }
    // Not reached with today's codes; a command added to the protocol but not handled here would
    // close the connection.
    default:
        return false;
    }
}

HeapServer::HeapServer(uint32_t maxClients, uint32_t idleLimitMs, uint32_t acceptBackoffMs)
    : m_maxClients(maxClients), m_idleLimitMs(idleLimitMs), m_acceptBackoffMs(acceptBackoffMs) {}

HeapServer::~HeapServer() { Stop(); }

// A server that was started already is left alone and the call returns false; it can be started
// again after a successful Stop.
bool HeapServer::Start(const char* address, uint16_t port) {
    if (m_listenThread != nullptr) return false;
    auto* thread =
        new ListenThread(address != nullptr ? address : "", port, m_maxClients, m_idleLimitMs, m_acceptBackoffMs);
    if (!thread->Open()) {
        thread->StopAndRelease();
        return false;
    }
    if (thread->Start(true) != 0) {
        HEAP_LOG(Error, "HeapServer::Start", "Failed to start listen thread (%p)!", static_cast<void*>(thread));
        thread->StopAndRelease();
        return false;
    }
    // Set only once the thread has started, so a non-null pointer tells Stop and GetPort that
    // there is a server to deal with.
    m_listenThread = thread;
    return true;
}

// True when no server runs afterwards, also when none was running before.
bool HeapServer::Stop() {
    if (m_listenThread == nullptr) return true;
    if (QVThread::IsProcessExiting()) {
        m_listenThread->AbandonClients();
        m_listenThread->StopAndRelease();
        m_listenThread = nullptr;
        return true;
    }
    // On this failure the pointer is kept, so that Stop can be called again.
    if (m_listenThread->Stop(true) == 1) return false;
    m_listenThread->StopAndRelease();
    m_listenThread = nullptr;
    return true;
}

uint16_t HeapServer::GetPort() const { return m_listenThread != nullptr ? m_listenThread->BoundPort() : 0; }

namespace Heap {

namespace {

// Created on first use and never deleted, so it works at any point of the program's start and
// exit.
std::mutex& ServerLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Read and written only with ServerLock held; null while no server is running.
HeapServer* g_server = nullptr;

}  // namespace

bool StartHeapServer(const char* address, uint16_t port) {
    std::lock_guard<std::mutex> lock(ServerLock());
    // With a server running, the given address and port are ignored and the call still succeeds.
    if (g_server != nullptr) return true;
    auto* server = new HeapServer;
    if (!server->Start(address, port)) {
        delete server;
        return false;
    }
    g_server = server;
    HEAP_LOG(Status, "Heap::StartHeapServer", "HeapServer started on address %s port %u",
             address != nullptr ? address : "", unsigned{server->GetPort()});
    return true;
}

bool StopHeapServer() {
    std::lock_guard<std::mutex> lock(ServerLock());
    if (g_server == nullptr) return true;
    // The server object stays in place on failure, so a later call can try again.
    if (!g_server->Stop()) {
        HEAP_LOG(Error, "Heap::StopHeapServer", "Failed to stop heap server!");
        return false;
    }
    // The destructor calls Stop once more, which returns at once because the listen thread is
    // already gone.
    delete g_server;
    g_server = nullptr;
    return true;
}

uint16_t GetHeapServerPort() {
    std::lock_guard<std::mutex> lock(ServerLock());
    return g_server != nullptr ? g_server->GetPort() : 0;
}

}  // namespace Heap
