/*
 * Turns a message into one gathered UDP datagram, and a received datagram back into a message.
 * Both directions use the same message, address and session id members, so an instance can serve
 * only one at a time. Assemble builds pieces that point into the message's own buffers, and
 * m_state records that they are ready, so message and pieces must be dropped together, as Reset
 * does.
 */
#include "Platform/QVNetwork/libSession/DatagramFramer.h"

#include <cstring>
#include <new>
#include <utility>

#include "Platform/QVNetwork/libSession/SessionHeader.h"

DatagramFramer::DatagramFramer() : m_receiveArea(new uint8_t[kReceiveAreaSize]) {}

DatagramStats& DatagramFramer::Stats() {
    static DatagramStats stats;
    return stats;
}

bool DatagramFramer::SetMessage(AddressedBuffer&& datagram) {
    // Tested before Reset, so a refused datagram leaves the current one untouched.
    if (!datagram.message) return false;
    Reset();
    m_address = datagram.address;
    m_message = std::move(datagram.message);
    m_sessionId = datagram.sessionId;
    return true;
}

void DatagramFramer::TakeMessage(AddressedBuffer* out) {
    out->address = m_address;
    out->message = std::move(m_message);
    out->sessionId = m_sessionId;
}

void DatagramFramer::Reset() {
    m_state = kIdle;
    m_pieceCount = 0;
    m_block = nullptr;
    m_blockLength = 0;
    m_message.Reset();
}

bool DatagramFramer::Assemble() {
    // Written byte by byte, low byte first, so the order does not depend on the host.
    m_prefix[0] = static_cast<uint8_t>(kMagic);
    m_prefix[1] = static_cast<uint8_t>(kMagic >> 8);
    m_prefix[2] = 0;
    m_prefix[3] = 0;
    uint32_t headerLength = SessionHeader::Encode(*m_message, m_sessionId, m_prefix + kPrefixLength);
    // Prefix and session header share the first piece, 4 + 4 or 4 + 8 bytes, which the 12 bytes of
    // m_prefix just hold.
    m_pieces[0] = {m_prefix, kPrefixLength + headerLength};
    m_pieceCount = 1;
    for (const MsgBuffer* buffer = m_message.Get(); buffer != nullptr; buffer = buffer->Next().Get()) {
        // The gather list has room for 23 blocks; a longer chain would run
        // past it.
        if (m_pieceCount == kMaxPieces) return false;
        m_block = buffer->Data();
        m_blockLength = buffer->Length();
        m_pieces[m_pieceCount++] = {m_block, m_blockLength};
    }
    m_state = kAssembled;
    return true;
}

// A blocked send keeps the message and the assembled state, so the next Write repeats it without
// rebuilding. Success and error both release the message.
int32_t DatagramFramer::FinishWrite(int32_t sent) {
    if (sent == 0) return kWriteBlocked;
    Reset();
    return sent > 0 ? kWriteDone : kWriteError;
}

int32_t DatagramFramer::Drop(uint32_t length, int32_t code, int32_t* failureCode) {
    // Only a bad size or header is counted; a foreign magic or a failed allocation is dropped
    // without touching the counters.
    if (code == kBadSize || code == kBadHeader) {
        Stats().droppedCount.fetch_add(1);
        Stats().droppedBytes.fetch_add(length);
    }
    Reset();
    *failureCode = code;
    return kReadDropped;
}

int32_t DatagramFramer::ProcessDatagram(const uint8_t* bytes, uint32_t length, int32_t* failureCode) {
    // Lengths 4 to 8188 pass. The receive area is far larger, so a longer datagram shows its real
    // size here instead of being cut to fit.
    if (length < kPrefixLength || length > kMaxDatagram) return Drop(length, kBadSize, failureCode);
    if ((bytes[0] | bytes[1] << 8) != kMagic) return Drop(length, kBadMagic, failureCode);
    uint32_t payload = length - kPrefixLength;
    CountedRef<MsgBuffer> message(new (std::nothrow) MsgBuffer(payload));
    if (!message || message->Block() == nullptr) return Drop(length, kNoMemory, failureCode);
    message->Write(bytes + kPrefixLength, payload);
    message->Commit();
    // Decode has to start at the session header, the first byte after the prefix.
    message->m_dataOffset = 0;
    if (!SessionHeader::Decode(*message, &m_sessionId)) return Drop(length, kBadHeader, failureCode);
    m_message = std::move(message);
    // The bytes counted exclude the prefix but include the session header: a datagram of 104 bytes
    // adds 100, whereas Drop adds the whole length.
    Stats().receivedCount.fetch_add(1);
    Stats().receivedBytes.fetch_add(payload);
    *failureCode = kNoFailure;
    return kReadMessage;
}
