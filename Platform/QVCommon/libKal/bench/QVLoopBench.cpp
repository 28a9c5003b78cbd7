// The thread loop's hot paths: a post that crosses to another thread and
// back, and a wheel full of timers scheduled and expired.

#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <utility>
#include <random>
#include <vector>

#include "Platform/QVCommon/libContainers/TimerWheel.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libKal/QVTimer.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

// A worker whose request event answers with a reply event bound to the
// benchmark's thread. One iteration: post the request, wait in this
// thread's loop until the reply has run.
struct RoundTrip {
    QVCallbackEvent* request = nullptr;
    QVCallbackEvent* reply = nullptr;
    bool replied = false;
};

int32_t MakeRequest(void* user) {
    auto* trip = static_cast<RoundTrip*>(user);
    trip->request = new QVCallbackEvent(trip, [](void* u) { static_cast<RoundTrip*>(u)->reply->Post(); });
    return 0;
}

int32_t FreeRequest(void* user) {
    auto* trip = static_cast<RoundTrip*>(user);
    delete trip->request;
    trip->request = nullptr;
    return 0;
}

void BM_CrossThreadPostAndRunRoundTrip(benchmark::State& state) {
    QVThread* self = QVThread::Current();
    RoundTrip trip;
    trip.reply = new QVCallbackEvent(&trip, [](void* u) { static_cast<RoundTrip*>(u)->replied = true; });
    CountedRef<QVThread> worker(new QVThread("bench worker", &MakeRequest, &FreeRequest, &trip));
    if (worker->Start(true) != 0) {
        state.SkipWithError("no worker");
        return;
    }
    for (auto _ : state) {
        trip.replied = false;
        trip.request->Post();
        while (!trip.replied) self->RunOnce(true, false);
    }
    worker->Stop(true);
    worker->StopAndRelease();
    delete trip.reply;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrossThreadPostAndRunRoundTrip)->UseRealTime();

// One thread posts an event to itself and runs it in one pass of its own
// loop: the post and the run happen on the same thread (no wake-up crosses
// threads; BM_CrossThreadPostAndRunRoundTrip measures that).
void BM_PostAndProcessOnOneThread(benchmark::State& state) {
    QVThread* self = QVThread::Current();
    int fired = 0;
    QVCallbackEvent event(&fired, [](void* u) { ++*static_cast<int*>(u); });
    for (auto _ : state) {
        event.Post();
        self->RunOnce(false, false);
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndProcessOnOneThread);

class BenchTimer : public TimerWheelBaseNode {
public:
    explicit BenchTimer(TimerWheel* wheel) : m_wheel(wheel) {}
    int32_t StartTimer(int32_t ms) override { return m_wheel->StartTimer(this, ms); }
    int32_t StopTimer() override { return IsPending() ? m_wheel->StopTimer(this) : 0; }
    void OnExpire() override { ++*expired; }
    int64_t* expired = nullptr;

private:
    TimerWheel* m_wheel;
};

// The delays of `count` timers spread over 30 s (several turns of the
// wheel): random, or (with `inDueOrder`) rising with each start, as timers
// of one fixed period are.
std::vector<int32_t> TimerDelays(size_t count, bool inDueOrder) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> delays(0, 30000);
    std::vector<int32_t> delay(count);
    for (size_t i = 0; i < count; ++i) {
        delay[i] = inDueOrder ? static_cast<int32_t>(i * 30000 / count) : delays(random);
    }
    return delay;
}

// state.range(0) timers with delays spread over 30 s, all started on a
// timer wheel of a thread's shape (1024 slots of 7 ms), then expired by
// ticks 16 ms apart on a test clock. One iteration starts and expires them
// all; the nodes exist beforehand.
void ScheduleAndExpireTimers(benchmark::State& state, bool inDueOrder) {
    const auto count = static_cast<size_t>(state.range(0));
    qvtest::ScopedTimeSource clock(1000);
    TimerWheel wheel;
    wheel.Init(QVTimerSet::kSlots, QVTimerSet::kGranularityMs);
    std::deque<BenchTimer> timers;  // nodes never move
    int64_t expired = 0;
    for (size_t i = 0; i < count; ++i) {
        timers.emplace_back(&wheel);
        timers.back().expired = &expired;
    }
    const std::vector<int32_t> delay = TimerDelays(count, inDueOrder);

    for (auto _ : state) {
        expired = 0;
        for (size_t i = 0; i < count; ++i) timers[i].StartTimer(delay[i]);
        while (wheel.TimerCount() > 0) {
            clock.Advance(16);
            wheel.Tick();
        }
        if (expired != static_cast<int64_t>(count)) state.SkipWithError("a timer did not expire");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_ScheduleAndExpireTimersRandomDelays(benchmark::State& state) { ScheduleAndExpireTimers(state, false); }
BENCHMARK(BM_ScheduleAndExpireTimersRandomDelays)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// The anchor of the wheel: the same work, same delays and same ticks, on a
// std::priority_queue of (due time, start sequence), the usual heap of
// timers. Each expiry counts, as the wheel's OnExpire does.
void PriorityQueueTimers(benchmark::State& state, bool inDueOrder) {
    const auto count = static_cast<size_t>(state.range(0));
    qvtest::ScopedTimeSource clock(1000);
    using Entry = std::pair<uint64_t, uint64_t>;  // due time, start sequence
    std::vector<Entry> storage;
    storage.reserve(count);
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue(std::greater<Entry>(),
                                                                             std::move(storage));
    const std::vector<int32_t> delay = TimerDelays(count, inDueOrder);
    int64_t expired = 0;
    uint64_t sequence = 0;

    for (auto _ : state) {
        expired = 0;
        for (size_t i = 0; i < count; ++i) {
            queue.emplace(static_cast<uint64_t>(QV_OS::TimeGetTime()) + static_cast<uint64_t>(delay[i]), sequence++);
        }
        while (!queue.empty()) {
            clock.Advance(16);
            const auto now = static_cast<uint64_t>(QV_OS::TimeGetTime());
            while (!queue.empty() && queue.top().first <= now) {
                queue.pop();
                ++expired;
                benchmark::DoNotOptimize(expired);
            }
        }
        if (expired != static_cast<int64_t>(count)) state.SkipWithError("a timer did not expire");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_ScheduleAndExpireTimersPriorityQueue(benchmark::State& state) { PriorityQueueTimers(state, false); }
BENCHMARK(BM_ScheduleAndExpireTimersPriorityQueue)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void BM_ScheduleAndExpireTimersInDueOrder(benchmark::State& state) { ScheduleAndExpireTimers(state, true); }
BENCHMARK(BM_ScheduleAndExpireTimersInDueOrder)->Arg(1000000)->Unit(benchmark::kMillisecond);
// The heap with the same rising delays.
void BM_ScheduleAndExpireTimersPriorityQueueInDueOrder(benchmark::State& state) { PriorityQueueTimers(state, true); }
BENCHMARK(BM_ScheduleAndExpireTimersPriorityQueueInDueOrder)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
