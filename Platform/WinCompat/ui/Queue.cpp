// Message queues, one per thread: posting, taking in the order Windows
// documents, dispatching, the quit message, timers and waiting.

#include "Platform/WinCompat/ui/Backend.h"
#include "Platform/WinCompat/ui/Controls.h"
#include "Platform/WinCompat/ui/Internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <type_traits>

namespace qvui {
namespace {

// The thread's queue is owned by `t_queue`; `t_queueFast` is a plain
// pointer in initial-exec TLS (the library is loaded with the program), read
// for every message without the guard of a thread-local object.
thread_local std::shared_ptr<Queue> t_queue;
__attribute__((tls_model("initial-exec"))) thread_local Queue* t_queueFast = nullptr;

bool Due(DWORD now, DWORD due) { return static_cast<int32_t>(now - due) >= 0; }

bool RangeMatches(UINT message, UINT filterMin, UINT filterMax) {
    if (filterMin == 0 && filterMax == 0) return true;
    return message >= filterMin && message <= filterMax;
}

// Whether `target` is `filter` or one of its descendants (layer lock held).
bool WindowMatches(HWND target, HWND filter) {
    if (!filter) return true;
    if (reinterpret_cast<intptr_t>(filter) == -1) return target == nullptr;
    if (target == filter) return true;
    const Window* f = Find(filter);
    for (const Window* w = Find(target); w; w = w->parent) {
        if (w == f) return true;
    }
    return false;
}

const MSG& MsgOf(const MSG& msg) { return msg; }
const MSG& MsgOf(const InputMsg& input) { return input.msg; }

template <typename Entry>
bool TakeFrom(std::deque<Entry>& list, MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove,
              Queue* keys = nullptr) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        const MSG& entry = MsgOf(*it);
        if (!RangeMatches(entry.message, filterMin, filterMax)) continue;
        if (hwnd && !WindowMatches(entry.hwnd, hwnd)) continue;
        *msg = entry;
        if constexpr (std::is_same_v<Entry, InputMsg>) {
            if (remove && keys) NoteKeyTaken(*keys, *it);
        }
        if (remove) {
            if (it == list.begin()) {
                list.pop_front();
            } else {
                list.erase(it);
            }
        }
        return true;
    }
    return false;
}

void PaintOrder(Window* w, DWORD thread, Window** found) {
    if (*found || !(w->style & WS_VISIBLE)) return;
    if (w->invalid && w->thread == thread) {
        *found = w;
        return;
    }
    // Opaque children from the bottom of the z-order up, then the
    // transparent ones, so a transparent control paints over its siblings.
    for (int pass = 0; pass < 2 && !*found; ++pass) {
        for (auto it = w->children.rbegin(); it != w->children.rend() && !*found; ++it) {
            const bool transparent = ((*it)->exStyle & WS_EX_TRANSPARENT) != 0;
            if (transparent == (pass == 1)) PaintOrder(*it, thread, found);
        }
    }
}

// Nothing but posted messages could be taken: no input, no quit message, no
// window to repaint, no timer (the queue's lock held).
bool NothingButPostedWaits(const Queue& queue) {
    return queue.input.empty() && !queue.quit && queue.invalidWindows.load() == 0 && queue.timers.empty();
}

// What a look at the queue does with a waiting quit request: the layer's
// own loops serve it (close messages), a wait inside another loop only
// reports it, so that the loop which owns the thread takes it itself.
enum class QuitRequests { kServe, kReport };

