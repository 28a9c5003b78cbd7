/*
 * Creates, suspends, resumes, ends and waits for detached POSIX threads through a shared,
 * reference-counted object. Suspension queues a real-time signal to the target, whose handler
 * records its registers and stack, announces the stop and sleeps on a futex until the suspend
 * count drops to zero. The end of a thread and its exit code travel through the object's mutex and
 * condition variable, because a detached thread cannot be joined by the system's own call. The
 * object is deleted by whichever side gives up its reference last.
 */
#include "Core/Common/Debug/Thread.h"

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSignalStack.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

struct ThreadObject {
    std::atomic<int> references{2};  // the handle and the running thread
    pthread_t thread{};
    std::atomic<uint32_t> id{0};
    ThreadRoutine routine = nullptr;
    void* parameter = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;   // the thread has stored its id
    bool finished = false;  // the thread has ended
    bool terminated = false;
    uint32_t terminateCode = 0;
    uint32_t exitCode = 0;

    // Suspension. The counts are futex words.
    std::mutex suspendMutex;                    // serialises suspenders and resumers
    std::atomic<int32_t> suspendCount{0};
    // A counter rather than a flag, so that a suspender can tell a new stop from an earlier one.
    std::atomic<int32_t> stopGeneration{0};     // advanced each time the thread stops
    std::atomic<int32_t> stopped{0};            // 1 while the thread waits in the handler
    SuspendedThreadState suspendedState;
};

namespace {

// ThreadSetPriority indexes this table with 0 to 3, so its range check must change together with
// the number of entries.
constexpr int kPriorities[] = {
    QV_OS::kThreadPriorityBelowNormal,
    QV_OS::kThreadPriorityNormal,
    QV_OS::kThreadPriorityAboveNormal,
    QV_OS::kThreadPriorityTimeCritical,
};
constexpr int kSuspendTimeoutMs = 5000;

// Callers ignore the result. Those that wait read their word again in a loop, so an early wake-up,
// a signal or a changed value only costs another pass.
int Futex(std::atomic<int32_t>& word, int operation, int32_t value, const timespec* timeout) {
    static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
    return static_cast<int>(
        syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), operation, value, timeout, nullptr, 0));
}

void Release(ThreadObject* object) {
    // The old value is returned, so the owner that sees 1 is the last. Acquire and release order
    // make the other owner's writes visible before the delete.
    if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

struct StackWalk {
    SuspendedThreadState* state;
    bool reachedInterrupted;
};

_Unwind_Reason_Code CollectInterruptedFrame(_Unwind_Context* context, void* argument) {
    auto* walk = static_cast<StackWalk*>(argument);
    int beforeInstruction = 0;
    const uintptr_t address = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (address == 0) {
        return _URC_END_OF_STACK;
    }
    // The frame the signal interrupted is the first one whose address is the
    // instruction itself rather than a return address; the handler's own
    // frames come before it.
    if (!walk->reachedInterrupted) {
        if (!beforeInstruction) {
            return _URC_NO_REASON;
        }
        walk->reachedInterrupted = true;
    }
    SuspendedThreadState& state = *walk->state;
    // A deeper stack is cut off here, which keeps the innermost frames.
    if (state.frameCount >= static_cast<int>(sizeof(state.frames) / sizeof(state.frames[0]))) {
        return _URC_END_OF_STACK;
    }
    state.frames[state.frameCount++] = reinterpret_cast<void*>(address);
    return _URC_NO_REASON;
}

void SuspendHandler(int, siginfo_t* info, void* userContext) {
    // The interrupted code may be about to read errno after a system call, and the calls below can
    // change it.
    const int savedErrno = errno;
    auto* object = static_cast<ThreadObject*>(info->si_value.sival_ptr);
    // The order matters: the pointer is followed only after the code shows that the signal was
    // queued with a value.
    if (info->si_code != SI_QUEUE || object == nullptr ||
        object->id.load(std::memory_order_acquire) != static_cast<uint32_t>(gettid())) {
        errno = savedErrno;
        return;  // not a suspension of this thread
    }
    SuspendedThreadState& state = object->suspendedState;
    state.frameCount = 0;
    if (userContext != nullptr) {
        const auto* context = static_cast<const ucontext_t*>(userContext);
        state.instructionPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
        state.stackPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
        state.framePointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
    }
    StackWalk walk{&state, false};
    _Unwind_Backtrace(&CollectInterruptedFrame, &walk);
    // If the unwinder never reached the interrupted frame, the saved instruction pointer still
    // gives a trace of one frame.
    if (state.frameCount == 0 && state.instructionPointer != 0) {
        state.frames[state.frameCount++] = reinterpret_cast<void*>(state.instructionPointer);
    }

    // Published only after the state is complete, so a thread that sees the stop also sees the
    // whole record.
    object->stopped.store(1, std::memory_order_release);
    object->stopGeneration.fetch_add(1, std::memory_order_acq_rel);
    Futex(object->stopGeneration, FUTEX_WAKE_PRIVATE, 1 << 30, nullptr);
    for (;;) {
        const int32_t count = object->suspendCount.load(std::memory_order_acquire);
        if (count <= 0) {
            break;
        }
        // The kernel sleeps only while the word still equals the count just read, so a resume
        // landing between the load and this call is not missed.
        Futex(object->suspendCount, FUTEX_WAIT_PRIVATE, count, nullptr);
    }
    object->stopped.store(0, std::memory_order_release);
    errno = savedErrno;
}

void InstallSuspendHandler() {
    // ThreadCreate comes through here before it starts a thread, because the default action of an
    // unhandled real-time signal would end the process.
    static std::once_flag once;
    std::call_once(once, []() {
        struct sigaction action {};
        action.sa_sigaction = &SuspendHandler;
        // SA_ONSTACK uses the signal stack that ThreadMain installs, and SA_RESTART lets system
        // calls that support it carry on after a suspension.
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(ThreadSuspendSignal(), &action, nullptr);
    });
}

struct FinishRecord {
    ThreadObject* object;
    uint32_t result = 0;

    // Runs when the routine returns and also when the thread is cancelled
    // (cancellation unwinds the stack).
    ~FinishRecord() {
        {
            std::lock_guard<std::mutex> lock(object->mutex);
            // Once termination was requested its code wins, even if the routine returned by itself
            // before the cancellation took effect.
            object->exitCode = object->terminated ? object->terminateCode : result;
            object->finished = true;
        }
        object->changed.notify_all();
        // Must come last: if the handle is already closed, this deletes the object.
        Release(object);
    }
};

void* ThreadMain(void* raw) {
    auto* object = static_cast<ThreadObject*>(raw);
    QV_OS::InstallSignalStack();  // so that the crash filter can run on a stack overflow
    {
        std::lock_guard<std::mutex> lock(object->mutex);
        object->id.store(QV_OS::GetCurrentThreadId(), std::memory_order_release);
        object->started = true;
    }
    object->changed.notify_all();
    FinishRecord finish{object};
    finish.result = object->routine(object->parameter);
    return nullptr;
}

}  // namespace

