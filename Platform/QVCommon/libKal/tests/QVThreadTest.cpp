/*
 * Drives QVThread objects through real kernel threads and checks what callers see: return codes,
 * states, names, callback order and per-thread clean-up. In the usual path the test thread creates
 * an object, starts it, and lets callbacks on the worker write to atomics or a Journal that the
 * test reads back. A run ends in steps that are visible separately: Stop(true) hands back OnExit's
 * result, the state turns kIdle, and exit callbacks may still be running after that. The tests
 * therefore poll with WaitFor for the exact effect they need instead of relying on Stop's return.
 * Results meant for the test thread's own event loop need that loop pumped by hand.
 */
#include "Platform/QVCommon/libKal/QVThread.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVEventList.h"
#include "Platform/QVCommon/libKal/QVIODemux.h"
#include "Platform/QVCommon/libKal/QVPerThreadData.h"
#include "Platform/QVCommon/libKal/QVTimer.h"
#include "Platform/QVCommon/libKal/tests/TestWorker.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::WaitFor;

// A thread created for one test; its self-reference is dropped at the end.
class TestThread {
public:
    explicit TestThread(QVThread* thread) : m_thread(thread) {}
    ~TestThread() {
        // Stops and waits first, so that a test which left early through a failed ASSERT still has
        // its OnExit finished before its locals go away.
        if (m_thread->GetState() == QVThread::kRunning) m_thread->Stop(true);
        m_thread->StopAndRelease();
    }
    QVThread* operator->() const { return m_thread.Get(); }
    QVThread* get() const { return m_thread.Get(); }

private:
    CountedRef<QVThread> m_thread;
};

// Records what a worker's callbacks did; read after the worker stopped.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    // Returns a copy made under the lock, so a WaitFor condition can poll it while the worker is
    // still adding lines.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

TEST(QVThreadTest, StartReportsOnStartAndStopWithWaitReportsOnExit) {
    struct Results {
        std::atomic<int> starts{0};
        std::atomic<bool> startedOnWorker{false};
    } results;
    auto onStart = [](void* user) -> int32_t {
        auto* r = static_cast<Results*>(user);
        ++r->starts;
        // Evaluated inside the callback because Current() depends on the calling thread; the name
        // check shows that OnStart ran on the new thread and not on the one that called Start.
        r->startedOnWorker = QVThread::Current() != nullptr && QVThread::Current()->GetName() == "worker";
        return 0;
    };
    auto onExit = [](void*) -> int32_t { return 7; };
    TestThread thread(new QVThread("worker", onStart, onExit, &results));

    // Start(true) returns OnStart's result, so OnStart has finished by then and the checks below
    // need no wait.
    EXPECT_EQ(thread->Start(true), 0);
    EXPECT_EQ(results.starts.load(), 1);
    EXPECT_TRUE(results.startedOnWorker.load());
    EXPECT_EQ(thread->GetState(), QVThread::kRunning);
    EXPECT_NE(thread->GetThreadId(), 0u);

    // A running object cannot be started again; no second kernel thread runs.
    const QV_OS::ThreadId id = thread->GetThreadId();
    EXPECT_EQ(thread->Start(true), 1);
    EXPECT_EQ(thread->GetThreadId(), id);
    EXPECT_EQ(results.starts.load(), 1);

    // The 7 comes from onExit, which tells this result apart from the 0 of a plain stop and the 1
    // of a refused one. The state may turn kIdle slightly later, hence the wait that follows.
    EXPECT_EQ(thread->Stop(true), 7);
    EXPECT_TRUE(WaitFor([&] { return thread->GetState() == QVThread::kIdle; }));
    EXPECT_EQ(thread->Stop(true), 1) << "an idle thread cannot be stopped";
}

// Counts entries into Run and then hands over to the base loop, so the thread behaves normally if
// Run is reached.
class CountingRunThread : public QVThread {
public:
    using QVThread::QVThread;
    int32_t Run(void* user) override {
        ++runs;
        return QVThread::Run(user);
    }
    std::atomic<int> runs{0};
};

