#include "Platform/QVCommon/libHeap/Heap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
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

// ---- Counts of each thread's own --------------------------------------------
//
// A tracked allocation or free charges its bank and counts its call sites in
// cells of the calling thread's own, written only by that thread (a relaxed
// load and store, no locked instruction, no shared cache line). Readers sum
// them under the registry's lock, with what ended threads left in the
// banks' shared counters and call-site tables. Locks are taken in the order
// registry, bank, a thread's site lock.

struct ThreadBankCounts {
    std::atomic<uint32_t> bytes{0};
    std::atomic<uint32_t> overhead{0};
    std::atomic<uint32_t> allocations{0};
};

struct ThreadSiteCounts {
    std::atomic<uint32_t> news{0};
    std::atomic<uint32_t> deletes{0};
    std::atomic<uint32_t> bytes{0};
};

// A thread's call sites: open addressing over a power-of-two array, keyed by
// bank and address (address 0 is never counted, so it marks a free slot).
// Only the owner changes it, with the table's lock held; readers hold the
// lock while they walk it, so the owner looks sites up without it.
class SiteTable {
public:
    struct Slot {
        uint64_t address = 0;
        uint32_t bank = 0;
        ThreadSiteCounts counts;
    };

    // The owner's lookup; a new site is added with `lock` held.
    ThreadSiteCounts& Find(uint32_t bank, uint64_t address, std::mutex& lock) {
        for (std::size_t i = Hash(bank, address) & (m_capacity - 1);; i = (i + 1) & (m_capacity - 1)) {
            Slot& slot = m_slots[i];
            if (slot.address == address && slot.bank == bank) return slot.counts;
            if (slot.address == 0) return Add(slot, bank, address, lock);
        }
    }

    // Every site in use; with the lock held (or by the owner).
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (std::size_t i = 0; i < m_capacity; ++i) {
            if (m_slots[i].address != 0) visit(m_slots[i]);
        }
    }

