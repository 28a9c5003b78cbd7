#include "Platform/QVCommon/libHeap/Heap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <unordered_map>

#include "Platform/QVCommon/libHeap/HeapBackTrace.h"
#include "Platform/QVCommon/libHeap/HeapInternal.h"
#include "Platform/QVCommon/libHeap/HeapLog.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"

namespace Heap {

const char* OutOfMemory::what() const noexcept { return "Heap::OutOfMemory"; }

namespace {

using Internal::FullHeader;
using Internal::LightHeader;
using Internal::PlainHeader;

struct CallSiteCounts {
    uint32_t news = 0;
    uint32_t deletes = 0;
    uint32_t bytes = 0;
};

struct Bank {
    QVCriticalSection lock;
    uint32_t index = 0;
    std::atomic<uint32_t> bytes{0};
    std::atomic<uint32_t> overhead{0};
    std::atomic<uint32_t> allocations{0};
    std::atomic<uint32_t> limit{0};
    FullHeader* head = nullptr;  // newest full-mode block
    // Hashed: a count is found without a walk while the lock is held; the
    // report puts the call sites in address order.
    std::unordered_map<uint64_t, CallSiteCounts> callSites;
};

// The banks live until the process ends: blocks may be freed by destructors
// of other static objects at exit.
Bank* Banks() {
    static Bank* banks = [] {
        Bank* made = new Bank[kBankCount];
        for (int i = 0; i < kBankCount; ++i) made[i].index = static_cast<uint32_t>(i);
        return made;
    }();
    return banks;
}

constinit std::atomic<int> g_trackingMode{0};
constinit std::atomic<int> g_guardMode{0};
constinit std::atomic<int> g_stackDepth{kMaxStackDepth};
constinit std::atomic<uint32_t> g_allocationId{0};
constinit std::atomic<Internal::ReleaseFunction> g_release{nullptr};

const char* const kBankNames[] = {nullptr,    "GENERAL", "OBJECTS", "STL",      "TEXTURE",
                                  "GEOMETRY", "PHYSICS", "SOUNDS",  "GAMEBRYO", "SCALEFORM"};

void Release(void* block) {
    Internal::ReleaseFunction release = g_release.load(std::memory_order_acquire);
    if (release != nullptr)
        release(block);
    else
        std::free(block);
}

uint32_t ReadMagic(const void* pointer) {
    uint32_t magic = 0;
    std::memcpy(&magic, static_cast<const char*>(pointer) - sizeof(magic), sizeof(magic));
    return magic;
}

// Checks the size against the 32-bit size field of the header (and so also
// against an overflow of size plus header) and gets the memory.
void* GetBlock(std::size_t size, std::size_t headerSize) {
    if (size > std::numeric_limits<uint32_t>::max() - headerSize) throw OutOfMemory();
    void* block = std::malloc(size + headerSize);
    if (block == nullptr) throw OutOfMemory();
    return block;
}

// Both with the bank's lock held.
void CountNew(Bank& bank, uint64_t address, uint32_t size) {
    CallSiteCounts& counts = bank.callSites[address];
    counts.news += 1;
    counts.bytes += size;
}

void CountDelete(Bank& bank, uint64_t address, uint32_t size) {
    CallSiteCounts& counts = bank.callSites[address];
    counts.deletes += 1;
    counts.bytes -= size;
}

// Counts a new or a delete at the first return address and, when it differs,
// at the second. With the bank's lock held.
void CountCallSites(Bank& bank, const uint64_t* returnAddress, uint32_t size,
                    void (*count)(Bank&, uint64_t, uint32_t)) {
    if (returnAddress[0] == 0) return;
    count(bank, returnAddress[0], size);
    if (returnAddress[1] != 0 && returnAddress[1] != returnAddress[0])
        count(bank, returnAddress[1], size);
}

void Charge(Bank& bank, uint32_t size, uint32_t overhead) {
    bank.overhead.fetch_add(overhead, std::memory_order_relaxed);
    bank.bytes.fetch_add(size, std::memory_order_relaxed);
    bank.allocations.fetch_add(1, std::memory_order_relaxed);
}

void Discharge(Bank& bank, uint32_t size, uint32_t overhead) {
    bank.overhead.fetch_sub(overhead, std::memory_order_relaxed);
    bank.bytes.fetch_sub(size, std::memory_order_relaxed);
    bank.allocations.fetch_sub(1, std::memory_order_relaxed);
}

void* AllocatePlain(std::size_t size) {
    void* block = GetBlock(size, sizeof(PlainHeader));
    auto* header = new (block) PlainHeader{};
    header->size = static_cast<uint32_t>(size);
    header->magic = Internal::kPlainMagic;
    return header + 1;
}

void* AllocateLight(std::size_t size, uint8_t bankIndex, uint64_t callSite) {
    void* block = GetBlock(size, sizeof(LightHeader));
    auto* header = new (block) LightHeader{};
    header->bank = bankIndex;
    header->size = static_cast<uint32_t>(size);
    Internal::CaptureCallers(header->returnAddress, 2, callSite);
    header->magic = Internal::kLightMagic;

    Bank& bank = Banks()[bankIndex];
    Charge(bank, header->size, sizeof(LightHeader));
    if (header->returnAddress[0] != 0) {
        QVScopedLock lock(bank.lock);
        CountCallSites(bank, header->returnAddress, header->size, CountNew);
    }
    return header + 1;
}

void* AllocateFull(std::size_t size, uint8_t bankIndex, uint64_t callSite) {
    void* block = GetBlock(size, sizeof(FullHeader));
    auto* header = new (block) FullHeader{};
    header->id = g_allocationId.fetch_add(1, std::memory_order_relaxed) + 1;
    header->bank = bankIndex;
    header->size = static_cast<uint32_t>(size);
    header->time = Internal::MillisecondsSinceStart();
    const int depth = g_stackDepth.load(std::memory_order_relaxed);
    Internal::CaptureCallers(header->returnAddress, depth, callSite);
    header->magic = Internal::kFullMagic;

    Bank& bank = Banks()[bankIndex];
    Charge(bank, header->size, sizeof(FullHeader));
    QVScopedLock lock(bank.lock);
    header->previous = bank.head;
    if (bank.head != nullptr) bank.head->next = header;
    bank.head = header;
    CountCallSites(bank, header->returnAddress, header->size, CountNew);
    return header + 1;
}

bool FreeLight(void* pointer) {
    auto* header = static_cast<LightHeader*>(pointer) - 1;
    if (header->bank >= static_cast<uint32_t>(kBankCount)) return false;
    Bank& bank = Banks()[header->bank];
    if (header->returnAddress[0] != 0) {
        QVScopedLock lock(bank.lock);
        CountCallSites(bank, header->returnAddress, header->size, CountDelete);
    }
    header->magic = Internal::kFreedMagic;
    Discharge(bank, header->size, sizeof(LightHeader));
    Release(header);
    return true;
}

bool FreeFull(void* pointer) {
    auto* header = static_cast<FullHeader*>(pointer) - 1;
    if (header->bank >= static_cast<uint32_t>(kBankCount)) return false;
    Bank& bank = Banks()[header->bank];
    {
        QVScopedLock lock(bank.lock);
        if (header->next != nullptr) header->next->previous = header->previous;
        if (header->previous != nullptr) header->previous->next = header->next;
        if (bank.head == header) bank.head = header->previous;
        CountCallSites(bank, header->returnAddress, header->size, CountDelete);
    }
    header->magic = Internal::kFreedMagic;
    Discharge(bank, header->size, sizeof(FullHeader));
    Release(header);
    return true;
}

// Touch the start time while the library loads, so that times count from
// program start rather than from the first allocation.
[[maybe_unused]] const uint32_t g_startTouched = Internal::MillisecondsSinceStart();

}  // namespace

namespace Internal {

ReleaseFunction SetReleaseFunction(ReleaseFunction release) {
    return g_release.exchange(release, std::memory_order_acq_rel);
}

uint32_t MillisecondsSinceStart() {
    static const uint32_t start = QV_OS::TimeGetTime();
    return QV_OS::TimeGetTime() - start;
}

}  // namespace Internal

void SetTrackingMode(int mode) { g_trackingMode.store(mode, std::memory_order_relaxed); }
int GetTrackingMode() { return g_trackingMode.load(std::memory_order_relaxed); }
void SetGuardMode(int mode) { g_guardMode.store(mode, std::memory_order_relaxed); }
int GetGuardMode() { return g_guardMode.load(std::memory_order_relaxed); }

void SetStackDepth(int depth) {
    if (depth > kMaxStackDepth) depth = kMaxStackDepth;
    if (depth < 0) depth = 0;
    g_stackDepth.store(depth, std::memory_order_relaxed);
}

int GetStackDepth() { return g_stackDepth.load(std::memory_order_relaxed); }
uint32_t GetAllocationId() { return g_allocationId.load(std::memory_order_relaxed); }

// Kept out of line so that its return address is the caller's call site.
__attribute__((noinline)) void* Allocate(std::size_t size, uint8_t bank) {
    const auto callSite = reinterpret_cast<uint64_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
    switch (g_trackingMode.load(std::memory_order_relaxed)) {
    case 1:
        return AllocateLight(size, bank, callSite);
    case 2:
        return AllocateFull(size, bank, callSite);
    default:
        return AllocatePlain(size);
    }
}

bool Free(void* pointer) {
    if (pointer == nullptr) return false;
    switch (ReadMagic(pointer)) {
    case Internal::kLightMagic:
        return FreeLight(pointer);
    case Internal::kFullMagic:
        return FreeFull(pointer);
    case Internal::kPlainMagic: {
        auto* header = static_cast<PlainHeader*>(pointer) - 1;
        header->magic = Internal::kFreedMagic;
        Release(header);
        return true;
    }
    default:
        return false;
    }
}

bool IsHeapBlock(const void* pointer) {
    if (pointer == nullptr) return false;
    const uint32_t magic = ReadMagic(pointer);
    return magic == Internal::kPlainMagic || magic == Internal::kLightMagic || magic == Internal::kFullMagic;
}

uint32_t GetBlockSize(const void* pointer) {
    if (pointer == nullptr) return 0;
    switch (ReadMagic(pointer)) {
    case Internal::kPlainMagic:
        return (static_cast<const PlainHeader*>(pointer) - 1)->size;
    case Internal::kLightMagic:
        return (static_cast<const LightHeader*>(pointer) - 1)->size;
    case Internal::kFullMagic:
        return (static_cast<const FullHeader*>(pointer) - 1)->size;
    default:
        return 0;
    }
}

const char* GetBankName(uint8_t bank) {
    return bank < std::size(kBankNames) ? kBankNames[bank] : nullptr;
}

uint32_t GetBankUsage(uint8_t bank) {
    if (bank != 0) return Banks()[bank].bytes.load(std::memory_order_relaxed);
    uint32_t total = 0;
    for (int i = 0; i < kBankCount; ++i) total += Banks()[i].bytes.load(std::memory_order_relaxed);
    return total;
}

uint32_t GetBankOverhead(uint8_t bank) { return Banks()[bank].overhead.load(std::memory_order_relaxed); }
uint32_t GetBankAllocations(uint8_t bank) { return Banks()[bank].allocations.load(std::memory_order_relaxed); }

bool SetBankLimit(uint8_t bank, uint32_t limit) {
    Banks()[bank].limit.store(limit, std::memory_order_relaxed);
    return true;
}

uint32_t GetBankLimit(uint8_t bank) { return Banks()[bank].limit.load(std::memory_order_relaxed); }

uint32_t Dump(Report& report, uint8_t bankIndex) {
    const int first = bankIndex == 0 ? 0 : bankIndex;
    const int last = bankIndex == 0 ? kBankCount - 1 : bankIndex;
    uint32_t total = 0;
    Internal::AddressResolver resolver;

    for (int i = first; i <= last; ++i) {
        Bank& bank = Banks()[i];
        BankReport entry;
        entry.index = bank.index;

        QVScopedLock lock(bank.lock);
        const uint32_t lockedAt = QV_OS::TimeGetTime();
        if (bank.bytes.load(std::memory_order_relaxed) == 0 && bank.head == nullptr) continue;
        entry.callSites.reserve(bank.callSites.size());
        for (const auto& [address, counts] : bank.callSites) {
            CallSite site;
            site.address = address;
            site.news = counts.news;
            site.deletes = counts.deletes;
            site.bytes = counts.bytes;
            entry.callSites.push_back(std::move(site));
        }
        std::sort(entry.callSites.begin(), entry.callSites.end(),
                  [](const CallSite& a, const CallSite& b) { return a.address < b.address; });
        for (const FullHeader* block = bank.head; block != nullptr; block = block->previous) {
            BlockRecord record;
            record.id = block->id;
            record.address = reinterpret_cast<uint64_t>(block + 1);
            record.time = block->time;
            record.size = block->size;
            for (int f = 0; f < kMaxStackDepth; ++f) record.frames[f].address = block->returnAddress[f];
            entry.blocks.push_back(std::move(record));
        }
        lock.Unlock();
        const uint32_t lockedFor = QV_OS::TimeGetTime() - lockedAt;

        HEAP_LOG(Status, "Heap::Dump", "Locked bank %u for %u ms, %u allocations, %u historical",
                 entry.index, lockedFor, static_cast<unsigned>(entry.blocks.size()),
                 static_cast<unsigned>(entry.callSites.size()));

        entry.bytes = bank.bytes.load(std::memory_order_relaxed);
        entry.overhead = bank.overhead.load(std::memory_order_relaxed);
        entry.allocations = bank.allocations.load(std::memory_order_relaxed);
        entry.limit = bank.limit.load(std::memory_order_relaxed);
        total += entry.bytes;

        for (CallSite& site : entry.callSites) resolver.Resolve(site.address, site.file, site.line);
        for (BlockRecord& record : entry.blocks) {
            for (Frame& frame : record.frames) {
                if (frame.address == 0) break;
                resolver.Resolve(frame.address, frame.file, frame.line);
            }
        }
        report.banks.push_back(std::move(entry));
    }
    return total;
}

}  // namespace Heap
