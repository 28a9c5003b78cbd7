#pragma once
// QVThread: a kernel thread that runs its own event loop.
//
// Every thread that uses the runtime has exactly one QVThread object, and,
// bound to it, three per-thread objects: its QVIODemux (handles and sockets
// it waits on), its QVTimerSet (timers) and its QVEventList (posted events).
// One pass of the loop (RunOnce) waits for input or until the next timer is
// due, dispatches ready handlers, expires due timers and runs the events
// queued before the pass. A started worker loops until it is stopped; the
// launcher drives the main thread with one non-blocking pass per tick.
//
// Threads: Start, Stop, StopAndRelease, Wake and SetExitEvent may be called
// from any thread. RunOnce, Run and the exit callbacks run only on the
// object's own thread. Other threads reach a thread only by posting events.
//
// Ownership: the object is reference counted (CountedRef). A new object
// holds one reference on itself, dropped by StopAndRelease or, with the
// release-at-exit flag of Start, when the thread ends; the kernel thread
// holds another while it runs. Current() gives a thread that was not started
// through QVThread an object named "Main": the process's real main thread
// cleans it up at process exit, any other thread when it ends.
//
// Failure: Start returns 1 when the object is not idle or no kernel thread
// could be made; Stop returns 1 when the thread is not running; RunOnce
// returns 1 when the thread is not running or its per-thread objects could
// not be made.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Platform/QVCommon/libContainers/IntrusiveList.h"
#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"

class QVCallbackEvent;
class QVEventList;
class QVIODemux;
class QVTimerSet;
template <class Payload>
class QVPayloadEvent;

class QVThread : public RefCounted {
public:
    enum State : int32_t {
        kIdle = 0,
        kStarting = 1,
        kRunning = 2,
        kStopping = 3,
    };

    // OnStart and OnExit receive the user pointer.
    using Callback = int32_t (*)(void* user);
    // An exit callback receives its two arguments.
    using ExitCallback = void (*)(void* first, void* second);
    // The exit notification: an event whose payload is a reference to the
    // thread that ended, posted on the thread that created the event.
    using ExitEvent = QVPayloadEvent<CountedRef<QVThread>>;

    static constexpr uint32_t kDefaultStackSize = 4096;

    // `name` null makes an auto-named thread: "INVALID" while not running,
    // its thread id in upper-case hexadecimal while it runs.
    QVThread(const char* name, Callback onStart, Callback onExit, void* user, int32_t priority = 0,
             uint32_t stackSize = kDefaultStackSize);
    ~QVThread() override;
    QVThread(const QVThread&) = delete;
    QVThread& operator=(const QVThread&) = delete;

    // Starts the kernel thread. With `wait`, blocks until the new thread has
    // run OnStart and returns OnStart's result; else returns 0 at once. A
    // thread that has just ended is first allowed to finish its exit
    // callbacks. With
    // `releaseAtExit`, the object drops its self-reference when the thread
    // ends. 1 when not idle or when the kernel thread could not be created.
    int32_t Start(bool wait, bool releaseAtExit = false);
    // Asks the loop to end and wakes it. With `wait` (ignored on the thread
    // itself), blocks until the thread has run OnExit and returns its
    // result. 1 when the thread is not running.
    int32_t Stop(bool wait);
    // Stop without waiting, then drop the self-reference.
    void StopAndRelease();

    // One pass of the loop on the calling thread, which must be this one's.
    // `block`: wait until input or the next timer; `measure`: advance the
    // loop clock by the wait.
    // A pass never blocks while events are queued (those its own thread
    // posted signal nothing).
    int32_t RunOnce(bool block, bool measure);
    // On the calling thread, which must be this one's: waits up to `maxMs`
    // until the loop has work (a handle ready, a timer due, an event queued)
    // or one of `extraHandles` is readable, and dispatches nothing; the next
    // pass does the work. Returns at once when an event is already queued.
    // 0 woken or timed out, 1 when the thread is not running or its wait
    // failed.
    int32_t WaitForWork(int32_t maxMs, const int* extraHandles = nullptr, int32_t extraCount = 0);
    // The worker's body: passes of the loop while the state is running.
    virtual int32_t Run(void* user);

    // Posts the wake event, which ends the thread's current wait.
    void Wake();
    void SetExitEvent(std::shared_ptr<ExitEvent> event);