private:
    // A new site, in the free slot its lookup ended on unless the table grows.
    __attribute__((noinline)) ThreadSiteCounts& Add(Slot& slot, uint32_t bank, uint64_t address, std::mutex& lock) {
        std::lock_guard<std::mutex> guard(lock);
        if (2 * (m_used + 1) > m_capacity) {
            Grow();
            return Place(bank, address);
        }
        ++m_used;
        slot.bank = bank;
        slot.address = address;
        return slot.counts;
    }

    static std::size_t Hash(uint32_t bank, uint64_t address) {
        return static_cast<std::size_t>(((address ^ (uint64_t{bank} << 48)) * 0x9E3779B97F4A7C15ull) >> 40);
    }

    // An empty slot for a site known to be absent.
    ThreadSiteCounts& Place(uint32_t bank, uint64_t address) {
        std::size_t i = Hash(bank, address) & (m_capacity - 1);
        while (m_slots[i].address != 0) i = (i + 1) & (m_capacity - 1);
        ++m_used;
        m_slots[i].bank = bank;
        m_slots[i].address = address;
        return m_slots[i].counts;
    }

    void Grow() {
        std::unique_ptr<Slot[]> old = std::move(m_slots);
        const std::size_t oldCapacity = m_capacity;
        m_capacity *= 2;
        m_slots = std::make_unique<Slot[]>(m_capacity);
        m_used = 0;
        for (std::size_t i = 0; i < oldCapacity; ++i) {
            const Slot& from = old[i];
            if (from.address == 0) continue;
            ThreadSiteCounts& to = Place(from.bank, from.address);
            to.news.store(from.counts.news.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.deletes.store(from.counts.deletes.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.bytes.store(from.counts.bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
    }

    std::size_t m_capacity = 64;
    std::size_t m_used = 0;
    std::unique_ptr<Slot[]> m_slots = std::make_unique<Slot[]>(m_capacity);
};

struct ThreadCounts {
    ThreadBankCounts banks[kBankCount];
    // Held by the owner while it adds a site, by readers while they walk
    // the sites.
    std::mutex sitesLock;
    SiteTable sites;
    ThreadCounts* next = nullptr;
    ThreadCounts* previous = nullptr;
};

struct Registry {
    std::mutex lock;
    ThreadCounts* threads = nullptr;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

void Add(std::atomic<uint32_t>& cell, uint32_t value) {
    cell.store(cell.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

ThreadCounts* const kEndedThread = reinterpret_cast<ThreadCounts*>(alignof(ThreadCounts));
constinit thread_local ThreadCounts* t_counts = nullptr;

// Folds the thread's counts into the banks' shared ones when it ends.
struct ThreadCountsRetirer {
    ThreadCounts* counts = nullptr;
    ~ThreadCountsRetirer();
};

// Makes the calling thread's counts on its first tracked call.
__attribute__((noinline)) ThreadCounts* MakeMyCounts() {
    static thread_local ThreadCountsRetirer retirer;
    ThreadCounts* counts = new ThreadCounts;
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        counts->next = registry.threads;
        if (registry.threads != nullptr) registry.threads->previous = counts;
        registry.threads = counts;
    }
    retirer.counts = counts;
    t_counts = counts;
    return counts;
}

// The calling thread's counts; null once the thread has ended (its exit
// handlers then count in the shared ones).
inline ThreadCounts* MyCounts() {
    ThreadCounts* counts = t_counts;
    if (counts == kEndedThread) return nullptr;
    return counts != nullptr ? counts : MakeMyCounts();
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
    if (ThreadCounts* counts = MyCounts()) {
        ThreadBankCounts& cells = counts->banks[bank.index];
        Add(cells.overhead, overhead);
        Add(cells.bytes, size);
        Add(cells.allocations, 1);
        return;
    }
    bank.overhead.fetch_add(overhead, std::memory_order_relaxed);
    bank.bytes.fetch_add(size, std::memory_order_relaxed);
    bank.allocations.fetch_add(1, std::memory_order_relaxed);
}

void Discharge(Bank& bank, uint32_t size, uint32_t overhead) {
    if (ThreadCounts* counts = MyCounts()) {
        ThreadBankCounts& cells = counts->banks[bank.index];
        Add(cells.overhead, 0u - overhead);
        Add(cells.bytes, 0u - size);
        Add(cells.allocations, 0u - 1u);
        return;
    }
    bank.overhead.fetch_sub(overhead, std::memory_order_relaxed);
    bank.bytes.fetch_sub(size, std::memory_order_relaxed);
    bank.allocations.fetch_sub(1, std::memory_order_relaxed);
}

// Counts a light-mode new or delete at its call sites: in the thread's own
// table, or under the bank's lock once the thread has ended.
void CountLightCallSites(Bank& bank, const uint64_t* returnAddress, uint32_t size, bool isNew) {
    if (returnAddress[0] == 0) return;
    ThreadCounts* counts = MyCounts();
    if (counts == nullptr) {
        QVScopedLock lock(bank.lock);
        CountCallSites(bank, returnAddress, size, isNew ? CountNew : CountDelete);
        return;
    }
    auto count = [&](uint64_t address) {
        ThreadSiteCounts& site = counts->sites.Find(bank.index, address, counts->sitesLock);
        if (isNew) {
            Add(site.news, 1);
            Add(site.bytes, size);
        } else {
            Add(site.deletes, 1);
            Add(site.bytes, 0u - size);
        }
    };
    count(returnAddress[0]);
    if (returnAddress[1] != 0 && returnAddress[1] != returnAddress[0]) count(returnAddress[1]);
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
    CountLightCallSites(bank, header->returnAddress, header->size, true);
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
    CountLightCallSites(bank, header->returnAddress, header->size, false);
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

ThreadCountsRetirer::~ThreadCountsRetirer() {
    t_counts = kEndedThread;
    if (counts == nullptr) return;
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        for (int i = 0; i < kBankCount; ++i) {
            Bank& bank = Banks()[i];
            ThreadBankCounts& cells = counts->banks[i];
            bank.bytes.fetch_add(cells.bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
            bank.overhead.fetch_add(cells.overhead.load(std::memory_order_relaxed), std::memory_order_relaxed);
            bank.allocations.fetch_add(cells.allocations.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        counts->sites.ForEach([](const SiteTable::Slot& slot) {
            Bank& bank = Banks()[slot.bank];
            QVScopedLock bankLock(bank.lock);
            CallSiteCounts& shared = bank.callSites[slot.address];
            shared.news += slot.counts.news.load(std::memory_order_relaxed);
            shared.deletes += slot.counts.deletes.load(std::memory_order_relaxed);
            shared.bytes += slot.counts.bytes.load(std::memory_order_relaxed);
        });
        if (counts->previous != nullptr) counts->previous->next = counts->next;
        if (counts->next != nullptr) counts->next->previous = counts->previous;
        if (registry.threads == counts) registry.threads = counts->next;
    }
    delete counts;
    counts = nullptr;
}

// A bank's totals: the shared counters and every live thread's cells. With
// the registry's lock held.
struct BankTotals {
    uint32_t bytes = 0;
    uint32_t overhead = 0;
    uint32_t allocations = 0;
};

BankTotals SumBank(const Registry& registry, int index) {
    const Bank& bank = Banks()[index];
    BankTotals totals{bank.bytes.load(std::memory_order_relaxed), bank.overhead.load(std::memory_order_relaxed),
                      bank.allocations.load(std::memory_order_relaxed)};
    for (const ThreadCounts* counts = registry.threads; counts != nullptr; counts = counts->next) {
        const ThreadBankCounts& cells = counts->banks[index];
        totals.bytes += cells.bytes.load(std::memory_order_relaxed);
        totals.overhead += cells.overhead.load(std::memory_order_relaxed);
        totals.allocations += cells.allocations.load(std::memory_order_relaxed);
    }
    return totals;
}

BankTotals ReadBank(int index) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.lock);
    return SumBank(registry, index);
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
    if (bank != 0) return ReadBank(bank).bytes;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.lock);
    uint32_t total = 0;
    for (int i = 0; i < kBankCount; ++i) total += SumBank(registry, i).bytes;
    return total;
}

uint32_t GetBankOverhead(uint8_t bank) { return ReadBank(bank).overhead; }
uint32_t GetBankAllocations(uint8_t bank) { return ReadBank(bank).allocations; }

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

        Registry& registry = TheRegistry();
        std::unique_lock<std::mutex> registryLock(registry.lock);
        QVScopedLock lock(bank.lock);
        const uint32_t lockedAt = QV_OS::TimeGetTime();
        const BankTotals totals = SumBank(registry, i);
        if (totals.bytes == 0 && bank.head == nullptr) continue;
        // The call sites of ended threads, with those of the living ones added.
        std::unordered_map<uint64_t, CallSiteCounts> callSites = bank.callSites;
        for (ThreadCounts* counts = registry.threads; counts != nullptr; counts = counts->next) {
            std::lock_guard<std::mutex> sitesLock(counts->sitesLock);
            counts->sites.ForEach([&](const SiteTable::Slot& slot) {
                if (slot.bank != bank.index) return;
                CallSiteCounts& merged = callSites[slot.address];
                merged.news += slot.counts.news.load(std::memory_order_relaxed);
                merged.deletes += slot.counts.deletes.load(std::memory_order_relaxed);
                merged.bytes += slot.counts.bytes.load(std::memory_order_relaxed);
            });
        }
        entry.callSites.reserve(callSites.size());
        for (const auto& [address, counts] : callSites) {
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
        registryLock.unlock();
        const uint32_t lockedFor = QV_OS::TimeGetTime() - lockedAt;

        HEAP_LOG(Status, "Heap::Dump", "Locked bank %u for %u ms, %u allocations, %u historical",
                 entry.index, lockedFor, static_cast<unsigned>(entry.blocks.size()),
                 static_cast<unsigned>(entry.callSites.size()));

        entry.bytes = totals.bytes;
        entry.overhead = totals.overhead;
        entry.allocations = totals.allocations;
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
