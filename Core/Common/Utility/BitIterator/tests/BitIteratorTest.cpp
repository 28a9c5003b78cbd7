/*
 * Checks the bit cursor from three sides: exact byte layouts for small cases, buffer borrowing and
 * growth, and round trips through a second iterator. The readers run directly over the writer's
 * memory, so a writer must stay alive and must not grow while its reader is in use. Expected bytes
 * are worked out by hand in the table of examples, while the random test relies on reading back
 * what was written.
 */
#include "Core/Common/Utility/BitIterator/BitIterator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Asks for the start on each call, because growth can move the buffer.
uint8_t Byte(const BitIterator& it, int index) { return it.GetStart()[index]; }

// One row of the table below; the name is traced, so a failing check tells which row it came from.
struct Example {
    const char* name;
    std::function<void()> check;
};

TEST(BitIteratorTest, Examples) {
    const std::vector<Example> examples = {
        {"three bits then a byte",
         [] {
             BitIterator it;
             const uint8_t five = 5, ff = 0xFF;
             EXPECT_EQ(it.WriteBits(&five, 3, false), 3);
             EXPECT_EQ(it.WriteBits(&ff, 8, false), 8);
             // The 5 fills bits 0 to 2 and the low five bits of 0xFF go above it: 0xF8 | 0x05 =
             // 0xFD.
             EXPECT_EQ(Byte(it, 0), 0xFD);
             // Only three bits were written to this byte. The rest is masked off because the
             // default buffer keeps whatever an earlier iterator left in it.
             EXPECT_EQ(Byte(it, 1) & 0x07, 0x07);
             EXPECT_EQ(it.GetBitOffset(), 3);
             EXPECT_EQ(it.GetWrittenLength(), 2);
         }},
        {"a byte across two bytes",
         [] {
             uint8_t bytes[] = {0xE0, 0x1F};
             // Starts at bit 5, so the read takes the top three bits of the first byte and the low
             // five of the second.
             BitIterator it(bytes, 2, 5, 0, 0);
             uint8_t value = 0;
             EXPECT_EQ(it.ReadBits(&value, 8, false), 8);
             EXPECT_EQ(value, 0xFF);
             EXPECT_EQ(it.GetCursor(), bytes + 1);
             EXPECT_EQ(it.GetBitOffset(), 5);
         }},
        {"a read longer than what remains",
         [] {
             uint8_t bytes[] = {0xAB, 0xCD};
             // Two bytes less the one skipped bit leave 15 bits, one too few for the first read
             // and just enough for the second.
             BitIterator it(bytes, 2, 1, 0, 0);
             uint16_t value = 0x1234;
             EXPECT_EQ(it.ReadBits(&value, 16, false), 0);
             EXPECT_EQ(value, 0x1234);
             EXPECT_EQ(it.GetCursor(), bytes);
             EXPECT_EQ(it.GetBitOffset(), 1);
             EXPECT_TRUE(it.HasReadPastEnd());
             // A read that fits still works; the flag stays.
             EXPECT_EQ(it.ReadBits(&value, 15, false), 15);
             EXPECT_TRUE(it.HasReadPastEnd());
         }},
        {"compact 127 takes 8 bits, 128 takes 32",
         [] {
             BitIterator it(BitIterator::kCompactCounts);
             EXPECT_EQ(it.WriteCompactU32(127), 8);
             EXPECT_EQ(Byte(it, 0), 0xFE);  // a 0 bit, then 127
             EXPECT_EQ(it.WriteCompactU32(128), 32);
             // 8 + 32 = 40 bits.
             EXPECT_EQ(it.GetWrittenLength(), 5);
             EXPECT_EQ(Byte(it, 1), 0x01);  // a 1 bit, then 128 from bit 1
             EXPECT_EQ(Byte(it, 2), 0x01);
             EXPECT_EQ(Byte(it, 3), 0x00);
             EXPECT_EQ(Byte(it, 4), 0x00);
             BitIterator reader(it.GetStart(), it.GetWrittenLength(), 0, 0, BitIterator::kCompactCounts);
             EXPECT_EQ(reader.ReadCompactU32(), 127u);
             // The 16-bit reader can take what the 32-bit writer stored, since the compact form is
             // shared.
             EXPECT_EQ(reader.ReadCompactU16(), 128u);
         }},
        {"a plain count aligns first",
         [] {
             BitIterator it;
             const uint8_t bits = 0x7;
             it.WriteBits(&bits, 3, false);
             // The three bits occupy byte 0, so the count skips to byte 1 and ends the written
             // data at 3 bytes.
             EXPECT_EQ(it.WriteCompactU16(0x1234), 2);
             EXPECT_EQ(it.GetWrittenLength(), 3);
             EXPECT_EQ(Byte(it, 1), 0x34);
             EXPECT_EQ(Byte(it, 2), 0x12);
             // Starting at bit 3 makes the reader perform the same alignment as the writer.
             BitIterator reader(it.GetStart(), 3, 3, 0, 0);
             EXPECT_EQ(reader.ReadCompactU16(), 0x1234);
             EXPECT_EQ(it.WriteCompactU32(0xA1B2C3D4), 4);
             EXPECT_EQ(Byte(it, 3), 0xD4);
             EXPECT_EQ(Byte(it, 6), 0xA1);
         }},
        {"a string iterator reads its terminating zero",
         [] {
             const std::string text = "abcd";
             BitIterator it(text, 0);
             char bytes[5] = {1, 1, 1, 1, 1};
             // Four characters and the terminator use up the whole buffer, so the next read has
             // nothing left.
             EXPECT_EQ(it.ReadBytes(bytes, 5), 5);
             EXPECT_EQ(std::string(bytes, 4), "abcd");
             EXPECT_EQ(bytes[4], 0);
             EXPECT_EQ(it.ReadBytes(bytes, 1), 0);
             EXPECT_TRUE(it.HasReadPastEnd());
         }},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        example.check();
    }
}