int ThreadSuspendSignal() {
    // The C library may decide SIGRTMIN at run time, so this is a function and not a constant.
    return SIGRTMIN + 4;
}

// A sleep is where a terminated thread usually ends (a cancellation point),
// and cancellation unwinds past this frame. Kept free of sanitizer redzones:
// the address sanitizer would otherwise find them still poisoned when it
// cleans the stack during that unwinding.
__attribute__((no_sanitize_address)) void ThreadSleep(uint32_t milliseconds) {
    // An absolute deadline lets an interrupted sleep be retried without growing longer; time spent
    // suspended counts towards it.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(milliseconds / 1000);
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Carries into the seconds, since the system rejects a nanosecond part of a full second or
    // more. From 10.7 s, a sleep of 1500 ms gives 11 s and 1200000000 ns, which becomes 12.2 s.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

ThreadHandle ThreadCreate(ThreadRoutine routine, void* parameter, uint32_t* id, int stackSize) {
    if (stackSize < 1 || routine == nullptr) {
        return nullptr;
    }
    InstallSuspendHandler();
    auto* object = new ThreadObject;
    object->routine = routine;
    object->parameter = parameter;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(static_cast<size_t>(stackSize), QV_OS::kMinimumThreadStack);
    // Rounds up to whole pages. With 4096-byte pages a size of 20000 gives 24095 / 4096 = 5 pages,
    // or 20480 bytes.
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int error = pthread_create(&object->thread, &attributes, &ThreadMain, object);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // No thread started, so neither reference has another owner and the object is deleted
        // directly.
        delete object;
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(object->mutex);
    // Waiting for the start guarantees that a returned handle already has its thread id, which the
    // suspend and priority calls read.
    object->changed.wait(lock, [object]() { return object->started; });
    if (id != nullptr) {
        *id = object->id.load(std::memory_order_acquire);
    }
    return object;
}

int ThreadClose(ThreadHandle handle) {
    if (handle == nullptr) {
        return 0;
    }
    // Gives up the handle's reference only. The thread runs on, but the caller must not use the
    // handle again.
    Release(handle);
    return 1;
}

bool ThreadSetPriority(ThreadHandle handle, int index) {
    if (handle == nullptr || index < 0 || index > 3) {
        return false;
    }
    const uint32_t id = handle->id.load(std::memory_order_acquire);
    QV_OS::SetThreadPriority(id, kPriorities[index]);
    int priority = 0;
    // Success is judged by reading the priority back, not by the result of setting it.
    return QV_OS::GetThreadPriority(id, &priority) == 0 && priority == kPriorities[index];
}

// Returns 0 when this call stopped the thread. A result of 1 covers failures and also a thread
// that was already suspended; in that last case the count was still raised and needs its own
// resume.
int ThreadSuspend(ThreadHandle handle) {
    if (handle == nullptr) {
        return 1;
    }
    if (handle->id.load(std::memory_order_acquire) == QV_OS::GetCurrentThreadId()) {
        // Suspending oneself: the handler runs at once and waits there until
        // another thread resumes, so no lock may be held while it runs.
        if (handle->suspendCount.fetch_add(1, std::memory_order_acq_rel) > 0) {
            return 1;
        }
        sigval value{};
        value.sival_ptr = handle;
        if (pthread_sigqueue(handle->thread, ThreadSuspendSignal(), value) != 0) {
            handle->suspendCount.fetch_sub(1, std::memory_order_acq_rel);
            return 1;
        }
        return 0;
    }
    std::lock_guard<std::mutex> suspendLock(handle->suspendMutex);
    // Read before the signal is sent. Read afterwards, it could already include the new stop, and
    // the loop below would wait for another until the timeout.
    const int32_t generation = handle->stopGeneration.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> lock(handle->mutex);
        if (handle->finished) {
            return 1;
        }
        if (handle->suspendCount.fetch_add(1, std::memory_order_acq_rel) > 0) {
            return 1;  // already suspended: the count only nests
        }
        // The thread cannot end while the lock is held, so its pthread_t is valid.
        sigval value{};
        value.sival_ptr = handle;
        if (pthread_sigqueue(handle->thread, ThreadSuspendSignal(), value) != 0) {
            handle->suspendCount.fetch_sub(1, std::memory_order_acq_rel);
            return 1;
        }
    }
    // Wait until the handler reports the thread stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSuspendTimeoutMs);
    while (handle->stopGeneration.load(std::memory_order_acquire) == generation) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Takes back this call's count and wakes the handler, so that one which starts late
            // does not stay parked.
            handle->suspendCount.fetch_sub(1, std::memory_order_acq_rel);
            Futex(handle->suspendCount, FUTEX_WAKE_PRIVATE, 1, nullptr);
            return 1;
        }
        // Short slices of 10 ms bring the loop back to check the deadline even if no wake-up
        // comes.
        const timespec slice{0, 10 * 1000 * 1000};
        Futex(handle->stopGeneration, FUTEX_WAIT_PRIVATE, generation, &slice);
    }
    return 0;
}