// Finds the next message for the calling thread; false when there is none.
bool FindNext(Queue& queue, MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove) {
    // Without a window filter the posted list needs no look at the tree.
    if (!hwnd) {
        std::lock_guard<std::mutex> guard(queue.mutex);
        if (TakeFrom(queue.posted, msg, hwnd, filterMin, filterMax, remove)) return true;
        if (NothingButPostedWaits(queue)) return false;
    }
    LayerLock lock = Lock();
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        if (TakeFrom(queue.posted, msg, hwnd, filterMin, filterMax, remove)) return true;
        if (TakeFrom(queue.input, msg, hwnd, filterMin, filterMax, remove, &queue)) return true;
        if (queue.quit) {
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, UiNow(), POINT{0, 0}};
            if (remove) queue.quit = false;
            return true;
        }
    }
    if (queue.invalidWindows > 0 && RangeMatches(WM_PAINT, filterMin, filterMax)) {
        Window* root = hwnd && reinterpret_cast<intptr_t>(hwnd) != -1 ? Find(hwnd) : nullptr;
        if (!hwnd || root) {
            Window* found = FindPaintWindow(root);
            if (found) {
                *msg = MSG{found->handle, WM_PAINT, 0, 0, UiNow(), POINT{0, 0}};
                return true;
            }
        }
    }
    if (queue.timers.empty()) return false;
    const DWORD now = UiNow();
    for (Timer& timer : queue.timers) {
        const UINT message = timer.system ? WM_SYSTIMER : WM_TIMER;
        if (!RangeMatches(message, filterMin, filterMax) || !Due(now, timer.due)) continue;
        if (hwnd && (!timer.hwnd || !WindowMatches(timer.hwnd, hwnd))) continue;
        *msg = MSG{timer.hwnd, message, timer.id, reinterpret_cast<LPARAM>(timer.proc), now, POINT{0, 0}};
        if (remove) timer.due = now + timer.elapse;
        return true;
    }
    return false;
}

// Takes the next message for the calling thread; false when there is none.
bool Take(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove,
          QuitRequests requests = QuitRequests::kServe) {
    // A loop that is never idle (a patch's steady progress) still sees a
    // quit request.
    if (requests == QuitRequests::kServe) ServeQuitRequest();
    Queue& queue = CurrentQueue();
    if (!FindNext(queue, msg, hwnd, filterMin, filterMax, remove)) return false;
    if (remove) ++queue.taken;
    return true;
}

// Milliseconds until the earliest timer is due (-1: no timer). With
// `dueBy`, timers already due at that moment are left out. Only the owner
// changes its timers, so an empty list needs no lock.
int TimeToNextTimer(const DWORD* dueBy = nullptr) {
    const Queue& queue = CurrentQueue();
    if (queue.timers.empty()) return -1;
    LayerLock lock = Lock();
    const DWORD now = UiNow();
    int64_t best = -1;
    for (const Timer& timer : queue.timers) {
        if (dueBy && Due(*dueBy, timer.due)) continue;
        const int64_t left = std::max<int64_t>(0, static_cast<int32_t>(timer.due - now));
        best = best < 0 ? left : std::min(best, left);
    }
    return static_cast<int>(std::min<int64_t>(best, INT_MAX));
}

// Whether a timer that was not due at `since` is due now.
bool TimerFellDueSince(DWORD since) {
    const Queue& queue = CurrentQueue();
    if (queue.timers.empty()) return false;
    LayerLock lock = Lock();
    const DWORD now = UiNow();
    return std::any_of(queue.timers.begin(), queue.timers.end(),
                       [&](const Timer& t) { return !Due(since, t.due) && Due(now, t.due); });
}

