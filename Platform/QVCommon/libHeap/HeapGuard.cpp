// The guard allocator: every block gets a span of whole pages out of large
// reserved (inaccessible) regions; only the pages the block occupies are made
// accessible, so the neighbouring page catches an overrun (guard mode 1) or an
// underrun (other modes). Released spans wait in a quarantine, inaccessible,
// before they can be handed out again.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libHeap/HeapInternal.h"
#include "Platform/QVCommon/libHeap/HeapLog.h"
#include "Platform/QVCommon/libKal/QVLock.h"

namespace Heap {

namespace {

using Internal::GuardHeader;

// Smallest region reserved at once, and the quarantine's size.
constexpr std::size_t kReserveMinimum = 0x3200000;
constexpr std::size_t kQuarantineLimit = 0x500000;

struct Range {
    uintptr_t start;
    std::size_t length;
    uintptr_t end() const { return start + length; }
};

struct GuardState {
    QVCriticalSection lock;
    std::size_t page = Internal::PageSize();
    std::size_t inUse = 0;
    std::vector<Range> freeRanges;  // sorted by address, neighbours merged
    std::deque<Range> quarantine;   // oldest first
    std::size_t quarantined = 0;
};

GuardState& State() {
    // Lives until the process ends, as guard blocks may be freed at exit.
    static GuardState* state = new GuardState;
    return *state;
}

// With the guard lock held.
void InsertFreeRange(GuardState& state, Range range) {
    auto& ranges = state.freeRanges;
    auto at = ranges.begin();
    while (at != ranges.end() && at->start < range.start) ++at;
    at = ranges.insert(at, range);
    // Merge with the following range, then with the preceding one.
    if (at + 1 != ranges.end() && at->end() == (at + 1)->start) {
        at->length += (at + 1)->length;
        ranges.erase(at + 1);
    }
    if (at != ranges.begin() && (at - 1)->end() == at->start) {
        (at - 1)->length += at->length;
        ranges.erase(at);
    }
}

// Takes `span` bytes from the first free range that holds them, reserving a
// new region when none does. With the guard lock held.
uintptr_t TakeSpan(GuardState& state, std::size_t span) {
    for (auto at = state.freeRanges.begin(); at != state.freeRanges.end(); ++at) {
        if (at->length < span) continue;
        const uintptr_t start = at->start;
        at->start += span;
        at->length -= span;
        if (at->length == 0) state.freeRanges.erase(at);
        return start;
    }
    std::size_t reserve = span > kReserveMinimum ? span : kReserveMinimum;
    if (reserve > std::numeric_limits<std::size_t>::max() - 2 * state.page) throw OutOfMemory();
    reserve += 2 * state.page;
    void* region = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) throw OutOfMemory();
    const auto start = reinterpret_cast<uintptr_t>(region);
    InsertFreeRange(state, Range{start + span, reserve - span});
    return start;
}

uintptr_t PageFloor(uintptr_t address, std::size_t page) { return address & ~(page - 1); }
uintptr_t PageCeil(uintptr_t address, std::size_t page) { return (address + page - 1) & ~(page - 1); }

bool Commit(uintptr_t block, std::size_t length, std::size_t page) {
    const uintptr_t first = PageFloor(block, page);
    const uintptr_t last = PageCeil(block + length, page);
    return mprotect(reinterpret_cast<void*>(first), last - first, PROT_READ | PROT_WRITE) == 0;
}

bool Decommit(uintptr_t block, std::size_t length, std::size_t page) {
    const uintptr_t first = PageFloor(block, page);
    const uintptr_t last = PageCeil(block + length, page);
    void* at = reinterpret_cast<void*>(first);
    return mprotect(at, last - first, PROT_NONE) == 0 && madvise(at, last - first, MADV_DONTNEED) == 0;
}

}  // namespace

