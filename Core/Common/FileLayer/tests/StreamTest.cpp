/*
 * Runs Stream, StreamWriter and the shift operators over a MemoryFile, so each test can compare
 * the bytes, position and access counts left behind. The file is shared: streams copied from one
 * another move one position, and the test keeps its own pointer to look at the file after the
 * streams are gone. A plain Write reports a short count, while reads, the operators and a writer's
 * initial data turn a short transfer into Stream::Error.
 */
#include "Core/Common/FileLayer/Stream.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/tests/MemoryFile.h"

namespace {

SharedPointer<MemoryFile> FileOf(std::vector<uint8_t> bytes) {
    return SharedPointer<MemoryFile>(new MemoryFile(std::move(bytes)));
}

// From position 5 of ten bytes only five are left. The request for eight stores 6 to 10, leaves
// the last three buffer bytes at 0, moves the position to 10 and then throws, so a caller that
// catches the error must not expect the old position.
TEST(StreamTest, ShortReadThrowsAfterTakingWhatThereWas) {
    auto file = FileOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Stream stream(file);
    stream.Seek(5);
    uint8_t buffer[8] = {};
    EXPECT_THROW(stream.Read(buffer, 8), Stream::Error);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), (std::vector<uint8_t>{6, 7, 8, 9, 10, 0, 0, 0}));
    EXPECT_EQ(stream.Tell(), 10u);
}

TEST(StreamTest, ReadDeliversEveryByteAskedFor) {
    auto file = FileOf({1, 2, 3, 4});
    Stream stream(file);
    uint8_t buffer[4] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 4u);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(stream.Read(buffer, 0), 0u);
}

TEST(StreamTest, ReadWithoutBufferThrows) {
    auto file = FileOf({1, 2, 3, 4});
    Stream stream(file);
    EXPECT_THROW(stream.Read(nullptr, 1), Stream::Error);
}

TEST(StreamTest, EveryOperationButRewindThrowsWithoutFile) {
    Stream stream(nullptr);
    char byte = 0;
    EXPECT_THROW(stream.Read(&byte, 1), Stream::Error);
    // Even a read of 0 bytes needs a file; with one, the same request returns 0.
    EXPECT_THROW(stream.Read(&byte, 0), Stream::Error);
    EXPECT_THROW(stream.Write(&byte, 1), Stream::Error);
    EXPECT_THROW(stream.Seek(0), Stream::Error);
    EXPECT_THROW(stream.Tell(), Stream::Error);
    EXPECT_THROW(stream.Flush(), Stream::Error);
    EXPECT_THROW(stream.Truncate(), Stream::Error);
    EXPECT_NO_THROW(stream.Rewind());
}

