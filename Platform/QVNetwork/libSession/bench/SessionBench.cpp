// Round trips of one data message (64 bytes and 16 KiB of data) between a
// session on the benchmark's thread and the echoing server session of the
// session test server on a second thread, over loopback TCP, beside a raw
// blocking ping-pong of the same frame bytes between two threads. Each
// iteration is one round trip: the message goes out, the echo comes back
// whole.

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/RemoteSession.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/QVTcpConnector.h"
#include "Testing/SessionServer/SessionServer.h"

namespace {

QVInetAddress Loopback(uint16_t port = 0) {
    QVInetAddress address;
    address.Set(ParseDottedQuad("127.0.0.1"), port);
    return address;
}

// The test server on a thread of its own, echoing every data message.
class ServerThread {
public:
    // The server is built, run and destroyed on the new thread, inside the scope that holds it, so
    // it stays with that thread's loop.
    ServerThread() {
        m_thread = std::thread([this] {
            QVThread* loop = QVThread::Current();
            {
                SessionServer server;
                server.SetEcho(true);
                server.Start();
                // Written before the port is published: the constructor waits for a nonzero port,
                // so once it returns the destructor can read m_loop without a race.
                m_loop = loop;
                m_port.store(server.TcpPort());
                while (!m_stop.load()) loop->RunOnce(true, false);
            }
        });
        while (m_port.load() == 0) std::this_thread::yield();
    }
    ~ServerThread() {
        // The flag is set before the wake; the other way round, the loop could wake, find it still
        // false and wait again.
        m_stop.store(true);
        m_loop->Wake();
        m_thread.join();
    }
    uint16_t Port() const { return m_port.load(); }

private:
    std::thread m_thread;
    QVThread* m_loop = nullptr;
    std::atomic<uint16_t> m_port{0};
    std::atomic<bool> m_stop{false};
};

// The client end: accepts the offer and counts the echoes.
class BenchSession : public RemoteSession {
public:
    BenchSession() : RemoteSession(nullptr, 10000) {}

    void ProcessMessage(CountedRef<MsgBuffer>& message) override {
        ++echoes;
        // The last echo's length is kept for the size check that follows the timed loop.
        echoedBytes = message->TotalLength();
    }
    bool ProcessControlMessage(CountedRef<MsgBuffer>& message) override {
        // The base class gets each control message first, and only a session offer it left
        // unhandled is dealt with below.
        if (RemoteSession::ProcessControlMessage(message)) return true;
        if (message->m_msgType != Session::CT_SessionOffer) return false;
        uint16_t id = 0;
        uint32_t seconds = 0;
        uint32_t milliseconds = 0;
        CountedRef<MsgBuffer> block;
        uint32_t length = 0;
        // The checks run in order and stop at the first failure; then no accept is sent and the
        // state stays as it was, yet the offer counts as handled.
        if (Session::ReadId(*message, &id) && Session::ReadOfferTimes(*message, &seconds, &milliseconds) &&
            Session::ParseEncryption(*message, &block, &length) && Security().AcceptOffer(block.Get())) {
            GetSessionInfo().sessionId = id;
            SendAccept();
            SetState(kEstablished);
        }
        return true;
    }

