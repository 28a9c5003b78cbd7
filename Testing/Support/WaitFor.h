#pragma once
// Waiting on a condition in tests. Tests never sleep for a fixed period:
// they poll what they expect until it holds or a generous time-out passes.

#include <chrono>
#include <cstdint>
#include <functional>

namespace qvtest {

// The time-out tests use unless they have a reason for another one.
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// Calls `condition` until it returns true or `timeout` has passed; returns the
// last result. Between calls it yields for about a millisecond.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = kDefaultTimeout);

// Like WaitFor, but calls `pump` (for example one pass of a thread's loop)
// before each check, so that a test can drive a loop on its own thread.
bool PumpUntil(const std::function<void()>& pump, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kDefaultTimeout);

// Like PumpUntil, for work whose length a starved machine stretches many
// times (a sanitizer build on busy processors): the wait goes on while
// `progress` keeps changing, and gives up once it has not changed for
// `stall`, or at `ceiling`, which only ends a wait on work that never gets
// there.
bool PumpWhileProgressing(const std::function<void()>& pump, const std::function<bool()>& condition,
                          const std::function<uint64_t()>& progress, std::chrono::milliseconds stall,
                          std::chrono::steady_clock::time_point ceiling);

}  // namespace qvtest
