#pragma once
// Block headers and hooks of the debug heap, shared by its sources and tests.
//
// Every header is a multiple of 16 bytes, ends with its 32-bit magic word
// right before the user pointer, and holds addresses at full width.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Heap::Internal {

inline constexpr uint32_t kPlainMagic = 0xbada5500;
inline constexpr uint32_t kLightMagic = 0xf00dd00f;
inline constexpr uint32_t kFullMagic = 0xf00dface;
inline constexpr uint32_t kGuardMagic = 0xefffffef;
inline constexpr uint32_t kFreedMagic = 0xfeeefeee;

struct PlainHeader {
    uint32_t size;
    uint32_t reserved[2];
    uint32_t magic;
};

struct LightHeader {
    uint32_t bank;  // 0..255
    uint32_t size;
    uint64_t returnAddress[2];  // 0 when missing
    uint32_t reserved;
    uint32_t magic;
};

struct FullHeader {
    uint32_t id;
    uint32_t bank;
    uint32_t size;
    uint32_t time;       // milliseconds since start
    FullHeader* next;    // newer block of the bank
    FullHeader* previous;  // older block of the bank
    uint64_t returnAddress[8];  // 0 after the last captured
    uint32_t reserved[3];
    uint32_t magic;
};

// Guard headers may sit at any byte address (guard mode 1 ends the block on a
// page boundary), so they are only ever read and written with memcpy.
struct GuardHeader {
    uint64_t rangeStart;
    uint64_t rangeEnd;
    uint64_t committedLength;  // header plus user bytes
    uint32_t reserved;
    uint32_t magic;
};

static_assert(sizeof(PlainHeader) == 16);
static_assert(sizeof(LightHeader) == 32);
static_assert(sizeof(FullHeader) == 112);
static_assert(sizeof(GuardHeader) == 32);
static_assert(offsetof(PlainHeader, magic) == sizeof(PlainHeader) - 4);
static_assert(offsetof(LightHeader, magic) == sizeof(LightHeader) - 4);
static_assert(offsetof(FullHeader, magic) == sizeof(FullHeader) - 4);
static_assert(offsetof(GuardHeader, magic) == sizeof(GuardHeader) - 4);

// The function that hands a tracked block back to the system (std::free).
// Tests replace it to look at a block's header after Heap::Free; returns the
// previous function. Null restores std::free.
using ReleaseFunction = void (*)(void*);
ReleaseFunction SetReleaseFunction(ReleaseFunction release);

// Milliseconds on the monotonic clock since the heap was first used.
uint32_t MillisecondsSinceStart();

// Forgets the per-bank counts that usage reports compare against.
void ResetUsageDeltas();

// Page size of the guard allocator.
std::size_t PageSize();

// A copy of the guard allocator's free address ranges, in address order.
struct AddressRange {
    uintptr_t start;
    std::size_t length;
};
std::vector<AddressRange> GuardFreeRanges();

}  // namespace Heap::Internal
