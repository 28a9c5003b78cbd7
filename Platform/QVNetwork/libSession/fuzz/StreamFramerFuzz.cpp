// Feeds the input to a receiving stream framer in chunks the input chooses,
// with or without a receive filter: byte 0 picks the filter (bit 0 on, bit 1
// output elsewhere), then each chunk is a length byte and that many bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "Platform/QVNetwork/libSession/MessageStreamFramer.h"

namespace {

// Hands out at most one chunk per Recv, so the framer meets its input cut at the places the fuzzer
// chose.
class ChunkSocket {
public:
    std::deque<std::vector<uint8_t>> chunks;
    int32_t Recv(void* buffer, int32_t size, int32_t = 0) {
        if (chunks.empty()) return 0;
        std::vector<uint8_t>& chunk = chunks.front();
        size_t count = chunk.size() < static_cast<size_t>(size) ? chunk.size() : static_cast<size_t>(size);
        std::memcpy(buffer, chunk.data(), count);
        // A chunk larger than the caller's room keeps its tail at the front of the queue for the
        // next Recv.
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
        if (chunk.empty()) chunks.pop_front();
        return static_cast<int32_t>(count);
    }
    int32_t Send(const void*, int32_t length, int32_t = 0) { return length; }
    int32_t SendV(const QV_OS::SendBuffer*, uint32_t, int32_t = 0) { return 0; }
};

class XorFilter : public MessageFilter {
public:
    explicit XorFilter(bool elsewhere) : m_elsewhere(elsewhere) {}
    void Process(const uint8_t*, uint32_t, const uint8_t**, uint32_t*) override {}
    void ProcessInPlace(uint8_t** data, uint32_t* length) override {
        if (!m_elsewhere) {
            for (uint32_t i = 0; i < *length; ++i) (*data)[i] ^= 0x5A;
            return;
        }
        // The output lives in the filter and is overwritten by the next call, so the framer has to
        // follow the changed pointer and use the bytes before it filters again.
        m_storage.assign(*data, *data + *length);
        for (uint8_t& b : m_storage) b ^= 0x5A;
        *data = m_storage.data();
    }

private:
    bool m_elsewhere;
    std::vector<uint8_t> m_storage;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ChunkSocket socket;
    size_t at = 1;
    while (at < size) {
        size_t length = data[at++];
        // Chunks are never empty, because a Recv of 0 bytes is what the socket returns when it has
        // run out. The input 01 05 AA BB gives one chunk, AA BB, its length of 5 cut to the 2
        // bytes left.
        if (length == 0) length = 1;
        if (length > size - at) length = size - at;
        if (length == 0) break;
        socket.chunks.emplace_back(data + at, data + at + length);
        at += length;
    }
    MessageStreamFramerOf<ChunkSocket> framer;
    CountedRef<XorFilter> filter;
    // Bit 1 counts only together with bit 0: 1 filters in place, 3 filters into other storage, 2
    // uses no filter.
    if ((data[0] & 1) != 0) {
        filter.Assign(new XorFilter((data[0] & 2) != 0));
        framer.SetReceiveFilter(filter.Get());
    }
    for (int rounds = 0; rounds < 100000; ++rounds) {
        int32_t status = 0;
        int32_t result = framer.ReadCurrent(socket, &status);
        // Result 2 means a whole message waits to be taken, and more may follow from bytes already
        // read.
        if (result == 2) {
            CountedRef<MsgBuffer> message;
            framer.TakeMessage(&message);
            if (!message || message->Length() > size) std::abort();
            continue;
        }
        if (result == 0) {
            if (status < 1 || status > 6) std::abort();
            // A failure has to stick: reading again fails too, now with status 1.
            if (framer.ReadCurrent(socket, &status) != 0 || status != 1) std::abort();
            break;
        }
        // What remains is result 1, a read that needs more bytes, and it must carry no status.
        if (result != 1 || status != 0) std::abort();
        if (socket.chunks.empty()) break;
    }
    return 0;
}
