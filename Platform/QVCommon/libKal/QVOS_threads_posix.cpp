// Semaphores, thread-local slots, kernel threads and priorities on Linux.

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSignalStack.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

namespace QV_OS {

// ---------------------------------------------------------------------------
// Semaphores

struct Semaphore {
    std::mutex mutex;
    std::condition_variable available;
    int32_t count = 0;
    int32_t maximum = 0;
};

int CreateSemaphore(SemaphoreHandle* handle, int32_t initial, int32_t maximum) {
    if (handle == nullptr) return 1;
    *handle = nullptr;
    if (initial < 0 || maximum <= 0 || maximum < initial) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 1;
    }
    auto* semaphore = new (std::nothrow) Semaphore;
    if (semaphore == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 1;
    }
    semaphore->count = initial;
    semaphore->maximum = maximum;
    *handle = semaphore;
    return 0;
}

int CloseSemaphore(SemaphoreHandle handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 1;
    }
    delete handle;
    return 0;
}

int WaitSemaphore(SemaphoreHandle handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 1;
    }
    std::unique_lock<std::mutex> lock(handle->mutex);
    handle->available.wait(lock, [handle] { return handle->count > 0; });
    --handle->count;
    return 0;
}

int WaitSemaphoreFor(SemaphoreHandle handle, uint32_t milliseconds) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 1;
    }
    std::unique_lock<std::mutex> lock(handle->mutex);
    if (!handle->available.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [handle] { return handle->count > 0; })) {
        return 2;
    }
    --handle->count;
    return 0;
}

int PostSemaphore(SemaphoreHandle handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(handle->mutex);
        if (handle->count >= handle->maximum) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return 1;
        }
        ++handle->count;
        // Signalled under the lock: a waiter that wakes may close the
        // semaphore at once, so nothing here may touch it after unlocking.
        handle->available.notify_one();
    }
    return 0;
}

int PostSemaphoreCount(SemaphoreHandle handle, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (PostSemaphore(handle) != 0) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Thread-local slots

int AllocTls(TlsIndex* slot, void (*onThreadExit)(void* value)) {
    if (slot == nullptr) return 1;
    *slot = kNoTlsIndex;
    pthread_key_t key;
    const int rc = pthread_key_create(&key, onThreadExit);
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return 1;
    }
    *slot = static_cast<TlsIndex>(key);
    return 0;
}

int FreeTls(TlsIndex index) {
    if (index == kNoTlsIndex) return 0;
    if (index < 0) return 1;
    const int rc = pthread_key_delete(static_cast<pthread_key_t>(index));
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return 1;
    }
    return 0;
}

int SetTlsValue(TlsIndex index, void* value) {
    if (index < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 1;
    }
    const int rc = pthread_setspecific(static_cast<pthread_key_t>(index), value);
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return 1;
    }
    return 0;
}

void* GetTlsValue(TlsIndex index) {
    if (index < 0) return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

// ---------------------------------------------------------------------------
// Priorities: Windows relative priorities map to nice values relative to the
// process (the main thread's nice value).

namespace {

constexpr int kInvalidOffset = 1000;

bool IsValidPriority(int priority) {
    return priority == kThreadPriorityIdle || priority == kThreadPriorityTimeCritical ||
           (priority >= kThreadPriorityLowest && priority <= kThreadPriorityHighest);
}

int ProcessNice() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return (nice == -1 && errno != 0) ? 0 : nice;
}

// Sets a thread's nice value for `priority`; 0 on success, else an errno value.
int ApplyPriority(ThreadId id, int priority) {
    const int offset = NiceOffsetFromPriority(priority);
    if (offset == kInvalidOffset) return EINVAL;
    const int nice = std::clamp(ProcessNice() + offset, -20, 19);
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    if (current == -1 && errno != 0) return errno;
    // Raising a thread's priority needs a privilege; asking for the value it
    // already has must not fail for want of one.
    if (current == nice) return 0;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice) != 0) return errno;
    return 0;
}

}  // namespace

// One nice step for "below normal" and "above normal": a step costs a thread
// a fifth of its share against normal threads, so a below-normal worker that
// the main thread waits on still runs beside busy neighbours (five steps left
// it a third of a normal thread's share, and downloads slowed under load).
int NiceOffsetFromPriority(int priority) {
    if (!IsValidPriority(priority)) return kInvalidOffset;
    switch (priority) {
        case kThreadPriorityIdle:
            return 19;
        case kThreadPriorityLowest:
            return 5;
        case kThreadPriorityBelowNormal:
            return 1;
        case kThreadPriorityNormal:
            return 0;
        case kThreadPriorityAboveNormal:
            return -1;
        case kThreadPriorityHighest:
            return -5;
        default:
            return -20;
    }
}

int PriorityFromNiceOffset(int offset) {
    if (offset >= 15) return kThreadPriorityIdle;
    if (offset >= 3) return kThreadPriorityLowest;
    if (offset >= 1) return kThreadPriorityBelowNormal;
    if (offset == 0) return kThreadPriorityNormal;
    if (offset >= -2) return kThreadPriorityAboveNormal;
    if (offset >= -15) return kThreadPriorityHighest;
    return kThreadPriorityTimeCritical;
}

