/*
 * Tests the thread functions, and ThreadBase on top of them, with real threads. The routines
 * report through shared atomics, which a test resets before it creates a thread and then polls
 * with WaitFor, so that no check depends on how fast a thread gets going. The ThreadBase tests
 * cover a Run that returns by itself, one that obeys a stop request, one that has to be terminated
 * and one that stops itself. The registry is checked with objects that are never started.
 */
#include "Core/Common/Debug/Thread.h"
#include "Core/Common/Debug/ThreadBase.h"

#include "Testing/Support/ParkedThread.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Thread functions

std::atomic<uint64_t> g_spins{0};
// A Spin thread ends only once this is true, so a test must set it before an unlimited wait or
// join, or that call would never return.
std::atomic<bool> g_spinStop{false};

// Only touches atomics, which are not cancellation points. Deferred cancellation would therefore
// not end this loop, and the terminate test uses SleepForever instead.
uint32_t Spin(void*) {
    while (!g_spinStop.load()) {
        g_spins.fetch_add(1);
    }
    return 42;
}

uint32_t ReturnSeven(void*) {
    return 7;
}

TEST(ThreadFunctionsTest, CreateRefusesNoStackAndNoRoutine) {
    EXPECT_EQ(ThreadCreate(&ReturnSeven, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(ThreadCreate(nullptr, nullptr, nullptr, 4096), nullptr);
    EXPECT_EQ(ThreadClose(nullptr), 0);
}

TEST(ThreadFunctionsTest, TimedWaitsDoNotConsumeTheThread) {
    g_spinStop = false;
    uint32_t id = 0;
    ThreadHandle handle = ThreadCreate(&Spin, nullptr, &id, 4096);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(ThreadGetId(handle), id);

    // A limit of 0 only polls. Both timed waits must fail while the routine spins, and the handle
    // must still be usable afterwards.
    EXPECT_FALSE(ThreadWait(handle, 0));
    EXPECT_FALSE(ThreadWait(handle, 10));
    g_spinStop = true;
    EXPECT_TRUE(ThreadWait(handle, -1));
    EXPECT_TRUE(ThreadWait(handle, 0));
    EXPECT_EQ(ThreadJoin(handle), 42u);
    // The second join gives 42 again because the exit code is kept in the handle until
    // ThreadClose.
    EXPECT_EQ(ThreadJoin(handle), 42u);
    EXPECT_NE(ThreadClose(handle), 0);
}

TEST(ThreadFunctionsTest, SuspendStopsTheThreadUntilResumed) {
    g_spinStop = false;
    g_spins = 0;
    ThreadHandle handle = ThreadCreate(&Spin, nullptr, nullptr, 4096);
    ASSERT_NE(handle, nullptr);
    // Makes sure the thread is already inside its loop, so that the counter can show whether it
    // stands still.
    ASSERT_TRUE(qvtest::WaitFor([] { return g_spins.load() > 0; }));

    EXPECT_EQ(ThreadResume(handle), 0);  // not suspended
    EXPECT_EQ(ThreadSuspend(handle), 0);
    SuspendedThreadState state;
    ASSERT_TRUE(ThreadGetSuspendedState(handle, state));
    EXPECT_GT(state.frameCount, 0);
    EXPECT_NE(state.instructionPointer, 0u);
    EXPECT_EQ(state.frames[0], reinterpret_cast<void*>(state.instructionPointer));
    // Read after the suspend has succeeded. If the thread still ran during the yields below, the
    // counter would move past this value.
    const uint64_t frozen = g_spins.load();
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
    EXPECT_EQ(g_spins.load(), frozen);

    // Two suspensions are now open. The first resume leaves one, so the state can still be read;
    // the second leaves none, and the counter moves again.
    EXPECT_EQ(ThreadSuspend(handle), 1);  // already suspended: nests
    EXPECT_EQ(ThreadResume(handle), 1);
    EXPECT_TRUE(ThreadGetSuspendedState(handle, state));
    EXPECT_EQ(ThreadResume(handle), 1);
    EXPECT_TRUE(qvtest::WaitFor([frozen] { return g_spins.load() > frozen; }));
    EXPECT_FALSE(ThreadGetSuspendedState(handle, state));

    g_spinStop = true;
    EXPECT_EQ(ThreadJoin(handle), 42u);
    EXPECT_EQ(ThreadSuspend(handle), 1);  // ended
    ThreadClose(handle);
}

std::atomic<bool> g_unwound{false};

// Its destructor shows that cancellation unwound the routine's stack and did not just drop the
// thread.
struct UnwindFlag {
    ~UnwindFlag() { g_unwound = true; }
};

uint32_t SleepForever(void*) {
    UnwindFlag flag;
    for (;;) {
        // The sleep is the cancellation point at which a terminate request takes effect.
        ThreadSleep(5);
    }
    return 1;
}

TEST(ThreadFunctionsTest, TerminateCancelsWithTheGivenExitCode) {
    g_unwound = false;
    ThreadHandle handle = ThreadCreate(&SleepForever, nullptr, nullptr, 4096);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(ThreadTerminate(handle, 1234));
    // The code given to ThreadTerminate is what the join reports, since the routine never reaches
    // its own return.
    EXPECT_EQ(ThreadJoin(handle), 1234u);
    EXPECT_TRUE(g_unwound.load());
    EXPECT_FALSE(ThreadTerminate(handle, 1));  // already ended
    ThreadClose(handle);
}

TEST(ThreadFunctionsTest, PriorityByIndex) {
    g_spinStop = false;
    ThreadHandle handle = ThreadCreate(&Spin, nullptr, nullptr, 4096);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(ThreadSetPriority(handle, 7));
    EXPECT_FALSE(ThreadSetPriority(handle, -1));
    EXPECT_TRUE(ThreadSetPriority(handle, 1));
    EXPECT_TRUE(ThreadSetPriority(handle, 0));  // lowering needs no privilege
    g_spinStop = true;
    ThreadJoin(handle);
    ThreadClose(handle);
}

// ---------------------------------------------------------------------------
// ThreadBase and the registry

class StubbornThread : public ThreadBase {
public:
    StubbornThread() : ThreadBase(0, 4096) {}
    // Stops here, while the running member still exists. By the time the base destructor calls
    // Stop, the members of this class are gone.
    ~StubbornThread() override { Stop(); }
    int32_t Run() override {
        UnwindFlag flag;
        // Set after the flag object exists, so a test that has seen it can count on the unwinding
        // to set g_unwound.
        running = true;
        for (;;) {
            ThreadSleep(2);  // ignores stop requests
        }
        return 9;
    }
    std::atomic<bool> running{false};
};

class SelfStoppingThread : public ThreadBase {
public:
    // Index 4 lies outside 0 to 3, so Entry leaves the thread's priority alone.
    SelfStoppingThread() : ThreadBase(4, 4096) {}
    int32_t Run() override {
        // Stop takes the object's lock, which Start holds until the handle is stored, so it finds
        // the handle even if this thread runs first. The thread ids match, so it skips the wait,
        // closes the handle and returns here.
        Stop();
        stoppedItself = true;
        return 3;
    }
    std::atomic<bool> stoppedItself{false};
};

TEST(ThreadBaseTest, BaseRunReturnsMinus667AtOnce) {
    ThreadBase thread(1, 4096);
    thread.Start();
    // Entry stores the exit code before it clears the started flag, so once this wait succeeds the
    // code can be read.
    ASSERT_TRUE(qvtest::WaitFor([&] { return !thread.IsStarted(); }));
    EXPECT_EQ(thread.GetExitCode(), ThreadBase::kBaseRunResult);
    ASSERT_NE(thread.GetHandle(), nullptr);
    EXPECT_EQ(ThreadJoin(thread.GetHandle()), static_cast<uint32_t>(-667));
    // The thread ended by itself, so Stop no longer closes anything.
    thread.Stop();
    // Stop returns early when the object is not started. The handle stays until the next Start or
    // the destructor closes it.
    EXPECT_NE(thread.GetHandle(), nullptr);
}

TEST(ThreadBaseTest, StackSizeZeroStartsWithoutAThread) {
    ThreadBase thread(1, 0);
    thread.Start();
    EXPECT_TRUE(thread.IsStarted());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadId(), 0u);
    thread.Stop();
    EXPECT_TRUE(thread.IsStopRequested());
    // Only Entry clears the started flag, and without a thread it never runs. Stop just records
    // the request and returns at the null handle.
    EXPECT_TRUE(thread.IsStarted());
}

TEST(ThreadBaseTest, StopWaitsForACooperativeRun) {
    qvtest::ParkedThread thread(5);
    thread.Start();
    thread.Start();  // a second Start while started does nothing
    ASSERT_TRUE(qvtest::WaitFor([&] { return thread.running.load(); }));
    EXPECT_NE(thread.GetThreadId(), 0u);
    thread.Stop();
    EXPECT_EQ(thread.GetExitCode(), 5);
    EXPECT_FALSE(thread.IsStarted());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadId(), 0u);

    // It can run again.
    thread.running = false;
    thread.Start();
    // Start clears the request of the previous run, or the new Run would see it and leave at once.
    EXPECT_FALSE(thread.IsStopRequested());
    ASSERT_TRUE(qvtest::WaitFor([&] { return thread.running.load(); }));
    thread.Stop();
    EXPECT_EQ(thread.GetExitCode(), 5);
}