// Gets the thread ready to sleep on its descriptor; false (not waiting) when
// something the filter takes is there already, as Take gives it: a message,
// the quit message, a quit request, a shown window to repaint, a due timer.
// From the moment `waiting` is set every post from another thread writes the
// descriptor (a signal's request and another thread's invalidation always
// do), so emptying it next and only then looking at the queue leaves it
// readable exactly when something came that the look did not see: a wake
// left over from a message already taken is gone, and none that came since
// is lost. It is emptied only when a write was counted since it last was: a
// write counted by then is done, so the read takes it, and one not yet
// counted at worst ends this wait early once.
//
// A wait inside another loop (QuitRequests::kReport) counts a quit request as
// something there but leaves it waiting, and `regardless` starts the wait
// whatever is there: only what comes from now on ends it.
bool StartWaiting(Queue& queue, HWND hwnd, UINT filterMin, UINT filterMax,
                  QuitRequests requests = QuitRequests::kServe, bool regardless = false) {
    uint64_t written;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        queue.waiting = true;
        written = queue.wakesWritten.load(std::memory_order_acquire);
        // The idle case: nothing to empty and nothing there for any filter,
        // seen under the same lock that starts the wait.
        if (written == queue.wakesEmptied && queue.posted.empty() && NothingButPostedWaits(queue) &&
            !QuitRequestWaiting()) {
            return true;
        }
    }
    if (written != queue.wakesEmptied) {
        uint64_t count;
        while (read(queue.eventFd, &count, sizeof count) > 0) {
        }
        queue.wakesEmptied = written;
    }
    if (regardless) return true;
    MSG msg;
    if (!(requests == QuitRequests::kReport && QuitRequestWaiting()) &&
        !Take(&msg, hwnd, filterMin, filterMax, false, requests)) {
        return true;
    }
    std::lock_guard<std::mutex> guard(queue.mutex);
    queue.waiting = false;
    return false;
}

void StopWaiting(Queue& queue) {
    std::lock_guard<std::mutex> guard(queue.mutex);
    queue.waiting = false;
}

// The descriptors of the thread's armed watches.
std::vector<int> ArmedWatches(Queue& queue) {
    std::vector<int> fds;
    std::lock_guard<std::mutex> guard(queue.mutex);
    for (const Queue::Watch& watch : queue.watches) {
        if (watch.armed) fds.push_back(watch.fd);
    }
    return fds;
}

// Posts the message of each armed watch whose descriptor is readable (or
// closed, or in error: the window's read then says so), disarming it; true
// when one was posted. Looks without waiting, and without a system call
// while nothing is watched.
bool PostReadableWatches(Queue& queue) {
    std::vector<Queue::Watch> armed;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        for (const Queue::Watch& watch : queue.watches) {
            if (watch.armed) armed.push_back(watch);
        }
    }
    if (armed.empty()) return false;
    std::vector<pollfd> fds;
    for (const Queue::Watch& watch : armed) fds.push_back({watch.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 0) <= 0) return false;
    bool posted = false;
    for (size_t i = 0; i < armed.size(); ++i) {
        if (fds[i].revents == 0) continue;
        bool stillArmed = false;
        {
            std::lock_guard<std::mutex> guard(queue.mutex);
            for (Queue::Watch& watch : queue.watches) {
                if (watch.fd == armed[i].fd && watch.hwnd == armed[i].hwnd && watch.armed) {
                    watch.armed = false;
                    stillArmed = true;
                }
            }
        }
        if (stillArmed && PostMessageW(armed[i].hwnd, armed[i].message, static_cast<WPARAM>(armed[i].fd), 0)) {
            posted = true;
        }
    }
    return posted;
}

// Sleeps until something the filter takes comes or the next timer is due.
void WaitForMore(HWND hwnd, UINT filterMin, UINT filterMax) {
    Queue& queue = CurrentQueue();
    if (ServeQuitRequest()) return;
    if (PostReadableWatches(queue)) return;
    bool scriptWaits = false;
    // An idle moment: the thread would sleep, so the input of the script's
    // last step has been handled. A loop that only peeks (a handler pumping
    // its paint) runs no step.
    if (RunScriptStep(&scriptWaits)) return;
    int timeout = TimeToNextTimer();
    // A script waiting for a window looks again soon.
    if (scriptWaits && (timeout < 0 || timeout > 50)) timeout = 50;
    if (timeout == 0 || !StartWaiting(queue, hwnd, filterMin, filterMax)) return;
    GetBackend().Wait(queue.eventFd, timeout, ArmedWatches(queue));
    StopWaiting(queue);
    PostReadableWatches(queue);
}

