/*
 * Drives the semaphore, thread-local slot, thread start, thread id and priority calls of QV_OS on
 * real threads. In these calls 0 mostly means success and 1 failure, a timed wait that runs out
 * gives 2, and CreateThread gives the new thread's id or 0. Threads from CreateThread are not
 * joined here: a test learns that one is done through an atomic or a semaphore. What such a thread
 * is handed lives in the test's frame or fixture, so the test has to wait for that sign before it
 * ends.
 */
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Testing/Support/WaitFor.h"

#include <sys/resource.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(CreateSemaphoreTest, ChecksItsArguments) {
    struct Case {
        int32_t initial;
        int32_t maximum;
        int expected;
    };
    // The maximum must be at least 1 and the initial count must lie between 0 and the maximum: {3,
    // 2} starts above it and {0, 0} has no room at all, while {2, 2} may start full.
    const Case cases[] = {{3, 2, 1}, {-1, 5, 1}, {0, 0, 1}, {0, -1, 1}, {0, 1, 0}, {2, 2, 0}, {0, 0x7fffffff, 0}};
    for (const Case& c : cases) {
        // Starts non-null, so the null check after a refused call shows that CreateSemaphore
        // itself cleared the handle.
        QV_OS::SemaphoreHandle handle = reinterpret_cast<QV_OS::SemaphoreHandle>(0x1);
        EXPECT_EQ(QV_OS::CreateSemaphore(&handle, c.initial, c.maximum), c.expected)
            << "initial " << c.initial << " maximum " << c.maximum;
        if (c.expected == 0) {
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(QV_OS::CloseSemaphore(handle), 0);
        } else {
            EXPECT_EQ(handle, nullptr);  // nothing was created
        }
    }
}

TEST(SemaphoreTest, CountStopsAtTheMaximum) {
    QV_OS::SemaphoreHandle handle = nullptr;
    ASSERT_EQ(QV_OS::CreateSemaphore(&handle, 1, 3), 0);
    // Two posts fit, the third fails: PostSemaphoreCount stops there.
    EXPECT_EQ(QV_OS::PostSemaphoreCount(handle, 5), 1);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_TOO_MANY_POSTS);
    // The posts that fitted are kept although the call failed: the initial 1 plus 2 gives three
    // waits that pass at once. The fourth finds 0 and, with no time to wait, returns 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(QV_OS::WaitSemaphoreFor(handle, 0), 0) << i;
    EXPECT_EQ(QV_OS::WaitSemaphoreFor(handle, 0), 2);
    EXPECT_EQ(QV_OS::PostSemaphore(handle), 0);
    EXPECT_EQ(QV_OS::WaitSemaphore(handle), 0);
    EXPECT_EQ(QV_OS::CloseSemaphore(handle), 0);
}

TEST(SemaphoreTest, WaiterWakesOnAPostFromAnotherThread) {
    QV_OS::SemaphoreHandle handle = nullptr;
    ASSERT_EQ(QV_OS::CreateSemaphore(&handle, 0, 10), 0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(QV_OS::WaitSemaphore(handle), 0);
            ++woken;
        });
    }
    // It doesn't matter whether the waiters already block: the count of 3 fits under the maximum
    // of 10 and is kept for those that come late. A lost post would hang the joins, as
    // WaitSemaphore has no time limit.
    EXPECT_EQ(QV_OS::PostSemaphoreCount(handle, 3), 0);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(QV_OS::CloseSemaphore(handle), 0);
}

TEST(SemaphoreTest, BadHandlesFail) {
    EXPECT_EQ(QV_OS::CreateSemaphore(nullptr, 0, 1), 1);
    EXPECT_EQ(QV_OS::WaitSemaphore(nullptr), 1);
    EXPECT_EQ(QV_OS::PostSemaphore(nullptr), 1);
    EXPECT_EQ(QV_OS::CloseSemaphore(nullptr), 1);
}

TEST(TlsTest, EachThreadHasItsOwnValueAndExitCallsTheCleanUp) {
    // Static, so that the clean-up lambda can reach it without a capture.
    static std::atomic<void*> cleaned{nullptr};
    QV_OS::TlsIndex slot = 1234;
    ASSERT_EQ(QV_OS::AllocTls(&slot, [](void* value) { cleaned = value; }), 0);
    ASSERT_NE(slot, QV_OS::kNoTlsIndex);

    int mine = 1;
    int theirs = 2;
    ASSERT_EQ(QV_OS::SetTlsValue(slot, &mine), 0);
    std::thread other([&] {
        EXPECT_EQ(QV_OS::GetTlsValue(slot), nullptr);
        EXPECT_EQ(QV_OS::SetTlsValue(slot, &theirs), 0);
        EXPECT_EQ(QV_OS::GetTlsValue(slot), &theirs);
    });
    // A thread's clean-up runs before its join returns, so `cleaned` can be read straight after.
    other.join();
    EXPECT_EQ(cleaned.load(), &theirs);
    EXPECT_EQ(QV_OS::GetTlsValue(slot), &mine);
    ASSERT_EQ(QV_OS::SetTlsValue(slot, nullptr), 0);
    EXPECT_EQ(QV_OS::FreeTls(slot), 0);
}

