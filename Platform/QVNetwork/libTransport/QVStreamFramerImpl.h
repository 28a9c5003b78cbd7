#pragma once
// QVStreamFramer<Socket>: cuts a TCP byte stream into frames and writes
// messages as frames. All integers little-endian:
//
//   short form (payload + 8 <= 0x7FFF):  0D F0 | u16 H+L | header | payload
//   long form:                           0D F0 | 00 80 | u32 H+L | header | payload
//
// H is the session header's length, L the payload's. The receiver takes the
// long form whenever bit 15 of the second field is set and refuses a length
// above 64 MiB. The engine knows bytes only; a message framer derived from
// it supplies the storage of a received message, the header, the check of a
// complete message and the blocks of a message to send.
//
// Receiving: ReadCurrent returns 2 with a message complete, 1 when more
// bytes are needed, 0 when reading stopped (status 1 stopped, 2 no memory, 3
// socket error or closed, 4 bad marker, 5 too long, 6 rejected). After a
// stop every call reports status 1 until Reset. Bytes are read into a
// 32 KiB ring, so several frames of one read are cut without further socket
// calls. Sending: WriteCurrent returns 2 when the message went out (or there
// was none), 1 when the socket would block with bytes left, 0 on an error.
// The prefix goes out together with the first block in one gather send.
//
// Filters: a transmit filter sees the prefix (with the header) once, then
// each block; a receive filter sees every byte read before any framing,
// also bytes already buffered when it is installed. A filter that throws
// makes the write report 0, or the fill an error (status 3).
//
// The socket needs Recv(buffer, size), Send(data, length) and
// SendV(pieces, count) with QVTcpSocket's results. One thread uses a framer:
// the one that serves its socket.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/MessageFilter.h"

template <class Socket>
class QVStreamFramer {
public:
    enum State : int32_t { kIdle = 0, kPrefix = 1, kLongLength = 2, kMessage = 3, kStopped = 4 };
    enum Status : int32_t {
        kStatusNone = 0,
        kStatusStopped = 1,
        kStatusNoMemory = 2,
        kStatusSocket = 3,
        kStatusBadMarker = 4,
        kStatusTooLong = 5,
        kStatusRejected = 6,
    };
    static constexpr uint16_t kMarker = 0xF00D;
    static constexpr uint32_t kMaxMessageSize = 67108864;
    static constexpr uint32_t kRingSize = 32768;
    static constexpr uint32_t kShortFormLimit = 0x7FFF;

    QVStreamFramer() = default;
    virtual ~QVStreamFramer() = default;
    QVStreamFramer(const QVStreamFramer&) = delete;
    QVStreamFramer& operator=(const QVStreamFramer&) = delete;

    virtual void SetReceiveFilter(MessageFilter* filter);
    virtual void SetTransmitFilter(MessageFilter* filter) { m_transmitFilter.Assign(filter); }
    // Back to idle, dropping whatever is buffered: the stream is abandoned.
    virtual void Reset();
    // Storage for a received message of `size` bytes, or null.
    virtual uint8_t* AllocateReceiveBuffer(uint32_t size) = 0;
    // Writes the session header of the message being sent; its length.
    virtual uint32_t WriteHeader(uint8_t* destination) = 0;
    // Checks the received message: true to deliver it.
    virtual bool CompleteMessage() = 0;
    // The next block of the message being sent, or null at its end.
    virtual const uint8_t* NextBlock(uint32_t* length) = 0;
    // Back to idle between messages; bytes buffered for the next frame stay.
    virtual void ResetState();

    int32_t ReadCurrent(Socket& socket, int32_t* status);
    int32_t WriteCurrent(Socket& socket);

    // Loads a message to send: its first block and the payload length of the
    // whole message.
    void LoadMessage(const uint8_t* block, uint32_t blockLength, uint32_t totalLength);
    bool IsSending() const { return m_sendState != kIdle || m_loaded; }
    int32_t ReceiveState() const { return m_state; }
    MessageFilter* ReceiveFilter() const { return m_receiveFilter.Get(); }
    MessageFilter* TransmitFilter() const { return m_transmitFilter.Get(); }

private:
    int32_t Stop(int32_t statusValue, int32_t* status);
    int32_t Fill(Socket& socket);
    // Puts filter output (or any bytes) behind the ring's write position;
    // what does not fit waits in the overflow area.
    void StoreReceived(const uint8_t* bytes, uint32_t length);
    void ResetSend();
    // One send of what is pending: the bytes still unsent, or a negative
    // value on an error.
    int32_t SendStep(Socket& socket);
    bool FilterBlock();

