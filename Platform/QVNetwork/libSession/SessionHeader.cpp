/*
 * Packs a message's type, control flag and ids into a compact header and reads them back on
 * arrival. Encode picks the form by which ids are in use; Decode takes the form from the flag
 * bits, then strips the header by moving the buffer's start.
 */
#include "Platform/QVNetwork/libSession/SessionHeader.h"

#include "Platform/QVNetwork/libSession/MsgBuffer.h"

namespace SessionHeader {

namespace {

void PutU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

}  // namespace

uint32_t Encode(const MsgBuffer& message, uint16_t sessionId, uint8_t* output) {
    // Any non-zero control value becomes bit 0, so it cannot spill into the kind bits.
    uint8_t control = message.m_control != 0 ? 1 : 0;
    output[1] = message.m_msgType;
    if (message.m_srcId != 0 || message.m_destId != 0) {
        output[0] = static_cast<uint8_t>(control | (2 << 1));
        PutU16(output + 2, sessionId);
        PutU16(output + 4, message.m_destId);
        PutU16(output + 6, message.m_srcId);
        return 8;
    }
    if (sessionId == 0) {
        output[0] = control;
        PutU16(output + 2, 0);
        return 4;
    }
    // A control message of type 5 in session 0x0102 becomes the bytes 03 05 02 01.
    output[0] = static_cast<uint8_t>(control | (1 << 1));
    PutU16(output + 2, sessionId);
    return 4;
}

bool Decode(MsgBuffer& message, uint16_t* sessionId) {
    MsgData* block = message.Block();
    uint32_t length = message.Length();
    if (block == nullptr || length < 2) return false;
    const uint8_t* bytes = block->Base();
    uint32_t kind = (bytes[0] >> 1) & 7;
    uint32_t headerLength = 0;
    // Each case checks its length before it stores an id, so a refused header changes nothing.
    switch (kind) {
        case 0:
            if (length < 4) return false;
            headerLength = 4;
            break;
        case 1:
            if (length < 4) return false;
            *sessionId = GetU16(bytes + 2);
            headerLength = 4;
            break;
        case 2:
            if (length < 8) return false;
            *sessionId = GetU16(bytes + 2);
            message.m_destId = GetU16(bytes + 4);
            message.m_srcId = GetU16(bytes + 6);
            headerLength = 8;
            break;
        default: return false;
    }
    message.m_control = bytes[0] & 1;
    message.m_msgType = bytes[1];
    // Offset and length change by the same amount, so the end of the data stays put.
    block->SetOffset(block->Offset() + headerLength);
    block->SetLength(length - headerLength);
    return true;
}

}  // namespace SessionHeader
