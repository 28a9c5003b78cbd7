#include "Core/Common/Debug/ThreadBase.h"

#include "Platform/QVCommon/libKal/QVOS.h"

#include <algorithm>
#include <vector>

namespace {

struct Registry {
    CriticalSection lock;
    std::vector<ThreadBase*> threads;
};

Registry& TheRegistry() {
    // Never destroyed: threads may still leave it while the process exits.
    static Registry* registry = new Registry;
    return *registry;
}

constexpr int kPriorities[] = {
    QV_OS::kThreadPriorityBelowNormal,
    QV_OS::kThreadPriorityNormal,
    QV_OS::kThreadPriorityAboveNormal,
    QV_OS::kThreadPriorityTimeCritical,
};

// How long a cancelled thread is given to unwind. Cancellation acts at the
// thread's next cancellation point, which a busy machine may reach late; the
// object must outlive the thread's use of it, so this wait is generous.
constexpr int kUnwindWaitMs = 5000;

}  // namespace

ThreadBase::ThreadBase(int32_t priorityIndex, int32_t stackSize)
    : m_priorityIndex(priorityIndex), m_stackSize(stackSize) {
    Registry& registry = TheRegistry();
    CriticalSectionLock lock(registry.lock);
    registry.threads.push_back(this);
}

ThreadBase::~ThreadBase() {
    Stop();
    // A thread that ended by itself kept its handle until now.
    if (ThreadHandle handle = m_handle.exchange(nullptr)) {
        ThreadWait(handle, m_stopTimeoutMs);
        ThreadClose(handle);
    }
    Registry& registry = TheRegistry();
    CriticalSectionLock lock(registry.lock);
    auto found = std::find(registry.threads.begin(), registry.threads.end(), this);
    if (found != registry.threads.end()) {
        registry.threads.erase(found);
    }
}

int32_t ThreadBase::Run() {
    return kBaseRunResult;
}

uint32_t ThreadBase::Entry(void* raw) {
    auto* self = static_cast<ThreadBase*>(raw);
    if (self->m_priorityIndex >= 0 && self->m_priorityIndex <= 3) {
        QV_OS::SetThreadPriority(QV_OS::GetCurrentThreadId(), kPriorities[self->m_priorityIndex]);
    }
    const int32_t result = self->Run();
    self->m_exitCode.store(result);
    self->m_started.store(false);
    return static_cast<uint32_t>(result);
}

void ThreadBase::Start() {
    CriticalSectionLock lock(m_lock);
    if (m_started.load()) {
        return;
    }
    m_started.store(true);
    m_stopRequested.store(false);
    if (ThreadHandle previous = m_handle.exchange(nullptr)) {
        // The previous run ended by itself; its handle is no longer needed.
        ThreadClose(previous);
    }
    m_threadId.store(0);
    ThreadHandle handle = nullptr;
    if (m_stackSize >= 1) {
        uint32_t id = 0;
        handle = ThreadCreate(&ThreadBase::Entry, this, &id, m_stackSize);
        m_threadId.store(handle != nullptr ? id : 0);
    }
    m_handle.store(handle);
}

void ThreadBase::Stop() {
    CriticalSectionLock lock(m_lock);
    if (!m_started.load()) {
        return;
    }
    m_stopRequested.store(true);
    ThreadHandle handle = m_handle.load();
    if (handle == nullptr) {
        return;
    }
    if (ThreadGetId(handle) != QV_OS::GetCurrentThreadId()) {
        if (!ThreadWait(handle, m_stopTimeoutMs)) {
            ThreadTerminate(handle, static_cast<uint32_t>(kTerminatedExitCode));
            ThreadWait(handle, std::max(m_stopTimeoutMs, kUnwindWaitMs));
        }
    }
    m_handle.store(nullptr);
    m_threadId.store(0);
    ThreadClose(handle);
}

size_t GetThreadCount() {
    Registry& registry = TheRegistry();
    CriticalSectionLock lock(registry.lock);
    return registry.threads.size();
}

ThreadBase* GetThread(size_t index) {
    Registry& registry = TheRegistry();
    CriticalSectionLock lock(registry.lock);
    return index < registry.threads.size() ? registry.threads[index] : nullptr;
}

void LockThreadRegistry(int lock) {
    Registry& registry = TheRegistry();
    if (lock == 1) {
        registry.lock.Enter();
    } else if (lock == 0) {
        registry.lock.Leave();
    }
}

bool TryLockThreadRegistry() {
    return TheRegistry().lock.TryEnter();
}