TEST(TlsTest, ExhaustedSlotsFailAndLeaveMinusOne) {
    std::vector<QV_OS::TlsIndex> slots;
    QV_OS::TlsIndex slot = 0;
    while (QV_OS::AllocTls(&slot) == 0) {
        slots.push_back(slot);
        // Ends the test should AllocTls never run out.
        ASSERT_LT(slots.size(), 100000u);
    }
    // `slot` still held the last good index, so the failing call must have overwritten it.
    EXPECT_EQ(slot, QV_OS::kNoTlsIndex);
    EXPECT_FALSE(slots.empty());
    for (QV_OS::TlsIndex s : slots) EXPECT_EQ(QV_OS::FreeTls(s), 0);
    // Freed slots can be allocated again.
    EXPECT_EQ(QV_OS::AllocTls(&slot), 0);
    EXPECT_EQ(QV_OS::FreeTls(slot), 0);
}

TEST(TlsTest, MinusOneIsNoSlot) {
    // Freeing the no-slot index counts as success, whereas storing under it fails and reading it
    // gives null.
    EXPECT_EQ(QV_OS::FreeTls(QV_OS::kNoTlsIndex), 0);
    EXPECT_EQ(QV_OS::SetTlsValue(QV_OS::kNoTlsIndex, nullptr), 1);
    EXPECT_EQ(QV_OS::GetTlsValue(QV_OS::kNoTlsIndex), nullptr);
}

// Recurses with a kilobyte of stack per level; the result depends on every
// frame so the recursion can't be folded away.
int DeepRecursion(int depth) {
    volatile char frame[1024];
    // Writes one byte in every 64, at 0, 64 and so on up to 960. The index read below always hits
    // one of these 16: depth 18 reads 18 % 16 * 64 = 128. Each odd depth adds 1, so a depth of 96
    // returns 48.
    for (size_t i = 0; i < sizeof frame; i += 64) frame[i] = static_cast<char>(depth);
    if (depth == 0) return 0;
    return DeepRecursion(depth - 1) + frame[depth % 16 * 64] % 2;
}

// `done` is set last, so once it reads true the other two fields are final. A result of -1 means
// the recursion never finished, since its sum can't be negative here.
struct ThreadReport {
    std::atomic<uint32_t> tid{0};
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
};

TEST(CreateThreadTest, TinyStackSizeStillRunsDeepRecursionAndReturnsTheKernelId) {
    ThreadReport report;
    // The 4096 bytes asked for are far less than the recursion uses, so CreateThread must give the
    // thread a larger stack than requested.
    const QV_OS::ThreadId id = QV_OS::CreateThread(
        [](void* raw) -> uint32_t {
            auto* r = static_cast<ThreadReport*>(raw);
            r->tid = static_cast<uint32_t>(syscall(SYS_gettid));
            r->result = DeepRecursion(96);  // about 96 KiB of frames
            r->done = true;
            return 7;
        },
        &report, 4096, QV_OS::kThreadPriorityNormal);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(qvtest::WaitFor([&] { return report.done.load(); }));
    EXPECT_EQ(id, report.tid.load());
    EXPECT_NE(id, QV_OS::GetCurrentThreadId());
    EXPECT_GE(report.result.load(), 0);
}

struct Parked {
    QV_OS::SemaphoreHandle release = nullptr;
    QV_OS::SemaphoreHandle finished = nullptr;
};

// Keeps a thread alive and idle, so that its id stays valid while a test changes its priority. The
// post is its last use of `parked`.
uint32_t ParkedThread(void* raw) {
    auto* parked = static_cast<Parked*>(raw);
    QV_OS::WaitSemaphore(parked->release);
    QV_OS::PostSemaphore(parked->finished);
    return 0;
}

class ParkedThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QV_OS::CreateSemaphore(&m_parked.release, 0, 1), 0);
        ASSERT_EQ(QV_OS::CreateSemaphore(&m_parked.finished, 0, 1), 0);
    }
    // The order matters: release the thread, wait until it has answered, then close the semaphores
    // it uses. Without a started thread nobody would answer, and the wait would run its full ten
    // seconds.
    void TearDown() override {
        if (m_started) {
            QV_OS::PostSemaphore(m_parked.release);
            EXPECT_EQ(QV_OS::WaitSemaphoreFor(m_parked.finished, 10000), 0);
        }
        QV_OS::CloseSemaphore(m_parked.release);
        QV_OS::CloseSemaphore(m_parked.finished);
    }
    // Call it once per test: TearDown releases and awaits a single thread, and both semaphores
    // have a maximum of 1.
    QV_OS::ThreadId Start(int priority) {
        const QV_OS::ThreadId id = QV_OS::CreateThread(ParkedThread, &m_parked, 4096, priority);
        m_started = id != 0;
        return id;
    }

    Parked m_parked;
    bool m_started = false;
};