int SetThreadPriority(ThreadId id, int priority) {
    const int rc = ApplyPriority(id, priority);
    if (rc == ESRCH) {
        SetLastError(ERROR_INVALID_PARAMETER);
        std::fprintf(stderr, "QV_OS::SetThreadPriority() ERROR, unable to get kernel thread handle for ID %u - %u\n",
                     id, GetLastError());
    } else if (rc != 0) {
        SetLastError(rc == EINVAL ? ERROR_INVALID_PARAMETER : SystemErrorFromErrno(rc));
        std::fprintf(stderr, "QV_OS::SetThreadPriority( ) ERROR, could not set priority to %d for ID %u - %u\n",
                     priority, id, GetLastError());
    }
    return 0;
}

int GetThreadPriority(ThreadId id, int* priority) {
    if (priority == nullptr) return 1;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    if (nice == -1 && errno != 0) {
        const int err = errno;
        SetLastErrorFromErrno(err);
        if (err == ESRCH) {
            std::fprintf(stderr,
                         "QV_OS::GetThreadPriority() ERROR, unable to get kernel thread handle for ID %u - %u\n", id,
                         GetLastError());
        } else {
            std::fprintf(stderr, "QV_OS::GetThreadPriority( ) ERROR, could not get priority for ID %u - %u\n", id,
                         GetLastError());
        }
        return 1;
    }
    *priority = PriorityFromNiceOffset(nice - ProcessNice());
    return 0;
}

// ---------------------------------------------------------------------------
// Threads

namespace {

// Lives on the creator's stack until the new thread has reported.
struct StartHandshake {
    std::mutex mutex;
    std::condition_variable reported;
    bool done = false;
    ThreadId id = 0;
    int priorityError = 0;
};

// Allocated by CreateThread, freed by the new thread before the function runs.
struct StartRecord {
    ThreadFunction function;
    void* argument;
    int priority;
    StartHandshake* handshake;
};

void* ThreadStart(void* raw) {
    auto* record = static_cast<StartRecord*>(raw);
    const ThreadFunction function = record->function;
    void* const argument = record->argument;
    const int priority = record->priority;
    StartHandshake* const handshake = record->handshake;
    delete record;
    // A stack of its own for signal handlers, so that the crash filter also
    // runs when this thread's stack overflows.
    InstallSignalStack();

    // The thread sets its own priority before it reports, so the priority
    // holds before the function runs and the id is never stale.
    const ThreadId id = GetCurrentThreadId();
    const int priorityError = ApplyPriority(id, priority);
    {
        std::lock_guard<std::mutex> lock(handshake->mutex);
        handshake->id = id;
        handshake->priorityError = priorityError;
        handshake->done = true;
        // Notified under the lock: the creator frees the handshake as soon as
        // it can take the lock after this block.
        handshake->reported.notify_one();
    }
    const uint32_t result = function(argument);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

}  // namespace

ThreadId CreateThread(ThreadFunction function, void* argument, uint32_t stackSize, int priority) {
    if (function == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    StartHandshake handshake;
    auto* record = new (std::nothrow) StartRecord{function, argument, priority, &handshake};
    if (record == nullptr) return 0;

    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
        size_t size = std::max<size_t>(stackSize, kMinimumThreadStack);
        size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
        rc = pthread_attr_setstacksize(&attributes, size);
        if (rc == 0) rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attributes, ThreadStart, record);
        pthread_attr_destroy(&attributes);
    }
    if (rc != 0) {
        delete record;
        SetLastErrorFromErrno(rc);
        std::fprintf(stderr, "QV_OS::CreateThread() ERROR, unable to create kernel thread - %u\n", GetLastError());
        return 0;
    }

    std::unique_lock<std::mutex> lock(handshake.mutex);
    handshake.reported.wait(lock, [&handshake] { return handshake.done; });
    if (handshake.priorityError != 0) {
        std::fprintf(stderr, "\nWARNING, CreateThreadHelper ( ) could not set priority to %d\n", priority);
    }
    return handshake.id;
}

namespace {

// The calling thread's kernel id, read once per thread (0: not yet read).
// Initial-exec, so that a signal handler may read it. A forked child's only
// thread forgets its parent thread's id.
__attribute__((tls_model("initial-exec"))) thread_local ThreadId t_threadId = 0;

void ForgetThreadIdInChild() { t_threadId = 0; }

// The calling thread's hook and its argument (SetBeforeWait).
thread_local BeforeWaitHook t_beforeWait = nullptr;
thread_local void* t_beforeWaitUser = nullptr;

}  // namespace

bool SetBeforeWait(BeforeWaitHook hook, void* user) {
    if (t_beforeWait != nullptr) return t_beforeWait == hook && t_beforeWaitUser == user;
    t_beforeWait = hook;
    t_beforeWaitUser = user;
    return true;
}

void RunBeforeWait() {
    const BeforeWaitHook hook = std::exchange(t_beforeWait, nullptr);
    if (hook != nullptr) hook(std::exchange(t_beforeWaitUser, nullptr));
}

ThreadId GetCurrentThreadId() {
    if (t_threadId == 0) {
        static const bool forgetsInChild = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild) == 0;
        (void)forgetsInChild;
        t_threadId = static_cast<ThreadId>(syscall(SYS_gettid));
    }
    return t_threadId;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

void Sleep(uint32_t milliseconds) {
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

}  // namespace QV_OS