TEST(QVThreadTest, FailedOnStartSkipsRunButStillCallsOnExit) {
    std::atomic<int> exits{0};
    auto onStart = [](void*) -> int32_t { return 5; };
    auto onExit = [](void* user) -> int32_t {
        ++*static_cast<std::atomic<int>*>(user);
        return 0;
    };
    // The typed pointer is kept for reading runs, which TestThread does not expose; it stays valid
    // as long as the TestThread below holds its reference.
    auto* raw = new CountingRunThread("failing", onStart, onExit, &exits);
    TestThread thread(raw);

    // OnStart's non-zero result is passed through to the waiting starter. The counters are read
    // only after kIdle, when OnExit has had its turn.
    EXPECT_EQ(thread->Start(true), 5);
    EXPECT_TRUE(WaitFor([&] { return thread->GetState() == QVThread::kIdle; }));
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(raw->runs.load(), 0);
    EXPECT_EQ(thread->GetOnStartResult(), 5);
}

TEST(QVThreadTest, StartWithoutWaitReturnsAtOnceAndTheThreadCanBeStartedAgain) {
    std::atomic<int> starts{0};
    auto onStart = [](void* user) -> int32_t {
        ++*static_cast<std::atomic<int>*>(user);
        return 0;
    };
    TestThread thread(new QVThread("again", onStart, nullptr, &starts));
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(thread->Start(false), 0);
        // Both conditions matter: the count proves that this round's OnStart ran (1, then 2), and
        // kRunning that the thread got past starting, so that the Stop below is accepted.
        ASSERT_TRUE(WaitFor([&] { return starts.load() == round && thread->GetState() == QVThread::kRunning; }));
        ASSERT_EQ(thread->Stop(true), 0);
        // The object has to be idle again before the next round, since Start on a running one
        // returns 1 instead of 0.
        ASSERT_TRUE(WaitFor([&] { return thread->GetState() == QVThread::kIdle; }));
    }
}

TEST(QVThreadTest, StopFromTheThreadItselfDoesNotWaitAndEndsTheLoop) {
    std::atomic<int> exits{0};
    auto onExit = [](void* user) -> int32_t {
        ++*static_cast<std::atomic<int>*>(user);
        return 3;
    };
    qvtest::TestWorker worker("self", onExit, &exits);
    // The initial -100 is a value Stop is not expected to return, so a task that did not run
    // cannot pass as a stop that returned 0.
    std::atomic<int> stopResult{-100};
    std::atomic<uint32_t> passAtStop{0};
    ASSERT_EQ(worker.Post([&] {
                  passAtStop = QVThread::Current()->GetPassCount();
                  // Although asked to wait, Stop returns 0 and not OnExit's 3: OnExit runs on this
                  // same thread after the loop ends, so waiting for it here would block forever.
                  stopResult = QVThread::Current()->Stop(true);
              }),
              0);
    ASSERT_TRUE(WaitFor([&] { return worker.Thread()->GetState() == QVThread::kIdle; }));
    EXPECT_EQ(stopResult.load(), 0);
    EXPECT_EQ(exits.load(), 1);
    // The pass that ran the stop was the last one.
    EXPECT_EQ(worker.Thread()->GetPassCount(), passAtStop.load() + 1);
}

