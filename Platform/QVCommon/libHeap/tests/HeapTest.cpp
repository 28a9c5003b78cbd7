/*
 * Exercises the heap through its public calls and through the headers it writes in front of
 * blocks. A typical test sets a tracking mode, allocates in a bank, checks that bank's counters or
 * steps back from the block pointer to the header, then frees and expects the counters to return
 * to their earlier values. Modes and counters are process-wide and many checks expect exact
 * figures, so a test must free what it allocates, and a new one should pick a bank number that the
 * others leave alone. The stack-walk tests at the top compare two walkers and need no heap state.
 */
#include "Platform/QVCommon/libHeap/Heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libHeap/HeapBackTrace.h"
#include "Platform/QVCommon/libHeap/HeapInternal.h"
#include "Platform/QVCommon/libKal/StackWalk.h"

namespace {

using Heap::Internal::FullHeader;
using Heap::Internal::LightHeader;
using Heap::Internal::PlainHeader;

// Restores the process-wide modes after each test.
class HeapTest : public ::testing::Test {
protected:
    // GoogleTest calls this even when an ASSERT ends the test body early, so a failed test can't
    // pass its mode on to the next one.
    void TearDown() override {
        Heap::SetTrackingMode(0);
        Heap::SetGuardMode(0);
        Heap::SetStackDepth(Heap::kMaxStackDepth);
        Heap::Internal::SetReleaseFunction(nullptr);
    }
};

// Keeps freed blocks for a look at their header; the test frees them at the end.
std::vector<void*> g_released;
// Gets the start of the underlying allocation, which is the header's address and not the pointer
// the caller of Allocate was given.
void KeepReleased(void* block) { g_released.push_back(block); }

// Must be constructed before the Free under test. Headers of blocks freed in its scope stay
// readable until it is destroyed.
struct ReleasedBlocks {
    ReleasedBlocks() {
        g_released.clear();
        Heap::Internal::SetReleaseFunction(KeepReleased);
    }
    ~ReleasedBlocks() {
        // The hook comes off first, then the kept blocks go back with std::free.
        Heap::Internal::SetReleaseFunction(nullptr);
        for (void* block : g_released) std::free(block);
        g_released.clear();
    }
};

// Three nested frames of our own; the innermost compares the frame-pointer
// walk from its caller's call site with the unwinder's walk from the same
// place.
struct WalkResults {
    uint64_t walked[4] = {};
    int walkedCount = 0;
    void* unwound[4] = {};
    int unwoundCount = 0;
};

// Both walks start at the same return address, so the differing frames inside the two walkers drop
// out of the comparison. Each function in the chain is noinline because an inlined one would have
// no frame to find.
__attribute__((noinline)) void CompareWalks(WalkResults& results) {
    const auto callSite = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    results.walkedCount = Heap::Internal::WalkFramePointers(results.walked, 4, callSite);
    results.unwoundCount = WalkStackFrom(reinterpret_cast<const void*>(callSite), results.unwound, 4, 32);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void CompareWalksOneDeeper(WalkResults& results) {
    CompareWalks(results);
    // Leaves work to do after the call. As a tail call it would replace this frame, and the chain
    // would be one entry shorter.
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void CompareWalksTwoDeeper(WalkResults& results) {
    CompareWalksOneDeeper(results);
    asm volatile("" ::: "memory");
}

TEST(HeapBackTraceTest, FramePointerWalkFindsTheUnwindersReturnAddresses) {
    WalkResults results;
    CompareWalksTwoDeeper(results);
    // The counts are asserted before the entries: both arrays start zeroed, so two walks that
    // stopped early would otherwise compare equal in their unfilled places.
    ASSERT_EQ(results.walkedCount, 4);
    ASSERT_EQ(results.unwoundCount, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(results.walked[i], reinterpret_cast<uint64_t>(results.unwound[i])) << "frame " << i;
}

TEST(HeapBackTraceTest, FramePointerWalkGivesNothingForACallSiteNotOnTheStack) {
    uint64_t walked[2] = {};
    // No frame returns to 0x1234, so the walk never meets its starting point. It must report 0
    // entries and leave the output untouched.
    EXPECT_EQ(Heap::Internal::WalkFramePointers(walked, 2, 0x1234), 0);
    EXPECT_EQ(walked[0], 0u);
}

TEST_F(HeapTest, LightBlockChargesItsBankAndIsMarkedFreed) {
    Heap::SetTrackingMode(1);
    void* block = Heap::Allocate(100, 2);
    ASSERT_NE(block, nullptr);
    // The block directly follows its header, so this alignment depends on the header's size as
    // well as on the allocation's start.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    // Usage counts only the bytes asked for; the header is charged separately as overhead. 100
    // bytes therefore show as 100 and sizeof(LightHeader), not as one sum.
    EXPECT_EQ(Heap::GetBankUsage(2), 100u);
    EXPECT_EQ(Heap::GetBankOverhead(2), sizeof(LightHeader));
    EXPECT_EQ(Heap::GetBankAllocations(2), 1u);
    EXPECT_TRUE(Heap::IsHeapBlock(block));
    EXPECT_EQ(Heap::GetBlockSize(block), 100u);

    const auto* header = static_cast<const LightHeader*>(block) - 1;
    EXPECT_EQ(header->bank, 2u);
    EXPECT_EQ(header->magic, Heap::Internal::kLightMagic);
    EXPECT_NE(header->returnAddress[0], 0u);
    // Writes the full requested size. The header lies just before the block, so the Free below
    // must still find it intact.
    std::memset(block, 0xab, 100);

    // Without this the memory would be gone after Free, and reading header->magic at the end would
    // be a use after free.
    ReleasedBlocks released;
    EXPECT_TRUE(Heap::Free(block));
    EXPECT_EQ(Heap::GetBankUsage(2), 0u);
    EXPECT_EQ(Heap::GetBankOverhead(2), 0u);
    EXPECT_EQ(Heap::GetBankAllocations(2), 0u);
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_EQ(g_released[0], header);
    EXPECT_EQ(header->magic, Heap::Internal::kFreedMagic);
}

TEST_F(HeapTest, FullBlockRecordsIdTimeAndStackDepth) {
    Heap::SetTrackingMode(2);
    Heap::SetStackDepth(3);
    // The id is a process-wide counter that goes up by one here, so the exact comparison below
    // needs no other thread to be allocating meanwhile.
    const uint32_t idBefore = Heap::GetAllocationId();
    void* block = Heap::Allocate(40, 3);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);

    const auto* header = static_cast<const FullHeader*>(block) - 1;
    EXPECT_EQ(header->magic, Heap::Internal::kFullMagic);
    EXPECT_EQ(header->id, idBefore + 1);
    EXPECT_EQ(Heap::GetAllocationId(), idBefore + 1);
    EXPECT_EQ(header->bank, 3u);
    EXPECT_EQ(header->size, 40u);
    // Both values come from the same clock, and allocation and check may fall in the same
    // millisecond, hence less or equal.
    EXPECT_LE(header->time, Heap::Internal::MillisecondsSinceStart());
    // With a depth of 3, entries 0 to 2 are filled. The remaining entries, 3 to 7, must read as
    // zero and not hold leftovers from earlier use of the memory.
    for (int i = 0; i < 3; ++i) EXPECT_NE(header->returnAddress[i], 0u) << i;
    for (int i = 3; i < 8; ++i) EXPECT_EQ(header->returnAddress[i], 0u) << i;
    EXPECT_EQ(Heap::GetBankOverhead(3), sizeof(FullHeader));

    EXPECT_TRUE(Heap::Free(block));
    EXPECT_EQ(Heap::GetBankUsage(3), 0u);
    EXPECT_EQ(Heap::GetBankAllocations(3), 0u);
}

// The kept depth lies between 0 and 8: 12 becomes 8, 5 stays 5 and -1 becomes 0.
TEST_F(HeapTest, StackDepthIsClamped) {
    const struct {
        int asked;
        int kept;
    } cases[] = {{12, 8}, {9, 8}, {8, 8}, {5, 5}, {0, 0}, {-1, 0}, {-100, 0}};
    for (const auto& c : cases) {
        Heap::SetStackDepth(c.asked);
        EXPECT_EQ(Heap::GetStackDepth(), c.kept) << c.asked;
    }
}

// The call chain Outer -> Inner -> Heap::Allocate: the header's first return
// address lies in Inner, the second is Inner's own return address into Outer.
uint64_t g_innerReturn = 0;

__attribute__((noinline)) void* InnerAllocate(std::size_t size, uint8_t bank) {
    // Taken inside the function itself, this is the value that entry 1 of the header must repeat.
    g_innerReturn = reinterpret_cast<uint64_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
    void* block = Heap::Allocate(size, bank);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
    return block;
}

__attribute__((noinline)) void* OuterAllocate(std::size_t size, uint8_t bank) {
    void* block = InnerAllocate(size, bank);
    asm volatile("" ::: "memory");
    return block;
}

TEST_F(HeapTest, ReturnAddressesStartAtTheCaller) {
    for (int mode : {1, 2}) {
        Heap::SetTrackingMode(mode);
        void* block = OuterAllocate(8, 4);
        ASSERT_NE(block, nullptr);
        // The two header types keep their addresses at their own offsets, so the mode in force at
        // the allocation decides which type to step back by.
        const uint64_t* addresses = mode == 1 ? (static_cast<LightHeader*>(block) - 1)->returnAddress
                                              : (static_cast<FullHeader*>(block) - 1)->returnAddress;
        EXPECT_NE(addresses[0], 0u) << mode;
        // Entry 0 must lie in InnerAllocate. If the walk skipped one frame too many, entry 0 would
        // already be InnerAllocate's return address.
        EXPECT_NE(addresses[0], g_innerReturn) << mode;
        EXPECT_EQ(addresses[1], g_innerReturn) << mode;
        EXPECT_TRUE(Heap::Free(block));
    }
}

TEST_F(HeapTest, PointersWithoutHeaderAreRefused) {
    // Pointers into the middle of ordinary memory: the word before them is plain data.
    auto* buffer = static_cast<unsigned char*>(std::calloc(64, 1));
    ASSERT_NE(buffer, nullptr);
    // calloc zeroed the buffer, so the word before this pointer is 0 and matches no magic.
    EXPECT_FALSE(Heap::Free(buffer + 16));
    EXPECT_FALSE(Heap::IsHeapBlock(buffer + 16));
    EXPECT_EQ(Heap::GetBlockSize(buffer + 16), 0u);
    // A freed block's magic is not taken for a live one.
    const uint32_t freed = Heap::Internal::kFreedMagic;
    // The magic is the last four bytes before a block: written at 28, it ends at 32, just where
    // the pretended block starts.
    std::memcpy(buffer + 28, &freed, sizeof(freed));
    EXPECT_FALSE(Heap::Free(buffer + 32));
    EXPECT_FALSE(Heap::IsHeapBlock(buffer + 32));
    // So is a guard block's.
    const uint32_t guard = Heap::Internal::kGuardMagic;
    std::memcpy(buffer + 44, &guard, sizeof(guard));
    EXPECT_FALSE(Heap::IsHeapBlock(buffer + 48));
    EXPECT_EQ(Heap::GetBlockSize(buffer + 48), 0u);
    EXPECT_FALSE(Heap::Free(nullptr));
    std::free(buffer);  // still ours: nothing was freed above
}

TEST_F(HeapTest, UntrackedModeWritesPlainHeader) {
    Heap::SetTrackingMode(0);
    // Bank 0 reports the total, so the test compares with the figure from before and doesn't
    // assume it is 0.
    const uint32_t usage = Heap::GetBankUsage(0);
    void* block = Heap::Allocate(24, 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_EQ((static_cast<PlainHeader*>(block) - 1)->magic, Heap::Internal::kPlainMagic);
    EXPECT_TRUE(Heap::IsHeapBlock(block));
    // The plain header still stores the size, though no bank is charged.
    EXPECT_EQ(Heap::GetBlockSize(block), 24u);
    EXPECT_EQ(Heap::GetBankUsage(0), usage);
    EXPECT_EQ(Heap::GetBankAllocations(1), 0u);
    EXPECT_TRUE(Heap::Free(block));
}

TEST_F(HeapTest, ZeroSizeAndHugeRequests) {
    for (int mode : {0, 1, 2}) {
        Heap::SetTrackingMode(mode);
        void* empty = Heap::Allocate(0, 6);
        ASSERT_NE(empty, nullptr) << mode;
        EXPECT_EQ(Heap::GetBlockSize(empty), 0u);
        EXPECT_EQ(Heap::GetBankUsage(6), 0u);
        // An empty block adds no usage but counts as an allocation in modes 1 and 2; mode 0 counts
        // nothing.
        EXPECT_EQ(Heap::GetBankAllocations(6), mode == 0 ? 0u : 1u);
        EXPECT_TRUE(Heap::Free(empty));
        EXPECT_EQ(Heap::GetBankAllocations(6), 0u);

        // Size plus header would wrap, or not fit the header's size field.
        const std::size_t huge[] = {std::numeric_limits<std::size_t>::max(),
                                    std::numeric_limits<std::size_t>::max() - 8,
                                    std::numeric_limits<uint32_t>::max(),
                                    std::numeric_limits<uint32_t>::max() - 8,
                                    std::size_t{1} << 40};
        // 4294967287 fits in 32 bits, but with a 16-byte header it becomes 4294967303, which wraps
        // to 7. 1 << 40 cut to 32 bits would be 0 and pass for an empty request. A refused size
        // must throw before it changes a counter, as the checks below confirm.
        for (std::size_t size : huge) EXPECT_THROW(Heap::Allocate(size, 6), Heap::OutOfMemory) << mode << " " << size;
        EXPECT_EQ(Heap::GetBankUsage(6), 0u);
        EXPECT_EQ(Heap::GetBankOverhead(6), 0u);
        EXPECT_EQ(Heap::GetBankAllocations(6), 0u);
    }
    // Out of memory is still a std::bad_alloc for callers that only know that.
    EXPECT_THROW(Heap::Allocate(std::numeric_limits<std::size_t>::max(), 6), std::bad_alloc);
}

TEST_F(HeapTest, BankNamesAndLimits) {
    const char* names[] = {nullptr,    "GENERAL", "OBJECTS", "STL",      "TEXTURE",
                           "GEOMETRY", "PHYSICS", "SOUNDS",  "GAMEBRYO", "SCALEFORM"};
    for (int bank = 0; bank < 10; ++bank) {
        if (names[bank] == nullptr)
            EXPECT_EQ(Heap::GetBankName(static_cast<uint8_t>(bank)), nullptr);
        else
            EXPECT_STREQ(Heap::GetBankName(static_cast<uint8_t>(bank)), names[bank]);
    }
    // 10 is the first number past the names, and 255 the largest a uint8_t can hold.
    EXPECT_EQ(Heap::GetBankName(10), nullptr);
    EXPECT_EQ(Heap::GetBankName(255), nullptr);

    EXPECT_TRUE(Heap::SetBankLimit(9, 4096));
    EXPECT_EQ(Heap::GetBankLimit(9), 4096u);
    // Limits are never enforced.
    Heap::SetTrackingMode(1);
    // Asks for twice the limit of 4096 and still expects a block, fully charged.
    void* block = Heap::Allocate(8192, 9);
    EXPECT_EQ(Heap::GetBankUsage(9), 8192u);
    EXPECT_TRUE(Heap::Free(block));
    // The fixture doesn't reset limits, so the test takes its own off again.
    EXPECT_TRUE(Heap::SetBankLimit(9, 0));
}

TEST_F(HeapTest, BankZeroUsageIsTheSumOfAllBanks) {
    Heap::SetTrackingMode(1);
    const uint32_t before = Heap::GetBankUsage(0);
    void* a = Heap::Allocate(10, 20);
    void* b = Heap::Allocate(30, 255);
    void* c = Heap::Allocate(50, 0);
    // 10 + 30 + 50 = 90: blocks put in bank 0 itself and in bank 255 count towards the total too,
    // headers don't.
    EXPECT_EQ(Heap::GetBankUsage(0), before + 90);
    EXPECT_TRUE(Heap::Free(a));
    EXPECT_TRUE(Heap::Free(b));
    EXPECT_TRUE(Heap::Free(c));
    EXPECT_EQ(Heap::GetBankUsage(0), before);
}

TEST_F(HeapTest, BlocksOfOtherModesAreFreedByTheirOwnHeader) {
    Heap::SetTrackingMode(1);
    void* light = Heap::Allocate(16, 11);
    Heap::SetTrackingMode(2);
    void* full = Heap::Allocate(32, 11);
    Heap::SetTrackingMode(0);
    void* plain = Heap::Allocate(64, 11);
    // Only the light and full blocks are charged: two headers and 16 + 32 = 48 bytes. The 64 bytes
    // allocated in mode 0 appear nowhere.
    EXPECT_EQ(Heap::GetBankOverhead(11), sizeof(LightHeader) + sizeof(FullHeader));
    EXPECT_EQ(Heap::GetBankUsage(11), 48u);

    // Neither the full nor the plain block matches this mode, so Free has to go by the magic in
    // each header and not by the current setting.
    Heap::SetTrackingMode(1);
    EXPECT_TRUE(Heap::Free(full));
    EXPECT_TRUE(Heap::Free(plain));
    EXPECT_TRUE(Heap::Free(light));
    EXPECT_EQ(Heap::GetBankUsage(11), 0u);
    EXPECT_EQ(Heap::GetBankOverhead(11), 0u);
    EXPECT_EQ(Heap::GetBankAllocations(11), 0u);
}

TEST_F(HeapTest, CountersHoldUnderConcurrentUse) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    Heap::SetTrackingMode(2);
    Heap::SetStackDepth(2);
    // Stays allocated while the threads run, so the bank's list is never empty and the final
    // counts have a known, non-zero value.
    void* sentinel = Heap::Allocate(1, 12);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::vector<void*> live;
            for (int i = 0; i < kRounds; ++i) {
                live.push_back(Heap::Allocate(static_cast<std::size_t>(i % 64), 12));
                // Each thread frees about a third of its blocks at once, on rounds set by its
                // number: threads 0 and 3 at 0, 3, 6, thread 1 at 1, 4, 7. The rest stay linked,
                // so blocks leave the list among those of other threads.
                if (i % 3 == t % 3) {
                    EXPECT_TRUE(Heap::Free(live.back()));
                    live.pop_back();
                }
            }
            for (void* block : live) EXPECT_TRUE(Heap::Free(block));
        });
    }
    // The exact figures below hold only after every thread has freed its blocks.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(Heap::GetBankUsage(12), 1u);
    EXPECT_EQ(Heap::GetBankOverhead(12), sizeof(FullHeader));
    EXPECT_EQ(Heap::GetBankAllocations(12), 1u);

    // The bank's block list was unlinked correctly throughout: only the sentinel is left.
    Heap::Report report;
    EXPECT_EQ(Heap::Dump(report, 12), 1u);
    ASSERT_EQ(report.banks.size(), 1u);
    ASSERT_EQ(report.banks[0].blocks.size(), 1u);
    // The report gives the caller's block pointer, not the header's address.
    EXPECT_EQ(report.banks[0].blocks[0].address, reinterpret_cast<uint64_t>(sentinel));
    EXPECT_TRUE(Heap::Free(sentinel));
    // Emptied first, so that the last check sees only what the second Dump adds.
    report = {};
    EXPECT_EQ(Heap::Dump(report, 12), 0u);
    EXPECT_TRUE(report.banks.empty());
}

}  // namespace
