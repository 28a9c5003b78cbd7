/*
 * Drives a timer wheel on a clock that the tests move by hand. A test starts TestTimer nodes,
 * advances the clock and calls Tick; expiries run inside Tick, and each timer notes its count and
 * time and adds its name to a shared journal, whose order is then compared. Small tests pin down
 * single rules, and two random ones check thousands of timers against their due times. The last
 * test is separate and covers the counters of StatGroup and their text output.
 */
#include "Platform/QVCommon/libContainers/TimerWheel.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libContainers/StatGroup.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

// A node on one wheel that notes when it expired.
class TestTimer : public TimerWheelBaseNode {
public:
    // The wheel and the journal are kept as raw pointers and must outlive the timer. The journal
    // may be null; the interval of 0 gives a timer that fires once per start.
    TestTimer(TimerWheel* wheel, std::vector<std::string>* journal, std::string name, int32_t interval = 0)
        : TimerWheelBaseNode(interval), m_wheel(wheel), m_journal(journal), m_name(std::move(name)) {}

    int32_t StartTimer(int32_t milliseconds) override { return m_wheel->StartTimer(this, milliseconds); }
    // A timer that is not pending answers 0 here without asking the wheel, which itself returns 1
    // for a timer on no slot.
    int32_t StopTimer() override { return IsPending() ? m_wheel->StopTimer(this) : 0; }
    // The count and time are set before the callback runs, so a callback can read which expiry it
    // is in.
    void OnExpire() override {
        ++expiries;
        expiredAt = m_wheel->Now();
        if (m_journal != nullptr) m_journal->push_back(m_name);
        if (onExpire) onExpire();
    }

    int expiries = 0;
    uint64_t expiredAt = 0;
    std::function<void()> onExpire;

private:
    TimerWheel* m_wheel;
    std::vector<std::string>* m_journal;
    std::string m_name;
};

// A wheel of 1024 slots of 7 ms on a clock under the test's control.
class TimerWheelTest : public ::testing::Test {
protected:
    // One turn of this wheel is 1024 * 7 = 7168 ms; longer delays have to survive at least one
    // pass over their slot.
    void SetUp() override { ASSERT_EQ(m_wheel.Init(1024, 7), 0); }
    void TearDown() override { m_wheel.Clear(); }
    // Moves the clock on and ticks.
    void AdvanceAndTick(uint32_t milliseconds) {
        // The whole advance is covered by a single tick, however many slots or intervals it spans.
        m_clock.Advance(milliseconds);
        m_wheel.Tick();
    }

    // Declared before the wheel, so the clock is in place first and is destroyed after it.
    qvtest::ScopedTimeSource m_clock{123456};
    TimerWheel m_wheel;
    std::vector<std::string> m_journal;
};

TEST_F(TimerWheelTest, ADelayOfZeroExpiresAtTheNextTickNotWhenStarted) {
    TestTimer timer(&m_wheel, &m_journal, "zero");
    ASSERT_EQ(timer.StartTimer(0), 0);
    EXPECT_TRUE(timer.IsPending());
    EXPECT_EQ(timer.expiries, 0);
    // 0 means due now, while -1 is the answer when nothing is awaited.
    EXPECT_EQ(m_wheel.TimeToNext(), 0);
    m_wheel.Tick();
    EXPECT_EQ(timer.expiries, 1);
    EXPECT_EQ(timer.GetState(), TimerWheelBaseNode::kExpired);
    EXPECT_EQ(m_wheel.TimerCount(), 0);
}

TEST_F(TimerWheelTest, ADelayLongerThanOneTurnWaitsForItsWholeDelay) {
    TestTimer timer(&m_wheel, &m_journal, "long");
    ASSERT_EQ(timer.StartTimer(10000), 0);
    // One turn is 7168 ms: the slot comes round at 10000 - 7168 ms first.
    AdvanceAndTick(10000 - 7168 + 10);
    EXPECT_EQ(timer.expiries, 0);
    // The clock is now at 2842 + 7148 = 9990 ms after the start, 10 ms short of the due time; the
    // next step of 20 ms passes it.
    AdvanceAndTick(7168 - 20);
    EXPECT_EQ(timer.expiries, 0);
    EXPECT_GT(m_wheel.TimeToNext(), 0);
    AdvanceAndTick(20);
    EXPECT_EQ(timer.expiries, 1);
}