    // Receiving.
    int32_t m_state = kIdle;
    uint8_t m_header[16] = {};
    std::unique_ptr<uint8_t[]> m_ring;
    uint32_t m_readPos = 0;
    uint32_t m_writePos = 0;
    std::vector<uint8_t> m_overflow;
    size_t m_overflowPos = 0;
    uint8_t* m_target = nullptr;
    uint32_t m_wanted = 0;
    uint32_t m_messageBytes = 0;
    bool m_filterFailed = false;

    // Sending.
    int32_t m_sendState = kIdle;
    bool m_loaded = false;
    uint8_t m_sendHeader[16] = {};
    std::vector<uint8_t> m_filteredPrefix;
    const uint8_t* m_currentBlock = nullptr;
    uint32_t m_currentLength = 0;
    uint32_t m_totalLength = 0;
    const uint8_t* m_prefix = nullptr;
    uint32_t m_prefixLeft = 0;
    const uint8_t* m_block = nullptr;
    uint32_t m_blockLeft = 0;

    CountedRef<MessageFilter> m_receiveFilter;
    CountedRef<MessageFilter> m_transmitFilter;
};

// ---------------------------------------------------------------------------

template <class Socket>
void QVStreamFramer<Socket>::ResetState() {
    m_state = kIdle;
    m_target = nullptr;
    m_wanted = 0;
    m_messageBytes = 0;
    ResetSend();
}

template <class Socket>
void QVStreamFramer<Socket>::ResetSend() {
    m_sendState = kIdle;
    m_loaded = false;
    m_currentBlock = nullptr;
    m_currentLength = 0;
    m_totalLength = 0;
    m_prefix = nullptr;
    m_prefixLeft = 0;
    m_block = nullptr;
    m_blockLeft = 0;
}

template <class Socket>
void QVStreamFramer<Socket>::Reset() {
    ResetState();
    m_readPos = 0;
    m_writePos = 0;
    m_overflow.clear();
    m_overflowPos = 0;
    m_filterFailed = false;
}

template <class Socket>
void QVStreamFramer<Socket>::LoadMessage(const uint8_t* block, uint32_t blockLength, uint32_t totalLength) {
    ResetSend();
    m_loaded = true;
    m_currentBlock = block;
    m_currentLength = blockLength;
    m_totalLength = totalLength;
}

template <class Socket>
int32_t QVStreamFramer<Socket>::Stop(int32_t statusValue, int32_t* status) {
    m_state = kStopped;
    m_wanted = 0;
    m_messageBytes = 0;
    *status = statusValue;
    return 0;
}

template <class Socket>
void QVStreamFramer<Socket>::SetReceiveFilter(MessageFilter* filter) {
    m_receiveFilter.Assign(filter);
    if (!m_ring || filter == nullptr) return;
    // Bytes read but not yet framed came in under the old setting: they pass
    // the new filter now.
    std::vector<uint8_t> pending(m_ring.get() + m_readPos, m_ring.get() + m_writePos);
    pending.insert(pending.end(), m_overflow.begin() + static_cast<std::ptrdiff_t>(m_overflowPos), m_overflow.end());
    m_readPos = m_writePos = 0;
    m_overflow.clear();
    m_overflowPos = 0;
    if (pending.empty()) return;
    uint8_t* data = pending.data();
    uint32_t length = static_cast<uint32_t>(pending.size());
    try {
        filter->ProcessInPlace(&data, &length);
    } catch (...) {
        m_filterFailed = true;
        return;
    }
    StoreReceived(data, length);
}

template <class Socket>
void QVStreamFramer<Socket>::StoreReceived(const uint8_t* bytes, uint32_t length) {
    uint32_t room = kRingSize - m_writePos;
    uint32_t fits = length < room ? length : room;
    if (bytes != m_ring.get() + m_writePos) std::memmove(m_ring.get() + m_writePos, bytes, fits);
    m_writePos += fits;
    if (fits < length) {
        m_overflow.erase(m_overflow.begin(), m_overflow.begin() + static_cast<std::ptrdiff_t>(m_overflowPos));
        m_overflowPos = 0;
        m_overflow.insert(m_overflow.end(), bytes + fits, bytes + length);
    }
}

