#pragma once
// TimerWheel: a hashed timer wheel of up to 1024 slots.
//
// A timer (TimerWheelBaseNode) due at time d waits on slot
// (d / granularity) mod slots; a delay longer than one turn simply waits in
// its slot until a tick reaches its time. A start appends the timer to its
// slot in constant time: a slot is kept in start order with a bound on its
// earliest due time, and is put in due order only when a tick reaches it,
// so that each tick sorts just the timers it expires. Tick expires every
// timer whose due time has passed, in due order (equal due times in start
// order), visiting only the occupied slots between the next due time and
// now. The wheel's time is its own QVElapsedTime clock (the
// replaceable millisecond source of QV_OS), in milliseconds since Init.
//
// Expiry: a node restarts itself with its interval (when not 0) before its
// OnExpire runs. A timer started during a tick never expires in that same
// tick. OnExpire may start, stop or destroy timers, itself included.
//
// Threads: a wheel has no lock; it and its timers are used on one thread.
// The statistics group is shared by all wheels; each wheel counts in plain
// fields of its own and adds them to the group once per tick.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/QVCommon/libContainers/IntrusiveList.h"
#include "Platform/QVCommon/libKal/QVElapsedTime.h"

class StatGroup;
class TimerWheel;

class TimerWheelBaseNode : public ListNode {
public:
    enum State : int32_t {
        kIdle = 0,
        kPending = 1,
        kExpired = 2,
    };
    static constexpr uint64_t kNotScheduled = ~static_cast<uint64_t>(0);

    explicit TimerWheelBaseNode(int32_t interval = 0) : m_interval(interval) {}
    // Leaves the wheel when still pending.
    ~TimerWheelBaseNode() override;

    // Called by the wheel: to move a pending timer, to restart a periodic
    // one, and when the timer is due.
    virtual int32_t StopTimer() = 0;
    virtual int32_t StartTimer(int32_t milliseconds) = 0;
    virtual void OnExpire() = 0;

    // Expired; restarts with the interval when it is not 0, then OnExpire.
    void Expire();

    uint64_t DueTime() const { return m_dueTime; }
    int32_t Interval() const { return m_interval; }
    void SetInterval(int32_t interval) { m_interval = interval; }
    State GetState() const { return static_cast<State>(m_state); }
    bool IsPending() const { return m_state == kPending; }
    const char* Name() const { return m_name; }
    void SetName(const char* name) { m_name = name; }

protected:
    // False once the node has been destroyed.
    bool IsAlive() const { return m_self == this; }

private:
    friend class TimerWheel;
    friend class TimerWheelList;

    uint64_t m_dueTime = kNotScheduled;
    uint64_t m_sequence = 0;  // start order, for equal due times
    uint32_t m_slotIndex = 0;  // its entry in the slot's list of due times
    int32_t m_interval = 0;
    uint32_t m_stamp = 0;
    int32_t m_state = kIdle;
    TimerWheelBaseNode* m_self = this;
    const char* m_name = nullptr;
};

// One slot: its nodes in start order, and beside them a compact list of
// their due times, so that a tick finds the due nodes by reading that list
// instead of every node of the slot. The wheel's list of the timers that a
// tick is expiring is a TimerWheelList too (index kExpiring, without due
// times), so that a timer stopped, restarted or destroyed by another's
// expiry leaves it like any slot.
class TimerWheelList : public NodeList {
public:
    static constexpr uint32_t kExpiring = ~static_cast<uint32_t>(0);

    void Init(TimerWheel* wheel, uint32_t index);
    // Appends the node.
    void Insert(TimerWheelBaseNode* node, uint64_t due, uint32_t stamp, uint64_t sequence);
    // Takes a pending node off (StopTimer, or the node's destruction).
    void Remove(ListNode* node) override;
    // Expires the nodes due at or before `limit` in due order (equal due
    // times in start order), skipping those inserted during tick `tick`;
    // returns how many expired.
    uint32_t TickTimers(uint64_t limit, uint32_t tick);
    // Unlinks every node without touching its state or the wheel's count.
    void UnlinkAll();

    // No node of the slot is due before this (exact after a tick of the
    // slot; a stop may leave it lower than the earliest remaining node).
    uint64_t Earliest() const { return m_earliest; }
    const TimerWheel* Wheel() const { return m_wheel; }

private:
    struct Entry {
        uint64_t due;
        TimerWheelBaseNode* node;
    };
    // Takes entry `at` out by moving the last one into its place.
    void EraseEntry(uint32_t at);

    std::vector<Entry> m_entries;
    uint64_t m_earliest = TimerWheelBaseNode::kNotScheduled;
    TimerWheel* m_wheel = nullptr;
    uint32_t m_index = 0;
};