// The caller holds the layer lock, which keeps the queue alive while it is
// woken.
bool Post(Queue& queue, const MSG& msg) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        queue.posted.push_back(msg);
        queue.arrivals.fetch_add(1, std::memory_order_relaxed);
        wake = queue.waiting;
    }
    if (wake) queue.Wake();
    return true;
}

UINT_PTR AddTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc, bool system) {
    LayerLock lock = Lock();
    if (hwnd && !FindOwn(hwnd, system ? "SetSystemTimer" : "SetTimer")) return 0;
    Queue& queue = CurrentQueue();
    elapse = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    auto it = std::find_if(queue.timers.begin(), queue.timers.end(), [&](const Timer& t) {
        return t.hwnd == hwnd && t.id == id && t.system == system;
    });
    if (!hwnd && it == queue.timers.end()) {
        // A timer without a window gets an id of its own.
        do {
            id = queue.nextTimerId++;
        } while (std::any_of(queue.timers.begin(), queue.timers.end(),
                             [&](const Timer& t) { return !t.hwnd && t.id == id; }));
    }
    Timer timer{hwnd, id, elapse, UiNow() + elapse, proc, system, false};
    if (it != queue.timers.end()) {
        *it = timer;
    } else {
        queue.timers.push_back(timer);
    }
    return hwnd ? (id ? id : 1) : id;
}

BOOL RemoveTimer(HWND hwnd, UINT_PTR id, bool system) {
    LayerLock lock = Lock();
    Queue& queue = CurrentQueue();
    auto it = std::find_if(queue.timers.begin(), queue.timers.end(), [&](const Timer& t) {
        return t.hwnd == hwnd && t.id == id && t.system == system;
    });
    if (it == queue.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    queue.timers.erase(it);
    return TRUE;
}

bool KnownTimerProc(LPARAM proc) {
    LayerLock lock = Lock();
    const Queue& queue = CurrentQueue();
    return std::any_of(queue.timers.begin(), queue.timers.end(),
                       [&](const Timer& t) { return reinterpret_cast<LPARAM>(t.proc) == proc; });
}

}  // namespace

Queue::Queue(DWORD owner) : thread(owner), eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Queue::~Queue() {
    if (eventFd >= 0) close(eventFd);
}

void Queue::Wake() {
    arrivals.fetch_add(1, std::memory_order_release);
    const uint64_t one = 1;
    ssize_t written = write(eventFd, &one, sizeof one);
    (void)written;  // a full counter already wakes the reader
    wakesWritten.fetch_add(1, std::memory_order_release);
}

Queue& CurrentQueue() {
    if (!t_queueFast) {
        t_queue = std::make_shared<Queue>(GetCurrentThreadId());
        t_queueFast = t_queue.get();
    }
    return *t_queueFast;
}

std::shared_ptr<Queue> CurrentQueueShared() {
    CurrentQueue();
    return t_queue;
}

Window* FindPaintWindow(Window* root) {
    const DWORD thread = GetCurrentThreadId();
    Window* found = nullptr;
    if (root) {
        if (IsVisibleChain(root)) PaintOrder(root, thread, &found);
        return found;
    }
    // Top-level windows from the bottom of the z-order up.
    Window* desktop = Desktop();
    for (auto it = desktop->children.rbegin(); it != desktop->children.rend() && !found; ++it) {
        if ((*it)->thread == thread) PaintOrder(*it, thread, &found);
    }
    return found;
}

