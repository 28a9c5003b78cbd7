#pragma once
// FTList: a fixed-timeout timer list. Every entry on a list expires one
// period after it was started, so the list keeps its entries in start order,
// each with its delay relative to the entry before it, and needs one timed
// event (armed for the head) whatever the number of entries. Sessions keep
// their pings, watchdogs, probes and reports on the lists of their thread
// ("PTD SessionTimers", "PTD RemoteSessionTimers" below).
//
// Time is the list's own elapsed-time clock (QV_OS::TimeGetTime, replaceable
// in tests); the timed event runs on the thread's timer wheel and calls the
// due entries from the thread's event list.
//
// Threads: a list and its entries are used on one thread, the one that
// first starts an entry on it (its timed event binds there). Ownership: the
// list only points at its entries; an entry leaves its list when it is
// stopped or destroyed. An entry's callback may start, stop or destroy any
// entry, its own included, and may start entries on this list; it must not
// destroy the list.
//
// A list is running from the end of its construction until Shutdown (its
// thread's end): a start on a list that is not running does nothing and
// reports 1.

#include <cstdint>
#include <memory>

#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/QVCommon/libKal/QVTimedEvent.h"

class FTList {
public:
    // One timer on a list. The callback gets the object given with it:
    //   FTList::Entry m_ping{this, QVCallbackEvent::Method<&Session::OnPingTimer>};
    class Entry {
    public:
        using Callback = QVCallbackEvent::Callback;

        Entry() = default;
        Entry(void* object, Callback callback, bool repeat = false)
            : m_repeat(repeat), m_object(object), m_callback(callback) {}
        ~Entry() { Stop(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        void Set(void* object, Callback callback, bool repeat = false);
        // Leaves its list (nothing when idle).
        void Stop();
        bool IsActive() const { return m_list != nullptr; }
        FTList* List() const { return m_list; }
        // The delay relative to the entry before it, in milliseconds.
        uint32_t Delay() const { return m_delay; }

    private:
        friend class FTList;

        Entry* m_prev = nullptr;
        Entry* m_next = nullptr;
        uint32_t m_delay = 0;
        FTList* m_list = nullptr;
        bool m_firing = false;
        bool m_repeat = false;
        uint32_t m_round = 0;
        void* m_object = nullptr;
        Callback m_callback = nullptr;
    };

    explicit FTList(uint32_t periodMs);
    ~FTList();
    FTList(const FTList&) = delete;
    FTList& operator=(const FTList&) = delete;

    // Appends the entry (taking it off any list first): it expires one
    // period from now. 0, or 1 when the list is not running.
    int32_t Start(Entry& entry);
    // Takes the entry off this list; the other entries keep their expiry.
    // 0, or 1 when it is not on this list.
    int32_t Stop(Entry& entry);
    // A shorter period cuts the waiting delays so that nothing waits longer
    // than the new period from now; a longer one applies to later starts.
    void SetPeriod(uint32_t periodMs);
    // Clears the running flag, takes every entry off and stops the timed
    // event.
    void Shutdown();

    bool IsRunning() const { return m_running; }
    uint32_t Period() const { return m_period; }
    // The milliseconds until the last entry expires, as of the last update.
    uint32_t PendingSum() const { return m_pending; }
    uint32_t Count() const { return m_count; }

private:
    void Append(Entry& entry);
    void Unlink(Entry& entry);
    // Milliseconds since the last update, the fraction carried over.
    uint32_t MeasureElapsed();
    void ApplyElapsed();
    void Arm();
    void Expire();

    Entry* m_head = nullptr;
    Entry* m_tail = nullptr;
    // Entries taken off as due whose callbacks have not run yet.
    Entry* m_firingHead = nullptr;
    Entry* m_firingTail = nullptr;
    uint32_t m_count = 0;
    uint32_t m_period;
    uint32_t m_pending = 0;
    uint32_t m_round = 0;
    double m_carry = 0.0;
    QVElapsedTime m_clock;
    QVTimedEvent m_event;
    bool m_running = false;
};

// The session timer lists of one thread ("PTD SessionTimers"), made on first
// use in the thread and shut down when it ends.
struct SessionTimers {
    static constexpr uint32_t kWatchdogMs = 25000;
    static constexpr uint32_t kPingMs = 10000;
    static constexpr uint32_t kProbeMs = 4000;
    static constexpr uint32_t kConnectingMs = 5000;

    void Shutdown();
    // The calling thread's lists; empty when the thread is ending.
    static std::shared_ptr<SessionTimers> Current();

    FTList watchdog{kWatchdogMs};
    FTList ping{kPingMs};
    FTList probe{kProbeMs};
    FTList connecting{kConnectingMs};
};

// The remote-session timer lists of one thread ("PTD RemoteSessionTimers").
struct RemoteSessionTimers {
    static constexpr uint32_t kReportMs = 60000;
    static constexpr uint32_t kPeriodicMs = 10000;
    static constexpr uint32_t kShortMs = 2000;

    void Shutdown();
    static std::shared_ptr<RemoteSessionTimers> Current();

    FTList report{kReportMs};
    FTList periodic{kPeriodicMs};
    FTList shortList{kShortMs};
};
