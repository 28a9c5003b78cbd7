#pragma once
// A monotonic elapsed-time clock: each Update measures the milliseconds of
// QV_OS::TimeGetTime since the previous update and adds them to the totals.
// The millisecond count may wrap across 2^32; the unsigned difference keeps
// the step small. On a macOS host (OS code 1) the millisecond count is known
// to jump backwards; a backward step of more than two days is then replaced
// by the previous step, and a warning is logged. GetSeconds can refine the
// total with the processor's cycle counter once its rate is known.
//
// A clock belongs to one thread (a thread's loop clock, a timer wheel's
// clock) and is not locked.

#include <cstdint>

class QVElapsedTime {
public:
    // A backward step larger than this is a rollback of the host clock.
    static constexpr uint32_t kRollbackThresholdMs = 172800000;  // two days

    QVElapsedTime() { Reset(); }

    // Samples the clock and the cycle counter and zeroes the totals.
    void Reset();
    // Milliseconds from the previous sample to the last one; with `update`
    // the last sample becomes the previous one.
    uint32_t CalcDelta(bool update);
    // Samples again and adds the step (clamped to `maxSeconds` when that is
    // not 0) to the totals; returns the step in seconds.
    float Update(float maxSeconds = 0.0f);
    // The total seconds plus the time since the last update, without
    // changing the totals: from the cycle counter when `precise` and its
    // rate is known, else from the millisecond clock.
    double GetSeconds(bool precise);

    double TotalSeconds() const { return m_totalSeconds; }
    // The total in whole milliseconds (a timer wheel's current time).
    int64_t TotalMilliseconds() const { return m_totalMilliseconds; }
    float LastDelta() const { return m_lastDelta; }

private:
    uint32_t m_lastSample = 0;
    uint32_t m_previousSample = 0;
    uint64_t m_cycleSample = 0;
    float m_lastDelta = 0.0f;
    double m_totalSeconds = 0.0;
    int64_t m_totalMilliseconds = 0;
};
