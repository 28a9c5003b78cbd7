// Quit requests from outside the windows: SIGTERM, SIGINT, SIGHUP and the
// display's quit event. A request closes the registered thread's shown
// windows the way their close boxes do, and the window whose modal loop runs
// even before it first shows, so each program ends through its own close
// path.

#include "Platform/WinCompat/ui/Internal.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qvui {
namespace {

// The request waiting to be served: its signal plus one (0: none).
std::atomic<int> g_pending{0};
std::atomic<int> g_wakeFd{-1};
// Written at each request as well, for waits outside the queues; made by the
// first UiCloseOnQuitRequest and never closed.
std::atomic<int> g_requestFd{-1};
std::atomic<std::atomic<uint64_t>*> g_wakeCount{nullptr};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal handler counts its wake");
std::atomic<DWORD> g_thread{0};
std::atomic<UiQuitNotify> g_notify{nullptr};
// The window of the modal loop that runs on this thread (UiSetQuitRequestWindow).
thread_local HWND t_loopWindow = nullptr;

void OnSignal(int signal) {
    const int saved = errno;
    RequestQuit(signal);
    errno = saved;
}

}  // namespace

// Called from a signal handler: atomics and write(2) only.
void RequestQuit(int signal) {
    g_pending.store(signal + 1);
    const uint64_t one = 1;
    ssize_t written = 0;  // a full counter already wakes its reader
    if (const int requestFd = g_requestFd.load(); requestFd >= 0) written = write(requestFd, &one, sizeof one);
    if (const int fd = g_wakeFd.load(); fd >= 0) {
        written = write(fd, &one, sizeof one);
        if (std::atomic<uint64_t>* count = g_wakeCount.load()) count->fetch_add(1, std::memory_order_release);
    }
    (void)written;
}

bool QuitRequestWaiting() {
    return g_pending.load(std::memory_order_relaxed) != 0 && GetCurrentThreadId() == g_thread.load();
}

bool QuitRequestWaitsFor(HWND hwnd) { return hwnd && hwnd == t_loopWindow && QuitRequestWaiting(); }

int QuitRequestHandle() { return g_requestFd.load(); }

bool ServeQuitRequest() {
    if (!UiTakeQuitRequest()) return false;
    std::vector<HWND> shown;
    for (HWND top = GetTopWindow(nullptr); top; top = GetWindow(top, GW_HWNDNEXT)) {
        if (IsWindowVisible(top) && GetWindowThreadProcessId(top, nullptr) == GetCurrentThreadId()) {
            shown.push_back(top);
        }
    }
    // The loop's window has its close path before it first shows (and while
    // it is hidden): the request goes there, never to a plain WM_QUIT.
    if (IsWindow(t_loopWindow) && std::find(shown.begin(), shown.end(), t_loopWindow) == shown.end()) {
        shown.push_back(t_loopWindow);
    }
    // Topmost first: a box closes before the window it stands over.
    for (HWND window : shown) PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    if (shown.empty()) PostQuitMessage(1);
    return true;
}

}  // namespace qvui

void UiCloseOnQuitRequest(UiQuitNotify notify) {
    using namespace qvui;
    g_notify.store(notify);
    g_thread.store(GetCurrentThreadId());
    g_wakeCount.store(&CurrentQueue().wakesWritten);
    g_wakeFd.store(CurrentQueue().eventFd);
    if (g_requestFd.load() < 0) {
        int none = -1;
        const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (made >= 0 && !g_requestFd.compare_exchange_strong(none, made)) close(made);
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The hangup (a session that ends, a service manager, `kill -HUP`) is a
    // request to quit as SIGTERM is, even where a parent left it ignored.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    // A request that came before this call is served now.
    if (g_pending.load() != 0) RequestQuit(g_pending.load() - 1);
}

bool UiTakeQuitRequest() {
    using namespace qvui;
    if (!QuitRequestWaiting()) return false;
    const int request = g_pending.exchange(0);
    if (request == 0) return false;
    ++CurrentQueue().taken;
    if (const UiQuitNotify notify = g_notify.load()) notify(request - 1);
    return true;
}

bool UiQuitRequested() { return qvui::g_pending.load() != 0; }

HWND UiSetQuitRequestWindow(HWND window) { return std::exchange(qvui::t_loopWindow, window); }
