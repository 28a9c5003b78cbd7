/*
 * Checks how events get from a post to their callback: queued on the list of the thread they are
 * bound to, run by that thread's next pass, or fired at once when direct. The EventTest cases bind
 * events to the test's own thread and call Pass by hand, so they can look at the queue and the
 * wake handle between passes. The EventThreadsTest cases use worker threads with a running loop,
 * and cover wake-ups, posting order and what is left of an event once its thread has ended.
 */
#include "Platform/QVCommon/libKal/QVEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libContainers/StatGroup.h"
#include "Platform/QVCommon/libKal/QVEventList.h"
#include "Platform/QVCommon/libKal/QVIOHandler.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libKal/QVTimedEvent.h"
#include "Platform/QVCommon/libKal/tests/TestWorker.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::WaitFor;

// Events bound to the test's own thread, pumped one pass at a time.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_thread = QVThread::Current();
        ASSERT_NE(m_thread, nullptr);
        m_list = QVEventList::PerThreadData().Get();
        ASSERT_TRUE(m_list);
    }
    void Pass() { ASSERT_EQ(m_thread->RunOnce(false, false), 0); }
    // True while another thread's signal waits in the list's wake handle.
    bool WakeSignalled() const {
        // A zero timeout makes poll return at once, and nothing is read, so looking leaves the
        // signal in place.
        pollfd wake{m_list->WakeHandle().GetHandle(), POLLIN, 0};
        return poll(&wake, 1, 0) == 1;
    }

    QVThread* m_thread = nullptr;
    // Held by the fixture so that tests can read the queue's length and the wake handle directly.
    std::shared_ptr<QVEventList> m_list;
};

void Count(void* counter) { ++*static_cast<int*>(counter); }

TEST_F(EventTest, AnEventPostedTwiceBeforeThePassFiresOnce) {
    int fired = 0;
    QVCallbackEvent event(&fired, &Count);
    StatGroup& stats = QVEventList::Statistics();
    // Other tests may have added to this counter already, so the check below is against its value
    // here, not against zero.
    const uint32_t duplicates = stats.Get(QVEventList::kDuplicates);

    EXPECT_EQ(event.Post(), 0);
    EXPECT_EQ(event.Post(), 0);
    EXPECT_TRUE(event.IsQueued());
    EXPECT_EQ(stats.Get(QVEventList::kDuplicates), duplicates + 1);
    EXPECT_EQ(fired, 0) << "a queued event never fires inside Post";
    Pass();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(event.IsQueued());
    Pass();
    EXPECT_EQ(fired, 1);
}

TEST_F(EventTest, AnEventPostedWhileTheListRunsWaitsForTheNextPass) {
    struct Self {
        QVCallbackEvent* event = nullptr;
        int fired = 0;
    } self;
    QVCallbackEvent event(&self, [](void* user) {
        auto* s = static_cast<Self*>(user);
        ++s->fired;
        s->event->Post();
    });
    // The callback posts through this pointer, so it has to be set before the first post.
    self.event = &event;
    event.Post();
    Pass();
    EXPECT_EQ(self.fired, 1) << "the repost is not run by the call that is processing";
    Pass();
    EXPECT_EQ(self.fired, 2);
    // The second run queued the event once more; without the cancel the third pass would make the
    // count 3.
    event.Cancel();
    Pass();
    EXPECT_EQ(self.fired, 2);
}

// A readable eventfd on the thread's own demultiplexer; counts its dispatches.
class CountingHandle : public QVIOHandler {
public:
    CountingHandle() { SetHandleAndMask(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), kEvent); }
    ~CountingHandle() override {
        // This class made the descriptor and closes it itself; the number is taken first, and the
        // handler is closed before the descriptor.
        const int handle = GetHandle();
        Close(0);
        close(handle);
    }
    bool IsPlainHandle() const override { return true; }
    int32_t OnEvent(uint32_t) override {
        // Reading sets the eventfd's count back to zero. Otherwise the handle would stay readable
        // and be dispatched again without a new write.
        uint64_t count;
        (void)!read(GetHandle(), &count, sizeof count);
        ++dispatched;
        return 0;
    }
    int dispatched = 0;
};

