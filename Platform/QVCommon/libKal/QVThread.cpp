#include "Platform/QVCommon/libKal/QVThread.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVEventList.h"
#include "Platform/QVCommon/libKal/QVIODemux.h"
#include "Platform/QVCommon/libKal/QVPerThreadData.h"
#include "Platform/QVCommon/libKal/Profiler.h"
#include "Platform/QVCommon/libKal/QVTimer.h"

namespace {

// Set once the main thread's clean-up at process exit has begun.
std::atomic<bool> g_processExiting{false};
// The object of the process's real main thread, while it exists.
std::atomic<QVThread*> g_mainThread{nullptr};
// Set on a thread once its object has been cleaned up, so that nothing made
// during the rest of its teardown brings a new object to life.
thread_local bool t_threadEnded = false;
// The calling thread's kernel id, read once.
thread_local QV_OS::ThreadId t_kernelId = 0;

bool IsProcessMainThread() { return QV_OS::GetCurrentThreadId() == QV_OS::GetCurrentProcessId(); }

// The "PTD_QVThread" slot. Its holders never own the object. A thread that
// ends with a value still in the slot is a thread the runtime adopted; the
// slot's thread-exit function cleans its object up.
class ThreadSlotData : public QVPerThreadData<QVThread> {
public:
    explicit ThreadSlotData(void (*onThreadExit)(void*)) : QVPerThreadData<QVThread>("PTD_QVThread", onThreadExit) {}
    // Puts a holder back while its thread's exit callbacks run.
    void Restore(void* holder) { StoreHolder(holder); }
};

}  // namespace

struct QVThread::ExitCallbackNode : public ListNode {
    ExitCallbackNode(ExitCallback c, void* a, void* b) : callback(c), first(a), second(b) {}
    ExitCallback callback;
    void* first;
    void* second;
};

static ThreadSlotData& ThreadSlot(void (*onThreadExit)(void*)) {
    // Never destroyed: threads still running at process exit keep their slot.
    static ThreadSlotData* slot = new ThreadSlotData(onThreadExit);
    return *slot;
}

QVThread::QVThread(const char* name, Callback onStart, Callback onExit, void* user, int32_t priority,
                   uint32_t stackSize)
    : m_onStart(onStart),
      m_onExit(onExit),
      m_user(user),
      m_priority(priority),
      m_stackSize(stackSize),
      m_name(name != nullptr ? name : "INVALID"),
      m_autoNamed(name == nullptr) {
    m_selfRef.Assign(this);
}

QVThread::QVThread(MainThreadTag)
    : m_state(kRunning), m_threadId(QV_OS::GetCurrentThreadId()), m_name("Main") {
    m_selfRef.Assign(this);
}

QVThread::~QVThread() {
    QVScopedLock lock(m_lock);
    Unbind();
    m_slotNames.clear();
    m_exitEvent.reset();
    while (auto* node = static_cast<ExitCallbackNode*>(m_exitCallbacks.First())) {
        m_exitCallbacks.Remove(node);
        delete node;
    }
}

int32_t QVThread::Start(bool wait, bool releaseAtExit) {
    CountedRef<QVThread> keep(this);
    QVScopedLock lock(m_lock);
    // The previous kernel thread may still be running its exit callbacks,
    // which belong to that run; a new run starts once it is done. Another
    // start may win meanwhile: the object is then not idle any more.
    for (;;) {
        if (m_state.load() != kIdle) return 1;
        if (!m_bodyActive) break;
        // The ending thread itself (its exit callbacks) would wait for its
        // own end.
        if (IsCallingThread(m_threadId)) return 1;
        ++m_endWaiters;
        const bool waited = m_endCondition.Wait(m_lock);
        --m_endWaiters;
        if (!waited) return 1;
    }
    Waiter starter;
    m_starter = wait ? &starter : nullptr;
    m_releaseAtExit = releaseAtExit;
    m_state.store(kStarting);
    const QV_OS::ThreadId id = QV_OS::CreateThread(&QVThread::ThreadMain, this, m_stackSize, m_priority);
    if (id == 0) {
        std::fprintf(stderr, "QVThread::Start() ERROR, Unable to create kernel thread\n");
        m_starter = nullptr;
        m_releaseAtExit = false;
        m_state.store(kIdle);
        return 1;
    }
    m_threadId = id;
    m_bodyActive = true;
    if (!wait) return 0;
    while (!starter.done) {
        if (!starter.condition.Wait(m_lock)) {
            if (m_starter == &starter) m_starter = nullptr;
            return 0;
        }
    }
    return starter.result;
}