class TimerWheel {
public:
    static constexpr uint32_t kMaxSlots = 1024;
    // Statistics counter indices.
    enum Counter : int32_t {
        kOverruns = 0,
        kMaxOverrunSkew = 1,
        kOverrunSkewTotal = 2,
        kMaxTimersOnList = 3,
        kInsertsTotal = 4,
        kInsertsHead = 5,
        kInsertsTail = 6,
        kInsertsMiddle = 7,
        kInsertDepthTotal = 8,
        kMaxInsertDepth = 9,
        kRemovesTotal = 10,
        kExpiresTotal = 11,
        kMaxExpiresPerFrame = 12,
        kListProcessings = 13,
    };
    static constexpr int32_t kCounterCount = 14;

    TimerWheel();
    virtual ~TimerWheel();
    TimerWheel(const TimerWheel&) = delete;
    TimerWheel& operator=(const TimerWheel&) = delete;

    // 1 when slots is 0 or above 1024, granularity is not above 0, or the
    // slots cannot be allocated; else 0 with the clock reset.
    virtual int32_t Init(uint32_t slots, int32_t granularity);
    // Takes every timer off (they keep their state) and frees the slots.
    virtual void Clear();
    // Schedules `node` `milliseconds` from now (a negative delay is 1 ms).
    virtual int32_t StartTimer(TimerWheelBaseNode* node, int32_t milliseconds);
    // 1 when the node is on no slot of this wheel, else 0.
    virtual int32_t StopTimer(TimerWheelBaseNode* node);
    // Milliseconds until the next due time (0 when it has passed), -1 when
    // none is known.
    virtual int32_t TimeToNext();
    // The same, from the earliest due time found in the slots.
    virtual int32_t TimeToNextByScan();
    // Writes the wheel (and with `detail` every pending timer) to stderr.
    virtual void Dump(bool detail);
    // Expires every timer that is due.
    virtual void Tick();
    // Moves the wheel's time and current slot to `time`; with `recompute`
    // the next due time is recomputed from the slots.
    virtual void SetTime(uint64_t time, bool recompute);

    // The wheel's current time (advanced unless in a tick).
    uint64_t Now();
    int32_t TimerCount() const { return m_numTimers; }
    uint64_t NextDueTime() const { return m_nextDue; }
    uint32_t SlotCount() const { return m_slotCount; }
    int32_t Granularity() const { return m_granularity; }
    uint32_t TickCount() const { return m_tickCount; }
    QVElapsedTime& Clock() { return m_clock; }

    // Counters shared by all wheels. A wheel counts on its own and adds its
    // counts to these at the end of each tick, on Clear and on Dump.
    static StatGroup& Statistics();

protected:
    // Called at the start of Clear.
    virtual void OnClear() {}

private:
    friend class TimerWheelList;

    // This wheel's counts since they were last added to Statistics().
    struct Counts {
        uint32_t values[kCounterCount] = {};
        bool raised[kCounterCount] = {};  // a maximum, not a sum
        void Add(int32_t index, uint32_t value) { values[index] += value; }
        void Max(int32_t index, uint32_t value);
    };
    void FlushCounts();

    bool IsOccupied(uint32_t slot) const { return (m_bitmap[slot >> 6] >> (slot & 63)) & 1; }
    void MarkOccupied(uint32_t slot);
    void MarkEmpty(uint32_t slot);
    // Slots from `slot` (inclusive) to the next occupied one; -1 when none.
    int32_t DistanceToOccupied(uint32_t slot) const;
    // The first occupied slot in [begin, end), or -1.
    int32_t FindOccupied(uint32_t begin, uint32_t end) const;
    void RecomputeNextDue();

    uint32_t m_slotCount = 0;
    int32_t m_granularity = 0;
    std::unique_ptr<TimerWheelList[]> m_slots;
    // The timers a tick is expiring, in due order.
    TimerWheelList m_expiring;
    // The due timers of one slot while they are put in order.
    std::vector<TimerWheelBaseNode*> m_batch;
    uint64_t m_nextSequence = 0;
    Counts m_counts;
    uint64_t m_nextDue = TimerWheelBaseNode::kNotScheduled;
    int32_t m_numTimers = 0;
    uint32_t m_currentSlot = 0;
    uint64_t m_wheelTime = 0;
    uint64_t m_bitmap[kMaxSlots / 64] = {};
    uint32_t m_bitsSet = 0;
    QVElapsedTime m_clock;
    bool m_inTick = false;
    uint32_t m_tickCount = 0;
};