TEST_F(TimerWheelTest, APeriodicTimerFiresOncePerTickEvenWhenATickCoversSeveralIntervals) {
    TestTimer timer(&m_wheel, &m_journal, "periodic", 50);
    ASSERT_EQ(timer.StartTimer(50), 0);
    // 220 ms hold four whole intervals of 50 ms, yet the missed ones are not made up for.
    AdvanceAndTick(220);
    EXPECT_EQ(timer.expiries, 1);
    EXPECT_TRUE(timer.IsPending()) << "restarted before its OnExpire";
    AdvanceAndTick(55);
    EXPECT_EQ(timer.expiries, 2);
    AdvanceAndTick(10);
    EXPECT_EQ(timer.expiries, 2);
}

TEST_F(TimerWheelTest, TimersExpireByDueTimeAndEqualDueTimesInStartOrder) {
    TestTimer a(&m_wheel, &m_journal, "a"), b(&m_wheel, &m_journal, "b"), c(&m_wheel, &m_journal, "c"),
        d(&m_wheel, &m_journal, "d"), e(&m_wheel, &m_journal, "e");
    c.StartTimer(30);
    a.StartTimer(20);
    b.StartTimer(20);
    d.StartTimer(24);  // same slot as the 20 ms ones, inserted in the middle
    // Started after d but due before it: start order settles only equal due times, so e is
    // expected ahead of d.
    e.StartTimer(20);
    AdvanceAndTick(100);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"a", "b", "e", "d", "c"}));
}

TEST_F(TimerWheelTest, StoppingTheOnlyTimerLeavesTheNextDueTimeUntilATickReachesIt) {
    TestTimer timer(&m_wheel, &m_journal, "stopped");
    ASSERT_EQ(timer.StartTimer(100), 0);
    EXPECT_EQ(timer.StopTimer(), 0);
    EXPECT_EQ(m_wheel.TimerCount(), 0);
    // Asks the wheel directly, because the timer's own StopTimer would return 0 before reaching
    // it.
    EXPECT_EQ(m_wheel.StopTimer(&timer), 1) << "not on any slot any more";
    m_clock.Advance(40);
    const int32_t left = m_wheel.TimeToNext();
    // 100 - 40 leaves about 60 ms; the window allows for a small rounding difference.
    EXPECT_GE(left, 58);
    EXPECT_LE(left, 61);
    AdvanceAndTick(30);
    EXPECT_GT(m_wheel.TimeToNext(), 0) << "a tick before the due time leaves it";
    // 40 + 30 + 40 = 110 ms have passed, beyond the old due time of 100, so this tick finds no
    // timer left and forgets it.
    AdvanceAndTick(40);
    EXPECT_EQ(m_wheel.TimeToNext(), -1);
    EXPECT_EQ(timer.expiries, 0);
}

TEST_F(TimerWheelTest, InitRejectsBadShapes) {
    TimerWheel wheel;
    EXPECT_EQ(wheel.Init(1025, 7), 1);
    EXPECT_EQ(wheel.Init(0, 7), 1);
    EXPECT_EQ(wheel.Init(16, 0), 1);
    // The smallest shape is valid: a turn lasts 1 ms, so the 5 ms delay below spans several turns
    // of the same slot.
    EXPECT_EQ(wheel.Init(1, 1), 0);
    TestTimer timer(&wheel, &m_journal, "one slot");
    timer.StartTimer(5);
    m_clock.Advance(6);
    wheel.Tick();
    EXPECT_EQ(timer.expiries, 1);
}

TEST_F(TimerWheelTest, NegativeDelaysStartWithOneMillisecond) {
    for (int32_t delay : {-5, -40000}) {
        SCOPED_TRACE(delay);
        TestTimer timer(&m_wheel, &m_journal, "negative");
        ASSERT_EQ(timer.StartTimer(delay), 0);
        EXPECT_LE(m_wheel.TimeToNext(), 1);
        AdvanceAndTick(2);
        EXPECT_EQ(timer.expiries, 1);
    }
}

TEST_F(TimerWheelTest, ATimerRestartedWithZeroFromItsExpiryWaitsForTheNextTick) {
    TestTimer timer(&m_wheel, &m_journal, "again");
    timer.onExpire = [&] {
        // If the wheel ran the restarted timer again within the same tick, the count would reach 3
        // after the first Tick instead of 1. The limit keeps such a loop finite.
        if (timer.expiries < 3) timer.StartTimer(0);
    };
    timer.StartTimer(0);
    m_wheel.Tick();
    EXPECT_EQ(timer.expiries, 1);
    m_wheel.Tick();
    EXPECT_EQ(timer.expiries, 2);
}

