#pragma once
// SessionHeader: the few bytes in front of every session message, on TCP
// inside the stream frame and on UDP inside the datagram.
//
//   byte 0   flags: bit 0 control message, bits 1-3 kind (0, 1 or 2)
//   byte 1   message type
//   2-3      session id (kinds 1 and 2; 0 in kind 0), little-endian
//   4-5      destination id (kind 2), little-endian
//   6-7      source id (kind 2), little-endian
//
// Kind 0 has no session id (4 bytes), kind 1 carries one (4 bytes), kind 2
// adds the destination and source ids (8 bytes). Pure functions.

#include <cstdint>

class MsgBuffer;

namespace SessionHeader {

inline constexpr uint32_t kMaxLength = 8;

// Writes the header of `message` into `output` (8 bytes of room) and
// returns its length, 4 or 8. Kind 2 when the message has a source or
// destination id, else kind 1 when `sessionId` is non-zero, else kind 0.
uint32_t Encode(const MsgBuffer& message, uint16_t sessionId, uint8_t* output);

// Parses the header at the data start of a received buffer, fills the
// message's type, control flag and ids, and moves the data start past the
// header so that only the payload remains. A kind-0 header leaves
// *sessionId as it was. False (buffer unchanged) for a short buffer or a
// kind above 2.
bool Decode(MsgBuffer& message, uint16_t* sessionId);

}  // namespace SessionHeader
