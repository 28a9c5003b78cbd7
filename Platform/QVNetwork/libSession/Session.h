#pragma once
// Session: the builders and readers of the session's control messages.
// A control message is a MsgBuffer with m_control 1 and m_msgType one of
// the control types; its payload integers are little-endian and a "text"
// is a u32 byte count followed by the bytes.
//
// Builders replace the output reference with a new committed buffer and
// return true; false when memory is exhausted or, for the offer and accept,
// when the security object gives no block. Readers read from the buffer's
// cursor and return false at the first field that is missing; lengths taken
// from the message are checked against what it holds before they size
// anything. ParseEncryption is the only reader that logs (category
// "Session"). The ping and pong read the calling thread's loop clock.

#include <cstdint>
#include <string>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/TimeValue.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"

class SessionSecurity;

namespace Session {

enum ControlType : uint8_t {
    CT_SessionOffer = 0,
    CT_UdpProbe = 1,
    CT_UdpProbeReply = 2,
    CT_Ping = 3,
    CT_Pong = 4,
    CT_SessionAccept = 5,
    CT_TextPair = 6,
    CT_TimeReport = 7,
};

// The largest encryption block an offer may announce.
inline constexpr uint32_t kMaxBlockLength = 0x28000000;
// A pong older than this (or from the future) is no sample.
inline constexpr uint32_t kMaxRoundTripMs = 60000;

// The calling thread's loop clock in whole milliseconds, truncated to 32
// bits: what a ping carries and a pong is measured against.
uint32_t LoopClockMilliseconds();

bool BuildOffer(CountedRef<MsgBuffer>* out, uint16_t sessionId, uint32_t seconds, uint32_t milliseconds,
                SessionSecurity& security);
bool BuildAccept(CountedRef<MsgBuffer>* out, uint16_t ownId, uint16_t sessionId, uint32_t seconds,
                 uint32_t milliseconds, SessionSecurity& security);
bool BuildUdpProbe(CountedRef<MsgBuffer>* out, uint16_t ownId);
bool BuildUdpProbeReply(CountedRef<MsgBuffer>* out, uint16_t ownId);
bool BuildPing(CountedRef<MsgBuffer>* out, uint16_t sessionId);
bool BuildTextPair(CountedRef<MsgBuffer>* out, const std::string& text1, uint32_t value, const std::string& text2,
                   uint16_t value16);
bool BuildTimeReport(CountedRef<MsgBuffer>* out, const TimeValue& time, uint32_t a, uint32_t b, uint32_t c,
                     uint32_t d, uint16_t id);

bool ReadId(MsgBuffer& message, uint16_t* id);
// Three u32: the first is skipped, then seconds and milliseconds.
bool ReadOfferTimes(MsgBuffer& message, uint32_t* seconds, uint32_t* milliseconds);
// The encryption block behind its u32 length: logs and fails for a length
// above kMaxBlockLength or one the message does not hold.
bool ParseEncryption(MsgBuffer& message, CountedRef<MsgBuffer>* block, uint32_t* length);
// The id and the round trip in milliseconds; false for a pong from the
// future or older than kMaxRoundTripMs.
bool ReadPong(MsgBuffer& message, uint16_t* id, uint32_t* roundTrip);
bool ReadTextPair(MsgBuffer& message, std::string* text1, uint32_t* value, std::string* text2, uint16_t* value16);
bool ReadTimeReport(MsgBuffer& message, TimeValue* time, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d,
                    uint16_t* id);

}  // namespace Session
