/*
 * Checks the session header byte by byte in both directions. A table pairs message fields with
 * their encoded bytes: each row is encoded, then decoded again with a payload behind it. Further
 * tests feed the decoder input it must refuse, which has to leave the buffer and the caller's
 * session id untouched, and flag bits it must ignore.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/QVNetwork/libSession/MsgBuffer.h"
#include "Platform/QVNetwork/libSession/SessionHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A received buffer holding exactly `bytes`.
CountedRef<MsgBuffer> Received(const Bytes& bytes) {
    CountedRef<MsgBuffer> buffer(new MsgBuffer(static_cast<uint32_t>(bytes.size())));
    buffer->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    buffer->Commit();
    // The header is decoded from the current data position, so the buffer has to start at its
    // first byte.
    buffer->m_dataOffset = 0;
    return buffer;
}

struct GoldenHeader {
    uint8_t type;
    uint8_t control;
    uint16_t sessionId;
    uint16_t destId;
    uint16_t srcId;
    Bytes bytes;
};

// Bit 0 of the first byte is the control flag and the bits above it the kind. Kind 0 has no ids,
// kind 1 a session id, and kind 2 adds destination and source ids, making 8 bytes instead of 4. So
// 0x05 is control 1 with kind 2. The last row needs kind 2 for its source id alone, with a session
// id of zero. Ids go low byte first.
const GoldenHeader kGoldenHeaders[] = {
    {9, 1, 0, 0, 0, {0x01, 0x09, 0x00, 0x00}},
    {9, 1, 0x1234, 0, 0, {0x03, 0x09, 0x34, 0x12}},
    {9, 1, 0x1234, 5, 7, {0x05, 0x09, 0x34, 0x12, 0x05, 0x00, 0x07, 0x00}},
    {200, 0, 0, 0, 0, {0x00, 0xC8, 0x00, 0x00}},
    {1, 0, 0, 0, 0x0102, {0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01}},
};

TEST(SessionHeader, GoldenHeadersEncodeAndDecodeBack) {
    for (const GoldenHeader& golden : kGoldenHeaders) {
        MsgBuffer message;
        message.m_msgType = golden.type;
        message.m_control = golden.control;
        message.m_destId = golden.destId;
        message.m_srcId = golden.srcId;
        uint8_t out[SessionHeader::kMaxLength] = {};
        uint32_t length = SessionHeader::Encode(message, golden.sessionId, out);
        EXPECT_EQ(Bytes(out, out + length), golden.bytes);

        Bytes withPayload = golden.bytes;
        // Two payload bytes behind the header show where decoding stops: one byte too far or too
        // few would change the length and the first visible byte.
        withPayload.insert(withPayload.end(), {0xAA, 0xBB});
        CountedRef<MsgBuffer> received = Received(withPayload);
        uint16_t sessionId = 0;
        ASSERT_TRUE(SessionHeader::Decode(*received, &sessionId));
        EXPECT_EQ(received->m_msgType, golden.type);
        EXPECT_EQ(received->m_control, golden.control);
        EXPECT_EQ(received->m_destId, golden.destId);
        EXPECT_EQ(received->m_srcId, golden.srcId);
        EXPECT_EQ(sessionId, golden.sessionId);
        ASSERT_EQ(received->Length(), 2u);  // only the payload remains visible
        EXPECT_EQ(received->Data()[0], 0xAA);
        EXPECT_EQ(received->Block()->Offset(), golden.bytes.size());
    }
}

TEST(SessionHeader, DecodingRefusesShortBuffersAndUnknownKinds) {
    // The first five entries are too short for their header. The last three have a full 8 bytes
    // but kinds 3, 4 and 7 (0x06, 0x08, 0x0E), so the kind alone is the reason for refusal.
    const Bytes refused[] = {
        {},
        {0x01},
        {0x01, 0x09, 0x00},
        {0x03, 0x09, 0x34},
        {0x05, 0x09, 0x34, 0x12, 0x05, 0x00},  // kind 2 in 6 bytes
        {0x06, 0x09, 0x00, 0x00, 0, 0, 0, 0},
        {0x08, 0x09, 0x00, 0x00, 0, 0, 0, 0},
        {0x0E, 0x09, 0x00, 0x00, 0, 0, 0, 0},
    };
    for (const Bytes& bytes : refused) {
        CountedRef<MsgBuffer> received = Received(bytes);
        // The 77 is a marker: it shows that a refused header does not write to the caller's
        // variable.
        uint16_t sessionId = 77;
        EXPECT_FALSE(SessionHeader::Decode(*received, &sessionId)) << bytes.size();
        EXPECT_EQ(sessionId, 77);
        EXPECT_EQ(received->Length(), bytes.size());
    }
    MsgBuffer none;
    uint16_t sessionId = 0;
    EXPECT_FALSE(SessionHeader::Decode(none, &sessionId));
}

TEST(SessionHeader, AKindZeroHeaderLeavesTheSessionIdAlone) {
    CountedRef<MsgBuffer> received = Received({0x00, 0x05, 0x99, 0x99});
    uint16_t sessionId = 0x4321;
    ASSERT_TRUE(SessionHeader::Decode(*received, &sessionId));
    // The two 0x99 bytes stand where kind 1 has its session id, but kind 0 carries none, so the
    // caller's value stays.
    EXPECT_EQ(sessionId, 0x4321);
    EXPECT_EQ(received->Length(), 0u);  // a header alone has an empty payload
    // The upper flag bits are ignored.
    received = Received({0xF1, 0x05, 0x00, 0x00});
    // In 0xF1 the low bit is set and the three kind bits are zero, so it decodes like 0x01.
    ASSERT_TRUE(SessionHeader::Decode(*received, &sessionId));
    EXPECT_EQ(received->m_control, 1);
}

}  // namespace
