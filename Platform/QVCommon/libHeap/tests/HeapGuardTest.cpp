#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libHeap/HeapInternal.h"

namespace {

using Heap::Internal::GuardHeader;

class HeapGuardTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { Heap::SetGuardMode(0); }

    static std::size_t Page() { return Heap::Internal::PageSize(); }
    // The span a block of `size` bytes takes: its pages plus one guard page.
    static std::size_t Span(std::size_t size) {
        return (size + 2 * Page() + sizeof(GuardHeader) - 1) / Page() * Page();
    }
    static GuardHeader HeaderOf(const void* block) {
        GuardHeader header;
        std::memcpy(&header, static_cast<const char*>(block) - sizeof(header), sizeof(header));
        return header;
    }
};

TEST_F(HeapGuardTest, ModeOneEndsTheBlockOnAPageBoundary) {
    Heap::SetGuardMode(1);
    const std::size_t inUse = Heap::GetGuardBytesInUse();
    const std::size_t quarantined = Heap::GetGuardBytesQuarantined();
    for (std::size_t size : {std::size_t{1}, std::size_t{100}, Page() - 32, Page(), 3 * Page() + 5}) {
        auto* block = static_cast<unsigned char*>(Heap::GuardAllocate(size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ((reinterpret_cast<uintptr_t>(block) + size) % Page(), 0u) << size;
        std::memset(block, 0x5a, size);  // every byte of the block is writable

        const GuardHeader header = HeaderOf(block);
        EXPECT_EQ(header.magic, Heap::Internal::kGuardMagic);
        EXPECT_EQ(header.committedLength, size + sizeof(GuardHeader));
        EXPECT_EQ(header.rangeEnd - header.rangeStart, Span(size));
        EXPECT_EQ(header.rangeEnd, reinterpret_cast<uintptr_t>(block) + size + Page());
        EXPECT_EQ(Heap::GetGuardBytesInUse(), inUse + Span(size));

        Heap::GuardFree(block);
        EXPECT_EQ(Heap::GetGuardBytesInUse(), inUse);
        EXPECT_LE(Heap::GetGuardBytesQuarantined(), std::size_t{0x500000});
    }
    EXPECT_GE(Heap::GetGuardBytesQuarantined(), quarantined);
}

TEST_F(HeapGuardTest, OtherModesStartTheBlockAfterAGuardPage) {
    Heap::SetGuardMode(0);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
        auto* block = static_cast<unsigned char*>(Heap::GuardAllocate(size));
        const uintptr_t start = reinterpret_cast<uintptr_t>(block) - sizeof(GuardHeader);
        EXPECT_EQ(start % Page(), 0u) << size;
        EXPECT_EQ(HeaderOf(block).rangeStart, start - Page()) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        std::memset(block, 0x11, size);
        Heap::GuardFree(block);
    }
}

TEST_F(HeapGuardTest, OverrunFaultsInModeOne) {
    Heap::SetGuardMode(1);
    auto* block = static_cast<volatile unsigned char*>(Heap::GuardAllocate(100));
    block[99] = 1;
    EXPECT_DEATH(block[100] = 1, "");
    Heap::GuardFree(const_cast<unsigned char*>(block));
}

TEST_F(HeapGuardTest, UnderrunFaultsInOtherModes) {
    Heap::SetGuardMode(0);
    auto* block = static_cast<volatile unsigned char*>(Heap::GuardAllocate(100));
    block[0] = 1;
    EXPECT_DEATH(block[-static_cast<std::ptrdiff_t>(sizeof(GuardHeader)) - 1] = 1, "");
    Heap::GuardFree(const_cast<unsigned char*>(block));
}

TEST_F(HeapGuardTest, UseAfterFreeFaults) {
    auto* block = static_cast<volatile unsigned char*>(Heap::GuardAllocate(64));
    block[0] = 7;
    Heap::GuardFree(const_cast<unsigned char*>(block));
    EXPECT_DEATH(block[0] = 1, "");
}

TEST_F(HeapGuardTest, FreeChecksTheMagicBeforeTheHeader) {
    const std::size_t inUse = Heap::GetGuardBytesInUse();
    const std::size_t quarantined = Heap::GetGuardBytesQuarantined();
    // A header whose range fields would send the free to arbitrary memory, but no magic.
    auto* buffer = static_cast<unsigned char*>(std::calloc(128, 1));
    GuardHeader forged{};
    forged.rangeStart = 0x1000;
    forged.rangeEnd = 0x7fff0000;
    forged.committedLength = 0x10000;
    forged.magic = Heap::Internal::kLightMagic;
    std::memcpy(buffer + 32, &forged, sizeof(forged));
    Heap::GuardFree(buffer + 64);
    // The magic alone does not make a header trustworthy either.
    forged.magic = Heap::Internal::kGuardMagic;
    std::memcpy(buffer + 32, &forged, sizeof(forged));
    Heap::GuardFree(buffer + 64);
    Heap::GuardFree(nullptr);
    EXPECT_EQ(Heap::GetGuardBytesInUse(), inUse);
    EXPECT_EQ(Heap::GetGuardBytesQuarantined(), quarantined);
    std::free(buffer);
}

TEST_F(HeapGuardTest, HugeAndZeroSizeRequests) {
    EXPECT_THROW(Heap::GuardAllocate(std::numeric_limits<std::size_t>::max()), Heap::OutOfMemory);
    EXPECT_THROW(Heap::GuardAllocate(std::numeric_limits<std::size_t>::max() - 2 * Page()), Heap::OutOfMemory);
    // More than the address space holds.
    EXPECT_THROW(Heap::GuardAllocate(std::size_t{1} << 50), Heap::OutOfMemory);

    Heap::SetGuardMode(1);
    void* empty = Heap::GuardAllocate(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(empty) % Page(), 0u);  // right at the guard page
    Heap::GuardFree(empty);
}

// Spans leave the quarantine oldest first once it holds more than 5 MB; they
// join the free ranges, merging with neighbours, and are handed out again
// first fit.
TEST_F(HeapGuardTest, QuarantinedSpansReturnToTheFreeRangesAndAreReused) {
    constexpr std::size_t kQuarantine = 0x500000;
    const std::size_t size = 2 * 1024 * 1024;
    const std::size_t span = Span(size);

    void* a = Heap::GuardAllocate(size);
    void* b = Heap::GuardAllocate(size);
    void* c = Heap::GuardAllocate(size);
    void* d = Heap::GuardAllocate(size);
    const uintptr_t startA = HeaderOf(a).rangeStart;
    const uintptr_t startB = HeaderOf(b).rangeStart;

    // A and B are neighbours out of the same reserved region.
    ASSERT_EQ(startB, startA + span);
    Heap::GuardFree(a);
    Heap::GuardFree(b);
    Heap::GuardFree(c);
    Heap::GuardFree(d);
    // Whatever was quarantined before left first, then A and B: C and D fit, B, C and D do not.
    ASSERT_LE(2 * span, kQuarantine);
    ASSERT_GT(3 * span, kQuarantine);
    EXPECT_EQ(Heap::GetGuardBytesQuarantined(), 2 * span);

    const auto ranges = Heap::Internal::GuardFreeRanges();
    bool merged = false;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(ranges[i - 1].start + ranges[i - 1].length, ranges[i].start);  // sorted, never touching
        }
        if (ranges[i].start <= startA && startA + 2 * span <= ranges[i].start + ranges[i].length) merged = true;
    }
    EXPECT_TRUE(merged);

    // A request of exactly A's and B's spans goes to the first range that holds it.
    const std::size_t joined = 2 * span - Page() - sizeof(GuardHeader);
    ASSERT_EQ(Span(joined), 2 * span);
    uintptr_t expected = 0;
    for (const auto& range : ranges) {
        if (range.length >= 2 * span) {
            expected = range.start;
            break;
        }
    }
    Heap::SetGuardMode(0);
    void* again = Heap::GuardAllocate(joined);
    EXPECT_EQ(HeaderOf(again).rangeStart, expected);
    std::memset(again, 0x22, joined);
    Heap::GuardFree(again);
}

}  // namespace
