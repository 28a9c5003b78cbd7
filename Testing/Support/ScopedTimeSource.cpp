/*
 * Each constructor installs its object through QV_OS and keeps the source it replaced, which the
 * destructor puts back, so nested overrides must end in reverse order.
 */
#include "Testing/Support/ScopedTimeSource.h"

namespace qvtest {

ScopedTimeSource::ScopedTimeSource(uint32_t startMilliseconds) : m_now(startMilliseconds) {
    m_previous = QV_OS::SetTimeSource(this);
}

ScopedTimeSource::~ScopedTimeSource() { QV_OS::SetTimeSource(m_previous); }

ScopedWallClock::ScopedWallClock(uint64_t millisecondsSince1970) : m_now(millisecondsSince1970) {
    m_previous = QV_OS::SetWallClockSource(this);
}

ScopedWallClock::~ScopedWallClock() { QV_OS::SetWallClockSource(m_previous); }

ScopedRandomSource::ScopedRandomSource(Answer answer) : m_answer(answer) {
    m_previous = QV_OS::SetRandomSource(this);
}

ScopedRandomSource::~ScopedRandomSource() { QV_OS::SetRandomSource(m_previous); }

int ScopedRandomSource::RandomBytes(void* out, size_t size) {
    // Counted before the answer is chosen, so failed calls count too; kFail returns 1 and leaves
    // `out` unwritten.
    m_calls.fetch_add(1);
    return m_answer == Answer::kFail ? 1 : QV_OS::GetSystemRandomBytes(out, size);
}

}  // namespace qvtest