int ThreadResume(ThreadHandle handle) {
    if (handle == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> suspendLock(handle->suspendMutex);
    int32_t count = handle->suspendCount.load(std::memory_order_acquire);
    // Decrements only from a positive count, so a surplus resume returns 0. The exchange loop is
    // needed despite the lock, because ThreadTerminate and a thread suspending itself change the
    // count without holding it.
    while (count > 0 &&
           !handle->suspendCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
    if (count <= 0) {
        return 0;
    }
    // Only the step from 1 to 0 can free the handler. After two suspends the first resume goes
    // from 2 to 1 and wakes nobody; the second wakes the thread.
    if (count == 1) {
        Futex(handle->suspendCount, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
    return 1;
}

bool ThreadTerminate(ThreadHandle handle, uint32_t exitCode) {
    if (handle == nullptr) {
        return false;
    }
    // While this is held the thread cannot mark itself finished and end, so its pthread_t stays
    // valid for the cancel.
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->finished || handle->terminated) {
        return false;
    }
    handle->terminated = true;
    handle->terminateCode = exitCode;
    if (pthread_cancel(handle->thread) != 0) {
        // Undone so that the routine's own result remains the exit code.
        handle->terminated = false;
        return false;
    }
    // A suspended thread would never reach a cancellation point.
    handle->suspendCount.store(0, std::memory_order_release);
    Futex(handle->suspendCount, FUTEX_WAKE_PRIVATE, 1, nullptr);
    // The request has been made, but the thread may still be running; ThreadWait or ThreadJoin
    // tells when it has ended.
    return true;
}

bool ThreadWait(ThreadHandle handle, int milliseconds) {
    if (handle == nullptr) {
        return true;
    }
    std::unique_lock<std::mutex> lock(handle->mutex);
    // A negative time waits without limit, while 0 only checks whether the thread has ended.
    if (milliseconds < 0) {
        handle->changed.wait(lock, [handle]() { return handle->finished; });
        return true;
    }
    return handle->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [handle]() { return handle->finished; });
}

// Frees nothing, so it can be called repeatedly and the handle still has to be closed.
uint32_t ThreadJoin(ThreadHandle handle) {
    if (handle == nullptr) {
        return 0;
    }
    std::unique_lock<std::mutex> lock(handle->mutex);
    handle->changed.wait(lock, [handle]() { return handle->finished; });
    return handle->exitCode;
}

uint32_t ThreadGetId(ThreadHandle handle) {
    // The id comes from the object, so it can still be read after the thread has ended.
    return handle != nullptr ? handle->id.load(std::memory_order_acquire) : 0;
}

bool ThreadGetSuspendedState(ThreadHandle handle, SuspendedThreadState& state) {
    // Both checks are needed, because the stopped flag stays 1 briefly after the count reaches 0,
    // until the handler wakes. The caller must keep the thread suspended during the copy, as the
    // next stop writes into the same record.
    if (handle == nullptr || handle->stopped.load(std::memory_order_acquire) == 0 ||
        handle->suspendCount.load(std::memory_order_acquire) <= 0) {
        return false;
    }
    state = handle->suspendedState;
    return true;
}
