/*
 * Turns control messages into bytes and back. Builders create a Writer, which allocates the
 * buffer, appends the fields in order and commits it only if every step worked. Readers move the
 * message's cursor forward field by field, so they must be called in the order in which the
 * builder wrote. Offer and accept carry a block from the security object, which ParseEncryption
 * extracts again. A ping carries the sender's loop clock, and ReadPong measures the returned value
 * against the same clock.
 */
#include "Platform/QVNetwork/libSession/Session.h"

#include <cmath>
#include <new>

#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"

namespace Session {

namespace {

// Writes integers little-endian, byte by byte, and remembers a failure.
class Writer {
public:
    Writer(CountedRef<MsgBuffer>* out, uint32_t capacity, uint8_t type) : m_out(out) {
        // Replaces the caller's reference at once, so after a failure it holds null or an
        // uncommitted buffer and must not be sent. The object and its storage can each fail to
        // allocate, hence the two checks below.
        m_out->Assign(new (std::nothrow) MsgBuffer(capacity));
        m_ok = static_cast<bool>(*m_out) && (*m_out)->Block() != nullptr;
        if (m_ok) {
            (*m_out)->m_msgType = type;
            (*m_out)->m_control = 1;
        }
    }
    void U8(uint8_t value) { Bytes(&value, 1); }
    void U16(uint16_t value) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        Bytes(bytes, 2);
    }
    // Lowest byte first whatever the host's order: 0x01020304 goes out as 04 03 02 01.
    void U32(uint32_t value) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        Bytes(bytes, 4);
    }
    void Text(const std::string& text) {
        U32(static_cast<uint32_t>(text.size()));
        Bytes(text.data(), static_cast<uint32_t>(text.size()));
    }
    // The first failure sticks and turns later writes into no-ops, so builders check the result
    // once, in Finish.
    void Bytes(const void* data, uint32_t count) {
        if (m_ok && (*m_out)->Write(data, count) != 0) m_ok = false;
    }
    bool Finish() {
        if (m_ok) (*m_out)->Commit();
        return m_ok;
    }

private:
    CountedRef<MsgBuffer>* m_out;
    bool m_ok = false;
};