TEST_F(TimerWheelTest, ExpiryMayStopStartOrDestroyOtherTimersOfTheSameSlot) {
    // Held by pointer so that the killer's callback can destroy it in the middle of a tick.
    auto victim = std::make_unique<TestTimer>(&m_wheel, &m_journal, "victim");
    TestTimer moved(&m_wheel, &m_journal, "moved");
    TestTimer killer(&m_wheel, &m_journal, "killer");
    killer.onExpire = [&] {
        victim.reset();
        // Restarts a timer that is still pending and due in this same tick; it must move to its
        // new due time and not expire now.
        moved.StartTimer(1000);
    };
    // Started first, so among equal due times its callback runs before the other two expire.
    killer.StartTimer(10);
    victim->StartTimer(10);
    moved.StartTimer(10);
    AdvanceAndTick(20);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"killer"}));
    EXPECT_EQ(m_wheel.TimerCount(), 1);
    AdvanceAndTick(1000);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"killer", "moved"}));
}

TEST_F(TimerWheelTest, ADestroyedPendingTimerLeavesTheWheel) {
    auto timer = std::make_unique<TestTimer>(&m_wheel, &m_journal, "gone");
    timer->StartTimer(50);
    EXPECT_EQ(m_wheel.TimerCount(), 1);
    timer.reset();
    EXPECT_EQ(m_wheel.TimerCount(), 0);
    AdvanceAndTick(100);
    EXPECT_TRUE(m_journal.empty());
}

TEST_F(TimerWheelTest, ClearTakesTimersOffAndTheyKeepTheirState) {
    TestTimer timer(&m_wheel, &m_journal, "kept");
    timer.StartTimer(50);
    m_wheel.Clear();
    EXPECT_EQ(timer.Owner(), nullptr);
    // The state stays pending although the timer has no owner, so the state alone does not tell
    // whether a timer is on a wheel.
    EXPECT_EQ(timer.GetState(), TimerWheelBaseNode::kPending);
    EXPECT_EQ(m_wheel.TimerCount(), 0);
    EXPECT_EQ(m_wheel.TimeToNext(), -1);
    ASSERT_EQ(m_wheel.Init(1024, 7), 0);
}

// Many timers with random delays over several turns, ticked at random steps:
// each expires once, never before its due time and at the first tick after it.
TEST_F(TimerWheelTest, RandomTimersEachExpireOnceAtTheFirstTickAfterTheirDueTime) {
    // The fixed seed repeats the same draws from run to run, so a failure can be reproduced.
    std::mt19937 random(20240611);
    // 30000 ms is a little over four turns of 7168 ms.
    std::uniform_int_distribution<int32_t> delays(0, 30000);
    std::uniform_int_distribution<uint32_t> steps(1, 400);
    constexpr int kTimers = 3000;
    std::vector<std::unique_ptr<TestTimer>> timers;
    std::vector<uint64_t> due;
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_unique<TestTimer>(&m_wheel, nullptr, ""));
        const int32_t delay = delays(random);
        timers.back()->StartTimer(delay);
        due.push_back(timers.back()->DueTime());
        // Moves the clock 30 times in all without a tick, so the start times differ as well as the
        // delays.
        if (i % 100 == 0) m_clock.Advance(1);
    }
    uint64_t previousTick = m_wheel.Now();
    while (m_wheel.TimerCount() > 0) {
        const uint32_t step = steps(random);
        AdvanceAndTick(step);
        const uint64_t now = m_wheel.Now();
        for (int i = 0; i < kTimers; ++i) {
            TestTimer& t = *timers[static_cast<size_t>(i)];
            // Looks at the timers that expired in this very tick: their due time must lie after
            // the previous tick and no later than this one.
            if (t.expiries == 1 && t.expiredAt == now) {
                EXPECT_LE(due[static_cast<size_t>(i)], now) << "timer " << i << " expired early";
                EXPECT_GT(due[static_cast<size_t>(i)], previousTick) << "timer " << i << " expired late";
            } else if (t.expiries == 0) {
                EXPECT_GT(due[static_cast<size_t>(i)], now) << "timer " << i << " missed";
            }
        }
        previousTick = now;
        // Stops the test if a timer never leaves the wheel. The latest due time is about 123456 +
        // 30 + 30000 = 153486, well below the bound.
        ASSERT_LT(now, 200000u);
    }
    for (const auto& t : timers) EXPECT_EQ(t->expiries, 1);
    if (HasFailure()) m_wheel.Dump(true);
}

