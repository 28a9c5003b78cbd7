/*
 * Builds a running total from the differences of wrapping 32-bit millisecond samples. Update moves
 * the samples on and adds the step to the total. GetSeconds only adds the time since then to its
 * result and leaves the previous sample alone, so the next Update still counts that time.
 */
#include "Platform/QVCommon/libKal/QVElapsedTime.h"

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/Log.h"

void QVElapsedTime::Reset() {
    m_lastSample = QV_OS::TimeGetTime();
    m_previousSample = m_lastSample;
    m_cycleSample = QV_OS::ReadCycleCounter();
    m_lastDelta = 0.0f;
    m_totalSeconds = 0.0;
    m_totalMilliseconds = 0;
}

uint32_t QVElapsedTime::CalcDelta(bool update) {
    const uint32_t delta = m_lastSample - m_previousSample;
    // A wrap also puts the last sample below the previous one, but from 4294967290 to 10 the delta
    // is just 16. A jump back by 5 ms gives 4294967291, which passes the threshold.
    if (QV_OS::GetOSVersion() == QV_OS::kOSCodeCompatMac && m_lastSample < m_previousSample &&
        delta > kRollbackThresholdMs) {
        QV_LOG(LL_Warning, "Time", "QVElapsedTime::CalcDelta", "Fixing Time Rollback using last elapsed");
        // The previous sample stays, so the next call measures from it again.
        return static_cast<uint32_t>(m_lastDelta * 1000.0f);
    }
    if (update) m_previousSample = m_lastSample;
    return delta;
}

float QVElapsedTime::Update(float maxSeconds) {
    m_lastSample = QV_OS::TimeGetTime();
    m_cycleSample = QV_OS::ReadCycleCounter();
    float delta = static_cast<float>(CalcDelta(true)) * 0.001f;
    // The previous sample has already moved on, so time cut off here never reaches the totals.
    if (maxSeconds != 0.0f && delta > maxSeconds) delta = maxSeconds;
    m_lastDelta = delta;
    m_totalSeconds += delta;
    m_totalMilliseconds = static_cast<int64_t>(m_totalSeconds * 1000.0);
    return delta;
}

double QVElapsedTime::GetSeconds(bool precise) {
    if (precise && m_cycleSample != 0) {
        const uint64_t cyclesPerSecond = QV_OS::GetCyclesPerSecond();
        if (cyclesPerSecond != 0) {
            const uint64_t cycles = QV_OS::ReadCycleCounter() - m_cycleSample;
            return m_totalSeconds + static_cast<double>(cycles) / static_cast<double>(cyclesPerSecond);
        }
    }
    m_lastSample = QV_OS::TimeGetTime();
    return m_totalSeconds + static_cast<double>(CalcDelta(false)) * 0.001;
}
