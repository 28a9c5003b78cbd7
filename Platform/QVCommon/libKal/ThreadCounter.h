#pragma once
// ThreadCounter: a 32-bit event counter that many threads add to at once,
// each in a cell of its own.
//
// Every thread that adds gets one block of cells, one cell per counter,
// written only by that thread: an add is a relaxed load and store of its own
// cell, with no locked instruction and no cache line shared with another
// thread. A read takes the registry's lock and sums the cells of the live
// threads and what ended threads left; a thread's cells are folded into that
// shared remainder when the thread ends. A read is exact for every add that
// happened before it (joined threads, or adds seen through a release and
// acquire); a store (a reset) is exact too and never writes another thread's
// cell: it keeps an offset, so adds racing with it count either before or
// after it, never half.
//
// At most kMaxCounters counters exist at once. The member names follow
// std::atomic, so that a counter can replace one.

#include <atomic>
#include <cstdint>

class ThreadCounter {
public:
    static constexpr int kMaxCounters = 64;

    ThreadCounter();
    ~ThreadCounter();
    ThreadCounter(const ThreadCounter&) = delete;
    ThreadCounter& operator=(const ThreadCounter&) = delete;

    void fetch_add(uint32_t value, std::memory_order = std::memory_order_relaxed) {
        Block* block = t_block;
        if (block == nullptr || block == DeadBlock()) {
            AddSlow(value);
            return;
        }
        std::atomic<uint32_t>& cell = block->cells[m_slot];
        cell.store(cell.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    }
    uint32_t load(std::memory_order = std::memory_order_relaxed) const;
    void store(uint32_t value, std::memory_order = std::memory_order_relaxed);
    ThreadCounter& operator=(uint32_t value) {
        store(value);
        return *this;
    }

    // One thread's cells, linked into the registry while the thread lives.
    struct Block {
        std::atomic<uint32_t> cells[kMaxCounters] = {};
        Block* next = nullptr;
        Block* previous = nullptr;
    };

private:
    // The marker a thread's block pointer takes once the thread's cells have
    // been folded at its end: later adds (from other exit handlers) go
    // straight to the shared remainder.
    static Block* DeadBlock() { return reinterpret_cast<Block*>(alignof(Block)); }
    void AddSlow(uint32_t value);
    struct Retirer;

    static constinit thread_local Block* t_block;
    int m_slot = 0;
};
