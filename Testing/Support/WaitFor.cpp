/*
 * Polls a condition on the calling thread with sleeps of a millisecond, timed by the steady clock
 * so that changes to the system time don't matter.
 */
#include "Testing/Support/WaitFor.h"

#include <thread>

namespace qvtest {

bool PumpUntil(const std::function<void()>& pump, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pump) pump();
        // Checked before the deadline, so a zero time-out still gets one check and success during
        // the last sleep counts.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool PumpWhileProgressing(const std::function<void()>& pump, const std::function<bool()>& condition,
                          const std::function<uint64_t()>& progress, std::chrono::milliseconds stall,
                          std::chrono::steady_clock::time_point ceiling) {
    uint64_t seen = progress();
    auto changed = std::chrono::steady_clock::now();
    for (;;) {
        if (pump) pump();
        if (condition()) return true;
        const auto now = std::chrono::steady_clock::now();
        // Any change restarts the stall period, even a decrease: with a 50 ms stall and the last
        // change seen at 120 ms, the wait ends at the first check from 170 ms on.
        if (const uint64_t current = progress(); current != seen) {
            seen = current;
            changed = now;
        }
        if (now >= ceiling || now - changed >= stall) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return PumpUntil(nullptr, condition, timeout);
}

}  // namespace qvtest
