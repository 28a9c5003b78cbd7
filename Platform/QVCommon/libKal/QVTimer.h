#pragma once
// QVTimer and QVTimerSet: timers on the calling thread's timer wheel.
//
// Each thread has one QVTimerSet (per-thread data "PTD_TimerSet"): a
// TimerWheel of 1024 slots of 7 ms, ticked by the thread's loop after its
// wait, which lasts at most until the next due timer. A QVTimer binds
// (weakly) to the set of the thread that first starts it and stays bound:
// it is started, stopped and expired only on that thread. Once that thread
// has ended, StartTimer and StopTimer return 1 and do nothing.
//
// Subclasses act in OnExpire (QVTimedEvent posts itself). A timer with a
// non-zero interval restarts itself before each OnExpire. OnExpire may
// start, stop or destroy the timer. Copying is not allowed.
//
// The system timer resolution is 1 ms on Linux; the set only reports it.

#include <cstdint>
#include <memory>

#include "Platform/QVCommon/libContainers/TimerWheel.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVPerThreadData.h"

class QVTimerSet;

class QVTimer : public TimerWheelBaseNode {
public:
    explicit QVTimer(int32_t interval = 0) : TimerWheelBaseNode(interval) {}
    ~QVTimer() override;
    QVTimer(const QVTimer&) = delete;
    QVTimer& operator=(const QVTimer&) = delete;

    // Schedules the timer `milliseconds` from now (binding it on the first
    // start); 0, or 1 when its set is gone.
    int32_t StartTimer(int32_t milliseconds) override;
    // 0 when not pending or stopped; 1 when its set is gone.
    int32_t StopTimer() override;
    // Binds to the calling thread's timer set.
    virtual void Bind();

    bool IsBound() const { return m_bound; }
    std::shared_ptr<QVTimerSet> GetTimerSet() const { return m_set.lock(); }

private:
    std::weak_ptr<QVTimerSet> m_set;
    bool m_bound = false;
};

class QVTimerSet : public TimerWheel {
public:
    static constexpr uint32_t kSlots = 1024;
    static constexpr int32_t kGranularityMs = 7;

    QVTimerSet();
    ~QVTimerSet() override;

    int32_t TimeToNext() override;
    // The timer resolution in milliseconds (1).
    uint32_t Resolution() const { return m_resolution; }
    QV_OS::ThreadId OwnerThreadId() const { return m_owner; }

    // The calling thread's set ("PTD_TimerSet").
    static QVPerThreadData<QVTimerSet>& PerThreadData();

private:
    uint32_t m_resolution = 1;
    QV_OS::ThreadId m_owner = 0;
};