    // The calling thread's object (made on first use for a thread that has
    // none); null only when memory runs out or the process or thread is
    // already ending.
    static QVThread* Current();
    // The calling thread's kernel id through Current(); 0 when none.
    static QV_OS::ThreadId CurrentId();
    // True when called on kernel thread `id`. Cheap (the id is kept per
    // thread), for the thread-affinity checks of loop-bound objects.
    static bool IsCallingThread(QV_OS::ThreadId id);

    // Exit callbacks of the calling thread: run when it ends, the most
    // recently added first. A callback may add further ones.
    static void AddExitCallback(ExitCallback callback, void* first, void* second);
    // Removes the first callback with all three equal; 1 when one was
    // removed, 0 when none matched.
    static int32_t RemoveExitCallback(ExitCallback callback, void* first, void* second);

    // Diagnostics: the calling thread's map of per-thread slots.
    static void SetSlotName(int32_t slot, const char* name, void* object);
    static void RemoveSlotName(int32_t slot);
    std::map<int32_t, std::pair<std::string, void*>> SlotNames();

    // True once the process-exit clean-up of the main thread has begun.
    static bool IsProcessExiting();

    State GetState() const;
    QV_OS::ThreadId GetThreadId();
    std::string GetName();
    int32_t GetOnStartResult();
    int32_t GetOnExitResult();
    int32_t GetRunResult();
    uint32_t GetPassCount() const { return m_passCounter.load(std::memory_order_relaxed); }
    bool IsBound();
    // The loop clock, advanced by measured waits; used on the own thread.
    QVElapsedTime& GetLoopClock() { return m_loopClock; }
    // The bound per-thread objects (empty while unbound); own thread only.
    const std::shared_ptr<QVIODemux>& GetIODemux() const { return m_demux; }
    const std::shared_ptr<QVTimerSet>& GetTimerSet() const { return m_timerSet; }
    const std::shared_ptr<QVEventList>& GetEventList() const { return m_eventList; }

private:
    struct MainThreadTag {};
    struct ExitCallbackNode;

    // The object of a thread that was not started through QVThread.
    explicit QVThread(MainThreadTag);

    static uint32_t ThreadMain(void* argument);
    static void MainThreadExit();
    static void AdoptedThreadExit(void* holder);

    int32_t Bind();
    void Unbind();
    void RunOnceInternal(bool block, bool measure);
    void RunExitCallbacks();

    std::atomic<int32_t> m_state{kIdle};
    int32_t m_onStartResult = 0;
    int32_t m_onExitResult = 0;
    int32_t m_runResult = 0;
    QV_OS::ThreadId m_threadId = 0;
    QVCriticalSection m_lock;
    // A new start waits until the previous kernel thread has finished with
    // the object (its exit callbacks run after the state became idle).
    QVCondition m_endCondition;
    bool m_bodyActive = false;
    int32_t m_endWaiters = 0;
    // The caller blocked in Start, and the one blocked in Stop: at most one
    // of each per run. Each waits on a condition of its own, which the thread
    // signals after handing it the result of its own run, so a waiter that
    // wakes only after a later run has begun is neither left waiting for that
    // run nor handed its result, and no waiter takes another's signal.
    struct Waiter {
        QVCondition condition;
        bool done = false;
        int32_t result = 0;
    };
    Waiter* m_starter = nullptr;
    Waiter* m_stopper = nullptr;
    Callback m_onStart = nullptr;
    Callback m_onExit = nullptr;
    void* m_user = nullptr;
    int32_t m_priority = 0;
    uint32_t m_stackSize = kDefaultStackSize;
    bool m_releaseAtExit = false;
    CountedRef<QVThread> m_selfRef;
    CountedRef<QVThread> m_runningRef;
    std::string m_name;
    bool m_autoNamed = false;
    NodeList m_exitCallbacks;
    QVCallbackEvent* m_wakeEvent = nullptr;
    std::shared_ptr<ExitEvent> m_exitEvent;
    bool m_bound = false;
    std::shared_ptr<QVIODemux> m_demux;
    std::shared_ptr<QVTimerSet> m_timerSet;
    std::shared_ptr<QVEventList> m_eventList;
    QVElapsedTime m_loopClock;
    // Passes that ran queued events without polling the handles (at most
    // kPassesBetweenPolls in a row).
    static constexpr uint32_t kPassesBetweenPolls = 8;
    uint32_t m_passesWithoutPoll = 0;
    // The last WaitForWork timed out with no handle ready: the pass right
    // after it needs no poll of its own (what becomes ready later ends the
    // next wait at once, and the pass after that polls).
    bool m_waitFoundNothing = false;
    std::atomic<uint32_t> m_passCounter{0};
    std::map<int32_t, std::pair<std::string, void*>> m_slotNames;
};