// A step that posts itself again each time it runs: a thread that always
// has work of its own.
struct EndlessSteps {
    void Step() {
        ++fired;
        // Posted from inside its own callback, so it lands in the next pass and the thread never
        // runs out of queued events.
        event.Post();
    }
    QVCallbackEvent event{this, QVCallbackEvent::Method<&EndlessSteps::Step>};
    int fired = 0;
};

TEST_F(EventTest, AThreadThatPostsToItselfEveryPassStillHandlesItsInput) {
    CountingHandle handle;
    ASSERT_EQ(handle.Register(), 0);
    EndlessSteps self;
    QVCallbackEvent& event = self.event;
    // Passes that find events queued run them without polling, but only a
    // few in a row: the ready handle is dispatched within nine passes.
    for (int round = 0; round < 3; ++round) {
        // From the second round on, the event is still queued from its last step, and this post
        // merges with that one.
        event.Post();
        const uint64_t one = 1;
        ASSERT_EQ(write(handle.GetHandle(), &one, sizeof one), 8);
        const int firedBefore = self.fired;
        int passes = 0;
        // The limit of 100 turns a handle that is never dispatched into a failed check instead of
        // an endless loop.
        while (handle.dispatched == round && passes < 100) {
            Pass();
            ++passes;
        }
        EXPECT_EQ(handle.dispatched, round + 1) << "round " << round;
        EXPECT_LE(passes, 9) << "round " << round;
        // The pass that polls and dispatches the handle must run the queued step too, so steps and
        // passes stay equal.
        EXPECT_EQ(self.fired - firedBefore, passes) << "every pass ran the step, round " << round;
    }
    event.Cancel();
}

TEST_F(EventTest, AQuietPostFromAnotherThreadWakesNothingUntilALoudPostOfTheSameEvent) {
    int fired = 0;
    QVCallbackEvent event(&fired, &Count);
    Pass();  // takes any earlier signal
    ASSERT_FALSE(WakeSignalled());
    struct Case {
        const char* posts;  // 'q' quiet, 'l' loud, from another thread in turn
        bool signalled;
    };
    // A loud post signals even when a quiet one has queued the event already ("ql"), and a quiet
    // one after it takes nothing back ("lq", "qlq"). Only the cases with no loud post leave the
    // handle silent.
    for (const Case& c : {Case{"q", false}, Case{"qq", false}, Case{"ql", true}, Case{"lq", true}, Case{"l", true},
                          Case{"qlq", true}}) {
        // The posts come from another thread because a post from the list's own thread doesn't
        // signal the wake handle at all.
        std::thread poster([&] {
            for (const char* p = c.posts; *p != '\0'; ++p) EXPECT_EQ(*p == 'q' ? event.PostQuietly() : event.Post(), 0);
        });
        // After the join all posts of the case are done, so the queue and the handle can be
        // checked without a race.
        poster.join();
        EXPECT_TRUE(event.IsQueued()) << c.posts;
        EXPECT_EQ(WakeSignalled(), c.signalled) << c.posts;
        fired = 0;
        // A pass that finds events queued can run them without polling, so the wake signal may
        // outlast it; the empty pass below polls and takes it.
        Pass();
        EXPECT_EQ(fired, 1) << c.posts << ": queued once, run in the next pass";
        Pass();  // takes the signal
        EXPECT_FALSE(WakeSignalled()) << c.posts << ": one signal per queued event";
    }
}

// A wake that a poster puts off until its own next wait.
struct PutOffWake {
    // Run by the poster's wait as its hook. It turns the earlier quiet post into a signal if the
    // event is still queued without one.
    static void Pay(void* user) {
        auto* self = static_cast<PutOffWake*>(user);
        ++self->paid;
        EXPECT_EQ(self->event->WakeIfQuiet(), 0);
    }
    QVEvent* event = nullptr;
    int paid = 0;
};

