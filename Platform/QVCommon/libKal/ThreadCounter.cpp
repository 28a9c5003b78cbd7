#include "Platform/QVCommon/libKal/ThreadCounter.h"

#include <cstdlib>
#include <mutex>

namespace {

// The blocks of live threads, what ended threads left per slot, each
// counter's offset, and which slots are taken. Never destroyed: threads may
// still count while the process exits.
struct Registry {
    std::mutex lock;
    ThreadCounter::Block* blocks = nullptr;
    uint32_t remainder[ThreadCounter::kMaxCounters] = {};
    uint32_t offset[ThreadCounter::kMaxCounters] = {};
    bool taken[ThreadCounter::kMaxCounters] = {};
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// With the registry's lock held.
uint32_t RawSum(Registry& registry, int slot) {
    uint32_t sum = registry.remainder[slot];
    for (ThreadCounter::Block* block = registry.blocks; block != nullptr; block = block->next) {
        sum += block->cells[slot].load(std::memory_order_relaxed);
    }
    return sum;
}

}  // namespace

constinit thread_local ThreadCounter::Block* ThreadCounter::t_block = nullptr;

// Folds the thread's cells into the remainder when the thread ends.
struct ThreadCounter::Retirer {
    Block* block = nullptr;
    ~Retirer();
};

ThreadCounter::Retirer::~Retirer() {
    t_block = DeadBlock();
    if (block == nullptr) return;
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        for (int slot = 0; slot < ThreadCounter::kMaxCounters; ++slot) {
            registry.remainder[slot] += block->cells[slot].load(std::memory_order_relaxed);
        }
        if (block->previous != nullptr) block->previous->next = block->next;
        if (block->next != nullptr) block->next->previous = block->previous;
        if (registry.blocks == block) registry.blocks = block->next;
    }
    delete block;
    block = nullptr;
}

ThreadCounter::ThreadCounter() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.lock);
    for (int slot = 0; slot < kMaxCounters; ++slot) {
        if (!registry.taken[slot]) {
            registry.taken[slot] = true;
            m_slot = slot;
            // A slot given back keeps the sums of its former counter: the
            // offset starts this counter at zero.
            registry.offset[slot] = 0u - RawSum(registry, slot);
            return;
        }
    }
    std::abort();  // more counters than cells: raise kMaxCounters
}

ThreadCounter::~ThreadCounter() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.lock);
    registry.taken[m_slot] = false;
}

void ThreadCounter::AddSlow(uint32_t value) {
    Registry& registry = TheRegistry();
    if (t_block == DeadBlock()) {
        std::lock_guard<std::mutex> lock(registry.lock);
        registry.remainder[m_slot] += value;
        return;
    }
    // First add on this thread: make its block and arrange its folding.
    static thread_local Retirer retirer;
    auto* block = new Block;
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        block->next = registry.blocks;
        if (registry.blocks != nullptr) registry.blocks->previous = block;
        registry.blocks = block;
    }
    retirer.block = block;
    t_block = block;
    block->cells[m_slot].store(value, std::memory_order_relaxed);
}

uint32_t ThreadCounter::load(std::memory_order) const {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.lock);
    return RawSum(registry, m_slot) + registry.offset[m_slot];
}

void ThreadCounter::store(uint32_t value, std::memory_order) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.lock);
    registry.offset[m_slot] = value - RawSum(registry, m_slot);
}