namespace Internal {

std::size_t PageSize() {
    static const std::size_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    return page;
}

std::vector<AddressRange> GuardFreeRanges() {
    GuardState& state = State();
    QVScopedLock lock(state.lock);
    std::vector<AddressRange> ranges;
    for (const Range& range : state.freeRanges) ranges.push_back(AddressRange{range.start, range.length});
    return ranges;
}

}  // namespace Internal

void* GuardAllocate(std::size_t size) {
    GuardState& state = State();
    const std::size_t page = state.page;
    constexpr std::size_t header = sizeof(GuardHeader);
    if (size > std::numeric_limits<std::size_t>::max() - 2 * page - header) throw OutOfMemory();
    const std::size_t length = size + header;
    const std::size_t span = (size + 2 * page + header - 1) / page * page;

    QVScopedLock lock(state.lock);
    const uintptr_t start = TakeSpan(state, span);
    // Guard mode 1 ends the block on the boundary of the span's last page;
    // otherwise the block begins right after the span's first page.
    const uintptr_t block = GetGuardMode() == 1 ? start + span - page - length : start + page;
    while (!Commit(block, length, page)) {
        if (state.quarantine.empty()) {
            InsertFreeRange(state, Range{start, span});
            throw OutOfMemory();
        }
        const Range oldest = state.quarantine.front();
        state.quarantine.pop_front();
        state.quarantined -= oldest.length;
        InsertFreeRange(state, oldest);
    }
    state.inUse += span;

    GuardHeader fields{};
    fields.rangeStart = start;
    fields.rangeEnd = start + span;
    fields.committedLength = length;
    fields.magic = Internal::kGuardMagic;
    std::memcpy(reinterpret_cast<void*>(block), &fields, sizeof(fields));
    return reinterpret_cast<void*>(block + header);
}

void GuardFree(void* pointer) {
    if (pointer == nullptr) return;
    GuardState& state = State();
    const uintptr_t block = reinterpret_cast<uintptr_t>(pointer) - sizeof(GuardHeader);

    // The magic is checked before anything else of the header is trusted.
    GuardHeader fields{};
    std::memcpy(&fields.magic, static_cast<const char*>(pointer) - sizeof(fields.magic), sizeof(fields.magic));
    if (fields.magic != Internal::kGuardMagic) {
        HEAP_LOG(Error, "Heap::GuardFree", "Block %p has no guard header!", pointer);
        return;
    }
    std::memcpy(&fields, reinterpret_cast<const void*>(block), sizeof(fields));
    // A block sits either right after its span's first page or right before its last one.
    const std::size_t page = state.page;
    const bool placed = fields.rangeStart < fields.rangeEnd && fields.rangeStart % page == 0 &&
                        fields.rangeEnd % page == 0 && fields.rangeEnd - fields.rangeStart >= 2 * page &&
                        fields.committedLength >= sizeof(GuardHeader) &&
                        fields.committedLength <= fields.rangeEnd - fields.rangeStart - page &&
                        (block == fields.rangeStart + page || block + fields.committedLength == fields.rangeEnd - page);
    if (!placed) {
        HEAP_LOG(Error, "Heap::GuardFree", "Block %p has a damaged guard header!", pointer);
        return;
    }

    QVScopedLock lock(state.lock);
    if (!Decommit(block, fields.committedLength, page)) throw ProtectionError("Heap::GuardFree: decommit failed");
    const Range range{static_cast<uintptr_t>(fields.rangeStart),
                      static_cast<std::size_t>(fields.rangeEnd - fields.rangeStart)};
    state.quarantine.push_back(range);
    state.inUse -= range.length;
    state.quarantined += range.length;
    while (state.quarantined > kQuarantineLimit) {
        const Range oldest = state.quarantine.front();
        state.quarantine.pop_front();
        state.quarantined -= oldest.length;
        InsertFreeRange(state, oldest);
    }
}

std::size_t GetGuardBytesInUse() {
    GuardState& state = State();
    QVScopedLock lock(state.lock);
    return state.inUse;
}

std::size_t GetGuardBytesQuarantined() {
    GuardState& state = State();
    QVScopedLock lock(state.lock);
    return state.quarantined;
}

}  // namespace Heap
