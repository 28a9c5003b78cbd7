// The creation hook (WH_CBT), per thread. The chain runs from the hook set
// last to the one set first; each hook passes on with CallNextHookEx.

#include "Platform/WinCompat/ui/Internal.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace qvui {
namespace {

// Keeps the creation hooks of each thread in a vector, oldest first, and runs them newest first.
// RunCreateHooks calls the last entry alone; that hook reaches the one set before it by passing
// its own handle to CallNextHookEx, and the chain ends at the first entry. The list is
// thread-local and needs no lock, while the counter behind the handles is shared and atomic.
struct Hook {
    HHOOK handle;
    HOOKPROC proc;
};

__attribute__((tls_model("initial-exec"))) thread_local std::vector<Hook> t_hooks;
std::atomic<uintptr_t> g_nextHook{1};
thread_local bool t_refuseNextHook = false;

}  // namespace

LRESULT RunCreateHooks(HWND hwnd, CBT_CREATEWNDW* data) {
    if (t_hooks.empty()) return 0;
    // The procedure is copied out first, since a hook may unhook itself while it runs and so erase
    // its own entry.
    const HOOKPROC proc = t_hooks.back().proc;
    return proc(HCBT_CREATEWND, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(data));
}

}  // namespace qvui

using namespace qvui;

void UiRefuseNextCreationHook() { t_refuseNextHook = true; }

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE, DWORD threadId) {
    if (idHook != WH_CBT || !proc || threadId != GetCurrentThreadId()) {
        Log("SetWindowsHookExW: only creation hooks of the calling thread are offered (type %d, thread %u)", idHook,
            threadId);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (std::exchange(t_refuseNextHook, false)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const HHOOK handle = reinterpret_cast<HHOOK>(g_nextHook.fetch_add(1) << 4);
    t_hooks.push_back(Hook{handle, proc});
    return handle;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
    auto it = std::find_if(t_hooks.begin(), t_hooks.end(), [hook](const Hook& h) { return h.handle == hook; });
    if (it == t_hooks.end()) {
        SetLastError(ERROR_INVALID_HOOK_HANDLE);
        return FALSE;
    }
    t_hooks.erase(it);
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
    auto it = std::find_if(t_hooks.begin(), t_hooks.end(), [hook](const Hook& h) { return h.handle == hook; });
    // An unknown handle and the oldest hook both end the chain with 0, which lets the creation go
    // on.
    if (it == t_hooks.end() || it == t_hooks.begin()) return 0;
    const HOOKPROC next = (it - 1)->proc;
    return next(code, wParam, lParam);
}
