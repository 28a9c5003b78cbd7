/*
 * Keeps pending timers in hashed slots and expires the due ones when Tick is called. StartTimer,
 * which needs a successful Init, picks the slot, sets its bit in the bitmap and lowers m_nextDue.
 * Tick walks the set bits from m_nextDue to now; each slot hands its due nodes to the expiring
 * list and calls Expire on them, which may lead back into StartTimer or StopTimer. Between ticks
 * m_nextDue is a lower bound: a stop leaves it alone, and the next Tick that reaches it recomputes
 * it.
 */
#include "Platform/QVCommon/libContainers/TimerWheel.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <new>
#include <string>

#include "Platform/QVCommon/libContainers/StatGroup.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libKal/StackWalk.h"

namespace {

constexpr uint64_t kNotScheduled = TimerWheelBaseNode::kNotScheduled;

// Delays below this are logged with the caller's stack.
constexpr int32_t kSuspiciousDelayMs = -30000;

const char* const kCounterNames[] = {
    "Timer Overruns",
    "Timer Max Overrun Skew",
    "Timer Overrun Skew (Total)",
    "Timer Max Timers on List",
    "Timer Inserts (Total)",
    "Timer Inserts (Head)",
    "Timer Inserts (Tail)",
    "Timer Inserts (Middle)",
    "Timer Insert Depth (Total)",
    "Timer Max Insert Depth",
    "Timer Removes (Total)",
    "Timer Expires (Total)",
    "Timer Max Expires per Frame",
    "Timer List Processings",
};

int32_t ClampToInt32(uint64_t value) {
    return value > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// TimerWheelBaseNode

TimerWheelBaseNode::~TimerWheelBaseNode() {
    // Leave the slot while this is still a timer node, so that the slot's
    // bookkeeping sees one.
    if (Owner() != nullptr) Detach();
    m_self = nullptr;
}

// kExpired is set first so that IsPending is false during the restart, and a wheel in a tick then
// skips stopping the node. Nothing is read after OnExpire, because it may destroy the node.
void TimerWheelBaseNode::Expire() {
    m_state = kExpired;
    if (!IsAlive()) {
        QV_LOG(LL_Error, "PLAT_Timer", "TimerWheelBaseNode::Expire", "Timer object already deleted.");
        return;
    }
    // When StartTimer passes the interval to the wheel, the new due time counts from the tick's
    // time, not from the old due time: a timer due at 1000 with interval 100, expired by a tick at
    // 1030, is next due at 1130.
    if (m_interval != 0) StartTimer(m_interval);
    OnExpire();
}

// ---------------------------------------------------------------------------
// TimerWheelList

void TimerWheelList::Init(TimerWheel* wheel, uint32_t index) {
    m_wheel = wheel;
    m_index = index;
}

void TimerWheelList::Insert(TimerWheelBaseNode* node, uint64_t due, uint32_t stamp, uint64_t sequence) {
    TimerWheel::Counts& stats = m_wheel->m_counts;
    stats.Add(TimerWheel::kInsertsTotal, 1);
    stats.Add(TimerWheel::kInsertsTail, 1);
    node->m_dueTime = due;
    node->m_stamp = stamp;
    node->m_sequence = sequence;
    PushBack(node);
    node->m_slotIndex = static_cast<uint32_t>(m_entries.size());
    m_entries.push_back(Entry{due, node});
    m_earliest = std::min(m_earliest, due);
    stats.Max(TimerWheel::kMaxTimersOnList, static_cast<uint32_t>(Count()));
}

void TimerWheelList::UnlinkAll() {
    while (ListNode* node = First()) Unlink(node);
    m_entries.clear();
    m_earliest = kNotScheduled;
}

// The moved node must learn its new index, or its later removal would erase another node's entry.
// With entries A, B, C, erasing 0 leaves C, B and gives C index 0. Entry order is free, since
// TickTimers sorts what it expires.
void TimerWheelList::EraseEntry(uint32_t at) {
    const Entry last = m_entries.back();
    m_entries.pop_back();
    if (at < m_entries.size()) {
        m_entries[at] = last;
        last.node->m_slotIndex = at;
    }
}

void TimerWheelList::Remove(ListNode* node) {
    if (node == nullptr || node->Owner() != this) return;
    Unlink(node);
    auto* timer = static_cast<TimerWheelBaseNode*>(node);
    // Nodes on the expiring list have no entry; their m_slotIndex is left over from the slot they
    // came from.
    if (m_index != kExpiring) EraseEntry(timer->m_slotIndex);
    timer->m_state = TimerWheelBaseNode::kIdle;
    m_wheel->m_counts.Add(TimerWheel::kRemovesTotal, 1);
    --m_wheel->m_numTimers;
    // While nodes remain, m_earliest is not raised: with timers due at 50 and 80, stopping the
    // first leaves 50, still a valid lower bound.
    if (IsEmpty()) {
        m_earliest = kNotScheduled;
        if (m_index != kExpiring) m_wheel->MarkEmpty(m_index);
    }
}

uint32_t TimerWheelList::TickTimers(uint64_t limit, uint32_t tick) {
    TimerWheel::Counts& stats = m_wheel->m_counts;
    uint32_t expired = 0;
    if (m_earliest <= limit) {
        // The due nodes go to the wheel's expiring list in due order; the
        // others stay, and give the slot its exact earliest time.
        std::vector<TimerWheelBaseNode*>& batch = m_wheel->m_batch;
        batch.clear();
        uint64_t earliest = kNotScheduled;
        for (uint32_t at = 0; at < m_entries.size();) {
            const Entry entry = m_entries[at];
            // The stamp equals the current tick only for timers started during it, so a callback
            // that restarts with delay 0 cannot keep the tick going forever.
            if (entry.due <= limit && entry.node->m_stamp != tick) {
                batch.push_back(entry.node);
                EraseEntry(at);  // the entry at `at` is another one now
            } else {
                earliest = std::min(earliest, entry.due);
                ++at;
            }
        }
        m_earliest = earliest;
        // The sequence breaks ties, because EraseEntry disturbs the start order and std::sort is
        // not stable.
        std::sort(batch.begin(), batch.end(), [](const TimerWheelBaseNode* a, const TimerWheelBaseNode* b) {
            return a->m_dueTime != b->m_dueTime ? a->m_dueTime < b->m_dueTime : a->m_sequence < b->m_sequence;
        });
        TimerWheelList& expiring = m_wheel->m_expiring;
        for (TimerWheelBaseNode* node : batch) expiring.PushBack(node);
        batch.clear();

        const char* lastName = nullptr;
        // Every expiry may change the expiring list (a node restarts, stops
        // others or destroys itself), so the next node is taken afresh.
        while (ListNode* position = expiring.First()) {
            auto* node = static_cast<TimerWheelBaseNode*>(position);
            // Unlink is used instead of Remove, so an expiry is not counted as a removal. The
            // timer count drops before Expire, as a restart in there raises it again.
            expiring.Unlink(node);
            --m_wheel->m_numTimers;
            if (!node->IsAlive()) {
                QV_LOG(LL_Warning, "PLAT_Timer", "TimerWheelList::TickTimers",
                       "Timer object already destructed. NameLast:%s, Now:%s", lastName != nullptr ? lastName : "NA",
                       "NA");
                continue;
            }
            // Lateness is measured to the end of this slot's span or to now, whichever is earlier.
            // With granularity 10, a timer due at 1003 and a tick at 1050 give limit 1009 and
            // lateness 6.
            const uint32_t lateness = static_cast<uint32_t>(limit - node->m_dueTime);
            if (lateness != 0) {
                stats.Add(TimerWheel::kOverruns, 1);
                stats.Add(TimerWheel::kOverrunSkewTotal, lateness);
                stats.Max(TimerWheel::kMaxOverrunSkew, lateness);
            }
            lastName = node->m_name;
            ++expired;
            node->Expire();
        }
    }
    stats.Add(TimerWheel::kListProcessings, 1);
    stats.Add(TimerWheel::kExpiresTotal, expired);
    stats.Max(TimerWheel::kMaxExpiresPerFrame, expired);
    return expired;
}

// ---------------------------------------------------------------------------
// TimerWheel

void TimerWheel::Counts::Max(int32_t index, uint32_t value) {
    if (!raised[index] || static_cast<int32_t>(value) > static_cast<int32_t>(values[index])) values[index] = value;
    raised[index] = true;
}

// Maxima and sums must reach the group by different calls, as a single Max call switches a group
// counter to largest-cell reading for good. Clearing the counts afterwards keeps a sum from being
// added twice.
void TimerWheel::FlushCounts() {
    StatGroup& statistics = Statistics();
    for (int32_t i = 0; i < kCounterCount; ++i) {
        if (m_counts.raised[i]) {
            statistics.Max(i, m_counts.values[i]);
        } else if (m_counts.values[i] != 0) {
            statistics.Add(i, m_counts.values[i]);
        }
    }
    m_counts = Counts{};
}

StatGroup& TimerWheel::Statistics() {
    // Never destroyed: wheels of threads still running at exit keep counting.
    static StatGroup* group = new StatGroup(14, kCounterNames);
    return *group;
}

TimerWheel::TimerWheel() { m_expiring.Init(this, TimerWheelList::kExpiring); }

// Remove, unlike the UnlinkAll in Clear, returns each node to kIdle. It also counts the removal,
// so the flush has to follow both loops.
TimerWheel::~TimerWheel() {
    if (m_numTimers != 0) {
        std::printf("WARNING: m_numTimers = %d in %s (%p).\n", m_numTimers, "TimerWheel::~TimerWheel",
                    static_cast<void*>(this));
    }
    // Pending nodes are taken off so that none points at a freed slot.
    while (ListNode* node = m_expiring.First()) m_expiring.Remove(node);
    if (m_slots) {
        for (uint32_t slot = 0; slot < m_slotCount; ++slot) {
            while (ListNode* node = m_slots[slot].First()) m_slots[slot].Remove(node);
        }
    }
    // The counts of a wheel that goes away stay in the shared group.
    FlushCounts();
}

// Clear runs before the arguments are checked, so a failing Init also drops the timers and slots
// of an earlier one.
int32_t TimerWheel::Init(uint32_t slots, int32_t granularity) {
    Clear();
    if (slots == 0 || slots > kMaxSlots || granularity <= 0) return 1;
    m_slots.reset(new (std::nothrow) TimerWheelList[slots]);
    if (!m_slots) return 1;
    for (uint32_t slot = 0; slot < slots; ++slot) m_slots[slot].Init(this, slot);
    m_slotCount = slots;
    m_granularity = granularity;
    m_clock.Reset();
    return 0;
}

// OnClear comes first, while the slots and timers are still in place. Nodes are unlinked before
// the slots are freed, so no slot is destroyed with nodes on it.
void TimerWheel::Clear() {
    OnClear();
    FlushCounts();
    m_expiring.UnlinkAll();
    if (m_slots) {
        for (uint32_t slot = 0; slot < m_slotCount; ++slot) {
            m_slots[slot].UnlinkAll();
        }
    }
    m_slots.reset();
    m_slotCount = 0;
    m_numTimers = 0;
    m_nextDue = kNotScheduled;
    m_wheelTime = 0;
    m_currentSlot = 0;
    std::fill(std::begin(m_bitmap), std::end(m_bitmap), 0);
    m_bitsSet = 0;
    m_inTick = false;
}

// The clock is not advanced during a tick, so timers that callbacks start count from the same
// moment.
uint64_t TimerWheel::Now() {
    if (!m_inTick) m_clock.Update(0.0f);
    return static_cast<uint64_t>(m_clock.TotalMilliseconds());
}

void TimerWheel::MarkOccupied(uint32_t slot) {
    uint64_t& word = m_bitmap[slot >> 6];
    const uint64_t bit = uint64_t{1} << (slot & 63);
    if ((word & bit) == 0) {
        word |= bit;
        ++m_bitsSet;
    }
}

void TimerWheel::MarkEmpty(uint32_t slot) {
    uint64_t& word = m_bitmap[slot >> 6];
    const uint64_t bit = uint64_t{1} << (slot & 63);
    if ((word & bit) != 0) {
        word &= ~bit;
        --m_bitsSet;
    }
}

int32_t TimerWheel::FindOccupied(uint32_t begin, uint32_t end) const {
    while (begin < end) {
        const uint32_t wordIndex = begin >> 6;
        // Masks off the slots below begin in its word. For begin 70, bits 0 to 5 of word 1 are
        // dropped, and bit 12 as the lowest one left gives slot 76.
        const uint64_t word = m_bitmap[wordIndex] & (~uint64_t{0} << (begin & 63));
        if (word != 0) {
            const uint32_t found = wordIndex * 64 + static_cast<uint32_t>(__builtin_ctzll(word));
            return found < end ? static_cast<int32_t>(found) : -1;
        }
        begin = (wordIndex + 1) * 64;
    }
    return -1;
}

// Searches to the end of the wheel, then wraps to the start. With 16 slots, slot 12 and only slot
// 3 occupied, the distance is 3 + (16 - 12) = 7.
int32_t TimerWheel::DistanceToOccupied(uint32_t slot) const {
    if (m_bitsSet == 0) return -1;
    int32_t found = FindOccupied(slot, m_slotCount);
    if (found >= 0) return found - static_cast<int32_t>(slot);
    found = FindOccupied(0, slot);
    if (found >= 0) return found + static_cast<int32_t>(m_slotCount - slot);
    return -1;
}

int32_t TimerWheel::StartTimer(TimerWheelBaseNode* node, int32_t milliseconds) {
    if (milliseconds < kSuspiciousDelayMs) {
        // The stack text is costly; it is made only when the entry is written.
        if (GetLogLevel() <= LL_Error) {
            std::string stack;
            AppendBackTraceText(stack, true);
            QV_LOG(LL_Error, "TIMERWHEEL", "TimerWheel::StartTimer",
                   "TimerWheel::StartTimer called with deltaMs %d and stack \n%s", milliseconds, stack.c_str());
        } else {
            CountFilteredLog();
        }
    }
    if (milliseconds < 0) milliseconds = 1;
    if (!m_slots) return 1;
    // A node restarting from Expire is already off its list and not pending, so it needs no stop.
    // Otherwise it must leave its old slot before it joins a new one.
    if (!m_inTick || node->IsPending()) {
        node->StopTimer();
        // Whatever the node's own stop did, it must be on no slot now.
        if (NodeList* owner = node->Owner()) owner->Remove(node);
    }
    const uint64_t now = Now();
    const uint64_t due = now + static_cast<uint64_t>(milliseconds);
    const auto granularity = static_cast<uint64_t>(m_granularity);
    // Tick does not bring the wheel's time up to now while there are no timers, so that is done
    // here, before the slot is worked out from it.
    if (m_numTimers == 0) {
        m_wheelTime = now - now % granularity;
        m_currentSlot = static_cast<uint32_t>((now / granularity) % m_slotCount);
        m_nextDue = due;
    }
    // m_wheelTime is a multiple of the granularity and m_currentSlot is its slot, so this equals
    // (due / granularity) mod slots, the rule Tick uses. With granularity 10, 16 slots, wheel time
    // 1000 (slot 4) and due 1235, (23 + 4) mod 16 = 11, and 123 mod 16 = 11.
    const auto slot = static_cast<uint32_t>(((due - m_wheelTime) / granularity + m_currentSlot) % m_slotCount);
    m_slots[slot].Insert(node, due, m_tickCount, m_nextSequence++);
    node->m_state = TimerWheelBaseNode::kPending;
    ++m_numTimers;
    MarkOccupied(slot);
    if (m_numTimers == 1) {
        SetTime(now, false);
    } else if (due < m_nextDue) {
        m_nextDue = due;
        SetTime(now, false);
    }
    return 0;
}

// A node without an owner fails the cast. The expiring list passes both tests, so a callback can
// stop a timer that is due in the same tick but has not run yet. m_nextDue is not raised, so
// TimeToNext may then name a time at which nothing is due.
int32_t TimerWheel::StopTimer(TimerWheelBaseNode* node) {
    auto* list = dynamic_cast<TimerWheelList*>(node->Owner());
    if (list == nullptr || list->Wheel() != this) return 1;
    list->Remove(node);
    return 0;
}

int32_t TimerWheel::TimeToNext() {
    const uint64_t now = Now();
    if (m_nextDue == kNotScheduled) return -1;
    return m_nextDue <= now ? 0 : ClampToInt32(m_nextDue - now);
}

// Unlike TimeToNext, this gives 0 and not -1 when no slot is occupied.
int32_t TimerWheel::TimeToNextByScan() {
    const uint64_t now = Now();
    uint64_t earliest = kNotScheduled;
    for (uint32_t slot = 0; slot < m_slotCount; ++slot) {
        if (IsOccupied(slot)) earliest = std::min(earliest, m_slots[slot].Earliest());
    }
    if (earliest == kNotScheduled || earliest <= now) return 0;
    return ClampToInt32(earliest - now);
}

void TimerWheel::SetTime(uint64_t time, bool recompute) {
    if (m_granularity <= 0 || m_slotCount == 0) return;
    const auto granularity = static_cast<uint64_t>(m_granularity);
    m_wheelTime = time - time % granularity;
    m_currentSlot = static_cast<uint32_t>((time / granularity) % m_slotCount);
    if (recompute) RecomputeNextDue();
}

// Only lowers m_nextDue, so Tick sets it to kNotScheduled beforehand. With granularity 10, 16
// slots, wheel time 1000 and the next occupied slot 3 ahead, that slot's span is 1030 to 1039. An
// earliest time of 1035 ends the walk; 1195, one turn later, does not, as another slot may hold an
// earlier one.
void TimerWheel::RecomputeNextDue() {
    const auto granularity = static_cast<uint64_t>(m_granularity);
    uint64_t spanStart = m_wheelTime;
    uint32_t slot = m_currentSlot;
    uint32_t examined = 0;
    uint32_t occupiedLeft = m_bitsSet;
    // One turn at most, and only while occupied slots remain unexamined; an
    // earliest time inside a slot's own span ends the walk, since no later
    // slot can hold an earlier timer.
    while (examined < m_slotCount && occupiedLeft > 0) {
        const int32_t distance = DistanceToOccupied(slot);
        // A distance that completes a full turn has wrapped onto slots already examined.
        if (distance < 0 || examined + static_cast<uint32_t>(distance) >= m_slotCount) break;
        slot = (slot + static_cast<uint32_t>(distance)) % m_slotCount;
        spanStart += granularity * static_cast<uint64_t>(distance);
        examined += static_cast<uint32_t>(distance);
        const uint64_t earliest = m_slots[slot].Earliest();
        if (earliest < m_nextDue) m_nextDue = earliest;
        if (m_nextDue < spanStart + granularity) break;
        --occupiedLeft;
        slot = (slot + 1) % m_slotCount;
        spanStart += granularity;
        ++examined;
    }
}

void TimerWheel::Tick() {
    if (!m_slots) return;
    if (!m_inTick) m_clock.Update(0.0f);
    const auto now = static_cast<uint64_t>(m_clock.TotalMilliseconds());
    // Raised before any callback runs, so that timers started in this tick carry its number and
    // TickTimers leaves them.
    ++m_tickCount;
    m_inTick = true;
    // kNotScheduled is the largest uint64_t, so a wheel with nothing scheduled ends here too. The
    // counts stay unflushed on this path.
    if (now < m_nextDue) {
        if (m_numTimers > 0) SetTime(now, false);
        m_inTick = false;
        return;
    }
    const auto granularity = static_cast<uint64_t>(m_granularity);
    // The walk keeps its own t and slot, because a StartTimer in a callback may move m_wheelTime
    // and m_currentSlot. It can begin at m_nextDue since no pending timer is due earlier.
    uint64_t t = m_nextDue - m_nextDue % granularity;
    auto slot = static_cast<uint32_t>((m_nextDue / granularity) % m_slotCount);
    m_wheelTime = t;
    m_currentSlot = slot;
    m_nextDue = kNotScheduled;
    while (t <= now) {
        // Empty slots are skipped by the bitmap.
        const int32_t distance = DistanceToOccupied(slot);
        if (distance < 0) break;
        t += granularity * static_cast<uint64_t>(distance);
        slot = (slot + static_cast<uint32_t>(distance)) % m_slotCount;
        if (t > now) break;
        // Stopping at the end of the slot's span keeps due order across slots and leaves timers of
        // a later turn waiting. With granularity 10, next due 1003 and now 1025, three occupied
        // slots in a row get the limits 1009, 1019 and 1025.
        const uint64_t limit = std::min(t + granularity - 1, now);
        TimerWheelList& list = m_slots[slot];
        list.TickTimers(limit, m_tickCount);
        // TickTimers does not clear the bit itself when it empties a slot.
        if (list.IsEmpty()) MarkEmpty(slot);
        t += granularity;
        slot = (slot + 1) % m_slotCount;
    }
    if (m_numTimers > 0) SetTime(now, true);
    m_inTick = false;
    FlushCounts();
}

void TimerWheel::Dump(bool detail) {
    std::fprintf(stderr, "\n%s: totalTime=%d, totalNodes=%d\n", "TimerWheel::Dump", TimeToNextByScan(), m_numTimers);
    // Adds this wheel's own counts first, so the printed group includes them. The group goes to
    // stdout, the other lines to stderr.
    FlushCounts();
    Statistics().Dump(14);
    if (!detail || !m_slots) return;
    // Every pending timer in ascending due order.
    const uint64_t now = Now();
    // Each pass finds the smallest due time above the last one printed, without changing the
    // slots. The flag is needed because after starts at 0, which is itself a possible due time.
    uint64_t after = 0;
    bool first = true;
    for (;;) {
        const TimerWheelBaseNode* next = nullptr;
        for (uint32_t slot = 0; slot < m_slotCount; ++slot) {
            for (ListNode* n = m_slots[slot].First(); n != nullptr; n = m_slots[slot].Next(n)) {
                auto* node = static_cast<const TimerWheelBaseNode*>(n);
                if (!first && node->m_dueTime <= after) continue;
                if (next == nullptr || node->m_dueTime < next->m_dueTime) next = node;
            }
        }
        if (next == nullptr) break;
        // Nodes sharing one due time are printed together.
        for (uint32_t slot = 0; slot < m_slotCount; ++slot) {
            for (ListNode* n = m_slots[slot].First(); n != nullptr; n = m_slots[slot].Next(n)) {
                auto* node = static_cast<const TimerWheelBaseNode*>(n);
                if (node->m_dueTime != next->m_dueTime) continue;
                const int32_t delta = node->m_dueTime <= now ? 0 : ClampToInt32(node->m_dueTime - now);
                std::fprintf(stderr, "  TimerWheelBaseNode:%p delta=%d\n", static_cast<const void*>(node), delta);
            }
        }
        after = next->m_dueTime;
        first = false;
    }
}
