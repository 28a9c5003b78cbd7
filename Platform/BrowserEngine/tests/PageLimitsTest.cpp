/*
 * Checks the limits on what a page can ask for: a queue bounded in messages and bytes, a counter
 * that reports a burst of drops once it has gone quiet, and a pace for popups. Times are passed in
 * as arguments, so no test has to sleep.
 */
#include "Platform/BrowserEngine/PageLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvbrowser {
namespace {

using namespace std::chrono_literals;
using Clock = BurstCounter::Clock;

TEST(PageMessageQueueTest, BoundedInMessagesAndBytesRunInSlices) {
    PageMessageQueue queue;
    queue.SetBounds(100, 1000);
    std::vector<int> ran;
    bool first = false;
    int pushed = 0;
    // 150 messages of 5 bytes: the count bound holds 100.
    for (int i = 0; i < 150; ++i) {
        if (queue.Push([&ran, i] { ran.push_back(i); }, 5, &first)) {
            // `first` is true only for a message that finds the queue empty.
            EXPECT_EQ(first, pushed == 0) << i;
            ++pushed;
        }
    }
    EXPECT_EQ(pushed, 100);
    EXPECT_EQ(queue.Drops().TakeAll(), 50u);
    // A slice at a time, in arrival order.
    EXPECT_TRUE(queue.RunSlice());
    // True means that messages are left. Two slices empty the queue of 100, so kSlice must lie
    // between 50 and 99.
    EXPECT_EQ(ran.size(), PageMessageQueue::kSlice);
    EXPECT_FALSE(queue.RunSlice());
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);

    // The byte bound: 400 + 400 fit, the next 400 does not; a message
    // larger than the whole bound never fits.
    EXPECT_TRUE(queue.Push([] {}, 400, &first));
    EXPECT_TRUE(first);
    EXPECT_TRUE(queue.Push([] {}, 400, &first));
    EXPECT_FALSE(queue.Push([] {}, 400, &first));
    EXPECT_TRUE(queue.Push([] {}, 200, &first));
    // 400 + 400 + 200 fill the 1000 bytes exactly, so not even one more byte fits.
    EXPECT_FALSE(queue.Push([] {}, 1, &first));
    EXPECT_FALSE(queue.RunSlice());
    EXPECT_FALSE(queue.Push([] {}, 1001, &first));
    EXPECT_TRUE(queue.Push([] {}, 1000, &first));  // room again once drained
    EXPECT_EQ(queue.Drops().TakeAll(), 3u);
}

TEST(BurstCounterTest, ABurstIsTakenOnceAfterItsQuietTime) {
    BurstCounter counter(1000ms);
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(counter.TakeEnded(t0), 0u);
    for (int i = 0; i < 3; ++i) counter.Count(t0 + std::chrono::milliseconds(i * 400));
    EXPECT_EQ(counter.TakeEnded(t0 + 1500ms), 0u) << "the last drop was 700 ms before";
    // The last drop was at 800 ms, so exactly 1000 ms of quiet is enough.
    EXPECT_EQ(counter.TakeEnded(t0 + 1800ms), 3u);
    EXPECT_EQ(counter.TakeEnded(t0 + 5000ms), 0u);
    counter.Count(t0 + 6000ms);
    EXPECT_EQ(counter.TakeAll(), 1u);
}

TEST(PopupPaceTest, OnlyGesturesAndOneASecond) {
    PopupPace pace(1000ms);
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(pace.Allow(false, t0));
    // The refusal just before did not use up the second.
    EXPECT_TRUE(pace.Allow(true, t0));
    EXPECT_FALSE(pace.Allow(true, t0 + 999ms));
    EXPECT_FALSE(pace.Allow(false, t0 + 2000ms));
    EXPECT_TRUE(pace.Allow(true, t0 + 2000ms));
    EXPECT_EQ(pace.Drops().TakeAll(), 3u);
}

}  // namespace
}  // namespace qvbrowser
