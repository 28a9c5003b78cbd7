#pragma once
// StatGroup: a named group of 32-bit counters.
//
// The event lists and the timer wheels of every thread share one group each;
// counters are therefore striped (StripedCounter): each thread changes cells
// of its own, and Get sums them, or takes their largest for a counter that
// Max has raised. Max raises a cell without an atomic read-modify-write: two
// racing maxima may keep the smaller value, which is acceptable for
// statistics. An index out of range is ignored (Get gives 0 for it).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/StripedCounter.h"

class StatGroup {
public:
    StatGroup(int32_t count, const char* const* names);
    virtual ~StatGroup();
    StatGroup(const StatGroup&) = delete;
    StatGroup& operator=(const StatGroup&) = delete;

    void Add(int32_t index, uint32_t value);
    // Stores `value` when it is above the counter (signed comparison).
    void Max(int32_t index, uint32_t value);
    uint32_t Get(int32_t index) const;
    void Reset();
    int32_t Count() const { return m_count; }
    const std::string& Name(int32_t index) const;

    // Writes FormatDump(indent) to the standard output stream.
    void Dump(int32_t indent) const;
    // "StatGroup:" and the counters two to a line.
    std::string FormatDump(int32_t indent) const;
    // Appends one counter as "%-20s: %-20u" (at most 79 characters).
    void Format(int32_t index, std::string& text) const;

private:
    std::unique_ptr<StripedCounter[]> m_counters;
    // Set for a counter once Max has raised it: Get takes its largest cell.
    std::unique_ptr<std::atomic<bool>[]> m_isMaximum;
    std::vector<std::string> m_names;
    int32_t m_count = 0;
};