TEST(QVThreadTest, AnUnnamedThreadIsNamedAfterItsIdOnlyWhileItRuns) {
    TestThread thread(new QVThread(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(thread->GetName(), "INVALID");
    ASSERT_EQ(thread->Start(true), 0);
    char expected[16];
    // The expected name is the id in upper-case hexadecimal without a prefix, so id 4660 gives
    // "1234".
    std::snprintf(expected, sizeof expected, "%X", thread->GetThreadId());
    EXPECT_EQ(thread->GetName(), expected);
    ASSERT_EQ(thread->Stop(true), 0);
    ASSERT_TRUE(WaitFor([&] { return thread->GetState() == QVThread::kIdle; }));
    EXPECT_EQ(thread->GetName(), "INVALID");
}

TEST(QVThreadTest, ExitCallbacksRunInReverseOrderAndMayAddMore) {
    Journal journal;
    {
        qvtest::TestWorker worker("callbacks");
        // Callbacks are registered for the calling thread, so this has to run on the worker
        // itself.
        ASSERT_TRUE(worker.Run([&] {
            auto record = [](void* j, void* text) { static_cast<Journal*>(j)->Add(static_cast<const char*>(text)); };
            // Registers another callback while the list is being worked off. The new entry is the
            // latest one, so it runs next, ahead of the older B and A.
            auto addLate = [](void* j, void*) {
                static_cast<Journal*>(j)->Add("C");
                QVThread::AddExitCallback(
                    [](void* j2, void*) { static_cast<Journal*>(j2)->Add("added by C"); }, j, nullptr);
            };
            QVThread::AddExitCallback(record, &journal, const_cast<char*>("A"));
            QVThread::AddExitCallback(record, &journal, const_cast<char*>("B"));
            QVThread::AddExitCallback(addLate, &journal, nullptr);
            QVThread::AddExitCallback(record, &journal, const_cast<char*>("removed"));
            // Removal returns 1 when it took an entry off and 0 when nothing matches any more.
            EXPECT_EQ(QVThread::RemoveExitCallback(record, &journal, const_cast<char*>("removed")), 1);
            EXPECT_EQ(QVThread::RemoveExitCallback(record, &journal, const_cast<char*>("removed")), 0);
        }));
        ASSERT_EQ(worker.Thread()->Stop(true), 0);
        // Stop(true) can return before the exit callbacks are done, so the test waits for the four
        // lines; this also keeps the journal alive until the last of them is written.
        ASSERT_TRUE(WaitFor([&] { return journal.Lines().size() == 4; }));
    }
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"C", "added by C", "B", "A"}));
}

// Per-thread objects that note their construction and destruction.
// Kept past the main thread's clean-up at exit, which frees its objects.
Journal& TrackedLog() {
    static auto* journal = new Journal;
    return *journal;
}

// N selects a separate per-thread slot and the number in the log lines. The instantiations share
// one journal, so the order between objects of different types can be compared.
template <int N>
struct Tracked {
    static Journal& Log() { return TrackedLog(); }
    Tracked() : thread(QV_OS::GetCurrentThreadId()) { Log().Add("make " + std::to_string(N)); }
    ~Tracked() { Log().Add("free " + std::to_string(N)); }
    static QVPerThreadData<Tracked>& Data() {
        // Allocated once per N and not deleted, so the slot is still there when threads free their
        // objects late. The name only distinguishes 1 from other values.
        static auto* data = new QVPerThreadData<Tracked>(N == 1 ? "PTD Test One" : "PTD Test Two");
        return *data;
    }
    QV_OS::ThreadId thread;
};

TEST(QVThreadTest, PerThreadObjectsAreMadeOnFirstUseAndFreedAtThreadEndInReverseOrder) {
    using One = Tracked<1>;
    using Two = Tracked<2>;
    std::shared_ptr<One> mine = One::Data().Get();
    ASSERT_TRUE(mine);
    // Drops the lines from this thread's own object, whether it was made just now or by an earlier
    // test, so that only the worker's lines are compared.
    One::Log().lines.clear();
    EXPECT_EQ(One::Data().Get().get(), mine.get()) << "the same thread gets the same object";

    One* onWorker = nullptr;
    // Weak, because a shared pointer held here would keep the object alive past the worker's end
    // and upset the order of the frees.
    std::weak_ptr<Two> twoOnWorker;
    {
        qvtest::TestWorker worker("ptd");
        ASSERT_TRUE(worker.Run([&] {
            // The temporary shared pointer is gone after this statement; the thread's slot keeps
            // the object alive, which the repeated Get below confirms.
            onWorker = One::Data().Get().get();
            twoOnWorker = Two::Data().Get();
            EXPECT_EQ(One::Data().Get().get(), onWorker);
            const auto names = QVThread::Current()->SlotNames();
            EXPECT_EQ(names.at(One::Data().SlotIndex()).first, "PTD Test One");
        }));
        EXPECT_NE(onWorker, mine.get()) << "two threads get two objects";
        EXPECT_FALSE(twoOnWorker.expired());
        ASSERT_EQ(worker.Thread()->Stop(true), 0);
        // Expiry alone comes too early: Two goes first, and its pointer expires before "free 2" is
        // logged, with "free 1" still to come. Accepting more than four lines lets a surplus line
        // show up in the comparison below instead of as a time-out.
        ASSERT_TRUE(WaitFor([&] { return twoOnWorker.expired() && One::Log().Lines().size() >= 4; }));
    }
    const auto lines = One::Log().Lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"make 1", "make 2", "free 2", "free 1"}))
        << "the worker made One, then Two, and freed them in reverse order";
}