int32_t QVThread::Stop(bool wait) {
    CountedRef<QVThread> keep(this);
    QVScopedLock lock(m_lock);
    if (m_state.load() != kRunning) return 1;
    m_state.store(kStopping);
    if (m_wakeEvent != nullptr) m_wakeEvent->Post();
    if (!wait || IsCallingThread(m_threadId)) return 0;
    Waiter stopper;
    m_stopper = &stopper;
    while (!stopper.done) {
        if (!stopper.condition.Wait(m_lock)) {
            if (m_stopper == &stopper) m_stopper = nullptr;
            return 0;
        }
    }
    return stopper.result;
}

void QVThread::StopAndRelease() {
    CountedRef<QVThread> keep(this);
    Stop(false);
    CountedRef<QVThread> self;
    {
        QVScopedLock lock(m_lock);
        self = std::move(m_selfRef);
    }
}

uint32_t QVThread::ThreadMain(void* argument) {
    auto* self = static_cast<QVThread*>(argument);
    // Start holds the lock until it has finished or begun to wait.
    { QVScopedLock lock(self->m_lock); }
    ThreadSlot(&AdoptedThreadExit).Set(self, false);

    bool bound = false;
    {
        QVScopedLock lock(self->m_lock);
        self->m_runningRef.Assign(self);
        self->m_onStartResult = 0;
        self->m_onExitResult = 0;
        self->m_runResult = 0;
        if (self->m_autoNamed) {
            char name[16];
            std::snprintf(name, sizeof name, "%X", self->m_threadId);
            self->m_name = name;
        }
        self->m_state.store(kRunning);
        bound = self->Bind() == 0;
    }

    const int32_t startResult = self->m_onStart != nullptr ? self->m_onStart(self->m_user) : 0;
    {
        QVScopedLock lock(self->m_lock);
        self->m_onStartResult = startResult;
        if (Waiter* starter = std::exchange(self->m_starter, nullptr)) {
            starter->result = startResult;
            starter->done = true;
            starter->condition.Signal();
        }
    }

    if (startResult == 0) {
        if (bound) {
            const int32_t runResult = self->Run(self->m_user);
            // What the loop owed others is paid before the thread ends.
            QV_OS::RunBeforeWait();
            QVScopedLock lock(self->m_lock);
            self->m_runResult = runResult;
        } else {
            std::fprintf(stderr, "QVThread::ThreadMain() ERROR, unable to bind the thread's loop\n");
        }
    }

    const int32_t exitResult = self->m_onExit != nullptr ? self->m_onExit(self->m_user) : 0;
    {
        QVScopedLock lock(self->m_lock);
        self->m_onExitResult = exitResult;
        self->m_state.store(kStopping);
        if (Waiter* stopper = std::exchange(self->m_stopper, nullptr)) {
            stopper->result = exitResult;
            stopper->done = true;
            stopper->condition.Signal();
        }
        self->Unbind();
        self->m_state.store(kIdle);
        if (self->m_autoNamed) self->m_name = "INVALID";
    }

    self->RunExitCallbacks();
    t_threadEnded = true;

    {
        CountedRef<QVThread> ref(self);
        CountedRef<QVThread> dropSelf;
        std::shared_ptr<ExitEvent> exitEvent;
        {
            QVScopedLock lock(self->m_lock);
            if (self->m_releaseAtExit) {
                dropSelf = std::move(self->m_selfRef);
            } else {
                exitEvent = self->m_exitEvent;
            }
            self->m_releaseAtExit = false;
        }
        if (exitEvent) exitEvent->Post(&ref);
    }

    CountedRef<QVThread> running;
    {
        QVScopedLock lock(self->m_lock);
        running = std::move(self->m_runningRef);
        self->m_bodyActive = false;
        for (int32_t i = 0; i < self->m_endWaiters; ++i) self->m_endCondition.Signal();
    }
    ThreadSlot(&AdoptedThreadExit).Set(nullptr, false);
    return 0;  // `running` may delete the object as it goes.
}

void QVThread::MainThreadExit() {
    g_processExiting.store(true);
    // Exit handlers run on the thread that called exit(); only the main
    // thread itself may release the main thread's objects.
    if (!IsProcessMainThread()) return;
    QVThread* self = g_mainThread.exchange(nullptr);
    if (self == nullptr) return;
    {
        QVScopedLock lock(self->m_lock);
        self->Unbind();
        self->m_state.store(kIdle);
    }
    self->RunExitCallbacks();
    t_threadEnded = true;
    CountedRef<QVThread> dropSelf;
    {
        QVScopedLock lock(self->m_lock);
        dropSelf = std::move(self->m_selfRef);
    }
}