TEST_F(EventTest, AWakePutOffUntilThePostersNextWaitArrivesThenAndOnlyOnce) {
    int fired = 0;
    QVCallbackEvent event(&fired, &Count);
    Pass();
    ASSERT_FALSE(WakeSignalled());
    PutOffWake owed{&event};
    bool signalledBeforeItsWait = true;
    std::thread poster([&] {
        // Queues the event on the test thread's list but leaves its wake handle alone; the hook
        // set next owes the wake.
        EXPECT_EQ(event.PostQuietly(), 0);
        EXPECT_TRUE(QV_OS::SetBeforeWait(&PutOffWake::Pay, &owed));
        EXPECT_TRUE(QV_OS::SetBeforeWait(&PutOffWake::Pay, &owed)) << "the same hook again";
        // The same function with another user pointer counts as a different hook, and is refused
        // while the first is still set.
        EXPECT_FALSE(QV_OS::SetBeforeWait(&PutOffWake::Pay, nullptr)) << "one hook per thread";
        // Sampled on the poster between its post and its first wait, the only time that shows the
        // wake was really put off.
        signalledBeforeItsWait = WakeSignalled();
        QVThread* self = QVThread::Current();
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(self->WaitForWork(1), 0);
        // The hook is used up by the first wait. This second one must not pay again, which the
        // count of 1 below checks.
        EXPECT_EQ(self->WaitForWork(1), 0);
    });
    poster.join();
    EXPECT_FALSE(signalledBeforeItsWait);
    EXPECT_EQ(owed.paid, 1);
    EXPECT_TRUE(WakeSignalled());
    Pass();
    EXPECT_EQ(fired, 1);
    Pass();  // takes the signal
    ASSERT_FALSE(WakeSignalled());

    // A wake paid after the owner ran the event neither signals nor queues it;
    // nor does one for an event queued with its wake already.
    std::thread late([&] { EXPECT_EQ(event.WakeIfQuiet(), 0); });
    late.join();
    EXPECT_FALSE(event.IsQueued());
    EXPECT_FALSE(WakeSignalled());
    std::thread loud([&] {
        EXPECT_EQ(event.Post(), 0);
        EXPECT_EQ(event.WakeIfQuiet(), 0);
    });
    loud.join();
    // One pass to run the event and one to take its signal.
    Pass();
    Pass();
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(WakeSignalled()) << "one signal for the loud post, none for the wake after it";
}

TEST_F(EventTest, ADirectEventFiresOnThePostingThreadBeforePostReturns) {
    std::atomic<QV_OS::ThreadId> firedOn{0};
    // The callback stores the id of the thread it runs on. The test thread runs no pass here, so a
    // match with the poster's id means that Post itself made the call.
    QVCallbackEvent event(
        &firedOn, [](void* user) { *static_cast<std::atomic<QV_OS::ThreadId>*>(user) = QV_OS::GetCurrentThreadId(); },
        nullptr, QVEvent::kDirect);
    QV_OS::ThreadId poster = 0;
    bool firedBeforeReturn = false;
    std::thread other([&] {
        poster = QV_OS::GetCurrentThreadId();
        EXPECT_EQ(event.Post(), 0);
        // Read on the posting thread right after Post returns, so a callback that came later would
        // leave this false.
        firedBeforeReturn = firedOn.load() == poster;
    });
    other.join();
    EXPECT_TRUE(firedBeforeReturn);
    EXPECT_FALSE(event.IsQueued());
}

struct Step {
    int value = 0;
};

TEST_F(EventTest, PayloadEventsPostedAsCopiesDeliverEveryPayloadInOrder) {
    std::vector<int> seen;
    QVPayloadEvent<Step> event(&seen, [](void* user, const Step* step) {
        static_cast<std::vector<int>*>(user)->push_back(step->value);
    }, QVEvent::kQueuedCopies);
    // Each post queues a copy with its own payload, so three posts make three entries and none is
    // merged.
    for (int value : {1, 2, 3}) EXPECT_EQ(event.Post(Step{value}), 0);
    EXPECT_FALSE(event.IsQueued()) << "the template itself is never queued";
    EXPECT_EQ(m_list->QueuedCount(), 3u);
    Pass();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(m_list->QueuedCount(), 0u);
}

