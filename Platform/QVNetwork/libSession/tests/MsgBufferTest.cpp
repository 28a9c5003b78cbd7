/*
 * Checks a message buffer as a cursor over a reference-counted block: writes stop at the capacity,
 * reads at the committed length, and a refused call leaves the cursor alone. Buffers link into
 * chains that add up lengths, share blocks when copied, duplicate them when cloned, and are freed
 * link by link. BufferWith prepares filled buffers that are ready to read. The dump tests use the
 * process's logger, so their fixture resets it before and after each test and collects the lines
 * in a recording sink.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"

namespace {

// A capacity of 0 stands for "as large as the bytes". Write advances the cursor, Commit turns the
// cursor's position into the length, and only then may the cursor go back to 0, so that the first
// Read starts at the first byte.
CountedRef<MsgBuffer> BufferWith(const std::string& bytes, uint32_t capacity = 0) {
    CountedRef<MsgBuffer> buffer(new MsgBuffer(capacity != 0 ? capacity : static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(buffer->Write(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    buffer->Commit();
    buffer->m_dataOffset = 0;
    return buffer;
}

// Counts its destructions, to see a chain freed.
struct CountingBuffer : MsgBuffer {
    // The counter belongs to the test and must outlive each buffer, since the destructor writes
    // through the pointer.
    explicit CountingBuffer(int* destroyed) : MsgBuffer(4u), m_destroyed(destroyed) {}
    ~CountingBuffer() override { ++*m_destroyed; }
    int* m_destroyed;
};

TEST(MsgBuffer, WritesUpToTheCapacityAndNoFurther) {
    MsgBuffer buffer(11);
    EXPECT_EQ(buffer.Write("abcdef", 6), 0);
    EXPECT_EQ(buffer.Commit(), 6u);  // the ping's case: capacity 11, length 6
    EXPECT_EQ(buffer.Length(), 6u);
    // Commit left the cursor at 6, so this write appends: 6 + 5 = 11 fills the buffer to its last
    // byte.
    EXPECT_EQ(buffer.Write("12345", 5), 0);  // exactly what remains
    EXPECT_EQ(buffer.m_dataOffset, 11u);
    EXPECT_EQ(buffer.Write("x", 1), -1);
    EXPECT_EQ(buffer.m_dataOffset, 11u);
    EXPECT_EQ(buffer.Write("", 0), 0);

    MsgBuffer other(8);
    EXPECT_EQ(other.Write("abcd", 4), 0);
    // A count near 2^32 would wrap "cursor plus count" past the test.
    EXPECT_EQ(other.Write("x", 0xFFFFFFFFu), -1);
    // In 32 bits 4 + 0xFFFFFFFD wraps to 1 and 4 + 0xFFFFFFFF to 3, both below the capacity of 8.
    // The count has to be compared with the room left instead.
    EXPECT_EQ(other.Write("x", 0xFFFFFFFDu), -1);
    EXPECT_EQ(other.m_dataOffset, 4u);

    // A default-constructed buffer has no storage, and each call must cope with that. Even
    // SetLength(0) fails here, so a length of zero does not count as fitting.
    MsgBuffer empty;
    EXPECT_EQ(empty.Write("x", 1), -1);
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_EQ(empty.Commit(), 0u);
    EXPECT_EQ(empty.SetLength(0), -1);
}

TEST(MsgBuffer, ReadsStopAtTheLength) {
    CountedRef<MsgBuffer> buffer = BufferWith("0123456789", 16);
    char out[16] = {};
    EXPECT_EQ(buffer->Read(out, 4), 0);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(buffer->Read(out, 7), -1);  // past the length, within the capacity
    EXPECT_EQ(buffer->m_dataOffset, 4u);
    // 4 + 0xFFFFFFFF wraps to 3, which would seem to lie within the length of 10.
    EXPECT_EQ(buffer->Read(out, 0xFFFFFFFFu), -1);
    EXPECT_EQ(buffer->m_dataOffset, 4u);
    // Both refused reads left the cursor at 4, so the remaining six bytes still come out whole.
    // The cursor then stands at the length, and one byte more is refused.
    EXPECT_EQ(buffer->Read(out, 6), 0);
    EXPECT_EQ(std::string(out, 6), "456789");
    EXPECT_EQ(buffer->Read(out, 1), -1);
}

TEST(MsgBuffer, SetLengthKeepsWithinTheRoom) {
    MsgBuffer buffer(10);
    EXPECT_EQ(buffer.SetLength(10), 0);
    EXPECT_EQ(buffer.Length(), 10u);
    EXPECT_EQ(buffer.SetLength(11), -1);
    EXPECT_EQ(buffer.SetLength(0xFFFFFFFFu), -1);
    EXPECT_EQ(buffer.Length(), 10u);
    // The room is the capacity less the block's offset: 10 - 4 = 6, so 6 is accepted and 7
    // refused.
    buffer.Block()->SetOffset(4);
    EXPECT_EQ(buffer.SetLength(6), 0);
    EXPECT_EQ(buffer.SetLength(7), -1);
}

TEST(MsgBuffer, ChainsSumAndInsert) {
    CountedRef<MsgBuffer> head = BufferWith("abcd");
    CountedRef<MsgBuffer> middle(new MsgBuffer(8u));
    CountedRef<MsgBuffer> tail = BufferWith("0123456789");
    head->SetNext(tail.Get(), false);
    // With true the new link takes over the head's old successor; with false, as above, the
    // successor is simply set.
    head->SetNext(middle.Get(), true);  // inserted before the tail
    EXPECT_EQ(head->Next().Get(), middle.Get());
    EXPECT_EQ(middle->Next().Get(), tail.Get());
    // Nothing was committed to the middle buffer, so it adds 0 to the length (4 + 0 + 10) but its
    // full 8 to the size (4 + 8 + 10).
    EXPECT_EQ(head->TotalLength(), 14u);
    EXPECT_EQ(head->TotalSize(), 22u);
    head->SetNext(nullptr, false);
    EXPECT_EQ(head->TotalLength(), 4u);
}

TEST(MsgBuffer, TheLastReferenceFreesTheWholeChain) {
    int destroyed = 0;
    {
        CountedRef<MsgBuffer> head(new CountingBuffer(&destroyed));
        MsgBuffer* link = head.Get();
        for (int i = 0; i < 4; ++i) {
            // The raw pointer is enough because SetNext makes the chain hold a reference; from
            // then on the link before it keeps this buffer alive.
            auto* next = new CountingBuffer(&destroyed);
            link->SetNext(next, false);
            link = next;
        }
        // This second reference to the second link is what stops the release of the head from
        // running down the chain. When it goes out of scope the other four follow, which makes
        // five with the head.
        CountedRef<MsgBuffer> kept = head->Next();
        head.Reset();
        EXPECT_EQ(destroyed, 1);  // the rest is still referenced
    }
    EXPECT_EQ(destroyed, 5);

    // A long chain is freed without deep recursion.
    CountedRef<MsgBuffer> head(new MsgBuffer(1u));
    MsgBuffer* link = head.Get();
    // One nested destructor call per link would need 200000 levels of stack, so the chain has to
    // be taken apart in a loop.
    for (int i = 0; i < 200000; ++i) {
        auto* next = new MsgBuffer(1u);
        link->SetNext(next, false);
        link = next;
    }
    head.Reset();
}

TEST(MsgBuffer, CopySharesTheBlockAndCloneCopiesIt) {
    CountedRef<MsgBuffer> original = BufferWith("headerpayload", 20);
    // Offset 6 and length 7 make "payload" the visible data and leave "header" in the block in
    // front of it.
    original->Block()->SetOffset(6);
    original->Block()->SetLength(7);
    original->m_msgType = 9;
    original->m_control = 1;
    original->m_srcId = 7;
    original->m_destId = 5;
    original->m_dataOffset = 2;
    // The temporary reference ends with this statement, so the tail lives on only through the
    // chain's own reference.
    original->SetNext(BufferWith("tail").Get(), false);

    CountedRef<MsgBuffer> copy = original->Copy();
    EXPECT_EQ(copy->Block(), original->Block());
    // One reference each from the original and the copy. The next two checks show the same for the
    // tail: a new buffer object for each link, over the same block.
    EXPECT_EQ(copy->Block()->RefCount(), 2);
    EXPECT_EQ(copy->Next()->Block(), original->Next()->Block());
    EXPECT_NE(copy->Next().Get(), original->Next().Get());

    // A compact clone keeps just the visible bytes (capacity 7, offset 0). The other keeps the
    // block's layout (capacity 20, offset 6), including the bytes in front of the offset.
    for (bool compact : {true, false}) {
        CountedRef<MsgBuffer> clone = original->Clone(compact);
        ASSERT_TRUE(clone);
        EXPECT_NE(clone->Block(), original->Block());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(clone->Data()), clone->Length()), "payload");
        EXPECT_EQ(clone->Block()->Capacity(), compact ? 7u : 20u);
        EXPECT_EQ(clone->Block()->Offset(), compact ? 0u : 6u);
        if (!compact) {
            EXPECT_EQ(std::memcmp(clone->Block()->Storage(), "header", 6), 0);
        }
        EXPECT_EQ(clone->TotalLength(), 11u);
        EXPECT_NE(clone->Next()->Block(), original->Next()->Block());
        // The header fields and the cursor belong to the buffer, not the block, so copy and clone
        // must each carry them over.
        for (const MsgBuffer* b : {static_cast<const MsgBuffer*>(copy.Get()), static_cast<const MsgBuffer*>(clone.Get())}) {
            EXPECT_EQ(b->m_msgType, 9);
            EXPECT_EQ(b->m_control, 1);
            EXPECT_EQ(b->m_srcId, 7);
            EXPECT_EQ(b->m_destId, 5);
            EXPECT_EQ(b->m_dataOffset, 2u);
        }
    }
    // A fresh block has no references until a buffer adopts it.
    MsgData* block = MsgData::Create(3);
    EXPECT_EQ(block->RefCount(), 0);
    CountedRef<MsgBuffer> adopter(new MsgBuffer(block));
    EXPECT_EQ(block->RefCount(), 1);
    // The adopter held the block's only reference, so `block` must not be used after this.
    adopter->SetBlock(nullptr);
    EXPECT_EQ(adopter->Data(), nullptr);
}

class MsgBufferDump : public ::testing::Test {
protected:
    void SetUp() override {
        logtest::ResetLog();
        // The two buffers of a chain log some identical lines.
        SetLogRepeatFolding(0, 1000, 300);
        // The fixture keeps its own reference, so the recorded lines can still be read through
        // `sink` after a dump.
        sink.Assign(new logtest::RecordingSink());
        ASSERT_EQ(AddLogSink(sink.Get()), 0);
        SetLogLevel(LL_All);
    }
    void TearDown() override { logtest::ResetLog(); }

    std::vector<std::string> Texts() { return sink->Texts(); }

    CountedRef<logtest::RecordingSink> sink;
};

std::string Pointer(const void* p) {
    char text[32];
    // The text for a null pointer differs between C libraries, so the expected lines are formatted
    // here and not spelled out.
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

TEST_F(MsgBufferDump, WritesTheFieldsTheBytesAndTheChain) {
    std::string bytes;
    // 17 bytes, 0xE0 to 0xF0, are one more than a row of 16 holds, so the dump needs a second row.
    for (int i = 0; i < 17; ++i) bytes.push_back(static_cast<char>(0xE0 + i));
    CountedRef<MsgBuffer> head = BufferWith(bytes);
    head->m_msgType = 3;
    head->m_control = 1;
    head->m_srcId = 0x1234;
    head->m_destId = 10;
    CountedRef<MsgBuffer> tail(new MsgBuffer(0u));
    head->SetNext(tail.Get(), false);
    head->Dump();

    std::vector<std::string> expected = {
        "MsgBuffer this=" + Pointer(head.Get()),
        "         m_pChain = " + Pointer(tail.Get()),
        "     m_dataOffset = 0",
        "         m_spData = " + Pointer(head->Block()),
        " m_spData->Base() = " + Pointer(head->Data()),
        " m_spData.use_cnt = 1",
        "        m_msgType = 3",
        "        m_control = 1",
        "          m_srcId = 4660 (0x1234)",
        "         m_destId = 10 (0xa)",
        "        Length () = 17",
        "   TotalLength () = 17",
        "  Data = ",
        "E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF ",
        "F0 ",
        "  Chained To ....",
        "MsgBuffer this=" + Pointer(tail.Get()),
        "         m_pChain = " + Pointer(nullptr),
        "     m_dataOffset = 0",
        "         m_spData = " + Pointer(tail->Block()),
        " m_spData->Base() = " + Pointer(tail->Data()),
        " m_spData.use_cnt = 1",
        "        m_msgType = 0",
        "        m_control = 0",
        "          m_srcId = 0 (0x0)",
        "         m_destId = 0 (0x0)",
        "        Length () = 0",
        "   TotalLength () = 0",
    };
    // The whole log is compared, so a missing, extra or reordered line fails too. The empty tail
    // must end without a "Data" section.
    EXPECT_EQ(Texts(), expected);
}

TEST_F(MsgBufferDump, SixteenBytesEndWithAnEmptyLine) {
    CountedRef<MsgBuffer> buffer = BufferWith(std::string(16, '\x01'));
    buffer->Dump();
    std::vector<std::string> texts = Texts();
    // Guards the indexing from the end below, which needs at least three lines.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "  Data = ");
    EXPECT_EQ(texts[texts.size() - 2], "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 ");
    // The row is written out once it has 16 bytes, and the row begun after it is logged even
    // though it is empty.
    EXPECT_EQ(texts.back(), "");
}

}  // namespace