void ForgetWindowMessages(Window* w) {
    Queue& queue = *w->queue;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        const auto mine = [w](const MSG& msg) { return msg.hwnd == w->handle; };
        queue.watches.erase(std::remove_if(queue.watches.begin(), queue.watches.end(),
                                           [w](const Queue::Watch& watch) { return watch.hwnd == w->handle; }),
                            queue.watches.end());
        queue.posted.erase(std::remove_if(queue.posted.begin(), queue.posted.end(), mine), queue.posted.end());
        // The dropped keys still count in the thread's key table, so a key
        // released over a window that is gone is not left down.
        for (const InputMsg& input : queue.input) {
            if (mine(input.msg)) NoteKeyTaken(queue, input);
        }
        queue.input.erase(std::remove_if(queue.input.begin(), queue.input.end(),
                                         [&](const InputMsg& input) { return mine(input.msg); }),
                          queue.input.end());
    }
    queue.timers.erase(std::remove_if(queue.timers.begin(), queue.timers.end(),
                                      [w](const Timer& t) { return t.hwnd == w->handle; }),
                       queue.timers.end());
}

}  // namespace qvui

using namespace qvui;

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = FindOwnFast(hwnd, "SendMessageW");
    if (!w) return 0;
    return CallProc(w->proc, hwnd, message, wParam, lParam);
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const MSG msg{hwnd, message, wParam, lParam, UiNow(), CursorPosition()};
    if (!hwnd) return Post(CurrentQueue(), msg);
    // A post to a window of this thread needs no look-up under the lock.
    if (Window* own = CachedOwn(hwnd); own && !own->destroying) return Post(CurrentQueue(), msg);
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w || IsDesktop(w) || w->destroying) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return Post(*w->queue, msg);
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (hwnd && reinterpret_cast<intptr_t>(hwnd) != -1) {
        LayerLock lock = Lock();
        if (!FindOwn(hwnd, "GetMessageW")) return -1;
    }
    for (;;) {
        if (Take(msg, hwnd, filterMin, filterMax, true)) {
            if (msg->message != WM_PAINT) FinishPaintPass();
            CurrentQueue().lastMessageTime = msg->time;
            return msg->message == WM_QUIT ? FALSE : TRUE;
        }
        FinishPaintPass();
        WaitForMore(hwnd, filterMin, filterMax);
    }
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (hwnd && reinterpret_cast<intptr_t>(hwnd) != -1) {
        LayerLock lock = Lock();
        if (!FindOwn(hwnd, "PeekMessageW")) return FALSE;
    }
    if (!Take(msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0)) {
        FinishPaintPass();
        return FALSE;
    }
    if (msg->message != WM_PAINT) FinishPaintPass();
    if (removeFlags & PM_REMOVE) CurrentQueue().lastMessageTime = msg->time;
    return TRUE;
}

BOOL WaitMessage() {
    MSG msg;
    while (!Take(&msg, nullptr, 0, 0, false)) {
        FinishPaintPass();
        WaitForMore(nullptr, 0, 0);
    }
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) return 0;
    if ((msg->message == WM_TIMER || msg->message == WM_SYSTIMER) && msg->lParam) {
        // Only a procedure that a timer of this thread names is called.
        if (!KnownTimerProc(msg->lParam)) return 0;
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, msg->message, msg->wParam, msg->time);
        return 0;
    }
    if (HandleCaretTimer(*msg)) return 0;
    if (msg->message == WM_SYSTIMER && msg->wParam == kSnapshotTimer) {
        WritePendingSnapshot(msg->hwnd);
        return 0;
    }
    if (!msg->hwnd) return 0;
    Window* w = FindOwnFast(msg->hwnd, "DispatchMessageW");
    if (!w) return 0;
    return CallProc(w->proc, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
    Queue& queue = CurrentQueue();
    std::lock_guard<std::mutex> guard(queue.mutex);
    queue.quit = true;
    queue.quitCode = exitCode;
    queue.arrivals.fetch_add(1, std::memory_order_relaxed);
}

