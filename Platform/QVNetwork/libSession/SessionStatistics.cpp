/*
 * Copies, reads and clears the counters one field at a time with relaxed atomics, so each value is
 * whole, but a copy made while another thread counts may mix older and newer fields.
 */
#include "Platform/QVNetwork/libSession/SessionStatistics.h"

SessionStatistics& SessionStatistics::operator=(const SessionStatistics& other) {
    for (uint32_t i = 0; i < kFieldCount; ++i) {
        m_fields[i].store(other.m_fields[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

uint32_t SessionStatistics::Get(uint32_t index) const {
    return index < kFieldCount ? m_fields[index].load(std::memory_order_relaxed) : 0;
}

void SessionStatistics::Clear(uint32_t index) {
    if (index < kFieldCount) m_fields[index].store(0, std::memory_order_relaxed);
}

void SessionStatistics::Reset() {
    for (auto& field : m_fields) field.store(0, std::memory_order_relaxed);
}