template <class Socket>
int32_t QVStreamFramer<Socket>::Fill(Socket& socket) {
    if (m_filterFailed) return -1;
    if (!m_ring) {
        m_ring.reset(new (std::nothrow) uint8_t[kRingSize]);
        if (!m_ring) return -1;
        m_readPos = m_writePos = 0;
    }
    uint32_t buffered = m_writePos - m_readPos;
    if (buffered > 0 && kRingSize - m_readPos < m_wanted) {
        std::memcpy(m_target, m_ring.get() + m_readPos, buffered);
        m_target += buffered;
        m_wanted -= buffered;
        m_messageBytes += buffered;
        m_readPos = m_writePos = 0;
    }
    while (true) {
        buffered = m_writePos - m_readPos;
        if (buffered < m_wanted) {
            if (m_overflowPos < m_overflow.size()) {
                // Filter output of an earlier read: already filtered.
                uint32_t room = kRingSize - m_writePos;
                size_t waiting = m_overflow.size() - m_overflowPos;
                uint32_t count = static_cast<uint32_t>(waiting < room ? waiting : room);
                std::memcpy(m_ring.get() + m_writePos, m_overflow.data() + m_overflowPos, count);
                m_writePos += count;
                m_overflowPos += count;
                if (m_overflowPos == m_overflow.size()) {
                    m_overflow.clear();
                    m_overflowPos = 0;
                }
            } else {
                uint8_t* start = m_ring.get() + m_writePos;
                int32_t count = socket.Recv(start, static_cast<int32_t>(kRingSize - m_writePos));
                if (count == 0) return static_cast<int32_t>(m_wanted);
                if (count < 0) {
                    Reset();
                    return count;
                }
                if (m_receiveFilter) {
                    uint8_t* output = start;
                    uint32_t length = static_cast<uint32_t>(count);
                    try {
                        m_receiveFilter->ProcessInPlace(&output, &length);
                    } catch (...) {
                        Reset();
                        return -1;
                    }
                    if (output == start && length <= static_cast<uint32_t>(count)) {
                        m_writePos += length;
                    } else {
                        StoreReceived(output, length);
                    }
                } else {
                    m_writePos += static_cast<uint32_t>(count);
                }
            }
            buffered = m_writePos - m_readPos;
        }
        uint32_t count = buffered < m_wanted ? buffered : m_wanted;
        if (count != 0) std::memcpy(m_target, m_ring.get() + m_readPos, count);
        m_target += count;
        m_readPos += count;
        m_wanted -= count;
        m_messageBytes += count;
        if (m_readPos == m_writePos) m_readPos = m_writePos = 0;
        if (m_wanted == 0) return 0;
    }
}

template <class Socket>
int32_t QVStreamFramer<Socket>::ReadCurrent(Socket& socket, int32_t* status) {
    *status = kStatusNone;
    if (m_state == kStopped) {
        *status = kStatusStopped;
        return 0;
    }
    if (m_state == kIdle) {
        m_target = m_header;
        m_wanted = 4;
        m_state = kPrefix;
    }
    if (m_state == kPrefix) {
        int32_t result = Fill(socket);
        if (result < 0) return Stop(kStatusSocket, status);
        if (result > 0) return 1;
        if ((m_header[0] | m_header[1] << 8) != kMarker) return Stop(kStatusBadMarker, status);
        uint16_t field = static_cast<uint16_t>(m_header[2] | m_header[3] << 8);
        if ((field & 0x8000) != 0) {
            m_target = m_header + 4;
            m_wanted = 4;
            m_state = kLongLength;
        } else {
            uint8_t* storage = AllocateReceiveBuffer(field);
            if (storage == nullptr) return Stop(kStatusNoMemory, status);
            m_target = storage;
            m_wanted = field;
            m_state = kMessage;
        }
    }
    if (m_state == kLongLength) {
        int32_t result = Fill(socket);
        if (result < 0) return Stop(kStatusSocket, status);
        if (result > 0) return 1;
        uint32_t length = uint32_t(m_header[4]) | uint32_t(m_header[5]) << 8 | uint32_t(m_header[6]) << 16 |
                          uint32_t(m_header[7]) << 24;
        if (length > kMaxMessageSize) return Stop(kStatusTooLong, status);
        uint8_t* storage = AllocateReceiveBuffer(length);
        if (storage == nullptr) {
            QV_LOG(LL_Warning, "PLAT_NET", "QVStreamFramer::ReadCurrent", "Unable to allocate rx buffer of size %u",
                   length);
            return Stop(kStatusNoMemory, status);
        }
        m_target = storage;
        m_wanted = length;
        m_state = kMessage;
    }
    int32_t result = Fill(socket);
    if (result < 0) return Stop(kStatusSocket, status);
    if (result > 0) return 1;
    if (!CompleteMessage()) {
        Reset();
        return Stop(kStatusRejected, status);
    }
    m_messageBytes = 0;
    ResetState();
    return 2;
}