TEST(QVThreadTest, ForeignThreadGetsAMainFormObjectThatItCleansUpItself) {
    using One = Tracked<1>;
    QVThread* mainThread = QVThread::Current();
    ASSERT_NE(mainThread, nullptr);
    One::Log().lines.clear();

    // Compared by address only after the join, not dereferenced, because the object's owner thread
    // has ended by then.
    QVThread* adopted = nullptr;
    std::string name;
    QVThread::State state = QVThread::kIdle;
    bool sameObject = false;
    std::weak_ptr<QVEventList> adoptedList;
    // A plain std::thread has no QVThread behind it, so the first Current() call creates one, and
    // later calls on that thread must return the same object.
    std::thread foreign([&] {
        adopted = QVThread::Current();
        name = adopted->GetName();
        state = adopted->GetState();
        sameObject = QVThread::Current() == adopted;
        adoptedList = adopted->GetEventList();
        One::Data().Get();
    });
    // The join makes the plain variables above readable here. The clean-up checks below have no
    // wait, so they require the per-thread objects to be gone by the time it returns.
    foreign.join();

    EXPECT_NE(adopted, mainThread);
    EXPECT_EQ(name, "Main");
    EXPECT_EQ(state, QVThread::kRunning);
    EXPECT_TRUE(sameObject);
    // Its per-thread objects went with the thread, on that thread.
    EXPECT_TRUE(adoptedList.expired());
    EXPECT_EQ(One::Log().Lines(), (std::vector<std::string>{"make 1", "free 1"}));
    EXPECT_EQ(QVThread::Current(), mainThread) << "the main thread keeps its own object";
    // The ended thread's object was also named "Main", yet its end must not be mistaken for the
    // end of the process.
    EXPECT_FALSE(QVThread::IsProcessExiting());
}

TEST(QVThreadTest, ThreadsBindTheirLoopObjects) {
    QVThread* self = QVThread::Current();
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(self->IsBound());
    // The loop objects a thread is bound to must be the very ones its per-thread slots return, or
    // work registered through one path would be missed by the other.
    EXPECT_EQ(self->GetIODemux(), QVIODemux::PerThreadData().Get());
    EXPECT_EQ(self->GetTimerSet(), QVTimerSet::PerThreadData().Get());
    EXPECT_EQ(self->GetEventList(), QVEventList::PerThreadData().Get());
    EXPECT_EQ(QVThread::CurrentId(), QV_OS::GetCurrentThreadId());
    EXPECT_EQ(self->RunOnce(false, false), 0);
}

TEST(QVThreadTest, ExitEventCarriesTheEndedThreadToTheThreadThatSetIt) {
    struct Seen {
        QVThread* thread = nullptr;
        QV_OS::ThreadId firedOn = 0;
        int32_t refs = 0;
    } seen;
    auto onEnded = [](void* user, const CountedRef<QVThread>* ended) {
        auto* s = static_cast<Seen*>(user);
        s->thread = ended->Get();
        s->firedOn = QV_OS::GetCurrentThreadId();
        s->refs = ended->Get()->RefCount();
    };
    // Created on the test thread, which is where the callback has to run; Seen therefore needs no
    // atomics.
    auto exitEvent = std::make_shared<QVThread::ExitEvent>(&seen, onEnded);
    TestThread thread(new QVThread("ending", nullptr, nullptr, nullptr));
    thread->SetExitEvent(exitEvent);
    ASSERT_EQ(thread->Start(true), 0);
    ASSERT_EQ(thread->Stop(true), 0);
    QVThread* self = QVThread::Current();
    // The event is delivered through this thread's own loop, so the test runs passes itself;
    // merely sleeping would leave it undelivered.
    ASSERT_TRUE(qvtest::PumpUntil([&] { self->RunOnce(false, false); }, [&] { return seen.thread != nullptr; }));
    EXPECT_EQ(seen.thread, thread.get());
    EXPECT_EQ(seen.firedOn, QV_OS::GetCurrentThreadId());
    // One reference is the TestThread's and another is the payload's, so the object cannot vanish
    // while the callback uses it.
    EXPECT_GE(seen.refs, 2) << "the payload holds its own reference";
    thread->SetExitEvent(nullptr);  // the event's payload refers to the thread
}

