#include "Platform/QVCommon/libKal/QVTimer.h"

#include <atomic>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libKal/QVTimedEvent.h"
#include "Platform/QVCommon/libKal/tests/TestWorker.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::WaitFor;

class CountingTimer : public QVTimer {
public:
    using QVTimer::QVTimer;
    void OnExpire() override { ++expiries; }
    std::atomic<int> expiries{0};
};

TEST(QVTimerTest, ATimerBindsToTheSetOfTheThreadThatFirstStartsIt) {
    qvtest::ScopedTimeSource clock(700);
    std::shared_ptr<QVTimerSet> set = QVTimerSet::PerThreadData().Get();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->SlotCount(), QVTimerSet::kSlots);
    EXPECT_EQ(set->Granularity(), QVTimerSet::kGranularityMs);
    EXPECT_EQ(set->Resolution(), 1u);

    CountingTimer timer;
    EXPECT_FALSE(timer.IsBound());
    EXPECT_EQ(timer.StopTimer(), 0) << "stopping an idle timer is fine";
    ASSERT_EQ(timer.StartTimer(20), 0);
    EXPECT_TRUE(timer.IsBound());
    EXPECT_EQ(timer.GetTimerSet(), set);
    EXPECT_STREQ(timer.Name(), "class QVTimer *");
    EXPECT_EQ(set->TimerCount(), 1);

    clock.Advance(25);
    set->Tick();
    EXPECT_EQ(timer.expiries.load(), 1);
}

TEST(QVTimerTest, AfterItsThreadEndedATimerNeitherStartsNorStops) {
    auto timer = std::make_shared<CountingTimer>(0);
    {
        qvtest::TestWorker worker("timers");
        // The ending thread posts its exit event once its exit callbacks,
        // which take its timers off its wheel, have run; the event list's
        // lock orders that clean-up before the event runs here. Seeing the
        // set's weak reference expire would order nothing.
        bool ended = false;
        auto exitEvent = std::make_shared<QVThread::ExitEvent>(
            &ended, [](void* user, const CountedRef<QVThread>*) { *static_cast<bool*>(user) = true; });
        worker.Thread()->SetExitEvent(exitEvent);
        ASSERT_TRUE(worker.Run([&] { EXPECT_EQ(timer->StartTimer(60000), 0); }));
        ASSERT_EQ(worker.Thread()->Stop(true), 0);
        QVThread* self = QVThread::Current();
        ASSERT_TRUE(qvtest::PumpUntil([&] { self->RunOnce(false, false); }, [&] { return ended; }));
        worker.Thread()->SetExitEvent(nullptr);  // the event's payload refers to the thread
        EXPECT_EQ(timer->GetTimerSet(), nullptr);
        // Off the ended thread's wheel, so this thread may destroy the timer.
        EXPECT_EQ(timer->Owner(), nullptr);
    }
    EXPECT_EQ(timer->StartTimer(10), 1);
    EXPECT_EQ(timer->StopTimer(), 1);
    EXPECT_EQ(timer->expiries.load(), 0);
}

TEST(QVTimerTest, TheLoopWaitsUntilTheNextDueTimerAndNoLonger) {
    // The real clock: the wait's time-out is the only thing that ends it.
    struct Shared {
        std::atomic<bool> fired{false};
        std::atomic<uint32_t> passAtFire{0};
        QVTimedEvent* event = nullptr;
    } shared;
    qvtest::TestWorker worker("waiter");
    uint32_t passAtStart = 0;
    ASSERT_TRUE(worker.Run([&] {
        shared.event = new QVTimedEvent(&shared, [](void* user) {
            auto* s = static_cast<Shared*>(user);
            s->passAtFire = QVThread::Current()->GetPassCount();
            s->fired = true;
        });
        passAtStart = QVThread::Current()->GetPassCount();
        EXPECT_EQ(shared.event->StartTimer(40), 0);
    }));
    ASSERT_TRUE(WaitFor([&] { return shared.fired.load(); }));
    // One pass ends the task, the next waits for the timer and fires it in
    // the same pass (a clock that lags by a millisecond may need one more).
    EXPECT_LE(shared.passAtFire.load() - passAtStart, 3u);
    ASSERT_TRUE(worker.Run([&] { delete shared.event; }));
}

TEST(QVTimerTest, APeriodicTimedEventKeepsFiringOnItsThread) {
    qvtest::TestWorker worker("periodic");
    struct Shared {
        std::atomic<int> fired{0};
        std::atomic<bool> wrongThread{false};
        QV_OS::ThreadId owner = 0;
    } shared;
    QVTimedEvent* event = nullptr;
    ASSERT_TRUE(worker.Run([&] {
        shared.owner = QV_OS::GetCurrentThreadId();
        event = new QVTimedEvent(&shared, [](void* user) {
            auto* s = static_cast<Shared*>(user);
            if (QV_OS::GetCurrentThreadId() != s->owner) s->wrongThread = true;
            ++s->fired;
        }, "periodic", 5);
        event->StartTimer(5);
    }));
    ASSERT_TRUE(WaitFor([&] { return shared.fired.load() >= 5; }));
    EXPECT_FALSE(shared.wrongThread.load());
    ASSERT_TRUE(worker.Run([&] {
        EXPECT_EQ(event->Cancel(), 0);
        delete event;
    }));
}

}  // namespace