    uint64_t echoes = 0;
    uint32_t echoedBytes = 0;
};

void SessionRoundTrip(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    ServerThread server;
    QVThread* loop = QVThread::Current();
    CountedRef<BenchSession> session(new BenchSession());
    SocketOptions options;
    session->SetState(TcpSession::kConnecting);
    // The callback is empty because the outcome is read from the session's state: the loop below
    // turns until the offer has been accepted.
    QVTcpConnector::Current()->Connect([](ConnectTarget*, int32_t) {}, &session->GetHandler(),
                                       Loopback(server.Port()), options, 10000, true, nullptr, false);
    while (session->GetState() != TcpSession::kEstablished) loop->RunOnce(true, false);
    std::vector<uint8_t> payload(size, 0x5A);
    for (auto _ : state) {
        // Taken before the send, so an echo counts whenever it is processed.
        const uint64_t expected = session->echoes + 1;
        if (!session->SendData(payload.data(), size, RemoteSession::kChannelTcp)) {
            state.SkipWithError("send failed");
            break;
        }
        while (session->echoes < expected) loop->RunOnce(true, false);
    }
    // The message carries one trailing 0 byte, so 64 bytes of data come back as 65. Only the last
    // echo is checked.
    if (session->echoedBytes != size + 1) state.SkipWithError("echo of the wrong size");
    // An inverted rate is the time per iteration in seconds: 1000 round trips in 0.05 s give
    // 0.00005.
    state.counters["us_per_round_trip"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * (size + 1));
    session->Close(true);
    loop->RunOnce(false, false);
}

// The frame the session's TCP framer writes for a data message of `size`
// bytes (and its trailing 0): magic, length, a kind-0 data header, payload.
std::vector<uint8_t> DataFrame(uint32_t size) {
    // Counts the 4 header bytes, the data and the trailing 0, but not the magic or the length
    // field itself. For 64 bytes that is 69, stored low byte first as 45 00 in hex, in a frame of
    // 73 bytes.
    const uint32_t length = 4 + size + 1;
    std::vector<uint8_t> frame = {0x0D, 0xF0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                  0x00, 0x00, 0x00, 0x00};
    frame.insert(frame.end(), size, 0x5A);
    frame.push_back(0);
    return frame;
}

bool ReadFrame(int socket, std::vector<uint8_t>& buffer) {
    // MSG_WAITALL gathers the full count in one call; a closed connection yields fewer bytes and
    // so false, which ends the echo thread's loop.
    if (recv(socket, buffer.data(), 4, MSG_WAITALL) != 4) return false;
    // The two length bytes give at most 65535, so with the 4 bytes before them a frame fits the
    // callers' buffers of 131072 bytes.
    const size_t length = buffer[2] | buffer[3] << 8;
    return recv(socket, buffer.data() + 4, length, MSG_WAITALL) == static_cast<ssize_t>(length);
}

void RawRoundTrip(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> frame = DataFrame(size);
    QV_OS::SocketHandle listener = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
    QVInetAddress local = Loopback();
    QV_OS::Bind(listener, local.Record(), 16);
    QV_OS::Listen(listener, 1);
    QVInetAddress bound;
    uint32_t length = 16;
    // The listener was bound to port 0, so the port to connect to has to be read back.
    QV_OS::GetSockName(listener, bound.MutableRecord(), &length);
    // The echo thread: reads a whole frame, writes it back.
    std::thread echo([listener] {
        int peer = accept(listener, nullptr, nullptr);
        std::vector<uint8_t> buffer(1 << 17);
        while (ReadFrame(peer, buffer)) {
            const size_t total = 4 + (buffer[2] | buffer[3] << 8);
            if (send(peer, buffer.data(), total, MSG_NOSIGNAL) != static_cast<ssize_t>(total)) break;
        }
        close(peer);
    });
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The socket is already listening, so the connection can complete even if the echo thread has
    // not reached accept yet.
    connect(client, static_cast<const sockaddr*>(bound.Record()), 16);
    std::vector<uint8_t> buffer(1 << 17);
    for (auto _ : state) {
        if (send(client, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) ||
            !ReadFrame(client, buffer)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.counters["us_per_round_trip"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Leaves out magic and length: 69 bytes each way for 64 of data, where SessionRoundTrip counts
    // 65.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(frame.size() - 4));
    // Ending the connection makes the echo thread's read fail and its loop finish, so this must
    // come before the join.
    shutdown(client, SHUT_RDWR);
    close(client);
    echo.join();
    QV_OS::CloseSocket(listener, QV_OS::kCloseNoShutdown);
}

// Wall-clock time is used because much of a round trip passes on the other thread, which this
// thread's CPU time would not show.
BENCHMARK(SessionRoundTrip)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(RawRoundTrip)->Arg(64)->Arg(16384)->UseRealTime();

}  // namespace
