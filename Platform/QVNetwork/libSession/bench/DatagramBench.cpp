// Datagrams of 16, 512 and 8188 bytes in all (prefix and header included)
// through DatagramFramer::Write and Read on a loopback UDP pair, beside raw
// sendto/recvfrom of datagrams of the same size. One datagram is written
// and read back per iteration.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "Platform/QVNetwork/libSession/DatagramFramer.h"
#include "Platform/QVNetwork/libTransport/QVUdpSocket.h"

namespace {

constexpr uint32_t kOverhead = 4 + 4;  // prefix and a kind-1 header

struct LoopbackPair {
    LoopbackPair() {
        QVInetAddress local;
        // Port 0 lets the system pick a free port for each socket, which is why the benchmarks ask
        // the receiver for its address.
        local.Set(ParseDottedQuad("127.0.0.1"), 0);
        for (QVUdpSocket* socket : {&sender, &receiver}) {
            QV_OS::SocketHandle handle = QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketDatagram, 0, true);
            // 16 is the size of an IPv4 socket address record.
            QV_OS::Bind(handle, local.Record(), 16);
            socket->Attach(handle, nullptr);
        }
    }
    void WaitReadable() {
        pollfd entry{receiver.GetHandle(), POLLIN, 0};
        // The result of the wait is not needed, since the callers try the read again whether or
        // not it timed out.
        poll(&entry, 1, 1000);
    }
    QVUdpSocket sender;
    QVUdpSocket receiver;
};

void BM_DatagramFramer(benchmark::State& state) {
    const uint32_t total = static_cast<uint32_t>(state.range(0));
    LoopbackPair pair;
    // A 16-byte datagram leaves 8 payload bytes and one of 8188 leaves 8180. A total below 8 would
    // wrap around in this unsigned subtraction.
    std::vector<uint8_t> payload(total - kOverhead, 0x5A);
    CountedRef<MsgBuffer> message(new MsgBuffer(static_cast<uint32_t>(payload.size())));
    message->Write(payload.data(), static_cast<uint32_t>(payload.size()));
    message->Commit();
    message->m_msgType = 9;
    DatagramFramer writer;
    DatagramFramer reader;
    const QVInetAddress destination = pair.receiver.LocalAddress();
    for (auto _ : state) {
        // The same message buffer is sent in each iteration, so building it stays outside the
        // timed loop.
        writer.SetMessage({destination, message, 0x1234});
        if (writer.Write(pair.sender, nullptr) != DatagramFramer::kWriteDone) state.SkipWithError("send failed");
        int32_t code = 0;
        int32_t result;
        while ((result = reader.Read(pair.receiver, &code)) == DatagramFramer::kReadNothing) pair.WaitReadable();
        if (result != DatagramFramer::kReadMessage) state.SkipWithError("read failed");
        AddressedBuffer received;
        // Takes the finished message out of the reader before the next iteration reads again.
        reader.TakeMessage(&received);
        benchmark::DoNotOptimize(received.message.Get());
    }
    state.SetItemsProcessed(state.iterations());
    // Each datagram's bytes count once, although they are both written and read.
    state.SetBytesProcessed(state.iterations() * total);
}

void BM_RawSendRecv(benchmark::State& state) {
    const uint32_t total = static_cast<uint32_t>(state.range(0));
    LoopbackPair pair;
    std::vector<uint8_t> datagram(total, 0x5A);
    // Sized like the framer's receive area rather than like the datagram, so one buffer serves the
    // three sizes.
    std::vector<uint8_t> buffer(DatagramFramer::kReceiveAreaSize);
    const QVInetAddress destination = pair.receiver.LocalAddress();
    for (auto _ : state) {
        if (sendto(pair.sender.GetHandle(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                   static_cast<const sockaddr*>(destination.Record()), 16) != static_cast<ssize_t>(total)) {
            state.SkipWithError("send failed");
        }
        sockaddr_storage from;
        socklen_t fromLength;
        ssize_t count;
        do {
            // recvfrom overwrites the length with that of the sender's address, so it is set again
            // before each attempt.
            fromLength = sizeof(from);
            count = recvfrom(pair.receiver.GetHandle(), buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (count < 0) pair.WaitReadable();
        } while (count < 0);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * total);
}

BENCHMARK(BM_DatagramFramer)->Arg(16)->Arg(512)->Arg(8188);
BENCHMARK(BM_RawSendRecv)->Arg(16)->Arg(512)->Arg(8188);

}  // namespace