TEST(ThreadBaseTest, StopTerminatesARunThatIgnoresIt) {
    g_unwound = false;
    StubbornThread thread;
    // Shortens the 30 s default so that termination comes after 100 ms.
    thread.SetStopTimeout(100);
    thread.Start();
    ASSERT_TRUE(qvtest::WaitFor([&] { return thread.running.load(); }));
    ThreadHandle handle = thread.GetHandle();
    ASSERT_NE(handle, nullptr);
    thread.Stop();
    // After cancelling, Stop waits up to the larger of 100 and 5000 ms for the thread's end, so
    // the destructors have run when it returns.
    EXPECT_TRUE(g_unwound.load());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    // Run never returned, so the exit code field keeps its value.
    EXPECT_EQ(thread.GetExitCode(), 0);
}

TEST(ThreadBaseTest, StopOnTheThreadItselfDoesNotWait) {
    SelfStoppingThread thread;
    thread.Start();
    ASSERT_TRUE(qvtest::WaitFor([&] { return !thread.IsStarted(); }));
    EXPECT_TRUE(thread.stoppedItself.load());
    EXPECT_TRUE(thread.IsStopRequested());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetExitCode(), 3);
}

TEST(ThreadBaseTest, RegistryListsLiveThreadsInCreationOrder) {
    // Counting from the current size keeps the test independent of other ThreadBase objects alive
    // in the process.
    const size_t before = GetThreadCount();
    {
        ThreadBase first(1, 0);
        // Held by pointer so that it can be destroyed while the first object is still listed.
        auto second = std::make_unique<ThreadBase>(1, 0);
        ASSERT_EQ(GetThreadCount(), before + 2);
        EXPECT_EQ(GetThread(before), &first);
        EXPECT_EQ(GetThread(before + 1), second.get());
        second.reset();
        EXPECT_EQ(GetThreadCount(), before + 1);

        // The lock is recursive: its holder may still use the registry.
        LockThreadRegistry(1);
        EXPECT_EQ(GetThread(before), &first);
        LockThreadRegistry(0);
    }
    EXPECT_EQ(GetThreadCount(), before);
}

}  // namespace