TEST(QVThreadTest, ReleaseAtExitDropsTheSelfReferenceWhenTheThreadEnds) {
    struct Gone : QVThread {
        explicit Gone(std::atomic<bool>* flag) : QVThread("gone", nullptr, nullptr, nullptr), destroyed(flag) {}
        ~Gone() override { *destroyed = true; }
        std::atomic<bool>* destroyed;
    };
    std::atomic<bool> destroyed{false};
    // Not wrapped in a TestThread: that would hold a reference of its own and release the object a
    // second time, whereas here the ending thread must drop the last one.
    auto* thread = new Gone(&destroyed);
    ASSERT_EQ(thread->Start(true, true), 0);
    // The last use of the pointer, since the object may be deleted as soon as the stop is
    // requested.
    thread->Stop(false);
    EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }));
}

// The scheduler state of one of this process's threads ('S': asleep).
char TaskState(QV_OS::ThreadId tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so the
    // search runs from the end. In "41 (re (x)) S 1" the last ')' is at index 10 and the state at
    // index 12. A file that cannot be read gives empty text and '?'.
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

TEST(QVThreadTest, StartsWaitingForTheLastRunToEndReturnOneWhenAnotherStartWins) {
    // Each run's exit callbacks hold the run open until the gate opens. The
    // gate outlives the test: the last run's callbacks may still read it.
    static std::atomic<bool> gate{false};
    // Registers the blocking callback anew in each run, because exit callbacks belong to the run
    // that added them.
    auto onStart = [](void* user) -> int32_t {
        QVThread::AddExitCallback(
            [](void* g, void*) {
                EXPECT_TRUE(WaitFor([&] { return static_cast<std::atomic<bool>*>(g)->load(); }));
            },
            user, nullptr);
        return 0;
    };
    // The static keeps its value between repetitions of the test, so it has to be closed again
    // here.
    gate = false;
    TestThread thread(new QVThread("restarted", onStart, nullptr, &gate));
    ASSERT_EQ(thread->Start(true), 0);
    ASSERT_EQ(thread->Stop(true), 0);
    // The object already reads kIdle although the closed gate still holds the old run's thread in
    // its exit callback. That gap is what the starts below must wait out.
    ASSERT_TRUE(WaitFor([&] { return thread->GetState() == QVThread::kIdle; }));

    // Two starts wait for the run's end; one of them starts the next run.
    std::atomic<QV_OS::ThreadId> ids[2] = {0, 0};
    // -1 marks a start that has not returned; Start itself is expected to give 0 or 1.
    std::atomic<int32_t> results[2] = {-1, -1};
    std::vector<std::thread> starters;
    for (int i = 0; i < 2; ++i) {
        starters.emplace_back([&, i] {
            ids[i] = QV_OS::GetCurrentThreadId();
            results[i] = thread->Start(true);
        });
    }
    // Opening the gate too early would let a start skip the wait under test. A thread that has
    // published its id and then sleeps is taken to be blocked inside Start; the ids are checked
    // first so that TaskState is not asked about thread 0.
    EXPECT_TRUE(WaitFor([&] {
        return ids[0] != 0 && ids[1] != 0 && TaskState(ids[0]) == 'S' && TaskState(ids[1]) == 'S';
    }));
    gate = true;
    const bool bothReturned = WaitFor([&] { return results[0] != -1 && results[1] != -1; });
    EXPECT_TRUE(bothReturned) << "a start waited for the run that the other one began";
    if (!bothReturned) thread->Stop(true);  // ends that run, so the test can go on
    for (auto& starter : starters) starter.join();
    // Which start wins is not fixed, so the sum is tested: 0 + 1 or 1 + 0. Two winners would give
    // 0, two refusals 2.
    EXPECT_EQ(results[0] + results[1], 1) << "one start began a run, the other found it begun";
    EXPECT_EQ(thread->GetState(), QVThread::kRunning);
}

TEST(QVThreadTest, StartsAndStopsFromSeveralThreadsNeverHangAndStopsGetTheirOwnRunsResult) {
    // Stoppers wait for OnExit while starters begin the next run at once: a
    // stop must be released by the run it stopped, whatever follows it.
    constexpr int kRuns = 40;
    std::atomic<int> runs{0};
    auto onStart = [](void* user) -> int32_t { return (++*static_cast<std::atomic<int>*>(user), 0); };
    auto onExit = [](void*) -> int32_t { return 9; };
    TestThread thread(new QVThread("flipped", onStart, onExit, &runs));
    std::atomic<int> stops{0};
    std::atomic<int> wrongResults{0};
    std::vector<std::thread> drivers;
    for (int d = 0; d < 4; ++d) {
        drivers.emplace_back([&, d] {
            while (stops.load() < kRuns) {
                // Drivers 0 and 1 stop, driver 2 starts and waits for OnStart, driver 3 starts
                // without waiting, so both kinds of start race with the stops.
                if (d < 2) {
                    const int32_t result = thread->Stop(true);
                    // A 9 is the result of a run this call stopped, and 1 means there was nothing
                    // to stop. Any other value would be a result that belongs to no run.
                    if (result == 9) {
                        ++stops;
                    } else if (result != 1) {
                        ++wrongResults;
                    }
                } else {
                    const int32_t result = thread->Start(d == 2);
                    if (result != 0 && result != 1) ++wrongResults;
                }
                std::this_thread::yield();
            }
        });
    }
    for (auto& driver : drivers) driver.join();
    EXPECT_EQ(wrongResults.load(), 0);
    // The last Start(false) may still be under way after the joins. Once kStarting has passed, the
    // Stop below either ends that run or finds the thread idle, so its result is not checked.
    ASSERT_TRUE(WaitFor([&] { return thread->GetState() != QVThread::kStarting; }));
    thread->Stop(true);
    ASSERT_TRUE(WaitFor([&] { return thread->GetState() == QVThread::kIdle; }));
    // At least 40 stops returned 9, and each needs a run of its own, so fewer starts would mean
    // that two stops shared one run.
    EXPECT_GE(runs.load(), kRuns);
}

TEST(QVThreadTest, AStartFromTheEndingThreadsOwnExitCallbacksReturnsOneInsteadOfWaitingForItself) {
    struct Restart {
        QVThread* thread = nullptr;
        std::atomic<int32_t> result{-1};
    };
    static Restart restart;  // read by the worker after the test's waits
    restart.result = -1;
    qvtest::TestWorker worker("restarts itself");
    restart.thread = worker.Thread();
    ASSERT_TRUE(worker.Run([] {
        QVThread::AddExitCallback(
            [](void* r, void*) {
                auto* self = static_cast<Restart*>(r);
                // Even without waiting for OnStart, a start first waits for the previous run to
                // end. That run cannot end before this callback returns, so the call has to be
                // refused with 1.
                self->result = self->thread->Start(false);
            },
            &restart, nullptr);
    }));
    ASSERT_EQ(worker.Thread()->Stop(true), 0);
    EXPECT_TRUE(WaitFor([] { return restart.result.load() != -1; })) << "the start waited for its own thread";
    EXPECT_EQ(restart.result.load(), 1);
    // The refused start must leave the state untouched, with no new run begun.
    EXPECT_EQ(worker.Thread()->GetState(), QVThread::kIdle);
}

}  // namespace
