/*
 * Runs FTList, a timer list whose entries share one period, against a simulated clock and compares
 * the exact times at which callbacks ran. Entries wait in start order, and each one stores its
 * delay relative to the entry before it, so stopping an entry or changing the period must keep the
 * others' due times right. A Recorder owns an entry and notes the clock at each expiry. The last
 * test looks at the session timer lists of the current thread and their periods.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/FTList.h"
#include "Platform/QVNetwork/libSession/tests/SessionTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

using sessiontest::AdvanceBy;

// An entry that records the clock at each expiry.
struct Recorder {
    explicit Recorder(bool restart = false) : restartItself(restart) {}
    void OnExpire() {
        times.push_back(QV_OS::TimeGetTime());
        // Restarts from inside the callback, which the list has to allow while it is handling
        // expiries. Without a list set, the recorder only notes the time.
        if (restartItself && list != nullptr) list->Start(entry);
    }
    std::vector<uint32_t> times;
    bool restartItself;
    FTList* list = nullptr;
    // Stores this recorder's address, so the recorder must not move while its entry is in use.
    FTList::Entry entry{this, QVCallbackEvent::Method<&Recorder::OnExpire>};
};

class FTListTest : public ::testing::Test {
protected:
    // Time starts at 50000, so an entry started at once with period 10000 is due at 60000.
    qvtest::ScopedTimeSource clock{50000};
};

TEST_F(FTListTest, EntriesStartedThreeSecondsApartExpireThreeSecondsApart) {
    FTList list(10000);
    Recorder first;
    Recorder second;
    ASSERT_EQ(list.Start(first.entry), 0);
    AdvanceBy(clock, 3000, 100);
    ASSERT_EQ(list.Start(second.entry), 0);
    // At 53000 the first entry has 7000 left and the second waits 3000 more after it; together
    // that is the full period.
    EXPECT_EQ(list.PendingSum(), 10000u);
    EXPECT_EQ(second.entry.Delay(), 3000u);
    AdvanceBy(clock, 20000, 100);
    EXPECT_EQ(first.times, std::vector<uint32_t>({60000}));
    EXPECT_EQ(second.times, std::vector<uint32_t>({63000}));
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.PendingSum(), 0u);
}

TEST_F(FTListTest, StoppingTheFirstDoesNotDelayTheSecond) {
    FTList list(10000);
    Recorder first;
    Recorder second;
    list.Start(first.entry);
    AdvanceBy(clock, 3000, 100);
    list.Start(second.entry);
    AdvanceBy(clock, 2000, 100);
    // At 55000 the first entry still has 5000 to run. That rest must pass to the second, whose own
    // delay is 3000: 55000 + 8000 gives 63000.
    EXPECT_EQ(list.Stop(first.entry), 0);
    EXPECT_FALSE(first.entry.IsActive());
    // Stopping an entry that is no longer active does no harm and returns 1.
    EXPECT_EQ(list.Stop(first.entry), 1);
    AdvanceBy(clock, 20000, 100);
    EXPECT_TRUE(first.times.empty());
    EXPECT_EQ(second.times, std::vector<uint32_t>({63000}));
}

TEST_F(FTListTest, AShortenedPeriodLeavesNothingWaitingBeyondIt) {
    FTList list(10000);
    Recorder first;
    Recorder second;
    Recorder third;
    list.Start(first.entry);   // due at 60000
    AdvanceBy(clock, 2000, 100);
    list.Start(second.entry);  // due at 62000
    AdvanceBy(clock, 1000, 100);
    list.Start(third.entry);   // due at 63000
    AdvanceBy(clock, 3000, 100);
    list.SetPeriod(3000);      // at 56000: nothing may wait past 59000
    // The entries had 4000, 6000 and 7000 left. Each wait is cut to 3000, so the sum falls from
    // 7000 to 3000 and all three expire together at 59000.
    EXPECT_EQ(list.PendingSum(), 3000u);
    AdvanceBy(clock, 10000, 100);
    EXPECT_EQ(first.times, std::vector<uint32_t>({59000}));
    EXPECT_EQ(second.times, std::vector<uint32_t>({59000}));
    EXPECT_EQ(third.times, std::vector<uint32_t>({59000}));
    // Later starts take the new period.
    list.Start(first.entry);
    AdvanceBy(clock, 5000, 100);
    // The restart happened at 66000, so the new period of 3000 gives 69000.
    EXPECT_EQ(first.times, std::vector<uint32_t>({59000, 69000}));
}

TEST_F(FTListTest, ALongerPeriodAppliesToLaterStartsOnly) {
    FTList list(4000);
    Recorder first;
    Recorder second;
    list.Start(first.entry);
    list.SetPeriod(8000);
    // Both entries start at 50000, but the first keeps its 4000 and the second takes 8000. The
    // list stays in due order because the longer wait is queued last.
    list.Start(second.entry);
    AdvanceBy(clock, 10000, 100);
    EXPECT_EQ(first.times, std::vector<uint32_t>({54000}));
    EXPECT_EQ(second.times, std::vector<uint32_t>({58000}));
}

TEST_F(FTListTest, AStartOnAListThatIsNotRunningReportsOne) {
    FTList list(1000);
    Recorder waiting;
    list.Start(waiting.entry);
    // Takes the waiting entry off the list without running its callback, as the empty times below
    // show.
    list.Shutdown();
    EXPECT_FALSE(list.IsRunning());
    EXPECT_FALSE(waiting.entry.IsActive());
    Recorder late;
    EXPECT_EQ(list.Start(late.entry), 1);
    EXPECT_FALSE(late.entry.IsActive());
    AdvanceBy(clock, 3000, 100);
    EXPECT_TRUE(waiting.times.empty());
    EXPECT_TRUE(late.times.empty());
}

TEST_F(FTListTest, CallbacksThatRestartThemselvesKeepThePeriodAndRepeatEntriesRequeue) {
    FTList list(1000);
    Recorder restarting(true);
    restarting.list = &list;
    Recorder repeating;
    // Replaces the callback set up by the constructor; the final true makes the entry repeat, so
    // the list queues it again without help from the callback.
    repeating.entry.Set(&repeating, QVCallbackEvent::Method<&Recorder::OnExpire>, true);
    list.Start(restarting.entry);
    AdvanceBy(clock, 500, 100);
    list.Start(repeating.entry);
    AdvanceBy(clock, 3000, 100);
    // Each new wait counts from the last expiry, so no drift builds up. The repeating entry,
    // started at 50500, keeps its offset of 500.
    EXPECT_EQ(restarting.times, std::vector<uint32_t>({51000, 52000, 53000}));
    EXPECT_EQ(repeating.times, std::vector<uint32_t>({51500, 52500, 53500}));
}

TEST_F(FTListTest, AnEntryStartedOnAnotherListLeavesTheFirstAndACallbackMayStopAnotherDueEntry) {
    FTList shortList(1000);
    FTList longList(5000);
    Recorder moved;
    shortList.Start(moved.entry);
    // An entry can wait on one list at a time, so this start also takes it off shortList.
    longList.Start(moved.entry);
    EXPECT_EQ(shortList.Count(), 0u);
    EXPECT_EQ(moved.entry.List(), &longList);

    // Two entries due in the same expiry: the first stops the second.
    struct Stopper {
        void OnExpire() {
            ++runs;
            // The victim was started second with the same due time, 51000, so it is still waiting
            // for its turn when this runs. The list must not call it afterwards.
            victim->Stop();
        }
        int runs = 0;
        FTList::Entry* victim = nullptr;
        FTList::Entry entry{this, QVCallbackEvent::Method<&Stopper::OnExpire>};
    } stopper;
    Recorder victim;
    stopper.victim = &victim.entry;
    shortList.Start(stopper.entry);
    shortList.Start(victim.entry);
    AdvanceBy(clock, 6000, 1000);
    EXPECT_EQ(stopper.runs, 1);
    EXPECT_TRUE(victim.times.empty());
    EXPECT_EQ(moved.times, std::vector<uint32_t>({55000}));
}

// Uses no simulated clock, since it compares periods and identity and waits for no expiry.
TEST(SessionTimerLists, EachThreadHasItsListsWithThePeriodsOfTheSessions) {
    auto timers = SessionTimers::Current();
    ASSERT_TRUE(timers);
    // Repeated calls on one thread must give the same object, or entries of one thread would be
    // spread over several lists.
    EXPECT_EQ(timers.get(), SessionTimers::Current().get());
    EXPECT_EQ(timers->watchdog.Period(), 25000u);
    EXPECT_EQ(timers->ping.Period(), 10000u);
    EXPECT_EQ(timers->probe.Period(), 4000u);
    EXPECT_EQ(timers->connecting.Period(), 5000u);
    auto remote = RemoteSessionTimers::Current();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->report.Period(), 60000u);
    EXPECT_EQ(remote->periodic.Period(), 10000u);
    EXPECT_EQ(remote->shortList.Period(), 2000u);
    EXPECT_TRUE(remote->report.IsRunning());
}

}  // namespace
