/*
 * Checks two recursive lock classes, their scope guards, a do-nothing lock and a condition
 * variable. Whether a lock is held is probed from a second thread, since the owning thread could
 * always enter again. The condition tests run real threads: one repeats a start-up handshake many
 * times, the other shows that signals given without a waiter are not saved up.
 */
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Testing/Support/WaitFor.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Whether another thread can take the lock right now (it releases it again).
template <typename TryLockFn, typename UnlockFn>
bool FreeForOtherThread(TryLockFn tryLock, UnlockFn unlock) {
    // Written by the other thread and read after the join, so it needs no lock of its own.
    bool taken = false;
    std::thread other([&] {
        taken = tryLock();
        if (taken) unlock();
    });
    other.join();
    return taken;
}

// This overload and the next differ in the method names of their classes: TryLock and Unlock here,
// TryEnter and Leave there.
bool SectionFree(QVCriticalSection& section) {
    return FreeForOtherThread([&] { return section.TryLock(); }, [&] { section.Unlock(); });
}

bool SectionFree(CriticalSection& section) {
    return FreeForOtherThread([&] { return section.TryEnter(); }, [&] { section.Leave(); });
}

}  // namespace

TEST(QVCriticalSectionTest, IsRecursiveAndHeldUntilLeftAsOftenAsEntered) {
    QVCriticalSection section;
    ASSERT_TRUE(section.IsInitialized());
    section.Lock();
    section.Lock();
    section.Unlock();
    // Two locks and one unlock leave the section held once, so another thread must still be
    // refused.
    EXPECT_FALSE(SectionFree(section));
    section.Unlock();
    EXPECT_TRUE(SectionFree(section));
}

TEST(QVScopedLockTest, EarlyUnlockThenDestructionLeavesTheSectionOnce) {
    QVCriticalSection section;
    section.Lock();  // an outer hold that must survive the guard
    {
        QVScopedLock guard(section);
        EXPECT_TRUE(guard.IsLocked());
        guard.Unlock();
        EXPECT_FALSE(guard.IsLocked());
        // The outer hold and the guard make two entries, and the first Unlock leaves one. If this
        // call or the destructor left the section again, the count would reach 0 and the outer
        // hold would be lost.
        guard.Unlock();
    }
    EXPECT_FALSE(SectionFree(section));
    section.Unlock();
    EXPECT_TRUE(SectionFree(section));
}

TEST(QVScopedLockTest, HoldsForItsScopeAndANullSectionLocksNothing) {
    QVCriticalSection section;
    {
        QVScopedLock guard(&section);
        EXPECT_FALSE(SectionFree(section));
    }
    EXPECT_TRUE(SectionFree(section));

    // The destructor of this guard also runs with no section to leave.
    QVScopedLock none(static_cast<QVCriticalSection*>(nullptr));
    EXPECT_FALSE(none.IsLocked());
}

TEST(NullScopedLockTest, UnlockOnlyClearsItsFlag) {
    NullLock lock;
    NullScopedLock guard(lock);
    EXPECT_TRUE(guard.IsLocked());
    guard.Unlock();
    EXPECT_FALSE(guard.IsLocked());
}

TEST(CriticalSectionTest, GuardHoldsItAndADestroyedSectionDoesNothing) {
    CriticalSection section;
    ASSERT_TRUE(section.IsCreated());
    {
        CriticalSectionLock guard(section);
        EXPECT_FALSE(SectionFree(section));
    }
    EXPECT_TRUE(SectionFree(section));

    section.Destroy();
    EXPECT_FALSE(section.IsCreated());
    // After Destroy, Enter and Leave do nothing, TryEnter reports failure and a second Destroy is
    // harmless.
    section.Enter();
    section.Leave();
    EXPECT_FALSE(section.TryEnter());
    section.Destroy();
}

// The start-up handshake of a thread: the starter waits on the condition
// under the section until the new thread reports, however the two interleave.
TEST(QVConditionTest, StartUpHandshakeNeverMissesTheSignal) {
    // Shared between starter and new thread, and living on the stack of the starter. The running
    // flag is read and written under the section.
    struct Start {
        QVCriticalSection section;
        QVCondition started;
        bool running = false;
        QV_OS::SemaphoreHandle finished = nullptr;
    };
    QV_OS::SemaphoreHandle finished = nullptr;
    // Created once outside the loop, because a thread may still be inside PostSemaphore when its
    // round ends and its Start is destroyed.
    ASSERT_EQ(QV_OS::CreateSemaphore(&finished, 0, 1), 0);
    for (int round = 0; round < 200; ++round) {
        Start start;
        start.finished = finished;
        ASSERT_TRUE(start.started.IsInitialized());
        // Taken before the thread exists, so the thread cannot set the flag or signal until Wait
        // gives up the section. Declared after start, the guard is also destroyed before the
        // section it refers to.
        QVScopedLock guard(start.section);
        const QV_OS::ThreadId id = QV_OS::CreateThread(
            [](void* raw) -> uint32_t {
                auto* s = static_cast<Start*>(raw);
                // Copied out first, since once the semaphore is posted the starter may destroy the
                // Start object.
                QV_OS::SemaphoreHandle done = s->finished;
                {
                    QVScopedLock lock(s->section);
                    s->running = true;
                    s->started.Signal();
                }
                QV_OS::PostSemaphore(done);  // `s` is not touched after this
                return 0;
            },
            &start, 4096, 0);
        ASSERT_NE(id, 0u);
        while (!start.running) ASSERT_TRUE(start.started.Wait(start.section));
        EXPECT_EQ(start.started.Waiters(), 0);
        guard.Unlock();
        // Keeps start alive until the thread has finished with it. Each round takes the one post
        // of its thread, so the count is back at 0 for the next.
        ASSERT_EQ(QV_OS::WaitSemaphoreFor(finished, 10000), 0);
    }
    QV_OS::CloseSemaphore(finished);
}

TEST(QVConditionTest, SignalWithoutWaiterIsDropped) {
    QVCriticalSection section;
    QVCondition condition;
    condition.Signal();
    condition.Signal();
    // A dropped signal must not let a later waiter through: only the signal
    // given while it waits wakes it.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        QVScopedLock lock(section);
        EXPECT_TRUE(condition.Wait(section));
        woke = true;
    });
    // Both early signals came before this waiter. Once it is counted and has not woken, they were
    // really dropped.
    ASSERT_TRUE(qvtest::WaitFor([&] { return condition.Waiters() == 1; }));
    EXPECT_FALSE(woke.load());
    {
        // The section can be entered here only once the waiter has released it inside Wait, so the
        // signal meets a thread that is waiting.
        QVScopedLock lock(section);
        condition.Signal();
    }
    waiter.join();
    EXPECT_TRUE(woke.load());
}