TEST_F(EventTest, PayloadEventsPostedInPlaceCoalesceToTheNewestPayload) {
    std::vector<int> seen;
    QVPayloadEvent<Step> event(&seen, [](void* user, const Step* step) {
        static_cast<std::vector<int>*>(user)->push_back(step->value);
    });
    event.Post(Step{1});
    // The event is queued already, so this post only replaces the payload: 1 is lost and the one
    // run sees 2.
    event.Post(Step{2});
    Pass();
    EXPECT_EQ(seen, (std::vector<int>{2}));
    event.Post(Step{3});
    Pass();
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

TEST_F(EventTest, APayloadPostedWhileItsEventFiresGoesToTheOtherBuffer) {
    struct Machine {
        QVPayloadEvent<Step>* event = nullptr;
        std::vector<int> seen;
        void OnStep(const Step& step) {
            // The buffer being read is not the one a post writes now.
            if (step.value == 1) event->Post(Step{2});
            // Read after the nested post: if that post wrote into the buffer being read, the
            // result would be 2, 2 and not 1, 2.
            seen.push_back(step.value);
        }
    } machine;
    QVPayloadEvent<Step> event(&machine, QVPayloadEvent<Step>::Method<&Machine::OnStep>);
    machine.event = &event;
    event.Post(Step{1});
    Pass();
    Pass();
    EXPECT_EQ(machine.seen, (std::vector<int>{1, 2}));
}

TEST_F(EventTest, CallbackEventsCanCallAMemberFunction) {
    struct Session {
        int wakes = 0;
        void OnWake() { ++wakes; }
    } session;
    // Method wraps the member function as a plain callback; the user pointer must then be the
    // object it is called on.
    QVCallbackEvent event(&session, QVCallbackEvent::Method<&Session::OnWake>);
    event.Post();
    Pass();
    EXPECT_EQ(session.wakes, 1);
}

TEST_F(EventTest, AnEventDestroyedWhileQueuedLeavesTheList) {
    int fired = 0;
    auto event = std::make_unique<QVCallbackEvent>(&fired, &Count);
    event->Post();
    EXPECT_EQ(m_list->QueuedCount(), 1u);
    // The destructor has to take the event off the list, or the pass below would run a destroyed
    // event.
    event.reset();
    EXPECT_EQ(m_list->QueuedCount(), 0u);
    Pass();
    EXPECT_EQ(fired, 0);
}

TEST_F(EventTest, CancellingAQueuedTimedEventStopsItsTimerAndItsCallback) {
    qvtest::ScopedTimeSource clock(1000);
    int fired = 0;
    QVTimedEvent event(&fired, &Count, "test timed event", 10);  // periodic
    ASSERT_EQ(event.StartTimer(10), 0);
    clock.Advance(10);
    std::shared_ptr<QVTimerSet> timers = QVTimerSet::PerThreadData().Get();
    // Ticked directly and not through Pass, which would also run the event; this way it stays
    // queued with its timer pending, and Cancel has both to stop.
    timers->Tick();  // expires and posts the event; the timer restarted itself
    EXPECT_TRUE(event.IsQueued());
    EXPECT_TRUE(event.IsPending());
    EXPECT_EQ(event.Cancel(), 0);
    EXPECT_FALSE(event.IsQueued());
    EXPECT_FALSE(event.IsPending());
    // Five more periods of 10, so a timer that survived the cancel would fire in this pass.
    clock.Advance(50);
    Pass();
    EXPECT_EQ(fired, 0);
}

TEST_F(EventTest, ATimedEventPostsItselfWhenDueAndRunsInThatPass) {
    qvtest::ScopedTimeSource clock(5000);
    int fired = 0;
    QVTimedEvent event(&fired, &Count, "due");
    ASSERT_EQ(event.StartTimer(100), 0);
    // The timer is due at 5100. This pass runs at 5090, too early; the next runs at 5105 and must
    // both expire the timer and run the event.
    clock.Advance(90);
    Pass();
    EXPECT_EQ(fired, 0);
    clock.Advance(15);
    Pass();
    EXPECT_EQ(fired, 1) << "timers are ticked before the events of the same pass run";
    clock.Advance(500);
    Pass();
    EXPECT_EQ(fired, 1) << "a one-shot timer fires once";
}

TEST(EventThreadsTest, PostsFromFourThreadsRunOncePerPostInPostingOrder) {
    constexpr int kPosters = 4;
    constexpr int kPostsEach = 1000;
    struct Item {
        int poster = -1;
        int sequence = -1;
    };
    struct Received {
        std::array<std::vector<int>, kPosters> sequences;
        // Atomic because the test thread polls it while the worker counts. The vectors have no
        // such protection, so they are compared only after the total is reached and the worker
        // stopped.
        std::atomic<int> total{0};
    };
    auto received = std::make_shared<Received>();
    qvtest::TestWorker worker("receiver");
    QVPayloadEvent<Item>* event = nullptr;
    ASSERT_TRUE(worker.Run([&] {
        // Made on the worker, which binds it to the worker's list; it is deleted there too. Copies
        // are needed since merged posts would lose items.
        event = new QVPayloadEvent<Item>(received.get(), [](void* user, const Item* item) {
            auto* r = static_cast<Received*>(user);
            r->sequences[static_cast<size_t>(item->poster)].push_back(item->sequence);
            ++r->total;
        }, QVEvent::kQueuedCopies);
    }));

    std::atomic<int> failures{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPostsEach; ++i) {
                if (event->Post(Item{p, i}) != 0) ++failures;
            }
        });
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(failures.load(), 0);

    ASSERT_TRUE(WaitFor([&] { return received->total.load() == kPosters * kPostsEach; }));
    ASSERT_TRUE(worker.Run([&] { delete event; }));
    ASSERT_EQ(worker.Thread()->Stop(true), 0);
    EXPECT_EQ(received->total.load(), kPosters * kPostsEach) << "nothing ran twice";

    std::vector<int> expected(kPostsEach);
    for (int i = 0; i < kPostsEach; ++i) expected[static_cast<size_t>(i)] = i;
    // Order is promised per poster only: each one's numbers must run from 0 to 999, however the
    // four were mixed.
    for (int p = 0; p < kPosters; ++p) EXPECT_EQ(received->sequences[static_cast<size_t>(p)], expected) << "poster " << p;
}

