// The millisecond clock, the wall clock and the cycle counter on Linux.

#include "Platform/QVCommon/libKal/CycleCalibration.h"
#include "Platform/QVCommon/libKal/QVOS.h"

#include <time.h>
#include <x86intrin.h>

#include <atomic>

namespace {

// Null selects the system clock. The atomic is constant-initialised, so ProcessCalibration can
// already call TimeGetTime while the library's statics are being set up.
std::atomic<QV_OS::TimeSource*> g_timeSource{nullptr};
std::atomic<QV_OS::WallClockSource*> g_wallClockSource{nullptr};

uint32_t SystemMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // The cut to 32 bits makes the value wrap to 0 after 4,294,967,296 ms, about 49.7 days, so two
    // readings may only be compared by their unsigned difference.
    return static_cast<uint32_t>(ms);
}

uint64_t SystemWallMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// The process-wide calibration, started when the library's statics are
// initialised (before main) so that the interval is the time since start-up.
CycleCalibration& ProcessCalibration() {
    static CycleCalibration calibration(QV_OS::ReadCycleCounter(), QV_OS::TimeGetTime());
    return calibration;
}

[[maybe_unused]] const bool g_calibrationStarted = (ProcessCalibration(), true);

}  // namespace

uint64_t CycleCalibration::CyclesPerSecond(uint64_t nowCycles, uint32_t nowMilliseconds) {
    const uint64_t figure = m_figure.load();
    if (figure != 0) return figure;
    // Unsigned 32-bit difference: the millisecond clock may wrap meanwhile.
    const uint32_t elapsedMs = nowMilliseconds - m_startMilliseconds;
    // Too short an interval gives 0, meaning not known yet; nothing is stored, so a later call
    // tries again.
    if (elapsedMs <= kCalibrationMs) return 0;
    QVScopedLock lock(m_lock);
    // Several threads can get past the first test together. The second test under the lock lets
    // one of them store, so the figure never changes once it is set.
    if (m_figure.load() == 0) {
        // 128-bit product: cycles x 10^6 passes 64 bits after a few hours.
        const unsigned __int128 cycles = nowCycles - m_startCycles;
        const uint64_t elapsedUs = static_cast<uint64_t>(elapsedMs) * 1000u;
        // For example, 6,000,000,000 cycles in 2,000 ms give 6,000,000,000 x 1,000,000 / 2,000,000
        // = 3,000,000,000 cycles per second.
        m_figure.store(static_cast<uint64_t>(cycles * 1000000u / elapsedUs));
    }
    return m_figure.load();
}

namespace QV_OS {

// Returns the source that was set before, so that a caller can put it back.
TimeSource* SetTimeSource(TimeSource* source) { return g_timeSource.exchange(source); }

uint32_t TimeGetTime() {
    TimeSource* source = g_timeSource.load(std::memory_order_acquire);
    return source != nullptr ? source->Milliseconds() : SystemMilliseconds();
}

WallClockSource* SetWallClockSource(WallClockSource* source) { return g_wallClockSource.exchange(source); }

uint64_t GetWallTimeMs() {
    WallClockSource* source = g_wallClockSource.load(std::memory_order_acquire);
    return source != nullptr ? source->WallMilliseconds() : SystemWallMilliseconds();
}

uint64_t GetCoarseWallTimeMs() {
    WallClockSource* source = g_wallClockSource.load(std::memory_order_acquire);
    // An installed source overrides the coarse clock too, so both wall clock functions agree under
    // it.
    if (source != nullptr) return source->WallMilliseconds();
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t ReadCycleCounter() { return __rdtsc(); }

uint64_t GetCyclesPerSecond() {
    CycleCalibration& calibration = ProcessCalibration();
    const uint64_t figure = calibration.Figure();
    // Once the figure is known, neither clock is read.
    if (figure != 0) return figure;
    return calibration.CyclesPerSecond(ReadCycleCounter(), TimeGetTime());
}

}  // namespace QV_OS
