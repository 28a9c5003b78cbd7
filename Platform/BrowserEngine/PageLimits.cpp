/*
 * Holds back floods of page messages and pop-ups: what exceeds a limit is refused at once and
 * counted, never waited for. The queue and the pop-up pace each pass their refusals to a burst
 * counter of their own, after letting go of their own lock, so the two locks are never nested.
 */
#include "Platform/BrowserEngine/PageLimits.h"

namespace qvbrowser {

void BurstCounter::Count(Clock::time_point now) {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_count;
    m_last = now;
}

size_t BurstCounter::TakeEnded(Clock::time_point now) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Each drop restarts the quiet time: with one second of quiet, drops at 0 s and 0.9 s end as
    // one burst of two at 1.9 s.
    if (m_count == 0 || now - m_last < m_quiet) return 0;
    const size_t count = m_count;
    m_count = 0;
    return count;
}

size_t BurstCounter::TakeAll() {
    std::lock_guard<std::mutex> hold(m_lock);
    const size_t count = m_count;
    m_count = 0;
    return count;
}

void PageMessageQueue::SetBounds(size_t messages, size_t bytes) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_maxMessages = messages;
    m_maxBytes = bytes;
}

bool PageMessageQueue::Push(std::function<void()> task, size_t bytes, bool* first) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // SetBounds can lower the limit below what is already queued; the min then makes the room
        // 0, where a plain unsigned subtraction would wrap to a huge value.
        if (m_entries.size() < m_maxMessages && bytes <= m_maxBytes - std::min(m_bytes, m_maxBytes)) {
            *first = m_entries.empty();
            m_entries.push_back(Entry{std::move(task), bytes});
            m_bytes += bytes;
            return true;
        }
    }
    *first = false;
    m_drops.Count(BurstCounter::Clock::now());
    return false;
}

bool PageMessageQueue::RunSlice() {
    for (size_t i = 0; i < kSlice; ++i) {
        Entry entry;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_entries.empty()) return false;
            entry = std::move(m_entries.front());
            m_entries.pop_front();
            m_bytes -= entry.bytes;
        }
        // Runs without the lock, so a task may itself push to this queue.
        entry.task();
    }
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_entries.empty();
}

size_t PageMessageQueue::Size() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_entries.size();
}

bool PopupPace::Allow(bool userGesture, BurstCounter::Clock::time_point now) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A refused pop-up leaves the last allowed time alone, so repeated attempts don't prolong
        // the wait.
        if (userGesture && (!m_any || now - m_lastAllowed >= m_interval)) {
            m_any = true;
            m_lastAllowed = now;
            return true;
        }
    }
    m_drops.Count(now);
    return false;
}

void PopupPace::SetInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_interval = interval;
}

}  // namespace qvbrowser