TEST(EventThreadsTest, APostFromAnotherThreadWakesAWorkerBlockedInItsWait) {
    qvtest::TestWorker worker("sleeper");
    // The worker has no timer, so its wait has no time limit: only the post
    // can end it.
    std::atomic<int32_t> timeToNext{0};
    ASSERT_TRUE(worker.Run([&] { timeToNext = QVThread::Current()->GetTimerSet()->TimeToNext(); }));
    EXPECT_EQ(timeToNext.load(), -1);

    std::atomic<bool> ran{false};
    for (int round = 0; round < 20; ++round) {
        // Cleared before the post, since clearing it afterwards could wipe out the worker's write.
        ran = false;
        ASSERT_EQ(worker.Post([&] { ran = true; }), 0);
        ASSERT_TRUE(WaitFor([&] { return ran.load(); })) << "round " << round;
    }
}

TEST(EventThreadsTest, StepsPostedFromTheirOwnThreadSignalNothingAndRunWithoutAWait) {
    qvtest::TestWorker worker("stepper");
    // A chain of steps, each posted by the one before on the worker, whose
    // wait has no time limit: a step that waited for a wake-up would hang.
    struct Steps {
        QVCallbackEvent* event = nullptr;
        std::atomic<int> left{200};
        std::atomic<int> signalled{0};
    } steps;
    const auto step = [](void* user) {
        auto* s = static_cast<Steps*>(user);
        // fetch_sub gives the value before it: the first step sees 200 and the 200th sees 1 and
        // ends the chain. That last step doesn't touch `signalled`, so the count is final once
        // `left` is 0.
        if (s->left.fetch_sub(1) <= 1) return;
        s->event->Post();
        // The handle is checked straight after the post, on the same thread, before the loop could
        // take a signal.
        pollfd wake{QVEventList::PerThreadData().Get()->WakeHandle().GetHandle(), POLLIN, 0};
        if (poll(&wake, 1, 0) != 0) ++s->signalled;
    };
    ASSERT_TRUE(worker.Run([&] {
        steps.event = new QVCallbackEvent(&steps, step);
        steps.event->Post();
    }));
    ASSERT_TRUE(WaitFor([&] { return steps.left.load() <= 0; })) << steps.left.load() << " steps left";
    EXPECT_EQ(steps.signalled.load(), 0) << "a post from the list's own thread signalled its wake handle";
    // `left` reaches 0 while the last step is still running. Deleting on the worker waits for that
    // step to return.
    ASSERT_TRUE(worker.Run([&] { delete steps.event; }));
}

