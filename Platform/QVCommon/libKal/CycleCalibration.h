#pragma once
// The cycles-per-second figure of the processor's time-stamp counter,
// measured once over the interval between a start sample (taken at start-up
// for the process-wide figure) and the first request made more than 5 s of
// the millisecond clock later. Until then the figure is 0, and callers must
// accept that. Once computed it never changes. Thread-safe.

#include <cstdint>

#include "Platform/QVCommon/libKal/QVLock.h"

class CycleCalibration {
public:
    // The interval that must pass before the figure is computed.
    static constexpr uint32_t kCalibrationMs = 5000;

    CycleCalibration(uint64_t startCycles, uint32_t startMilliseconds)
        : m_startCycles(startCycles), m_startMilliseconds(startMilliseconds) {}

    // The figure, computing it from these samples when it is still 0 and
    // more than kCalibrationMs have passed since the start sample.
    uint64_t CyclesPerSecond(uint64_t nowCycles, uint32_t nowMilliseconds);
    // The figure as it stands (0 until computed).
    uint64_t Figure() const { return m_figure.load(); }

private:
    const uint64_t m_startCycles;
    const uint32_t m_startMilliseconds;
    std::atomic<uint64_t> m_figure{0};
    QVCriticalSection m_lock;
};
