/*
 * Replaces a connected stream socket, letting a test decide how incoming bytes are split and how
 * many outgoing bytes a call accepts. Arrive queues chunks for Recv, while Send and SendV both
 * pass through Take, which applies sendLimit and appends to written. Failures look like those of a
 * system call: -1 with errno set.
 */
#pragma once
// A socket for framer and handler tests: reads come from a script of
// chunks, writes go into a byte log; every call is counted.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/SocketOptions.h"

class FakeSocket {
public:
    using Bytes = std::vector<uint8_t>;

    // Bytes the next reads return, one chunk per read at most.
    void Arrive(const Bytes& chunk) { m_chunks.push_back(chunk); }
    // After the scripted chunks, reads report the peer's close.
    void CloseAfterScript() { m_closed = true; }

    // Returns 0 when nothing is waiting, while a close is -1 with errno set. Chunks are not
    // joined: a 10-byte chunk read 4 bytes at a time gives 4, 4 and 2, even if another chunk
    // follows.
    int32_t Recv(void* buffer, int32_t size, int32_t = 0) {
        ++recvCalls;
        if (m_chunks.empty()) {
            if (!m_closed) return 0;
            errno = WSAECONNRESET;
            return -1;
        }
        Bytes& chunk = m_chunks.front();
        size_t count = std::min(chunk.size(), static_cast<size_t>(size));
        std::memcpy(buffer, chunk.data(), count);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
        // Ends the life of the chunk reference, so the count has to be worked out before this.
        if (chunk.empty()) m_chunks.pop_front();
        return static_cast<int32_t>(count);
    }
    int32_t Send(const void* data, int32_t length, int32_t = 0) {
        ++sendCalls;
        const QV_OS::SendBuffer piece{data, static_cast<size_t>(length)};
        return Take(&piece, 1);
    }
    int32_t SendV(const QV_OS::SendBuffer* pieces, uint32_t count, int32_t = 0) {
        ++sendVCalls;
        // Records the pieces offered, even if the limit lets only some through.
        lastGatherCount = count;
        return Take(pieces, count);
    }
    int32_t Close(bool = false) {
        m_handle = -1;
        return 0;
    }
    int32_t Attach(int handle, const SocketOptions*) {
        m_handle = handle;
        return 0;
    }
    // Adds up all waiting chunks, so it can exceed what one Recv returns.
    int32_t BytesAvailable() const {
        size_t total = 0;
        for (const Bytes& chunk : m_chunks) total += chunk.size();
        return static_cast<int32_t>(total);
    }
    int GetHandle() const { return m_handle; }
    const QVInetAddress& RemoteAddress() const { return m_remote; }
    void Dump() const {}

    // Each send takes at most this many bytes (0: would block; -1: error).
    int32_t sendLimit = 1 << 30;
    // Runs on across calls without marking where one send ended.
    Bytes written;
    int recvCalls = 0;
    int sendCalls = 0;
    int sendVCalls = 0;
    uint32_t lastGatherCount = 0;

private:
    // Accepts bytes in piece order up to the limit, which may fall inside a piece: with pieces of
    // 4 and 6 bytes and a limit of 7, it takes 4 and then 3. The caller has to offer the rest
    // again.
    int32_t Take(const QV_OS::SendBuffer* pieces, uint32_t count) {
        if (sendLimit < 0) {
            errno = WSAECONNRESET;
            return -1;
        }
        int32_t taken = 0;
        for (uint32_t i = 0; i < count && taken < sendLimit; ++i) {
            const auto* bytes = static_cast<const uint8_t*>(pieces[i].data);
            size_t n = std::min(pieces[i].length, static_cast<size_t>(sendLimit - taken));
            written.insert(written.end(), bytes, bytes + n);
            taken += static_cast<int32_t>(n);
        }
        return taken;
    }

    std::deque<Bytes> m_chunks;
    bool m_closed = false;
    // Not negative, so the socket counts as open until Close sets -1.
    int m_handle = 1000;
    QVInetAddress m_remote;
};