LONG GetMessageTime() { return static_cast<LONG>(CurrentQueue().lastMessageTime); }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) { return AddTimer(hwnd, id, elapse, proc, false); }
BOOL KillTimer(HWND hwnd, UINT_PTR id) { return RemoveTimer(hwnd, id, false); }
UINT_PTR SetSystemTimer(HWND hwnd, UINT_PTR id, UINT elapse) { return AddTimer(hwnd, id, elapse, nullptr, true); }
BOOL KillSystemTimer(HWND hwnd, UINT_PTR id) { return RemoveTimer(hwnd, id, true); }

UiMessageWait UiBeginMessageWait() {
    UiMessageWait wait;
    Queue& queue = CurrentQueue();
    Backend& backend = GetBackend();
    // Input the display has already read would not wake its descriptor.
    backend.TakeInput();
    const auto sleepOn = [&](int timeout) {
        wait.handles[wait.count++] = queue.eventFd;
        const int display = backend.InputHandle();
        if (display >= 0) wait.handles[wait.count++] = display;
        for (const int fd : ArmedWatches(queue)) wait.handles[wait.count++] = fd;
        wait.timeoutMs = timeout;
        return wait;
    };
    // What the last wait reported and no loop of this thread took since (a
    // WM_QUIT after the loop that would read it ended, a request the caller
    // leaves) is not reported again, so that the wait never turns into a
    // spin; anything that came after that report is. The descriptor is
    // emptied first and only then is the count read: what came before is
    // counted, what comes after leaves the descriptor readable.
    if (queue.reported && queue.taken == queue.takenAtReport) {
        StartWaiting(queue, nullptr, 0, 0, QuitRequests::kReport, /*regardless=*/true);
        uint64_t arrived;
        {
            std::lock_guard<std::mutex> guard(queue.mutex);
            arrived = queue.arrivals.load(std::memory_order_acquire);
        }
        const bool fresh = arrived != queue.arrivalsAtReport || (QuitRequestWaiting() && !queue.requestAtReport) ||
                           TimerFellDueSince(queue.reportedAt);
        // Timers that were due at the report were reported with it.
        if (!fresh) return sleepOn(TimeToNextTimer(&queue.reportedAt));
        StopWaiting(queue);
    }
    // Read before the look, so that what comes during it counts as new.
    const uint64_t arrived = queue.arrivals.load(std::memory_order_acquire);
    const DWORD lookedAt = UiNow();
    const int timeout = TimeToNextTimer();
    if (!StartWaiting(queue, nullptr, 0, 0, QuitRequests::kReport)) {
        queue.reported = true;
        queue.takenAtReport = queue.taken;
        queue.requestAtReport = QuitRequestWaiting();
        queue.arrivalsAtReport = arrived;
        queue.reportedAt = lookedAt;
        return wait;
    }
    queue.reported = false;
    return sleepOn(timeout);
}

void UiEndMessageWait() {
    Queue& queue = CurrentQueue();
    PostReadableWatches(queue);
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        if (!queue.waiting) return;
        queue.waiting = false;
    }
    // The descriptor is left as it is: the next wait empties it before it
    // looks at the queue.
    GetBackend().TakeInput();
}

BOOL UiPostWhenReadable(HWND hwnd, int fd, UINT message) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w || IsDesktop(w) || w->destroying || fd < 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Queue& queue = *w->queue;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        auto it = std::find_if(queue.watches.begin(), queue.watches.end(),
                               [&](const Queue::Watch& watch) { return watch.fd == fd && watch.hwnd == hwnd; });
        if (message == 0) {
            if (it != queue.watches.end()) queue.watches.erase(it);
            return TRUE;
        }
        if (it == queue.watches.end()) {
            if (queue.watches.size() >= static_cast<size_t>(kUiMaxWatches)) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            it = queue.watches.insert(queue.watches.end(), Queue::Watch{fd, hwnd, message, false});
        }
        it->message = message;
        it->armed = true;
        // A thread asleep already waits without this descriptor: it looks
        // again.
        queue.arrivals.fetch_add(1, std::memory_order_relaxed);
        wake = queue.waiting;
    }
    if (wake) queue.Wake();
    return TRUE;
}
