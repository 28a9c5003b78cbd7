#pragma once
// DatagramFramer: writes and reads the datagrams of a session's UDP
// channel, one message each:
//
//   0-1   magic 0xF00D (bytes 0D F0)
//   2-3   0 (not checked on receipt)
//   4     session header (4 or 8 bytes)
//   ...   payload: the bytes of the message's chain, in order
//
// A UDP service handler owns one framer per direction and uses it on its
// thread only. Sending: SetMessage, then Write until it returns 2 (sent) or
// 0 (failed); 1 means the socket would block and the assembled datagram is
// sent by the next Write. Receiving: Read, then TakeMessage when it returned
// 2. Malformed datagrams are dropped and counted, never logged; the socket
// stays usable.
//
// The socket is a template parameter so that tests can script it; it needs
// SendV(destination, pieces, count) and RecvFrom(sender, buffer, size) with
// the results of QVUdpSocket.

#include <atomic>
#include <cstdint>
#include <memory>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVNetwork/libSession/AddressedBuffer.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/MessageFilter.h"

// Process-wide datagram counters, for diagnostics.
struct DatagramStats {
    std::atomic<uint32_t> droppedCount{0};
    std::atomic<uint32_t> droppedBytes{0};
    std::atomic<uint32_t> receivedCount{0};
    std::atomic<uint32_t> receivedBytes{0};
};

class DatagramFramer {
public:
    enum State : int32_t { kIdle = 0, kAssembled = 3 };
    // Results of Write.
    enum WriteResult : int32_t { kWriteError = 0, kWriteBlocked = 1, kWriteDone = 2 };
    // Results of Read and ProcessDatagram.
    enum ReadResult : int32_t { kReadError = 0, kReadNothing = 1, kReadMessage = 2, kReadDropped = 3 };
    // Failure codes of Read.
    enum FailureCode : int32_t {
        kNoFailure = 0,
        kNoMemory = 2,
        kSocketError = 3,
        kBadMagic = 4,
        kBadSize = 5,
        kBadHeader = 6,
    };

    static constexpr uint16_t kMagic = 0xF00D;
    static constexpr uint32_t kPrefixLength = 4;
    // The reader's buffer is 8192 bytes less the prefix.
    static constexpr uint32_t kMaxDatagram = 8188;
    static constexpr uint32_t kMaxPieces = 24;
    static constexpr uint32_t kReceiveAreaSize = 65536;

    DatagramFramer();
    DatagramFramer(const DatagramFramer&) = delete;
    DatagramFramer& operator=(const DatagramFramer&) = delete;

    using Item = AddressedBuffer;

    // Takes the address, message and session id of the next datagram; false
    // (nothing taken) for a datagram without a message.
    bool SetMessage(AddressedBuffer&& datagram);
    // Moves the received datagram out.
    void TakeMessage(AddressedBuffer* out);

    // Sends the current message to `destination` (null: the address given
    // with it). 2 sent or no message; 1 would block (kept assembled); 0 on a
    // socket error or a chain longer than 23 buffers (state idle, message
    // released).
    template <class Socket>
    int32_t Write(Socket& socket, const QVInetAddress* destination);
    // Receives one datagram: 0 socket error (code 3), 1 nothing, 2 a message
    // is ready, 3 dropped (codes 2, 4, 5, 6).
    template <class Socket>
    int32_t Read(Socket& socket, int32_t* failureCode);

    // The checks and decoding of one received datagram (prefix included):
    // 2 with the message ready, or 3 with the failure code.
    int32_t ProcessDatagram(const uint8_t* bytes, uint32_t length, int32_t* failureCode);
    // Builds the gather list of the current message: false when the chain is
    // too long.
    bool Assemble();
    void Reset();

    // The framer interface of a service handler.
    template <class Socket>
    int32_t WriteCurrent(Socket& socket) { return Write(socket, nullptr); }
    template <class Socket>
    int32_t ReadCurrent(Socket& socket, int32_t* status) {
        *status = kNoFailure;
        return Read(socket, status);
    }
    bool IsSending() const { return static_cast<bool>(m_message); }
    // Datagrams are not filtered.
    void SetReceiveFilter(MessageFilter*) {}
    void SetTransmitFilter(MessageFilter*) {}

    int32_t GetState() const { return m_state; }
    uint16_t SessionId() const { return m_sessionId; }
    void SetSessionId(uint16_t sessionId) { m_sessionId = sessionId; }
    const CountedRef<MsgBuffer>& Message() const { return m_message; }
    const QVInetAddress& Address() const { return m_address; }
    const QV_OS::SendBuffer* Pieces() const { return m_pieces; }
    uint32_t PieceCount() const { return m_pieceCount; }

    static DatagramStats& Stats();

private:
    int32_t FinishWrite(int32_t sent);
    int32_t Drop(uint32_t length, int32_t code, int32_t* failureCode);

    uint8_t m_prefix[kPrefixLength + 8] = {};
    QV_OS::SendBuffer m_pieces[kMaxPieces] = {};
    uint32_t m_pieceCount = 0;
    CountedRef<MsgBuffer> m_message;
    QVInetAddress m_address;
    uint16_t m_sessionId = 0;
    const uint8_t* m_block = nullptr;
    uint32_t m_blockLength = 0;
    int32_t m_state = kIdle;
    std::unique_ptr<uint8_t[]> m_receiveArea;
};

template <class Socket>
int32_t DatagramFramer::Write(Socket& socket, const QVInetAddress* destination) {
    if (!m_message) return kWriteDone;
    if (m_state == kIdle && !Assemble()) {
        Reset();
        return kWriteError;
    }
    return FinishWrite(socket.SendV(destination != nullptr ? destination : &m_address, m_pieces, m_pieceCount));
}

template <class Socket>
int32_t DatagramFramer::Read(Socket& socket, int32_t* failureCode) {
    int32_t count = socket.RecvFrom(&m_address, m_receiveArea.get(), static_cast<int32_t>(kReceiveAreaSize));
    if (count < 0) {
        Reset();
        *failureCode = kSocketError;
        return kReadError;
    }
    if (count == 0) {
        Reset();
        return kReadNothing;
    }
    return ProcessDatagram(m_receiveArea.get(), static_cast<uint32_t>(count), failureCode);
}
