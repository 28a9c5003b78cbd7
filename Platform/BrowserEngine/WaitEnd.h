#pragma once
// The engine's waits on what lies outside the process (Chromium's start, the
// render side's hello, a command's reply) end early when their owner asks:
// the program sets a predicate (a quit request waits), and each such wait
// looks at it every kLookEvery besides its own condition and bound. A wait
// that ended early reports failure, as one that ran out of time does.
//
// The predicate is a plain function, read and called from any thread; it
// must be cheap and take no lock of the engine's.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>

namespace qvbrowser {

using WaitEndPredicate = bool (*)();

// Null: the waits end only on their own condition or bound.
void SetWaitsEndWhen(WaitEndPredicate ended);
bool WaitsEnded();

inline constexpr std::chrono::milliseconds kWaitEndLookEvery{50};

// A test's hold at a named moment of a program's start: when the variable
// QV_LAUNCHER_HOLD names `moment`, writes "Held at <moment>" to standard
// error and waits until the waits end (a quit request), 60 s at most.
void HoldIfAskedAt(const char* moment);

// Waits on `changed` with `hold` locked until `done()` holds, `bound` has
// passed or the waits end; returns done().
template <typename Lock, typename Done>
bool WaitUntilOrEnded(std::condition_variable& changed, Lock& hold, std::chrono::milliseconds bound, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (WaitsEnded()) return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        changed.wait_for(hold, std::min<std::chrono::steady_clock::duration>(left, kWaitEndLookEvery), done);
    }
    return true;
}

// For a wait on a program still starting, which a loaded machine starts
// slowly and a stopped or stuck one not at all: asked each time a step of
// `step` has passed without the answer, says whether to wait another step.
// It does while `workDone` (the program's processor time, -1 when unknown)
// changed since it was last read, another step ends within `longest` of the
// first read, and the waits have not ended.
std::function<bool()> WhileWorking(std::function<long long()> workDone, std::chrono::milliseconds step,
                                   std::chrono::milliseconds longest);

}  // namespace qvbrowser