// 3000 timers with random delays over 30 s, many sharing a due time and
// many sharing a slot across turns, ticked at random steps: every timer
// expires once, at the first tick at or after its due time, and all of them
// in due order, equal due times in start order.
TEST_F(TimerWheelTest, RandomTimersExpireOnceInDueOrderAndEqualDueTimesInStartOrder) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> delays(0, 30000);
    std::uniform_int_distribution<uint32_t> steps(1, 40);
    constexpr size_t kTimers = 3000;
    std::vector<size_t> order;  // indices in the order they expired
    std::vector<std::unique_ptr<TestTimer>> timers;
    std::vector<uint64_t> due;
    // 0 stands for not reached yet; the clock starts far above it, so no tick time can be mistaken
    // for it.
    std::vector<uint64_t> firstTickAtOrAfterDue(kTimers, 0);
    for (size_t i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_unique<TestTimer>(&m_wheel, nullptr, ""));
        // The index is captured by value, so each callback keeps its own, while all of them append
        // to the one shared vector.
        timers.back()->onExpire = [&order, i] { order.push_back(i); };
        // Every third delay repeats the one before, so that equal due times abound.
        const int32_t delay = i % 3 == 2 ? static_cast<int32_t>(due.back() - m_wheel.Now()) : delays(random);
        // The clock stands still in this loop, so due minus now is the previous timer's delay
        // again: timer 2 falls due together with timer 1. The index is at least 2 in that case, so
        // there is a previous entry.
        ASSERT_EQ(timers.back()->StartTimer(delay), 0);
        due.push_back(timers.back()->DueTime());
    }
    while (m_wheel.TimerCount() > 0) {
        AdvanceAndTick(steps(random));
        const uint64_t now = m_wheel.Now();
        for (size_t i = 0; i < kTimers; ++i) {
            // Works out the expected expiry time from the due times alone, to be compared with
            // what each timer noted.
            if (firstTickAtOrAfterDue[i] == 0 && due[i] <= now) firstTickAtOrAfterDue[i] = now;
        }
        ASSERT_LT(now, 200000u);
    }
    // Must hold before the loops below index the vector up to the timer count.
    ASSERT_EQ(order.size(), kTimers);
    for (size_t i = 0; i < kTimers; ++i) {
        EXPECT_EQ(timers[i]->expiries, 1) << "timer " << i;
        EXPECT_EQ(timers[i]->expiredAt, firstTickAtOrAfterDue[i]) << "timer " << i;
    }
    for (size_t k = 1; k < kTimers; ++k) {
        const size_t before = order[k - 1];
        const size_t after = order[k];
        // Timers were started in index order, so the smaller index has to come first when due
        // times are equal.
        ASSERT_TRUE(due[before] < due[after] || (due[before] == due[after] && before < after))
            << "timer " << before << " (due " << due[before] << ") expired before timer " << after << " (due "
            << due[after] << ")";
    }
}

TEST_F(TimerWheelTest, TimeToNextFollowsTheEarliestTimer) {
    TestTimer late(&m_wheel, &m_journal, "late"), early(&m_wheel, &m_journal, "early");
    late.StartTimer(9000);
    EXPECT_EQ(m_wheel.TimeToNext(), 9000);
    early.StartTimer(70);
    EXPECT_EQ(m_wheel.TimeToNext(), 70);
    // A second way of finding the next due time has to agree with the first.
    EXPECT_EQ(m_wheel.TimeToNextByScan(), 70);
    AdvanceAndTick(70);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"early"}));
    const int32_t left = m_wheel.TimeToNext();
    // 9000 - 70 leaves 8930 ms, give or take one.
    EXPECT_GE(left, 8929);
    EXPECT_LE(left, 8931);
}

TEST(StatGroupTest, CountersAddRaiseAndDumpTwoToALine) {
    const char* names[] = {"First", "Second", "Third"};
    StatGroup group(3, names);
    group.Add(0, 5);
    group.Add(0, 2);
    group.Max(1, 9);
    // A smaller value does not lower the counter: it stays at 9.
    group.Max(1, 4);
    group.Add(7, 1);  // out of range: ignored
    EXPECT_EQ(group.Get(0), 7u);
    EXPECT_EQ(group.Get(1), 9u);
    EXPECT_EQ(group.Get(7), 0u);
    char expected[512];
    // The title is indented by the given 2 and the rows by 4. Two counters share a row, and the
    // odd third one stands alone, its value still padded to 12.
    std::snprintf(expected, sizeof expected, "%*sStatGroup:\n%*s%-30s: %-12u  %-30s: %u\n%*s%-30s: %-12u\n", 2, "", 4,
                  "", "First", 7u, "Second", 9u, 4, "", "Third", 0u);
    EXPECT_EQ(group.FormatDump(2), expected);
    std::string line;
    // A single counter uses narrower name columns than the dump, and the padding after the value
    // is part of the result.
    group.Format(1, line);
    EXPECT_EQ(line, "Second              : 9                   ");
    group.Reset();
    EXPECT_EQ(group.Get(0), 0u);
}

}  // namespace