void QVThread::AdoptedThreadExit(void* holder) {
    auto* record = static_cast<QVPerThreadData<QVThread>::Holder*>(holder);
    QVThread* self = record->object.get();
    if (self == nullptr) {
        delete record;
        return;
    }
    // The slot's value was cleared before this call; the exit callbacks
    // (the last of which releases the holder) run with it in place.
    ThreadSlot(&AdoptedThreadExit).Restore(holder);
    {
        QVScopedLock lock(self->m_lock);
        self->Unbind();
        self->m_state.store(kIdle);
    }
    self->RunExitCallbacks();
    t_threadEnded = true;
    CountedRef<QVThread> dropSelf;
    {
        QVScopedLock lock(self->m_lock);
        dropSelf = std::move(self->m_selfRef);
    }
}

QVThread* QVThread::Current() {
    ThreadSlotData& slot = ThreadSlot(&AdoptedThreadExit);
    if (QVThread* thread = slot.Peek()) return thread;
    if (t_threadEnded || g_processExiting.load()) return nullptr;

    auto* thread = new (std::nothrow) QVThread(MainThreadTag{});
    if (thread == nullptr) return nullptr;
    slot.Set(thread, false);
    if (slot.Peek() != thread) {
        CountedRef<QVThread> drop;
        drop = std::move(thread->m_selfRef);
        return nullptr;
    }
    if (IsProcessMainThread()) {
        g_mainThread.store(thread);
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(&QVThread::MainThreadExit); });
    }
    QVScopedLock lock(thread->m_lock);
    thread->Bind();
    return thread;
}

bool QVThread::IsCallingThread(QV_OS::ThreadId id) {
    if (t_kernelId == 0) t_kernelId = QV_OS::GetCurrentThreadId();
    return t_kernelId == id;
}

QV_OS::ThreadId QVThread::CurrentId() {
    QVThread* thread = Current();
    return thread != nullptr ? thread->GetThreadId() : 0;
}

int32_t QVThread::RunOnce(bool block, bool measure) {
    assert(IsCallingThread(m_threadId) && "a thread's loop runs only on that thread");
    if (m_state.load() != kRunning) return 1;
    if (!m_bound) {
        QVScopedLock lock(m_lock);
        if (Bind() != 0) return 1;
    }
    RunOnceInternal(block, measure);
    return 0;
}

int32_t QVThread::WaitForWork(int32_t maxMs, const int* extraHandles, int32_t extraCount) {
    assert(IsCallingThread(m_threadId) && "a thread waits only on its own loop");
    if (m_state.load() != kRunning) return 1;
    if (!m_bound) {
        QVScopedLock lock(m_lock);
        if (Bind() != 0) return 1;
    }
    m_waitFoundNothing = false;
    if (m_eventList->QueuedCount() != 0) return 0;
    int32_t timeout = m_timerSet->TimeToNext();
    if (timeout < 0 || (maxMs >= 0 && timeout > maxMs)) timeout = maxMs;
    if (timeout == 0) return 0;
    QV_OS::RunBeforeWait();
    const int32_t ready = m_demux->WaitUntilReady(timeout, extraHandles, extraCount);
    m_waitFoundNothing = ready == 0;
    return ready < 0 ? 1 : 0;
}

int32_t QVThread::Run(void*) {
    while (m_state.load() == kRunning) RunOnceInternal(true, true);
    return 0;
}

void QVThread::RunOnceInternal(bool block, bool measure) {
    static constexpr const char* kFunction = "QVThread::RunOnceInternal";
    ProfilerScope pass(kFunction, __FILE__, kFunction, __LINE__);
    int32_t timeout = 0;
    bool queued = false;
    {
        ProfilerScope section("BlockUntilEvent", __FILE__, kFunction, __LINE__);
        // Events queued by this thread itself signalled nothing: they must
        // not wait behind a blocking wait.
        queued = m_eventList->QueuedCount() != 0;
        if (block && !queued) timeout = m_timerSet->TimeToNext();
    }
    // With events queued the pass would not wait: when only the thread
    // itself posted them (no wake is pending) it runs them without the
    // demultiplexer's system call, but still looks at its handles at least
    // every kPassesBetweenPolls passes, so a thread that keeps posting to
    // itself (a download step after step) never starves its input.
    const bool waitFoundNothing = std::exchange(m_waitFoundNothing, false);
    if (queued && !m_eventList->WakePending() && m_passesWithoutPoll < kPassesBetweenPolls) {
        ++m_passesWithoutPoll;
        if (measure) m_loopClock.Update(0.0f);
    } else if (waitFoundNothing && !queued && !block) {
        if (measure) m_loopClock.Update(0.0f);
    } else {
        m_passesWithoutPoll = 0;
        ProfilerScope section("WaitForInput", __FILE__, kFunction, __LINE__);
        QV_OS::RunBeforeWait();
        m_demux->WaitForInput(timeout, measure ? &m_loopClock : nullptr);
    }
    {
        ProfilerScope section("TickTimers", __FILE__, kFunction, __LINE__);
        m_timerSet->Tick();
    }
    {
        ProfilerScope section("ProcessEvents", __FILE__, kFunction, __LINE__);
        m_eventList->ProcessEvents();
    }
    {
        ProfilerScope section("HitWatchdog", __FILE__, kFunction, __LINE__);
        m_passCounter.fetch_add(1, std::memory_order_relaxed);
    }
}

