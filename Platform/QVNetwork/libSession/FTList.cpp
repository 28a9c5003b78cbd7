/*
 * Runs many timers of one equal period off a single timed event. Start appends an entry at the
 * tail with its delay relative to the one before, so the waiting delays add up to m_pending, and
 * Arm sets the event for the head alone. ApplyElapsed brings the delays up to the present before
 * they are changed. When the event fires, Expire moves the due entries to a second chain, calls
 * them one by one and arms again.
 */
#include "Platform/QVNetwork/libSession/FTList.h"

#include <cmath>

#include "Platform/QVCommon/libKal/QVPerThreadData.h"

void FTList::Entry::Set(void* object, Callback callback, bool repeat) {
    m_object = object;
    m_callback = callback;
    m_repeat = repeat;
}

void FTList::Entry::Stop() {
    if (m_list != nullptr) m_list->Stop(*this);
}

FTList::FTList(uint32_t periodMs)
    : m_period(periodMs), m_event(this, QVCallbackEvent::Method<&FTList::Expire>, "FTList") {
    m_running = true;
}

FTList::~FTList() { Shutdown(); }

void FTList::Append(Entry& entry) {
    entry.m_list = this;
    entry.m_firing = false;
    entry.m_prev = m_tail;
    entry.m_next = nullptr;
    if (m_tail != nullptr) {
        m_tail->m_next = &entry;
    } else {
        m_head = &entry;
    }
    m_tail = &entry;
    ++m_count;
}

// Works on whichever chain m_firing names and leaves delays and m_pending to the caller; m_count
// covers waiting entries only.
void FTList::Unlink(Entry& entry) {
    Entry*& head = entry.m_firing ? m_firingHead : m_head;
    Entry*& tail = entry.m_firing ? m_firingTail : m_tail;
    if (entry.m_prev != nullptr) {
        entry.m_prev->m_next = entry.m_next;
    } else {
        head = entry.m_next;
    }
    if (entry.m_next != nullptr) {
        entry.m_next->m_prev = entry.m_prev;
    } else {
        tail = entry.m_prev;
    }
    if (!entry.m_firing) --m_count;
    entry.m_prev = entry.m_next = nullptr;
    entry.m_list = nullptr;
    entry.m_firing = false;
}

uint32_t FTList::MeasureElapsed() {
    // The clock steps in float seconds; the whole milliseconds are taken and
    // the rest carried, so no millisecond is lost or counted twice.
    const double exact = static_cast<double>(m_clock.Update()) * 1000.0 + m_carry;
    // Rounds to nearest, so the carry may be negative: 10.6 ms counts as 11 and carries -0.4.
    const long long whole = std::llround(exact);
    if (whole <= 0) {
        m_carry = exact;
        return 0;
    }
    m_carry = exact - static_cast<double>(whole);
    return whole > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(whole);
}

void FTList::ApplyElapsed() {
    uint32_t elapsed = MeasureElapsed();
    if (elapsed == 0) return;
    m_pending = elapsed >= m_pending ? 0 : m_pending - elapsed;
    // Spends the time from the head on: with delays 30 and 20, 40 ms leave 0 and 10. An entry that
    // reaches 0 stays listed until Expire.
    for (Entry* entry = m_head; entry != nullptr && elapsed != 0; entry = entry->m_next) {
        if (entry->m_delay >= elapsed) {
            entry->m_delay -= elapsed;
            elapsed = 0;
        } else {
            elapsed -= entry->m_delay;
            entry->m_delay = 0;
        }
    }
}

void FTList::Arm() {
    m_event.Cancel();
    if (m_head != nullptr && m_running) m_event.StartTimer(static_cast<int32_t>(m_head->m_delay));
}

int32_t FTList::Start(Entry& entry) {
    if (!m_running) return 1;
    if (entry.m_list != nullptr) entry.m_list->Stop(entry);
    if (m_head == nullptr) {
        entry.m_delay = m_period;
        m_pending = m_period;
        // Idle time before this start must not count against the entry.
        m_clock.Reset();
        m_carry = 0.0;
        Append(entry);
        Arm();
        return 0;
    }
    ApplyElapsed();
    // With period 100 and 70 ms pending, the delay is 30 and the sum returns to 100. The head is
    // unchanged, so its timer stands.
    entry.m_delay = m_period > m_pending ? m_period - m_pending : 0;
    m_pending = m_period > m_pending ? m_period : m_pending;
    Append(entry);
    return 0;
}

