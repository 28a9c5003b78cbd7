#pragma once
// FilterOutput: where a record filter puts its results. A result of at most
// `largestRingResult` bytes is cut from a ring, the next slice following the
// last one and starting over at the ring's beginning when it would pass the
// end; a larger result takes one of two heap buffers in turn. The ring holds
// three times the largest slice, so a slice never overlaps the one handed
// out before it, and neither do two heap results in a row: a caller may
// still read the previous result while it fills the next one. Used by one
// filter, on one thread.

#include <cstdint>
#include <memory>
#include <vector>

class FilterOutput {
public:
    explicit FilterOutput(uint32_t largestRingResult)
        : m_limit(largestRingResult), m_ringSize(3 * (largestRingResult + 1)), m_ring(new uint8_t[m_ringSize]) {}
    FilterOutput(const FilterOutput&) = delete;
    FilterOutput& operator=(const FilterOutput&) = delete;

    // Storage for a result of `length` bytes, valid until the call after the
    // next one.
    uint8_t* Take(uint32_t length) {
        if (length > m_limit) {
            std::vector<uint8_t>& heap = m_heap[m_nextHeap];
            m_nextHeap ^= 1;
            if (heap.size() < length) heap.resize(length);
            return heap.data();
        }
        if (m_fill + length > m_ringSize) m_fill = 0;
        uint8_t* slice = m_ring.get() + m_fill;
        m_fill += length;
        return slice;
    }
    uint32_t RingSize() const { return m_ringSize; }
    uint32_t RingFill() const { return m_fill; }

private:
    uint32_t m_limit;
    uint32_t m_ringSize;
    std::unique_ptr<uint8_t[]> m_ring;
    uint32_t m_fill = 0;
    std::vector<uint8_t> m_heap[2];
    int m_nextHeap = 0;
};