TEST_F(ParkedThreadTest, PriorityIsSetAtStartAndCanBeChangedById) {
    // Priorities are nice values relative to the process; near the bottom of
    // the nice range the lower ones all become 19 and can't be told apart.
    if (getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())) > 9) GTEST_SKIP() << "the process runs niced";
    const QV_OS::ThreadId id = Start(QV_OS::kThreadPriorityBelowNormal);
    ASSERT_NE(id, 0u);
    int priority = 99;
    ASSERT_EQ(QV_OS::GetThreadPriority(id, &priority), 0);
    EXPECT_EQ(priority, QV_OS::kThreadPriorityBelowNormal);

    // Goes further down because Linux lets an ordinary process lower a priority but not, without
    // privilege, raise it again.
    EXPECT_EQ(QV_OS::SetThreadPriority(id, QV_OS::kThreadPriorityLowest), 0);
    ASSERT_EQ(QV_OS::GetThreadPriority(id, &priority), 0);
    EXPECT_EQ(priority, QV_OS::kThreadPriorityLowest);
}

TEST_F(ParkedThreadTest, FailedPriorityChangeDoesNotFailTheStart) {
    ::testing::internal::CaptureStderr();
    // The capture ends once Start has returned, so the warning must be written before CreateThread
    // hands back the id.
    const QV_OS::ThreadId id = Start(1000);  // not a priority the system knows
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(id, 0u);
    EXPECT_NE(errors.find("WARNING, CreateThreadHelper ( ) could not set priority to 1000"), std::string::npos);
}

// The id is kept per thread after its first reading; every thread still
// gets its own, and a forked child's thread gets the child's, not the id its
// parent thread had.
TEST(CurrentThreadIdTest, IsTheKernelIdOfEachThreadAndOfAForkedChild) {
    // This reading also fills the per-thread copy that the forked child inherits; without it the
    // check in the child would prove nothing.
    const QV_OS::ThreadId mine = QV_OS::GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<QV_OS::ThreadId>(syscall(SYS_gettid)));
    QV_OS::ThreadId other = 0;
    std::thread([&] { other = QV_OS::GetCurrentThreadId(); }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(QV_OS::GetCurrentThreadId(), mine);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Leaves by _exit, so the child runs neither the remaining tests nor the parent's exit
        // handlers. The exit status carries the result.
        _exit(QV_OS::GetCurrentThreadId() == static_cast<QV_OS::ThreadId>(syscall(SYS_gettid)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw its parent thread's id";
}

TEST(CreateThreadTest, NullFunctionStartsNothing) {
    EXPECT_EQ(QV_OS::CreateThread(nullptr, nullptr, 0, 0), 0u);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadPriorityTest, NullOutPointerAndUnknownThreadFail) {
    EXPECT_EQ(QV_OS::GetThreadPriority(QV_OS::GetCurrentThreadId(), nullptr), 1);
    int priority = 0;
    ::testing::internal::CaptureStderr();
    // Beyond the kernel's largest possible thread id.
    EXPECT_EQ(QV_OS::GetThreadPriority(0x7ffffff0u, &priority), 1);
    // Returns 0 even for an unknown thread; the message on standard error tells of it. 0x7ffffff0
    // appears there as 2147483632.
    EXPECT_EQ(QV_OS::SetThreadPriority(0x7ffffff0u, 0), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("QV_OS::GetThreadPriority() ERROR, unable to get kernel thread handle for ID 2147483632"),
              std::string::npos);
    EXPECT_NE(errors.find("QV_OS::SetThreadPriority() ERROR, unable to get kernel thread handle for ID 2147483632"),
              std::string::npos);
}

TEST(ThreadPriorityTest, EveryKnownPriorityMapsToANiceOffsetAndBack) {
    // The way back only works while no two priorities share an offset. The sign turns round, as a
    // higher priority is a lower nice value: 15 and -15 reach the ends of the nice range, -20 and
    // 19.
    for (int priority : {-15, -2, -1, 0, 1, 2, 15}) {
        EXPECT_EQ(QV_OS::PriorityFromNiceOffset(QV_OS::NiceOffsetFromPriority(priority)), priority) << priority;
    }
    EXPECT_EQ(QV_OS::NiceOffsetFromPriority(-1), 1);
    EXPECT_EQ(QV_OS::NiceOffsetFromPriority(-2), 5);
    EXPECT_EQ(QV_OS::NiceOffsetFromPriority(15), -20);
    EXPECT_EQ(QV_OS::NiceOffsetFromPriority(-15), 19);
}

}  // namespace