int32_t QVThread::Bind() {
    if (m_bound) return 0;
    m_demux = QVIODemux::PerThreadData().Get();
    m_timerSet = QVTimerSet::PerThreadData().Get();
    m_eventList = QVEventList::PerThreadData().Get();
    if (m_wakeEvent == nullptr && m_eventList) {
        m_wakeEvent = new (std::nothrow) QVCallbackEvent(nullptr, nullptr, nullptr, QVEvent::kQueued);
    }
    if (m_demux && m_timerSet && m_eventList && m_wakeEvent != nullptr) {
        m_bound = true;
        m_loopClock.Reset();
        return 0;
    }
    Unbind();
    return 1;
}

void QVThread::Unbind() {
    delete m_wakeEvent;
    m_wakeEvent = nullptr;
    m_eventList.reset();
    m_timerSet.reset();
    m_demux.reset();
    m_bound = false;
}

void QVThread::RunExitCallbacks() {
    for (;;) {
        ExitCallbackNode* node;
        {
            QVScopedLock lock(m_lock);
            node = static_cast<ExitCallbackNode*>(m_exitCallbacks.First());
            if (node == nullptr) return;
            m_exitCallbacks.Remove(node);
        }
        node->callback(node->first, node->second);
        delete node;
    }
}

void QVThread::Wake() {
    QVScopedLock lock(m_lock);
    if (m_wakeEvent != nullptr) m_wakeEvent->Post();
}

void QVThread::SetExitEvent(std::shared_ptr<ExitEvent> event) {
    QVScopedLock lock(m_lock);
    m_exitEvent = std::move(event);
}

void QVThread::AddExitCallback(ExitCallback callback, void* first, void* second) {
    QVThread* thread = Current();
    if (thread == nullptr) return;
    auto* node = new ExitCallbackNode(callback, first, second);
    QVScopedLock lock(thread->m_lock);
    thread->m_exitCallbacks.PushFront(node);
}

int32_t QVThread::RemoveExitCallback(ExitCallback callback, void* first, void* second) {
    QVThread* thread = Current();
    if (thread == nullptr) return 0;
    QVScopedLock lock(thread->m_lock);
    for (ListNode* n = thread->m_exitCallbacks.First(); n != nullptr; n = thread->m_exitCallbacks.Next(n)) {
        auto* node = static_cast<ExitCallbackNode*>(n);
        if (node->callback == callback && node->first == first && node->second == second) {
            thread->m_exitCallbacks.Remove(node);
            delete node;
            return 1;
        }
    }
    return 0;
}

void QVThread::SetSlotName(int32_t slot, const char* name, void* object) {
    if (slot == ThreadSlot(&AdoptedThreadExit).SlotIndex()) return;
    QVThread* thread = Current();
    if (thread == nullptr) return;
    QVScopedLock lock(thread->m_lock);
    thread->m_slotNames[slot] = {name != nullptr ? name : "", object};
}

void QVThread::RemoveSlotName(int32_t slot) {
    if (slot == ThreadSlot(&AdoptedThreadExit).SlotIndex()) return;
    QVThread* thread = ThreadSlot(&AdoptedThreadExit).Peek();
    if (thread == nullptr) return;
    QVScopedLock lock(thread->m_lock);
    thread->m_slotNames.erase(slot);
}

std::map<int32_t, std::pair<std::string, void*>> QVThread::SlotNames() {
    QVScopedLock lock(m_lock);
    return m_slotNames;
}

bool QVThread::IsProcessExiting() { return g_processExiting.load(); }

QVThread::State QVThread::GetState() const { return static_cast<State>(m_state.load()); }

QV_OS::ThreadId QVThread::GetThreadId() {
    QVScopedLock lock(m_lock);
    return m_threadId;
}

std::string QVThread::GetName() {
    QVScopedLock lock(m_lock);
    return m_name;
}

int32_t QVThread::GetOnStartResult() {
    QVScopedLock lock(m_lock);
    return m_onStartResult;
}

int32_t QVThread::GetOnExitResult() {
    QVScopedLock lock(m_lock);
    return m_onExitResult;
}

int32_t QVThread::GetRunResult() {
    QVScopedLock lock(m_lock);
    return m_runResult;
}

bool QVThread::IsBound() {
    QVScopedLock lock(m_lock);
    return m_bound;
}