template <class Socket>
bool QVStreamFramer<Socket>::FilterBlock() {
    if (!m_transmitFilter || m_block == nullptr) return true;
    const uint8_t* output = nullptr;
    uint32_t length = 0;
    m_transmitFilter->Process(m_block, m_blockLeft, &output, &length);
    m_block = output;
    m_blockLeft = length;
    return true;
}

template <class Socket>
int32_t QVStreamFramer<Socket>::SendStep(Socket& socket) {
    int32_t sent;
    if (m_prefixLeft > 0) {
        const QV_OS::SendBuffer pieces[2] = {{m_prefix, m_prefixLeft}, {m_block, m_blockLeft}};
        sent = socket.SendV(pieces, m_blockLeft > 0 ? 2u : 1u);
    } else {
        sent = socket.Send(m_block, static_cast<int32_t>(m_blockLeft));
    }
    if (sent < 0) {
        Reset();
        return sent;
    }
    uint32_t count = static_cast<uint32_t>(sent);
    uint32_t fromPrefix = count < m_prefixLeft ? count : m_prefixLeft;
    m_prefix += fromPrefix;
    m_prefixLeft -= fromPrefix;
    count -= fromPrefix;
    m_block += count;
    m_blockLeft -= count;
    return static_cast<int32_t>(m_prefixLeft + m_blockLeft);
}

template <class Socket>
int32_t QVStreamFramer<Socket>::WriteCurrent(Socket& socket) {
    try {
        if (m_sendState == kIdle) {
            if (!m_loaded) return 2;
            bool shortForm = m_totalLength + 8 <= kShortFormLimit;
            uint32_t at = shortForm ? 4 : 8;
            uint32_t headerLength = WriteHeader(m_sendHeader + at);
            uint32_t frameLength = headerLength + m_totalLength;
            m_sendHeader[0] = static_cast<uint8_t>(kMarker);
            m_sendHeader[1] = static_cast<uint8_t>(kMarker >> 8);
            if (shortForm) {
                m_sendHeader[2] = static_cast<uint8_t>(frameLength);
                m_sendHeader[3] = static_cast<uint8_t>(frameLength >> 8);
            } else {
                m_sendHeader[2] = 0x00;
                m_sendHeader[3] = 0x80;
                for (int i = 0; i < 4; ++i) m_sendHeader[4 + i] = static_cast<uint8_t>(frameLength >> (8 * i));
            }
            m_prefix = m_sendHeader;
            m_prefixLeft = at + headerLength;
            m_block = m_currentBlock;
            m_blockLeft = m_currentLength;
            m_sendState = kMessage;
            if (m_transmitFilter) {
                uint8_t* data = m_sendHeader;
                uint32_t length = m_prefixLeft;
                m_transmitFilter->ProcessInPlace(&data, &length);
                // Kept in our own storage: the block's filtering may reuse
                // the filter's.
                m_filteredPrefix.assign(data, data + length);
                m_prefix = m_filteredPrefix.data();
                m_prefixLeft = length;
                FilterBlock();
            }
        }
        while (true) {
            if (m_prefixLeft + m_blockLeft > 0) {
                int32_t left = SendStep(socket);
                if (left < 0) return 0;
                if (left > 0) return 1;
            }
            uint32_t length = 0;
            const uint8_t* next = NextBlock(&length);
            if (next == nullptr) {
                ResetState();
                return 2;
            }
            m_block = next;
            m_blockLeft = length;
            FilterBlock();
        }
    } catch (...) {
        Reset();
        return 0;
    }
}
