#pragma once
// Limits on what a page can make the launcher do: a bounded queue for the
// page's messages between the engine's threads and the UI thread, a count
// of dropped things that is logged once per burst, and a pace for pop-ups.
//
// Threads: every member may be called from any thread; each guards itself.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qvbrowser {

// Counts drops and tells when a burst of them has ended: no drop for
// `quiet`. The count of an ended burst is taken once.
class BurstCounter {
public:
    using Clock = std::chrono::steady_clock;
    explicit BurstCounter(std::chrono::milliseconds quiet) : m_quiet(quiet) {}

    void Count(Clock::time_point now);
    // The drops of a burst that ended by `now` (0 while one goes on or
    // none happened); the count starts again.
    size_t TakeEnded(Clock::time_point now);
    // Whatever was counted, ended or not.
    size_t TakeAll();

private:
    std::mutex m_lock;
    std::chrono::milliseconds m_quiet;
    size_t m_count = 0;
    Clock::time_point m_last{};
};

// Tasks that carry a page's messages to the UI thread, bounded in number
// and in bytes. A message that does not fit is dropped and counted; the UI
// thread runs them in slices, so one pass never runs more than a slice.
class PageMessageQueue {
public:
    static constexpr size_t kDefaultMessages = 1000;
    static constexpr size_t kDefaultBytes = 16u << 20;
    static constexpr size_t kSlice = 64;

    // Drops are logged once a burst has been quiet for this long.
    PageMessageQueue() : m_drops(std::chrono::seconds(1)) {}

    // Applies to what is pushed from now on.
    void SetBounds(size_t messages, size_t bytes);
    // False (and counted) when the message does not fit. True for the
    // push that found the queue empty in `first`: its pusher arranges a
    // drain.
    bool Push(std::function<void()> task, size_t bytes, bool* first);
    // Runs at most a slice in arrival order; true when some are left.
    bool RunSlice();
    size_t Size();
    BurstCounter& Drops() { return m_drops; }

private:
    struct Entry {
        std::function<void()> task;
        size_t bytes;
    };
    std::mutex m_lock;
    std::deque<Entry> m_entries;
    size_t m_bytes = 0;
    size_t m_maxMessages = kDefaultMessages;
    size_t m_maxBytes = kDefaultBytes;
    BurstCounter m_drops;
};

// Pop-ups pass only with a user gesture and at most one per `interval`.
class PopupPace {
public:
    explicit PopupPace(std::chrono::milliseconds interval) : m_interval(interval), m_drops(interval) {}
    // True when this pop-up may go on; otherwise it is counted as dropped.
    bool Allow(bool userGesture, BurstCounter::Clock::time_point now);
    void SetInterval(std::chrono::milliseconds interval);
    BurstCounter& Drops() { return m_drops; }

private:
    std::mutex m_lock;
    std::chrono::milliseconds m_interval;
    bool m_any = false;
    BurstCounter::Clock::time_point m_lastAllowed{};
    BurstCounter m_drops;
};

}  // namespace qvbrowser