TEST(BitIteratorTest, ALargeWriterGivesTheDefaultBufferBack) {
    std::string expected;
    {
        BitIterator writer;
        EXPECT_TRUE(writer.IsBorrowingDefaultBuffer());
        EXPECT_EQ(writer.GetBufferSize(), BitIterator::kDefaultBufferSize);
        BitIterator second;  // the default buffer is taken: a buffer of its own
        EXPECT_FALSE(second.IsBorrowingDefaultBuffer());
        EXPECT_EQ(second.GetBufferSize(), BitIterator::kInitialBufferSize);
        // The first 32768 bytes fit the default buffer. The next one makes the writer move to
        // 65536 bytes of its own, which holds the remaining bytes without further growth.
        for (int i = 0; i < 40000; ++i) {
            // Neighbouring bytes differ, so a byte lost or doubled in the move would show in the
            // comparison.
            const uint8_t byte = static_cast<uint8_t>(i * 7 + 3);
            expected.push_back(static_cast<char>(byte));
            ASSERT_EQ(writer.WriteBytes(&byte, 1), 1);
        }
        EXPECT_FALSE(writer.IsBorrowingDefaultBuffer());
        EXPECT_EQ(writer.GetWrittenLength(), 40000);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(writer.GetStart()), 40000), expected);
        // Made while the writer is still alive: the default buffer came back when the writer
        // outgrew it, not when it was destroyed.
        BitIterator next;
        EXPECT_TRUE(next.IsBorrowingDefaultBuffer());
    }
    BitIterator after;
    EXPECT_TRUE(after.IsBorrowingDefaultBuffer());
}

TEST(BitIteratorTest, AFixedBufferRefusesWritesPastItsEnd) {
    uint8_t bytes[2] = {};
    BitIterator it(bytes, 2, 0, 0, 0);
    const uint8_t value[3] = {1, 2, 3};
    // Refused as a whole: 24 bits do not fit in 16, and the cursor stays at 0 for the next write.
    EXPECT_EQ(it.WriteBytes(value, 3), 0);
    EXPECT_EQ(it.WriteBytes(value, 2), 2);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(it.WriteBits(value, 1, false), 0);
    EXPECT_FALSE(it.ValidateBuffer());
}

TEST(BitIteratorTest, AnEmptyByteFieldKeepsReaderAndWriterInStep) {
    // With plain counts the count itself has already aligned the stream. With compact counts the
    // cursor is at bit 11 after it, so the empty field has to move both sides to bit 16.
    for (const uint32_t flags : {0u, BitIterator::kCompactCounts}) {
        SCOPED_TRACE(flags);
        BitIterator writer(flags);
        const uint8_t before = 0x5, after = 0x1B;
        writer.WriteBits(&before, 3, false);
        writer.WriteCompactU16(0);  // an empty text: its count, then no bytes
        writer.WriteBytes("", 0);
        writer.WriteBits(&after, 5, false);

        BitIterator reader(writer.GetStart(), writer.GetWrittenLength(), 0, 0, flags);
        uint8_t first = 0, last = 0;
        char none = 'x';
        EXPECT_EQ(reader.ReadBits(&first, 3, false), 3);
        EXPECT_EQ(reader.ReadCompactU16(), 0);
        EXPECT_EQ(reader.ReadBytes(&none, 0), 0);
        EXPECT_EQ(reader.ReadBits(&last, 5, false), 5);
        EXPECT_EQ(first, before);
        EXPECT_EQ(last, after);
        EXPECT_EQ(reader.GetCursor(), writer.GetCursor() - writer.GetStart() + reader.GetStart());
        EXPECT_FALSE(reader.HasReadPastEnd());
    }
}

