#pragma once
// SessionStatistics: the traffic counters of one channel of a session, 15
// unsigned 32-bit fields in a fixed order. The channel counts as it sends
// and receives; the statistics report fills the queue depths and the
// round-trip figures. Fields are atomic: the session's thread writes them,
// any thread may read them.

#include <atomic>
#include <cstdint>

class SessionStatistics {
public:
    enum Field : uint32_t {
        kMessagesSent = 0,
        kDataMessagesReceived = 1,
        kBytesSent = 2,
        kDataBytesReceived = 3,
        kWrittenAtOnce = 4,
        kQueued = 5,
        kDropped = 6,
        kMessagesReceived = 7,
        kQueueDepth = 8,
        kLargestQueueDepth = 9,
        kRoundTripCount = 10,
        kRoundTripTotal = 11,
        kRoundTripAverage = 12,
        kRoundTripMax = 13,
        kMissedPings = 14,
        kFieldCount = 15,
    };

    SessionStatistics() = default;
    SessionStatistics(const SessionStatistics& other) { *this = other; }
    SessionStatistics& operator=(const SessionStatistics& other);

    // The field's value; 0 for an index above 14.
    uint32_t Get(uint32_t index) const;
    void Clear(uint32_t index);
    void Reset();
    void Add(Field field, uint32_t amount = 1) { m_fields[field].fetch_add(amount, std::memory_order_relaxed); }
    void Set(Field field, uint32_t value) { m_fields[field].store(value, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_fields[kFieldCount] = {};
};
