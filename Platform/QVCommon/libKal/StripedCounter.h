#pragma once
// StripedCounter: a 32-bit event counter that many threads add to at once.
//
// A shared atomic counter makes every adding thread fight for one cache
// line. Here each thread adds to one of kStripes cells of a cache line each,
// picked once per thread, and a read sums the cells. Adds are relaxed: a
// read is exact once the adding threads are done (joined, or their results
// seen through a release and acquire). Max keeps a per-cell maximum, and
// LoadMax gives the largest of them; use a counter either for adds or for
// maxima, not both. A store (a reset) is not atomic with concurrent adds.
//
// The member names follow std::atomic, so that a counter can replace one.

#include <atomic>
#include <cstdint>

class StripedCounter {
public:
    static constexpr int kStripes = 16;

    void fetch_add(uint32_t value, std::memory_order = std::memory_order_relaxed) {
        m_cells[Stripe()].value.fetch_add(value, std::memory_order_relaxed);
    }
    // Raises this thread's cell to `value` when it is above it (signed).
    void Max(uint32_t value) {
        std::atomic<uint32_t>& cell = m_cells[Stripe()].value;
        if (static_cast<int32_t>(value) > static_cast<int32_t>(cell.load(std::memory_order_relaxed))) {
            cell.store(value, std::memory_order_relaxed);
        }
    }
    // The sum of the cells.
    uint32_t load(std::memory_order = std::memory_order_relaxed) const {
        uint32_t sum = 0;
        for (const Cell& cell : m_cells) sum += cell.value.load(std::memory_order_relaxed);
        return sum;
    }
    // The largest cell (signed comparison, as Max).
    uint32_t LoadMax() const {
        int32_t largest = static_cast<int32_t>(m_cells[0].value.load(std::memory_order_relaxed));
        for (const Cell& cell : m_cells) {
            const auto value = static_cast<int32_t>(cell.value.load(std::memory_order_relaxed));
            if (value > largest) largest = value;
        }
        return static_cast<uint32_t>(largest);
    }
    void store(uint32_t value, std::memory_order = std::memory_order_relaxed) {
        for (Cell& cell : m_cells) cell.value.store(0, std::memory_order_relaxed);
        m_cells[0].value.store(value, std::memory_order_relaxed);
    }
    StripedCounter& operator=(uint32_t value) {
        store(value);
        return *this;
    }

private:
    struct alignas(64) Cell {
        std::atomic<uint32_t> value{0};
    };

    // The calling thread's cell, assigned round-robin on its first add.
    static int Stripe() {
        const int stripe = t_stripe;
        return stripe >= 0 ? stripe : AssignStripe();
    }
    static int AssignStripe();

    static thread_local int t_stripe;
    Cell m_cells[kStripes];
};