bool ReadU16(MsgBuffer& message, uint16_t* value) {
    uint8_t bytes[2];
    if (message.Read(bytes, 2) != 0) return false;
    *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return true;
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit. The output stays untouched on failure.
bool ReadU32(MsgBuffer& message, uint32_t* value) {
    uint8_t bytes[4];
    if (message.Read(bytes, 4) != 0) return false;
    *value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

// Length 20 with the cursor at 6 leaves 14. A cursor past the end gives 0, where the bare
// subtraction would wrap to a huge count and defeat the length checks.
uint32_t Remaining(const MsgBuffer& message) {
    return message.m_dataOffset <= message.Length() ? message.Length() - message.m_dataOffset : 0;
}

// The output is assigned only after the whole text was read, but the cursor has already moved when
// a later step fails.
bool ReadText(MsgBuffer& message, std::string* text) {
    uint32_t length = 0;
    if (!ReadU32(message, &length)) return false;
    // The length comes from the wire: nothing is sized before it is known
    // to be there.
    if (length > Remaining(message)) return false;
    std::string value(length, '\0');
    if (message.Read(value.data(), length) != 0) return false;
    *text = std::move(value);
    return true;
}

bool BuildIdMessage(CountedRef<MsgBuffer>* out, uint16_t ownId, uint8_t type) {
    Writer writer(out, 3, type);
    writer.U16(ownId);
    writer.U8(0);
    return writer.Finish();
}

}  // namespace

uint32_t LoopClockMilliseconds() {
    QVThread* thread = QVThread::Current();
    if (thread == nullptr) return 0;
    // The clock's total plus the time since its last sample. The clock keeps
    // its steps in float seconds: truncating 4.007 s times 1000 would give
    // 4006, so the milliseconds are rounded, then cut to 32 bits.
    const double seconds = thread->GetLoopClock().GetSeconds(false);
    // Cutting to 32 bits makes the value wrap about every 49.7 days; ReadPong's unsigned
    // subtraction allows for that.
    return static_cast<uint32_t>(std::llround(seconds * 1000.0));
}

// The block comes first because its length sizes the buffer; without one, the output reference is
// left alone. The 19 other bytes are the id (2), four u32 (16) and the closing 0 (1), so a 32-byte
// block makes 51 bytes.
bool BuildOffer(CountedRef<MsgBuffer>* out, uint16_t sessionId, uint32_t seconds, uint32_t milliseconds,
                SessionSecurity& security) {
    CountedRef<MsgBuffer> block;
    if (!security.MakeOfferBlock(&block) || !block) return false;
    const uint32_t length = block->Length();
    Writer writer(out, length + 19, CT_SessionOffer);
    writer.U16(sessionId);
    writer.U32(0);
    writer.U32(seconds);
    writer.U32(milliseconds);
    writer.U32(length);
    writer.Bytes(block->Data(), length);
    writer.U8(0);
    return writer.Finish();
}

// Like the offer, with two more bytes for the second id. That id stands between the times and the
// block length, so it has to be read before ParseEncryption is called.
bool BuildAccept(CountedRef<MsgBuffer>* out, uint16_t ownId, uint16_t sessionId, uint32_t seconds,
                 uint32_t milliseconds, SessionSecurity& security) {
    CountedRef<MsgBuffer> block;
    security.TakeKeyBlock(&block);
    if (!block) return false;
    const uint32_t length = block->Length();
    Writer writer(out, length + 21, CT_SessionAccept);
    writer.U16(ownId);
    writer.U32(0);
    writer.U32(seconds);
    writer.U32(milliseconds);
    writer.U16(sessionId);
    writer.U32(length);
    writer.Bytes(block->Data(), length);
    writer.U8(0);
    return writer.Finish();
}

bool BuildUdpProbe(CountedRef<MsgBuffer>* out, uint16_t ownId) { return BuildIdMessage(out, ownId, CT_UdpProbe); }

bool BuildUdpProbeReply(CountedRef<MsgBuffer>* out, uint16_t ownId) {
    return BuildIdMessage(out, ownId, CT_UdpProbeReply);
}

// The stamp is this side's own clock, so the two machines' clocks need not agree.
bool BuildPing(CountedRef<MsgBuffer>* out, uint16_t sessionId) {
    Writer writer(out, 11, CT_Ping);
    writer.U16(sessionId);
    writer.U32(LoopClockMilliseconds());
    return writer.Finish();
}

// The fixed fields take 14 bytes, two text lengths, a u32 and a u16: "abc" and "de" make 19 bytes
// in a buffer made for 20.
bool BuildTextPair(CountedRef<MsgBuffer>* out, const std::string& text1, uint32_t value, const std::string& text2,
                   uint16_t value16) {
    Writer writer(out, static_cast<uint32_t>(text1.size() + text2.size() + 15), CT_TextPair);
    writer.Text(text1);
    writer.U32(value);
    writer.Text(text2);
    writer.U16(value16);
    return writer.Finish();
}

bool BuildTimeReport(CountedRef<MsgBuffer>* out, const TimeValue& time, uint32_t a, uint32_t b, uint32_t c,
                     uint32_t d, uint16_t id) {
    Writer writer(out, 27, CT_TimeReport);
    writer.U16(id);
    writer.U32(static_cast<uint32_t>(time.Seconds()));
    writer.U32(static_cast<uint32_t>(time.Milliseconds()));
    writer.U32(a);
    writer.U32(b);
    writer.U32(c);
    writer.U32(d);
    writer.U8(0);
    return writer.Finish();
}

bool ReadId(MsgBuffer& message, uint16_t* id) { return ReadU16(message, id); }

// Expects the cursor just behind the leading id and leaves it on the field after the times. It
// stops at the first missing field, so seconds may be set although the result is false.
bool ReadOfferTimes(MsgBuffer& message, uint32_t* seconds, uint32_t* milliseconds) {
    uint32_t reserved = 0;
    return ReadU32(message, &reserved) && ReadU32(message, seconds) && ReadU32(message, milliseconds);
}

bool ParseEncryption(MsgBuffer& message, CountedRef<MsgBuffer>* block, uint32_t* length) {
    uint32_t blockLength = 0;
    // When the length itself can't be read, blockLength is still 0 and the log shows 0.
    if (!ReadU32(message, &blockLength) || blockLength > kMaxBlockLength) {
        QV_LOG(LL_Error, "Session", "Session::ParseEncryption", "Session::ParseEncryption -- Bad blockLen = %u",
               blockLength);
        return false;
    }
    // Checked before the block is made: the length may announce far more
    // than the message holds.
    if (blockLength > Remaining(message)) {
        QV_LOG(LL_Error, "Session", "Session::ParseEncryption", "Session::ParseEncryption -- Truncated packet = %u",
               blockLength);
        return false;
    }
    CountedRef<MsgBuffer> result(new (std::nothrow) MsgBuffer(blockLength));
    // Running out of memory is logged as a truncated packet too.
    if (!result || result->Block() == nullptr || message.Read(result->Data(), blockLength) != 0) {
        QV_LOG(LL_Error, "Session", "Session::ParseEncryption", "Session::ParseEncryption -- Truncated packet = %u",
               blockLength);
        return false;
    }
    // Read filled the storage directly, so the length has to be set by hand.
    result->SetLength(blockLength);
    *block = std::move(result);
    *length = blockLength;
    return true;
}

bool ReadPong(MsgBuffer& message, uint16_t* id, uint32_t* roundTrip) {
    uint32_t sent = 0;
    if (!ReadU16(message, id) || !ReadU32(message, &sent)) return false;
    // Unsigned subtraction survives the clock's wrap: sent 0xFFFFFFF0 and now 0x10 give 32 ms. A
    // stamp from the future, sent 5000 and now 4000, gives 4294966296 and fails the limit below;
    // exactly 60000 still passes.
    uint32_t elapsed = LoopClockMilliseconds() - sent;
    if (elapsed > kMaxRoundTripMs) return false;
    *roundTrip = elapsed;
    return true;
}

// Mirrors BuildTextPair field by field. On failure the outputs read so far have already been
// overwritten.
bool ReadTextPair(MsgBuffer& message, std::string* text1, uint32_t* value, std::string* text2, uint16_t* value16) {
    return ReadText(message, text1) && ReadU32(message, value) && ReadText(message, text2) &&
           ReadU16(message, value16);
}

bool ReadTimeReport(MsgBuffer& message, TimeValue* time, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d,
                    uint16_t* id) {
    uint32_t seconds = 0;
    uint32_t milliseconds = 0;
    if (!ReadU16(message, id) || !ReadU32(message, &seconds) || !ReadU32(message, &milliseconds) ||
        !ReadU32(message, a) || !ReadU32(message, b) || !ReadU32(message, c) || !ReadU32(message, d)) {
        return false;
    }
    // The casts undo those in BuildTimeReport, so 0xFFFFFFFF comes back as -1. The closing 0 byte
    // stays unread.
    time->Set(static_cast<int32_t>(seconds), static_cast<int32_t>(milliseconds));
    return true;
}

}  // namespace Session
