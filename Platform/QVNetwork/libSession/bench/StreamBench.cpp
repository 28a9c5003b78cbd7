// Messages of 64 B, 1 KiB, 32 KiB and 1 MiB from a sending service handler
// on the benchmark's thread to a receiving one on a second thread, over a
// loopback TCP connection, beside a raw non-blocking send/recv loop moving
// the same frames as bytes, in large sends and in one send per frame. Each
// iteration moves one batch of about 4 MiB (at least 16 messages) and waits
// until the receiver has all of it.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/QVServiceHandler.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

namespace {

constexpr uint32_t kBatchBytes = 4 << 20;

struct Connection {
    Connection() {
        QV_OS::SocketHandle listener = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        QVInetAddress local;
        local.Set(ParseDottedQuad("127.0.0.1"), 0);
        QV_OS::Bind(listener, local.Record(), 16);
        QV_OS::Listen(listener, 1);
        QVInetAddress bound;
        uint32_t length = 16;
        QV_OS::GetSockName(listener, bound.MutableRecord(), &length);
        sender = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketStream, 0, true);
        QV_OS::Connect(sender, bound.Record(), 16);
        receiver = QV_OS::Accept(listener, nullptr, nullptr);
        QV_OS::CloseSocket(listener, QV_OS::kCloseNoShutdown);
    }
    QV_OS::SocketHandle sender;
    QV_OS::SocketHandle receiver;
};

class CountingHandler : public QVServiceHandler<QVTcpSocket> {
public:
    CountingHandler() : QVServiceHandler(10000) {}
    void OnMessage(CountedRef<MsgBuffer>& message) override {
        bytes.fetch_add(message->Length(), std::memory_order_relaxed);
        messages.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> bytes{0};
};

// The receiving thread: its own loop serving one handler.
class ReceiverThread {
public:
    explicit ReceiverThread(QV_OS::SocketHandle socket) {
        m_thread = std::thread([this, socket] {
            CountingHandler handler;
            SocketOptions options;
            handler.AttachSocket(socket, &options);
            m_handler = &handler;
            m_loop = QVThread::Current();
            m_ready.store(true);
            while (!m_stop.load()) m_loop->RunOnce(true, false);
            m_handler = nullptr;
        });
        while (!m_ready.load()) std::this_thread::yield();
    }
    ~ReceiverThread() {
        m_stop.store(true);
        m_loop->Wake();
        m_thread.join();
    }
    uint64_t Messages() const { return m_handler->messages.load(std::memory_order_acquire); }

private:
    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_stop{false};
    CountingHandler* m_handler = nullptr;
    QVThread* m_loop = nullptr;
};

uint32_t BatchCount(uint32_t size) { return std::max<uint32_t>(16, kBatchBytes / size); }

void BM_ServiceHandlers(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint32_t batch = BatchCount(size);
    Connection connection;
    ReceiverThread receiver(connection.receiver);
    QVServiceHandler<QVTcpSocket> sender(10000);
    SocketOptions options;
    sender.AttachSocket(connection.sender, &options);
    CountedRef<MsgBuffer> message(new MsgBuffer(size));
    message->SetLength(size);
    QVThread* loop = QVThread::Current();
    uint64_t expected = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < batch; ++i) {
            uint32_t flags = 0;
            while (!sender.Send(message, &flags)) loop->RunOnce(true, false);
        }
        expected += batch;
        while (sender.HasPendingTransmit()) loop->RunOnce(true, false);
        while (receiver.Messages() < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * size);
}

// The same frames as raw bytes: a non-blocking send loop and a receiving
// thread that counts bytes. With `perFrame` each frame goes out in a send
// call of its own, as the handler sends each message; otherwise the batch
// goes out in as few calls as the socket takes.
void RawSendRecv(benchmark::State& state, bool perFrame) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint32_t batch = BatchCount(size);
    const uint32_t frameLength = size + 4 + (size + 8 <= 0x7FFF ? 4 : 8);
    std::vector<uint8_t> frames(static_cast<size_t>(frameLength) * batch, 0x5A);
    const size_t chunk = perFrame ? frameLength : frames.size();
    Connection connection;
    QV_OS::SetSocketOption(connection.sender, QV_OS::kKindNonBlocking, 1);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1 << 20);
        while (!stop.load()) {
            ssize_t count = recv(connection.receiver, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (count > 0) {
                received.fetch_add(static_cast<uint64_t>(count), std::memory_order_release);
            } else {
                pollfd entry{connection.receiver, POLLIN, 0};
                poll(&entry, 1, 10);
            }
        }
    });
    uint64_t expected = 0;
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < frames.size()) {
            size_t end = std::min(frames.size(), (sent / chunk + 1) * chunk);
            ssize_t count = send(connection.sender, frames.data() + sent, end - sent, MSG_NOSIGNAL);
            if (count > 0) {
                sent += static_cast<size_t>(count);
            } else {
                pollfd entry{connection.sender, POLLOUT, 0};
                poll(&entry, 1, 10);
            }
        }
        expected += frames.size();
        while (received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    }
    stop.store(true);
    reader.join();
    QV_OS::CloseSocket(connection.sender, QV_OS::kCloseShutdownBoth);
    QV_OS::CloseSocket(connection.receiver, QV_OS::kCloseShutdownBoth);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * size);
}

void BM_RawSendRecv(benchmark::State& state) { RawSendRecv(state, false); }
void BM_RawSendPerFrame(benchmark::State& state) { RawSendRecv(state, true); }

BENCHMARK(BM_ServiceHandlers)->Arg(64)->Arg(1024)->Arg(32768)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawSendRecv)->Arg(64)->Arg(1024)->Arg(32768)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawSendPerFrame)->Arg(64)->Arg(1024)->Arg(32768)->Arg(1 << 20)->UseRealTime();

}  // namespace