TEST(BitIteratorTest, RandomFieldsAtRandomOffsetsReadBack) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 random(1234);
    struct Field {
        uint64_t value;
        int bits;
        bool align;
    };
    std::vector<Field> fields;
    BitIterator writer;
    for (int i = 0; i < 5000; ++i) {
        Field field;
        field.bits = 1 + static_cast<int>(random() % 64);
        field.align = random() % 4 == 0;
        field.value = (static_cast<uint64_t>(random()) << 32 | random());
        // Clears the bits that will not be written, so the values can be compared whole. A shift
        // by 64 would be undefined, hence the test.
        if (field.bits < 64) field.value &= (uint64_t{1} << field.bits) - 1;
        uint8_t bytes[8];
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(field.value >> (8 * b));
        ASSERT_EQ(writer.WriteBits(bytes, field.bits, field.align), field.bits);
        fields.push_back(field);
    }
    BitIterator reader(writer.GetStart(), writer.GetWrittenLength(), 0, 0, 0);
    for (const Field& field : fields) {
        // Zeroed for each field, since a read leaves the bits above its width as they were.
        uint8_t bytes[8] = {};
        ASSERT_EQ(reader.ReadBits(bytes, field.bits, field.align), field.bits);
        uint64_t value = 0;
        for (int b = 0; b < 8; ++b) value |= static_cast<uint64_t>(bytes[b]) << (8 * b);
        ASSERT_EQ(value, field.value);
    }
    EXPECT_FALSE(reader.HasReadPastEnd());
}

TEST(BitIteratorTest, SetPlacesTheCursorAndChecksTheRange) {
    uint8_t bytes[4] = {};
    BitIterator it(bytes, 4, 0, 0, 0);
    // 13 + 6 = 19 bits, which is byte 2, bit 3.
    EXPECT_TRUE(it.Set(bytes, bytes + 3, 13, 6));
    EXPECT_EQ(it.GetCursor(), bytes + 2);
    EXPECT_EQ(it.GetBitOffset(), 3);
    // Bit 32 would be in byte 4, one past the end of the range.
    EXPECT_FALSE(it.Set(bytes, bytes + 3, 32, 0));
    EXPECT_FALSE(it.Set(bytes + 3, bytes, 0, 0));
    EXPECT_FALSE(it.Set(nullptr, bytes, 0, 0));
    // The refused calls had already cleared the iterator, so it no longer points at the earlier
    // range.
    EXPECT_EQ(it.GetStart(), nullptr);
}

}  // namespace

TEST(BitIteratorTest, BitPositionMovesTheCursorBackAndForth) {
    BitIterator writer;
    const uint8_t word[4] = {0, 0, 0, 0};
    writer.WriteBytes(word, 4);
    const uint8_t three = 3;
    writer.WriteBits(&three, 2, false);
    EXPECT_EQ(writer.GetBitPosition(), 34);

    // Fill in the reserved word, then return to the end.
    ASSERT_TRUE(writer.SetBitPosition(0));
    const uint8_t filled[4] = {0x22, 0, 0, 0};
    writer.WriteBytes(filled, 4);
    // The written length follows the cursor, so the writer must return to bit 34 before it goes
    // on; left at byte 4, it would overwrite the two bits already there.
    ASSERT_TRUE(writer.SetBitPosition(34));
    writer.WriteBits(&three, 2, false);
    EXPECT_EQ(writer.GetWrittenLength(), 5);
    EXPECT_EQ(writer.GetStart()[0], 0x22);
    // Bits 32 and 33 come from the first write, 34 and 35 from the second.
    EXPECT_EQ(writer.GetStart()[4] & 0x0F, 0x0F);

    // A growable buffer grows to a far position and keeps what it held.
    ASSERT_TRUE(writer.SetBitPosition(int64_t{BitIterator::kDefaultBufferSize} * 8 + 12));
    EXPECT_GT(writer.GetBufferSize(), BitIterator::kDefaultBufferSize);
    EXPECT_EQ(writer.GetStart()[0], 0x22);
    EXPECT_FALSE(writer.SetBitPosition(-1));
}

TEST(BitIteratorTest, BitPositionOfAFixedBufferStaysInside) {
    uint8_t bytes[3] = {1, 2, 3};
    BitIterator reader(bytes, 3, 0, 0, 0);
    EXPECT_TRUE(reader.SetBitPosition(24));  // just past the last byte
    uint8_t value = 0;
    EXPECT_EQ(reader.ReadBits(&value, 1, false), 0);
    EXPECT_TRUE(reader.HasReadPastEnd());
    // Only the exact end, bit 24, is accepted past the last byte; the refused call leaves the
    // cursor there.
    EXPECT_FALSE(reader.SetBitPosition(25));
    EXPECT_EQ(reader.GetBitPosition(), 24);
    // Moving back makes reads work again, although the read-past-end flag is still set.
    ASSERT_TRUE(reader.SetBitPosition(8));
    EXPECT_EQ(reader.ReadBytes(&value, 1), 1);
    EXPECT_EQ(value, 2);
}