TEST(EventThreadsTest, AnEventQueuedWhenItsThreadEndsIsOffTheListOnceTheListIsSeenGone) {
    int fired = 0;
    std::unique_ptr<QVCallbackEvent> event;
    qvtest::TestWorker worker("ends with a queued event");
    // The ending thread posts its exit event once its exit callbacks, which
    // take its queued events off its list, have run; the event list's lock
    // orders that clean-up before the event runs here. Seeing the list's
    // weak reference expire would order nothing.
    bool ended = false;
    auto exitEvent = std::make_shared<QVThread::ExitEvent>(
        &ended, [](void* user, const CountedRef<QVThread>*) { *static_cast<bool*>(user) = true; });
    worker.Thread()->SetExitEvent(exitEvent);
    ASSERT_TRUE(worker.Run([&] { event = std::make_unique<QVCallbackEvent>(&fired, &Count); }));
    // The post and the stop share one job, so the worker has no pass in between that could run the
    // event.
    ASSERT_EQ(worker.Post([&] {
                  event->Post();  // waits for the next pass, which never comes
                  QVThread::Current()->Stop(false);
              }),
              0);
    QVThread* self = QVThread::Current();
    // The exit event is queued on the test thread's list, so this thread has to run its own passes
    // to receive it.
    ASSERT_TRUE(qvtest::PumpUntil([&] { self->RunOnce(false, false); }, [&] { return ended; }));
    worker.Thread()->SetExitEvent(nullptr);  // the event's payload refers to the thread
    EXPECT_EQ(event->LockList(), nullptr);
    EXPECT_FALSE(event->IsQueued());
    EXPECT_EQ(event->Owner(), nullptr);
    event.reset();  // on this thread, after its own thread ended
    EXPECT_EQ(fired, 0);
}

TEST(EventThreadsTest, PostingAfterTheOwningThreadEndedReturnsOne) {
    std::unique_ptr<QVCallbackEvent> event;
    int fired = 0;
    {
        qvtest::TestWorker worker("short-lived");
        ASSERT_TRUE(worker.Run([&] { event = std::make_unique<QVCallbackEvent>(&fired, &Count); }));
        ASSERT_EQ(event->Post(), 0);
        ASSERT_EQ(worker.Thread()->Stop(true), 0);
        // The event doesn't keep its list alive. Only when LockList gives null is the post below
        // certain to find no owner.
        ASSERT_TRUE(WaitFor([&] { return event->LockList() == nullptr; }));
    }
    EXPECT_EQ(event->Post(), 1);
    QVPayloadEvent<Step> payload(nullptr, nullptr, QVEvent::kQueuedCopies);
    // Bound here, then moved to a thread that ends.
    {
        qvtest::TestWorker worker("rebind");
        // Rebind binds the event to the list of the thread that calls it, so it has to run on the
        // worker.
        ASSERT_TRUE(worker.Run([&] { EXPECT_EQ(payload.Rebind(), 0); }));
        ASSERT_EQ(worker.Thread()->Stop(true), 0);
        ASSERT_TRUE(WaitFor([&] { return payload.LockList() == nullptr; }));
    }
    // The test thread, where the event was first bound, is still running, so a result of 1 also
    // shows that Rebind left no tie to the old list.
    EXPECT_EQ(payload.Post(Step{1}), 1);
}

}  // namespace