int32_t FTList::Stop(Entry& entry) {
    if (entry.m_list != this) return 1;
    // A firing entry's delay is already out of m_pending.
    if (entry.m_firing) {
        Unlink(entry);
        return 0;
    }
    ApplyElapsed();
    const bool wasHead = m_head == &entry;
    if (entry.m_next != nullptr) {
        // The successor inherits the delay, so its own expiry and the sum stay the same.
        entry.m_next->m_delay += entry.m_delay;
    } else {
        m_pending = entry.m_delay >= m_pending ? 0 : m_pending - entry.m_delay;
    }
    Unlink(entry);
    if (m_head == nullptr) {
        m_pending = 0;
        m_event.Cancel();
    } else if (wasHead) {
        Arm();
    }
    return 0;
}

void FTList::SetPeriod(uint32_t periodMs) {
    if (periodMs < m_period && m_head != nullptr) {
        ApplyElapsed();
        uint32_t oldDue = 0;
        uint32_t newDue = 0;
        for (Entry* entry = m_head; entry != nullptr; entry = entry->m_next) {
            oldDue += entry->m_delay;
            // Delays 40, 30, 30 cut to a period of 50 fall due at 40, 50, 50 and become 40, 10, 0.
            const uint32_t due = oldDue < periodMs ? oldDue : periodMs;
            entry->m_delay = due - newDue;
            newDue = due;
        }
        m_pending = newDue;
        Arm();
    }
    m_period = periodMs;
}

// Entries end up with a null m_list, so their destructors do not reach for a list that is gone.
void FTList::Shutdown() {
    m_running = false;
    while (m_head != nullptr) Unlink(*m_head);
    while (m_firingHead != nullptr) Unlink(*m_firingHead);
    m_pending = 0;
    m_event.Cancel();
}

void FTList::Expire() {
    ++m_round;
    uint32_t elapsed = MeasureElapsed();
    // A late event may measure more than the sum; the cap keeps the subtraction from wrapping.
    if (elapsed > m_pending) elapsed = m_pending;
    m_pending -= elapsed;
    // Take off every due entry before any callback runs, so that entries the
    // callbacks start count from the time already applied.
    while (m_head != nullptr && m_head->m_delay <= elapsed && m_head->m_round != m_round) {
        Entry& due = *m_head;
        elapsed -= due.m_delay;
        Unlink(due);
        // Unlink cleared m_list; setting it again lets a callback stop or destroy this entry
        // before its turn.
        due.m_list = this;
        due.m_firing = true;
        due.m_prev = m_firingTail;
        if (m_firingTail != nullptr) {
            m_firingTail->m_next = &due;
        } else {
            m_firingHead = &due;
        }
        m_firingTail = &due;
    }
    if (m_head != nullptr) m_head->m_delay = m_head->m_delay > elapsed ? m_head->m_delay - elapsed : 0;
    // Takes the head afresh each time, since a callback may have removed others.
    while (m_firingHead != nullptr) {
        Entry& due = *m_firingHead;
        Unlink(due);
        if (due.m_repeat) {
            // Restarted before its callback, which can then still stop it.
            Start(due);
            due.m_round = m_round;
        }
        // The callback may destroy the entry: nothing of it is used after.
        if (due.m_callback != nullptr) due.m_callback(due.m_object);
    }
    ApplyElapsed();
    Arm();
}

namespace {

template <class Lists>
class TimerListsData : public QVPerThreadData<Lists> {
public:
    explicit TimerListsData(const char* name) : QVPerThreadData<Lists>(name) {}

protected:
    // Sessions that outlive their thread keep the lists, idle.
    void BeforeRelease(Lists* lists) override { lists->Shutdown(); }
};

}  // namespace

void SessionTimers::Shutdown() {
    watchdog.Shutdown();
    ping.Shutdown();
    probe.Shutdown();
    connecting.Shutdown();
}

std::shared_ptr<SessionTimers> SessionTimers::Current() {
    // Built once, by whichever thread calls first, and used by all threads; Get picks the calling
    // thread's lists.
    static auto* data = new TimerListsData<SessionTimers>("PTD SessionTimers");
    return data->Get();
}

void RemoteSessionTimers::Shutdown() {
    report.Shutdown();
    periodic.Shutdown();
    shortList.Shutdown();
}

std::shared_ptr<RemoteSessionTimers> RemoteSessionTimers::Current() {
    static auto* data = new TimerListsData<RemoteSessionTimers>("PTD RemoteSessionTimers");
    return data->Get();
}