TEST(StreamTest, ShortWriteReturnsItsCountWithoutThrowing) {
    auto file = FileOf({});
    file->SetWriteBudget(3);
    Stream stream(file);
    // The budget lets three of the six bytes through. Callers of Write have to compare the count
    // themselves, as nothing is thrown.
    EXPECT_EQ(stream.Write("abcdef", 6), 3);
    EXPECT_EQ(file->Bytes(), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(StreamTest, CopiesShareFileAndPositionAndCarryTheFlags) {
    auto file = FileOf({1, 2, 3, 4});
    Stream first(file, 7);
    // SetFlags returns the flags it replaces, here the 7 from the constructor.
    EXPECT_EQ(first.SetFlags(9), 7u);
    Stream second(first);
    EXPECT_EQ(second.GetFlags(), 9u);
    EXPECT_EQ(second.GetFile(), file.get());
    uint8_t byte = 0;
    first.Read(&byte, 1);
    second.Read(&byte, 1);
    // The first stream consumed byte 1, so the copy reads byte 2: the position belongs to the file
    // and not to either stream.
    EXPECT_EQ(byte, 2);
    second.Rewind();
    EXPECT_EQ(first.Tell(), 0u);
}

TEST(StreamTest, TruncateEndsTheFileAtThePosition) {
    auto file = FileOf({1, 2, 3, 4, 5});
    Stream stream(file);
    stream.Seek(2);
    EXPECT_EQ(stream.Truncate(), 2u);
    EXPECT_EQ(file->Bytes().size(), 2u);
}

TEST(StreamWriterTest, WriterOverNullFileThrowsAtConstruction) {
    EXPECT_THROW(StreamWriter writer(nullptr), Stream::Error);
    EXPECT_THROW(StreamWriter writer(nullptr, "x", 1), Stream::Error);
}

TEST(StreamWriterTest, CopiesBalanceTheirAccesses) {
    auto file = FileOf({});
    {
        StreamWriter writer(file);
        StreamWriter copy(writer);
        StreamWriter copyOfCopy(copy);
        // Each copy begins an access of its own, so three writers make three begins, and leaving
        // the block must add three ends.
        EXPECT_EQ(file->beginAccesses, 3);
        EXPECT_EQ(file->endAccesses, 0);
    }
    EXPECT_EQ(file->beginAccesses, 3);
    EXPECT_EQ(file->endAccesses, 3);
}

TEST(StreamWriterTest, InitialWriteLandsAtThePosition) {
    auto file = FileOf({'x', 'x', 'x', 'x'});
    file->Seek(1);
    {
        StreamWriter writer(file, "ab", 2);
        EXPECT_EQ(writer.Tell(), 3u);
    }
    // Two bytes written from position 1 replace positions 1 and 2; the last x stays, because
    // constructing a writer does not cut the file.
    EXPECT_EQ(file->Bytes(), (std::vector<uint8_t>{'x', 'a', 'b', 'x'}));
    EXPECT_EQ(file->endAccesses, 1);
}

TEST(StreamWriterTest, ShortInitialWriteEndsTheAccessAndThrows) {
    auto file = FileOf({});
    file->SetWriteBudget(1);
    EXPECT_THROW(StreamWriter writer(file, "ab", 2), Stream::Error);
    EXPECT_EQ(file->beginAccesses, 1);
    // No writer exists after the throw, so the access already begun has to be ended on the way
    // out, or the counts would stay uneven.
    EXPECT_EQ(file->endAccesses, 1);
}

TEST(StreamOperatorTest, IntegersAreLittleEndianByteByByte) {
    auto file = FileOf({});
    {
        StreamWriter writer(file);
        writer << uint32_t{0x11223344} << uint16_t{0x5566} << int8_t{-2} << uint64_t{0x0102030405060708};
    }
    // The lowest byte comes first: 0x11223344 becomes 44 33 22 11, and the int8_t -2 becomes FE.
    // The total is 4 + 2 + 1 + 8 = 15 bytes.
    EXPECT_EQ(file->Bytes(), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0xFE, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(file->beginAccesses, file->endAccesses);

    Stream stream(file);
    // The writer left the shared position at 15, so without this step the first read would find no
    // bytes.
    stream.Rewind();
    uint32_t a = 0;
    uint16_t b = 0;
    int8_t c = 0;
    uint64_t d = 0;
    stream >> a >> b >> c >> d;
    EXPECT_EQ(a, 0x11223344u);
    EXPECT_EQ(b, 0x5566);
    EXPECT_EQ(c, -2);
    EXPECT_EQ(d, 0x0102030405060708u);
}

TEST(StreamOperatorTest, ShortTransfersThrow) {
    auto file = FileOf({1, 2});
    Stream stream(file);
    uint32_t value = 0;
    EXPECT_THROW(stream >> value, Stream::Error);

    // Three bytes of budget cannot hold a four-byte integer. The operator throws here, where a
    // direct Write would return 3.
    file->SetWriteBudget(3);
    StreamWriter writer(file);
    EXPECT_THROW(writer << uint32_t{1}, Stream::Error);
}

}  // namespace
