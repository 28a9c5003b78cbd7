/*
 * Keeps the process-wide predicate that ends the engine's waits early, and builds on it a hold at
 * a named moment and a test of whether a slow but working program gets another step of waiting.
 */
#include "Platform/BrowserEngine/WaitEnd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qvbrowser {
namespace {

std::atomic<WaitEndPredicate> g_ended{nullptr};

}  // namespace

void SetWaitsEndWhen(WaitEndPredicate ended) { g_ended.store(ended); }

bool WaitsEnded() {
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // it in between.
    const WaitEndPredicate ended = g_ended.load();
    return ended != nullptr && ended();
}

void HoldIfAskedAt(const char* moment) {
    const char* asked = std::getenv("QV_LAUNCHER_HOLD");
    if (asked == nullptr || std::strcmp(asked, moment) != 0) return;
    std::fprintf(stderr, "Held at %s\n", moment);
    std::fflush(stderr);
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock<std::mutex> hold(lock);
    WaitUntilOrEnded(never, hold, std::chrono::seconds(60), [] { return false; });
}

std::function<bool()> WhileWorking(std::function<long long()> workDone, std::chrono::milliseconds step,
                                   std::chrono::milliseconds longest) {
    const auto started = std::chrono::steady_clock::now();
    long long before = workDone();
    return [workDone = std::move(workDone), step, longest, started, before]() mutable {
        const long long now = workDone();
        const bool worked = before >= 0 && now >= 0 && now != before;
        before = now;
        // With a step of 10 s and a longest of 60 s, a look after 50 s still grants a step, one
        // after 51 s does not.
        return worked && !WaitsEnded() && std::chrono::steady_clock::now() - started + step <= longest;
    };
}

}  // namespace qvbrowser
