// Window objects: creation and destruction, window data, the tree and
// z-order, placement, showing, enabling, focus and activation.

#include "Platform/WinCompat/ui/Backend.h"
#include "Platform/WinCompat/ui/Handles.h"
#include "Platform/WinCompat/ui/Internal.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/Controls.h"

#include <algorithm>
#include <cstring>

namespace qvui {
namespace {

// How far each default-placed top-level window lies from the one before.
constexpr int kCascadeStep = 26;
// Number of top-level windows placed by default so far. CreateWindowExW reduces it modulo the
// steps that fit, so it may grow freely; it is read and raised under the layer lock.
int g_cascade = 0;

// Builds the root of the window tree. The desktop flag is what IsDesktop tests, and the rectangle
// is left for Desktop() to fill in.
std::shared_ptr<Window> MakeDesktop() {
    auto desktop = std::make_shared<Window>();
    auto cls = std::make_shared<WindowClass>();
    cls->name = L"#32769";
    cls->atom = 0x8001;
    cls->system = true;
    cls->proc = &DefWindowProcW;
    desktop->cls = cls;
    desktop->proc = &DefWindowProcW;
    desktop->style = WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN;
    desktop->desktop = true;
    desktop->handle = AllocateHandle(desktop);
    return desktop;
}

// Copies handles, not pointers, so that a caller can drop the lock and send messages. A handler
// may destroy a sibling, and a stale handle then simply fails its next lookup.
std::vector<HWND> ChildHandles(const Window* w) {
    std::vector<HWND> handles;
    handles.reserve(w->children.size());
    for (const Window* child : w->children) handles.push_back(child->handle);
    return handles;
}

// Takes the window out of its parent's list and clears the link, both together, so the two never
// disagree. A second call does nothing, because the parent is then null.
void Unlink(Window* w) {
    if (!w->parent) return;
    auto& siblings = w->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), w), siblings.end());
    w->parent = nullptr;
}

// Places `w` among its parent's children after `after` (null: at the top).
void InsertAfter(Window* w, Window* parent, Window* after) {
    auto& siblings = parent->children;
    auto it = siblings.begin();
    if (after) {
        // With children A, B, C and `after` B, the iterator ends on C and the window lands between
        // B and C. If `after` is not in the list, the window goes to the bottom.
        it = std::find(siblings.begin(), siblings.end(), after);
        if (it != siblings.end()) ++it;
    } else if (IsDesktop(parent) && !(w->exStyle & WS_EX_TOPMOST)) {
        // Top-level windows stay below the topmost ones.
        while (it != siblings.end() && ((*it)->exStyle & WS_EX_TOPMOST)) ++it;
    }
    // Nothing here removes an older entry, so a window that is already linked must go through
    // Unlink first or it would be listed twice.
    siblings.insert(it, w);
    w->parent = parent;
}

// The front of the list is the top of the z-order. For a topmost window under the desktop, the
// bottom is the end of the topmost group: T1, T2, N becomes T1, T2, w, N.
void InsertAtBottom(Window* w, Window* parent) {
    auto& siblings = parent->children;
    auto it = siblings.end();
    if (IsDesktop(parent) && (w->exStyle & WS_EX_TOPMOST)) {
        it = std::find_if(siblings.begin(), siblings.end(),
                          [](const Window* s) { return !(s->exStyle & WS_EX_TOPMOST); });
    }
    siblings.insert(it, w);
    w->parent = parent;
}

// The root counts as part of its own subtree, and a null window is in none. Only parent links are
// followed, so owned popups are not inside their owner.
bool IsInSubtree(const Window* root, const Window* w) {
    for (; w; w = w->parent) {
        if (w == root) return true;
    }
    return false;
}

// Takes the first display listed by the back end, so at least one must exist.
RECT WorkArea() { return GetBackend().Displays().front().workArea; }

// Frees a window whose WM_NCDESTROY has been answered (layer lock held, on
// the window's thread).
void Free(Window* w) {
    // Comes first so that this thread's cached pointer can no longer be handed out once the window
    // is gone.
    ForgetFastLookup();
    ForgetWindowMessages(w);
    // The loop runs over a copy because Unlink erases from the very list being walked.
    // SendNcDestroy normally frees the children earlier; any still here are left without a parent.
    for (Window* child : std::vector<Window*>(w->children)) Unlink(child);
    Unlink(w);
    // Popups that outlive their owner must lose the pointer, or a later walk along the owner links
    // would reach a freed window.
    for (Window* top : Desktop()->children) {
        if (top->owner == w) top->owner = nullptr;
    }
    // The queue stores plain handles, so each one that names this window is cleared. No messages
    // go out here; MoveFocusAway has its turn earlier, in DestroyWindow.
    Queue& queue = *w->queue;
    if (queue.focus == w->handle) queue.focus = nullptr;
    if (queue.active == w->handle) queue.active = nullptr;
    if (queue.capture == w->handle) queue.capture = nullptr;
    // Keeps the queue's count in step with the number of windows flagged invalid; the flag is
    // cleared so that the window is not counted off twice.
    if (w->invalid) --queue.invalidWindows;
    w->invalid = false;
    // Balances the increment in CreateWindowExW.
    --w->cls->windows;
    // Stays last, since the steps above still read the window; nothing may touch it afterwards.
    ReleaseHandle(w->handle);
}

// Sends WM_DESTROY from the top down. The children are listed only after the window's own handler
// has run, so those it created or destroyed there are accounted for.
void SendDestroy(HWND hwnd) {
    Send(hwnd, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        LayerLock lock = Lock();
        if (Window* w = Find(hwnd)) children = ChildHandles(w);
    }
    for (HWND child : children) SendDestroy(child);
}

// Works from the bottom up: the children get WM_NCDESTROY and are freed before their parent, so a
// parent's handler runs when its listed children are gone.
void SendNcDestroy(HWND hwnd) {
    std::vector<HWND> children;
    {
        LayerLock lock = Lock();
        if (Window* w = Find(hwnd)) children = ChildHandles(w);
    }
    for (HWND child : children) SendNcDestroy(child);
    Send(hwnd, WM_NCDESTROY, 0, 0);
    bool topLevel = false;
    {
        LayerLock lock = Lock();
        if (Window* w = Find(hwnd)) {
            // Must be read before Free, which cuts the parent link.
            topLevel = w->parent && IsDesktop(w->parent);
            Free(w);
        }
    }
    // The back end hears of top-level windows only, and outside the lock.
    if (topLevel) GetBackend().WindowDestroyed(hwnd);
}

// Flags the whole subtree. DestroyWindow returns at once for a flagged window, which keeps a
// handler from starting a second teardown of it. The caller holds the layer lock.
void MarkDestroying(Window* w) {
    w->destroying = true;
    for (Window* child : w->children) MarkDestroying(child);
}

// Moves focus and activation out of a window that is going away or hidden.
void MoveFocusAway(HWND hwnd, bool toParent) {
    HWND newFocus = nullptr;
    bool focusInside = false;
    HWND newActive = nullptr;
    bool activeInside = false;
    {
        // Everything is decided under the lock and kept as handles. SetFocus and SetActiveWindow
        // send messages, so they run after the lock is released.
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) return;
        Queue& queue = *w->queue;
        Window* focus = Find(queue.focus);
        focusInside = focus && IsInSubtree(w, focus);
        // The focus goes to the parent only when the caller asks for it and the parent is a real
        // window; otherwise newFocus stays null and the focus is cleared.
        if (focusInside && toParent && w->parent && !IsDesktop(w->parent)) newFocus = w->parent->handle;
        Window* active = Find(queue.active);
        activeInside = active && IsInSubtree(w, active);
        // An owner takes over the activation only if it is visible along with its ancestors,
        // enabled and not being destroyed. Failing that, no window of this thread stays active.
        if (activeInside && active->owner && IsVisibleChain(active->owner) && !(active->owner->style & WS_DISABLED) &&
            !active->owner->destroying) {
            newActive = active->owner->handle;
        }
    }
    if (focusInside) SetFocus(newFocus);
    if (activeInside) {
        if (newActive) {
            SetActiveWindow(newActive);
        } else {
            SetActiveWindow(nullptr);
        }
    }
}

// The parent repaints the area a child leaves (layer lock held).
void ExposeBelow(Window* w, const RECT& rect) {
    // A child's rectangle is relative to its parent, so it can be invalidated there without
    // conversion. Top-level windows have only the desktop beneath them and need nothing.
    if ((w->style & WS_CHILD) && w->parent && !IsDesktop(w->parent)) {
        InvalidateLocked(w->parent, &rect, true);
    }
}

// Passes a change of visibility to the back end, for top-level windows only. A window that has
// gone in the meantime counts as not top-level, so nothing is reported.
void NotifyShown(HWND hwnd, bool shown) {
    bool topLevel;
    {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        topLevel = w && w->parent && IsDesktop(w->parent);
    }
    if (topLevel) GetBackend().WindowShown(hwnd, shown);
}

}  // namespace

// Creates the desktop window on first use and refreshes its rectangle on each call. Because of
// that write, callers hold the layer lock; some call it just for the refresh.
Window* Desktop() {
    // Never destroyed, like the back end: modules finalised later still call the layer.
    static const std::shared_ptr<Window>* const desktop = new std::shared_ptr<Window>(MakeDesktop());
    const RECT bounds = GetBackend().Displays().front().bounds;
    (*desktop)->rect = bounds;
    return desktop->get();
}

// Null is not the desktop, so loops up the parent chain can test this without a separate check.
bool IsDesktop(const Window* w) { return w && w->desktop; }

namespace {

// One remembered lookup per thread. An entry counts only while its epoch equals the thread's
// current one, so raising the epoch drops it without touching the entry.
struct FastLookup {
    HWND hwnd;
    Window* window;
    uint64_t epoch;
};

// The initial-exec model reaches the variable at a fixed offset from the thread pointer, without a
// resolver call, which keeps the lookup short.
__attribute__((tls_model("initial-exec"))) thread_local FastLookup t_lookup{nullptr, nullptr, 0};
// Starts at 1 while the empty entry carries 0, so the entry cannot match before something has been
// stored.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_epoch = 1;

}  // namespace

// Raises only the calling thread's epoch. That is enough because a thread caches only its own
// windows, and they are freed on that same thread.
void ForgetFastLookup() { ++t_epoch; }

// Looks in the cache alone, without the lock. Null means "not cached", not "no such window", and
// no error is set.
Window* CachedOwn(HWND hwnd) {
    return hwnd && t_lookup.hwnd == hwnd && t_lookup.epoch == t_epoch ? t_lookup.window : nullptr;
}

// A hit avoids the lock; a miss goes through FindOwn and is remembered if it succeeds. The pointer
// is handed out after the lock is released and is good until this thread frees the window.
Window* FindOwnFast(HWND hwnd, const char* call) {
    if (hwnd && t_lookup.hwnd == hwnd && t_lookup.epoch == t_epoch) return t_lookup.window;
    LayerLock lock = Lock();
    Window* w = FindOwn(hwnd, call);
    if (w) t_lookup = FastLookup{hwnd, w, t_epoch};
    return w;
}

// The check in front of calls that change a window: only the thread that created it may do so. An
// unknown handle or the desktop gives an invalid-handle error, another thread's window an access
// error and a log line. The caller holds the layer lock.
Window* FindOwn(HWND hwnd, const char* call) {
    Window* w = Find(hwnd);
    if (!w || IsDesktop(w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (w->thread != GetCurrentThreadId()) {
        Log("%s: window %p belongs to thread %u; thread %u may only post to it", call, static_cast<void*>(hwnd),
            w->thread, GetCurrentThreadId());
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return w;
}

// Adds up the offsets from the window to its top-level ancestor. A child at (10, 20) in a window
// at (100, 50) gives (110, 70). The desktop's own offset is left out, and null gives (0, 0).
POINT ScreenOrigin(const Window* w) {
    POINT origin{0, 0};
    for (; w && !IsDesktop(w); w = w->parent) {
        origin.x += w->rect.left;
        origin.y += w->rect.top;
    }
    return origin;
}

// Climbs parent links, not owner links, so an owned popup is its own top level. A window without a
// parent is returned as it is.
Window* TopLevel(Window* w) {
    while (w && w->parent && !IsDesktop(w->parent)) w = w->parent;
    return w;
}

bool IsVisibleChain(const Window* w) {
    for (; w && !IsDesktop(w); w = w->parent) {
        if (!(w->style & WS_VISIBLE)) return false;
    }
    // The loop ends at the desktop or at null. Null means that the chain is detached, and such a
    // window is not visible whatever its style says.
    return w != nullptr;
}

// A null procedure answers 0 instead of being called.
LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

// Calls the window procedure directly on the calling thread; no queue is involved. The procedure
// is copied under the lock and called after this function releases it. The handler may destroy the
// window, so callers must look the handle up again afterwards.
LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc;
    {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) return 0;
        proc = w->proc;
    }
    return CallProc(proc, hwnd, message, wParam, lParam);
}

}  // namespace qvui

using namespace qvui;

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    // The lock covers building and linking the window and is then dropped for hooks and messages.
    // After each of those the handle is looked up again, because a handler may have destroyed the
    // window.
    LayerLock lock = Lock();
    const std::shared_ptr<WindowClass> cls = FindClass(instance, className);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    Window* parentWindow = nullptr;
    Window* ownerWindow = nullptr;
    // A child needs a parent on this thread. For other windows the same argument names an owner,
    // raised to its top-level window: passing a button inside a dialog makes the dialog the owner.
    if (style & WS_CHILD) {
        if (!parent) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        parentWindow = FindOwn(parent, "CreateWindowExW");
        if (!parentWindow) return nullptr;
    } else if (parent) {
        Window* given = FindOwn(parent, "CreateWindowExW");
        if (!given) return nullptr;
        ownerWindow = TopLevel(given);
    }

    auto window = std::make_shared<Window>();
    Window* w = window.get();
    w->handle = AllocateHandle(window);
    if (!w->handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const HWND hwnd = w->handle;
    w->cls = cls;
    ++cls->windows;
    // Ties the window to the creating thread. FindOwn compares this thread id before it lets a
    // change through.
    w->queue = CurrentQueueShared();
    w->thread = GetCurrentThreadId();
    w->proc = cls->proc;
    // Visibility is held back so that the ShowWindow call near the end sees a hidden window and
    // goes through the full showing sequence.
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    // For a child the menu argument carries its numeric id. For other windows it is not stored
    // here and only travels on in the CREATESTRUCTW.
    w->id = (style & WS_CHILD) ? reinterpret_cast<LONG_PTR>(menu) : 0;
    w->instance = instance;
    w->extra.assign(static_cast<size_t>(cls->wndExtra), 0);
    w->owner = ownerWindow;

    if (parentWindow) {
        // A default x or width decides for the pair; the y or height given with it is then
        // ignored. Children have no cascade and start at zero.
        if (x == CW_USEDEFAULT) x = y = 0;
        if (width == CW_USEDEFAULT) width = height = 0;
        // New children go to the bottom, so walking the list from the front visits them in order
        // of creation.
        InsertAtBottom(w, parentWindow);
    } else {
        const RECT work = WorkArea();
        const int workWidth = work.right - work.left;
        const int workHeight = work.bottom - work.top;
        // In a work area of 1600 by 900 this gives a window of 1200 by 675.
        if (width == CW_USEDEFAULT) {
            width = workWidth * 3 / 4;
            height = workHeight * 3 / 4;
        }
        if (x == CW_USEDEFAULT) {
            // Counts the cascade steps that keep the window inside the work area. With 1600 by 900
            // and a window of 1200 by 675, the smaller gap is 225; 225 / 26 + 1 gives 9, so
            // offsets run from 0 to 208 and then start over. The lower bound of 1 keeps the modulo
            // valid for a window larger than the area.
            const int room = std::max(1, std::min(workWidth - width, workHeight - height) / kCascadeStep + 1);
            const int step = g_cascade++ % room;
            x = work.left + step * kCascadeStep;
            y = work.top + step * kCascadeStep;
        }
        InsertAfter(w, Desktop(), nullptr);
    }
    // Negative sizes become zero, so right and bottom never lie before left and top.
    w->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};

    // The hooks, WM_NCCREATE and WM_CREATE all see this one structure. Its style still has
    // WS_VISIBLE, unlike the window's own.
    CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                     className, exStyle};
    CBT_CREATEWNDW cbt{&cs, parentWindow ? HWND_BOTTOM : HWND_TOP};
    lock.unlock();

    // A nonzero result cancels the creation. The window is already in the tree, so Free must undo
    // that; it goes without WM_DESTROY or WM_NCDESTROY.
    if (RunCreateHooks(hwnd, &cbt) != 0) {
        LayerLock relock = Lock();
        if (Window* cancelled = Find(hwnd)) Free(cancelled);
        return nullptr;
    }
    {
        LayerLock relock = Lock();
        Window* placed = Find(hwnd);
        if (!placed) return nullptr;
        // A hook can change position and size through the structure, so the rectangle is taken
        // from it again, with the same clamping.
        placed->rect = RECT{cs.x, cs.y, cs.x + std::max(cs.cx, 0), cs.y + std::max(cs.cy, 0)};
    }

    // A refusal at this stage skips WM_DESTROY; the window gets only WM_NCDESTROY before it is
    // freed.
    if (!Send(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        SendNcDestroy(hwnd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    RECT client;
    {
        LayerLock relock = Lock();
        Window* created = Find(hwnd);
        if (!created) return nullptr;
        client = created->rect;
    }
    // The handler works on a copy that nobody reads back, so the client area stays as large as the
    // window.
    Send(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&client));
    // From here a failure takes the full DestroyWindow path. The created flag is still false, so
    // the parent is not told of the end of a child it never heard about.
    if (Send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        // Set after DestroyWindow, whose handlers could otherwise overwrite the error.
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    RECT rect;
    {
        LayerLock relock = Lock();
        Window* created = Find(hwnd);
        if (!created) return nullptr;
        // From now on DestroyWindow sends the parent a WM_PARENTNOTIFY for this window.
        created->created = true;
        rect = created->rect;
    }
    // No SetWindowPos has run, so the first size and position are announced here by hand, before
    // the window is shown.
    Send(hwnd, WM_SIZE, SIZE_RESTORED,
         MAKELPARAM(static_cast<WORD>(rect.right - rect.left), static_cast<WORD>(rect.bottom - rect.top)));
    Send(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(rect.left), static_cast<WORD>(rect.top)));
    // Tests the argument, since the window's own style had the bit removed.
    if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
    if ((style & WS_CHILD) && !(exStyle & WS_EX_NOPARENTNOTIFY) && IsWindow(hwnd)) {
        Send(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, LOWORD(reinterpret_cast<uintptr_t>(menu))),
             reinterpret_cast<LPARAM>(hwnd));
    }
    // Any handler above may have destroyed the window, and a dead handle must not be returned.
    return IsWindow(hwnd) ? hwnd : nullptr;
}

// Tears a window down in a fixed order: hide it, move the focus out, destroy the owned popups,
// tell the parent, send WM_DESTROY downwards, then WM_NCDESTROY upwards, freeing each window on
// the way.
BOOL DestroyWindow(HWND hwnd) {
    std::vector<HWND> owned;
    HWND parent = nullptr;
    WORD id = 0;
    bool wasVisible = false;
    {
        LayerLock lock = Lock();
        Window* w = FindOwn(hwnd, "DestroyWindow");
        if (!w) return FALSE;
        // A nested call, for example from this window's own WM_DESTROY handler, succeeds without
        // doing the work twice.
        if (w->destroying) return TRUE;
        w->destroying = true;
        // The popups are gathered as handles here and destroyed further down, because destroying
        // them sends messages.
        for (Window* top : Desktop()->children) {
            if (top->owner == w) owned.push_back(top->handle);
        }
        if ((w->style & WS_CHILD) && !(w->exStyle & WS_EX_NOPARENTNOTIFY) && w->parent && w->created) {
            parent = w->parent->handle;
            id = LOWORD(static_cast<uintptr_t>(w->id));
        }
        wasVisible = (w->style & WS_VISIBLE) != 0;
        // Runs while the window still has its visible bit, as in the other places that hide a
        // window.
        if (wasVisible) FlushSnapshotLocked(w);
        w->style &= ~WS_VISIBLE;
        if (wasVisible) ExposeBelow(w, w->rect);
    }
    if (wasVisible) NotifyShown(hwnd, false);
    // Needs the window still in the tree, since the focus may pass to its parent.
    MoveFocusAway(hwnd, true);
    for (HWND popup : owned) DestroyWindow(popup);
    if (parent) Send(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, id), reinterpret_cast<LPARAM>(hwnd));
    {
        LayerLock lock = Lock();
        // Descendants are flagged just before the messages start. If a handler then calls
        // DestroyWindow on a child, it returns at once, and SendNcDestroy frees that child in its
        // turn.
        if (Window* w = Find(hwnd)) MarkDestroying(w);
    }
    SendDestroy(hwnd);
    SendNcDestroy(hwnd);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    LayerLock lock = Lock();
    // Makes sure the desktop window exists before the lookup, so its handle is recognised too.
    Desktop();
    return Find(hwnd) != nullptr;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The id is that of the calling process, whichever window was asked about.
    if (processId) *processId = static_cast<DWORD>(getpid());
    return w->thread;
}

// Negative indices name fields of the window; the rest are byte offsets into the extra bytes that
// its class asked for. Find is used rather than FindOwn, so other threads may read too.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    // For a child this is the parent, for other windows the owner.
    case GWLP_HWNDPARENT:
        if (w->style & WS_CHILD) return w->parent ? reinterpret_cast<LONG_PTR>(w->parent->handle) : 0;
        return w->owner ? reinterpret_cast<LONG_PTR>(w->owner->handle) : 0;
    case GWLP_ID: return w->id;
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA: return w->userData;
    default: break;
    }
    // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, offset 8 is accepted
    // and 9 is refused. The sign is tested first because the cast would turn a negative index into
    // a huge one.
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value;
    // Copied bytewise because the offset need not be aligned.
    std::memcpy(&value, w->extra.data() + index, sizeof value);
    return value;
}

// Returns the previous value. Zero is also what failures return, so only the last error tells the
// two apart.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    LayerLock lock = Lock();
    Window* w = FindOwn(hwnd, "SetWindowLongW");
    if (!w) return 0;
    LONG_PTR previous = 0;
    switch (index) {
    // Takes effect with the next message, since Send reads the procedure anew each time. The old
    // one is returned so that a replacement can pass messages on through CallWindowProcW.
    case GWLP_WNDPROC:
        previous = reinterpret_cast<LONG_PTR>(w->proc);
        w->proc = reinterpret_cast<WNDPROC>(value);
        return previous;
    case GWLP_HINSTANCE:
        previous = reinterpret_cast<LONG_PTR>(w->instance);
        w->instance = reinterpret_cast<HINSTANCE>(value);
        return previous;
    case GWLP_ID:
        previous = w->id;
        w->id = value;
        return previous;
    case GWLP_USERDATA:
        previous = w->userData;
        w->userData = value;
        return previous;
    case GWLP_HWNDPARENT: {
        previous = w->owner ? reinterpret_cast<LONG_PTR>(w->owner->handle) : 0;
        // A child keeps its parent; nothing changes for it here.
        if (!(w->style & WS_CHILD)) {
            Window* owner = Find(reinterpret_cast<HWND>(value));
            // The owner is stored as a top-level window, as in CreateWindowExW, and GetAncestor
            // relies on that. A handle that is not found leaves the window without an owner.
            w->owner = owner ? TopLevel(owner) : nullptr;
        }
        return previous;
    }
    case GWL_STYLE:
    case GWL_EXSTYLE: {
        const bool isStyle = index == GWL_STYLE;
        // The WM_STYLECHANGING handler may edit styleNew, and whatever it leaves there is stored.
        // Only the bits change: setting WS_VISIBLE this way does not notify the back end or
        // repaint, as ShowWindow does.
        STYLESTRUCT change{isStyle ? w->style : w->exStyle, static_cast<DWORD>(value)};
        lock.unlock();
        Send(hwnd, WM_STYLECHANGING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&change));
        lock.lock();
        // The handler ran without the lock and may have destroyed the window, so the old pointer
        // cannot be used.
        w = Find(hwnd);
        if (!w) return 0;
        (isStyle ? w->style : w->exStyle) = change.styleNew;
        lock.unlock();
        Send(hwnd, WM_STYLECHANGED, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&change));
        return static_cast<LONG_PTR>(change.styleOld);
    }
    default: break;
    }
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    std::memcpy(&previous, w->extra.data() + index, sizeof previous);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return previous;
}

LONG_PTR GetWindowLongW(HWND hwnd, int index) { return GetWindowLongPtrW(hwnd, index); }
LONG_PTR SetWindowLongW(HWND hwnd, int index, LONG_PTR value) { return SetWindowLongPtrW(hwnd, index, value); }

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return CallProc(proc, hwnd, message, wParam, lParam);
}

// Checks ownership only. The text is stored by whoever answers WM_SETTEXT, by default
// DefWindowProcW, so a control can react to its new text.
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    {
        LayerLock lock = Lock();
        if (!FindOwn(hwnd, "SetWindowTextW")) return FALSE;
    }
    return static_cast<BOOL>(Send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    // Every failure after this point leaves an empty string instead of an unset buffer.
    buffer[0] = 0;
    {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Another thread reads the stored title instead of sending.
        if (w->thread != GetCurrentThreadId()) return CopyText(w->text, buffer, size);
    }
    // On its own thread the window is asked by message, so its procedure may supply a text other
    // than the stored one.
    return static_cast<int>(Send(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND hwnd) {
    {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Follows GetWindowTextW: other threads get the length of the stored title, the window's
        // own thread asks by message.
        if (w->thread != GetCurrentThreadId()) return static_cast<int>(w->text.size());
    }
    return static_cast<int>(Send(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

// Default answers for messages that a window procedure passes on. Each case holds the lock just
// long enough to read or write fields, and drops it before sending messages or calling the back
// end.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // A name may be a resource number in place of a pointer, and reading that as a string
        // would crash. The answer is TRUE either way, so creation goes on.
        if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
            LayerLock lock = Lock();
            if (Window* w = Find(hwnd)) w->text = cs->lpszName;
        }
        return TRUE;
    }
    case WM_SETTEXT: {
        bool topLevel;
        {
            LayerLock lock = Lock();
            Window* w = Find(hwnd);
            if (!w) return FALSE;
            w->text = WideFrom(reinterpret_cast<LPCWSTR>(lParam));
            topLevel = w->parent && IsDesktop(w->parent);
        }
        if (topLevel) GetBackend().WindowTextChanged(hwnd);
        return TRUE;
    }
    case WM_GETTEXT: {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) return 0;
        // The size is capped before the cast, since a larger wParam could turn negative as an int.
        return CopyText(w->text, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(std::min<WPARAM>(wParam, 0x7FFFFFFF)));
    }
    case WM_GETTEXTLENGTH: {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SYSCOMMAND:
        // The low four bits are not part of the command: 0xF063 counts as 0xF060, which is
        // SC_CLOSE.
        switch (wParam & 0xFFF0) {
        // Goes through WM_CLOSE, so the window's procedure can still decline to close.
        case SC_CLOSE: Send(hwnd, WM_CLOSE, 0, 0); return 0;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); return 0;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); return 0;
        case SC_KEYMENU:
            if (lParam == L' ') RunSystemMenu(hwnd);
            return 0;
        default: return 0;
        }
    case WM_SETICON: {
        HICON previous;
        bool topLevel;
        {
            LayerLock lock = Lock();
            Window* w = Find(hwnd);
            if (!w) return 0;
            // Any kind other than ICON_BIG lands in the small slot. Only the big icon of a
            // top-level window is passed on to the back end.
            HICON& slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
            previous = slot;
            slot = reinterpret_cast<HICON>(lParam);
            topLevel = w->parent && IsDesktop(w->parent);
        }
        if (topLevel && wParam == ICON_BIG) GetBackend().WindowIconChanged(hwnd, reinterpret_cast<HICON>(lParam));
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) return 0;
        if (wParam == ICON_BIG) return reinterpret_cast<LRESULT>(w->bigIcon);
        if (wParam == ICON_SMALL) return reinterpret_cast<LRESULT>(w->smallIcon);
        // Any other kind asks for the small icon and falls back to the big one.
        return reinterpret_cast<LRESULT>(w->smallIcon ? w->smallIcon : w->bigIcon);
    }
    case WM_QUERYDRAGICON: {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) return 0;
        return reinterpret_cast<LRESULT>(w->cls->icon ? w->cls->icon : w->bigIcon);
    }
    case WM_MOUSEWHEEL: {
        HWND parent = nullptr;
        {
            LayerLock lock = Lock();
            Window* w = Find(hwnd);
            if (w && (w->style & WS_CHILD) && w->parent) parent = w->parent->handle;
        }
        // An unhandled wheel message climbs from child to parent until a procedure handles it or a
        // window without WS_CHILD ends the chain.
        return parent ? Send(parent, message, wParam, lParam) : 0;
    }
    // WM_MOVE and WM_SIZE come from here, so a procedure that handles this message without passing
    // it on does not get them from SetWindowPos.
    case WM_WINDOWPOSCHANGED: {
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        RECT rect;
        {
            LayerLock lock = Lock();
            Window* w = Find(hwnd);
            if (!w || !pos) return 0;
            rect = w->rect;
        }
        if (!(pos->flags & SWP_NOMOVE)) {
            Send(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(rect.left), static_cast<WORD>(rect.top)));
        }
        if (!(pos->flags & SWP_NOSIZE)) {
            Send(hwnd, WM_SIZE, SIZE_RESTORED,
                 MAKELPARAM(static_cast<WORD>(rect.right - rect.left), static_cast<WORD>(rect.bottom - rect.top)));
        }
        return 0;
    }
    case WM_ACTIVATE:
        // The high word is nonzero for a minimised window, which gets no focus. The window is
        // already recorded as active by now, so SetFocus does not activate it again.
        if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) SetFocus(hwnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // The begin and end pair clears the invalid area; without it the window would be asked to
        // paint again and again.
        if (BeginPaint(hwnd, &paint)) EndPaint(hwnd, &paint);
        return 0;
    }
    case WM_ERASEBKGND: {
        HBRUSH brush;
        {
            LayerLock lock = Lock();
            Window* w = Find(hwnd);
            if (!w) return 0;
            brush = w->cls->background;
        }
        // Zero reports that the background was not erased; it is the answer for a class without a
        // brush.
        if (!brush) return 0;
        RECT client;
        GetClientRect(hwnd, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
        return 1;
    }
    case WM_SETREDRAW: {
        LayerLock lock = Lock();
        if (Window* w = Find(hwnd)) w->redraw = wParam != 0;
        return 0;
    }
    case WM_NCHITTEST: return HTCLIENT;
    case WM_SYSKEYDOWN:
        // Alt+Space opens the system menu, Alt+F4 closes (the display draws
        // the frame, so the keys are the way to both); both go to the
        // top-level window, whichever control has the focus.
        if ((lParam & (LPARAM{1} << 29)) && (wParam == VK_SPACE || wParam == VK_F4)) {
            // Bit 29 of lParam, tested above, is set while Alt is held down.
            HWND top = GetAncestor(hwnd, GA_ROOT);
            if (wParam == VK_SPACE) {
                // Both keys go through WM_SYSCOMMAND, so the top-level window's procedure can
                // intercept them.
                Send(top ? top : hwnd, WM_SYSCOMMAND, SC_KEYMENU, L' ');
            } else {
                Send(top ? top : hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
            }
        }
        return 0;
    case WM_SETCURSOR: {
        // A parent may set the cursor for its children; else the class cursor.
        HWND parent = nullptr;
        HCURSOR cursor = nullptr;
        {
            LayerLock lock = Lock();
            Window* w = Find(hwnd);
            if (!w) return FALSE;
            if ((w->style & WS_CHILD) && w->parent) parent = w->parent->handle;
            cursor = w->cls->cursor;
        }
        if (parent && Send(parent, WM_SETCURSOR, wParam, lParam)) return TRUE;
        if (LOWORD(lParam) != HTCLIENT) return FALSE;
        SetCursor(cursor ? cursor : LoadCursorW(nullptr, IDC_ARROW));
        return TRUE;
    }
    case WM_NCACTIVATE: return TRUE;
    default: return 0;
    }
}

// ---- Tree -------------------------------------------------------------------

HWND GetDesktopWindow() {
    LayerLock lock = Lock();
    return Desktop()->handle;
}

// Gives the parent of a child or the owner of a popup. Null without an error is a normal answer,
// for instance for an unowned top-level window.
HWND GetParent(HWND hwnd) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (w->style & WS_CHILD) return w->parent && !IsDesktop(w->parent) ? w->parent->handle : nullptr;
    if ((w->style & WS_POPUP) && w->owner) return w->owner->handle;
    return nullptr;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w || IsDesktop(w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    switch (flags) {
    // Unlike GetParent, this gives the desktop for a top-level window.
    case GA_PARENT: return w->parent ? w->parent->handle : nullptr;
    case GA_ROOT: return TopLevel(w)->handle;
    case GA_ROOTOWNER: {
        // Owners are stored as top-level windows, so the owner links can be followed without
        // climbing parents in between.
        Window* root = TopLevel(w);
        while (root->owner) root = root->owner;
        return root->handle;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
}

HWND GetWindow(HWND hwnd, UINT command) {
    LayerLock lock = Lock();
    Desktop();
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (command == GW_CHILD) return w->children.empty() ? nullptr : w->children.front()->handle;
    if (command == GW_OWNER) return w->owner ? w->owner->handle : nullptr;
    // Picks the highest window in the z-order that this one owns directly and that is visible and
    // enabled.
    if (command == GW_ENABLEDPOPUP) {
        for (Window* top : Desktop()->children) {
            if (top->owner == w && (top->style & WS_VISIBLE) && !(top->style & WS_DISABLED)) return top->handle;
        }
        return nullptr;
    }
    // The desktop and detached windows have no siblings.
    if (!w->parent) return nullptr;
    const auto& siblings = w->parent->children;
    // Linking sets the parent and the list entry together, so the window is found here, and first
    // and last exist. Next means lower in the z-order, previous means higher.
    const auto it = std::find(siblings.begin(), siblings.end(), w);
    switch (command) {
    case GW_HWNDFIRST: return siblings.front()->handle;
    case GW_HWNDLAST: return siblings.back()->handle;
    case GW_HWNDNEXT: return it + 1 != siblings.end() ? (*(it + 1))->handle : nullptr;
    case GW_HWNDPREV: return it != siblings.begin() ? (*(it - 1))->handle : nullptr;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
}

HWND GetTopWindow(HWND hwnd) {
    if (!hwnd) {
        LayerLock lock = Lock();
        Window* desktop = Desktop();
        return desktop->children.empty() ? nullptr : desktop->children.front()->handle;
    }
    return GetWindow(hwnd, GW_CHILD);
}

// The climb stops at the first window without WS_CHILD, so top-level windows are not children of
// the desktop here. A window is not its own child.
BOOL IsChild(HWND parent, HWND hwnd) {
    LayerLock lock = Lock();
    Window* p = Find(parent);
    Window* w = Find(hwnd);
    if (!p || !w) return FALSE;
    for (; w && (w->style & WS_CHILD); w = w->parent) {
        if (w->parent == p) return TRUE;
    }
    return FALSE;
}

namespace {

// Lists each child directly before its own descendants: A with a1 and a2, then B, gives A, a1, a2,
// B.
void CollectDescendants(const Window* w, std::vector<HWND>* out) {
    for (const Window* child : w->children) {
        out->push_back(child->handle);
        CollectDescendants(child, out);
    }
}

}  // namespace

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
    std::vector<HWND> handles;
    {
        LayerLock lock = Lock();
        Window* p = parent ? Find(parent) : Desktop();
        if (!p) return FALSE;
        CollectDescendants(p, &handles);
    }
    // The callback runs without the lock on a list made beforehand. Windows destroyed meanwhile
    // are skipped, and new ones are not visited. FALSE also means that the callback stopped the
    // walk.
    for (HWND hwnd : handles) {
        if (IsWindow(hwnd) && !proc(hwnd, lParam)) return FALSE;
    }
    return TRUE;
}

// ---- Placement --------------------------------------------------------------

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    WINDOWPOS pos{hwnd, insertAfter, x, y, cx, cy, flags};
    {
        LayerLock lock = Lock();
        Window* w = FindOwn(hwnd, "SetWindowPos");
        if (!w) return FALSE;
        const intptr_t after = reinterpret_cast<intptr_t>(insertAfter);
        // The values 0, 1, -1 and -2 stand for top, bottom, topmost and not topmost. Anything else
        // is a window handle and must name a sibling.
        if (!(flags & SWP_NOZORDER) && after != 0 && after != 1 && after != -1 && after != -2) {
            Window* sibling = Find(insertAfter);
            if (!sibling || sibling->parent != w->parent) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        }
        // The unused fields get the current values, so the WM_WINDOWPOSCHANGING handler sees real
        // numbers and the rectangle can be rebuilt when only the position or only the size
        // changes.
        if (flags & SWP_NOMOVE) {
            pos.x = w->rect.left;
            pos.y = w->rect.top;
        }
        if (flags & SWP_NOSIZE) {
            pos.cx = w->rect.right - w->rect.left;
            pos.cy = w->rect.bottom - w->rect.top;
        }
    }
    // The handler may rewrite the request. From here on the flags and values in pos count, not the
    // arguments.
    if (!(flags & SWP_NOSENDCHANGING)) Send(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    bool shown = false;
    bool hidden = false;
    bool activate = false;
    bool moved = false;
    {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) return FALSE;
        const RECT old = w->rect;
        if (!(pos.flags & SWP_NOMOVE) || !(pos.flags & SWP_NOSIZE)) {
            w->rect = RECT{pos.x, pos.y, pos.x + std::max(pos.cx, 0), pos.y + std::max(pos.cy, 0)};
        }
        // True for a change of size as well as of position. A child's old area is then repainted
        // by its parent.
        moved = std::memcmp(&old, &w->rect, sizeof old) != 0;
        if (moved) ExposeBelow(w, old);
        if (!(pos.flags & SWP_NOZORDER) && w->parent) {
            const intptr_t after = reinterpret_cast<intptr_t>(pos.hwndInsertAfter);
            Window* parent = w->parent;
            // The sibling is looked up again, because the handler may have destroyed it; in that
            // case the window goes to the top.
            Window* sibling = after > 1 || after < -2 ? Find(pos.hwndInsertAfter) : nullptr;
            // The topmost bit must be settled before the window is put back, since InsertAfter and
            // InsertAtBottom choose the place by it. Sending a window to the bottom also ends its
            // topmost state.
            if (after == -1 && IsDesktop(parent)) w->exStyle |= WS_EX_TOPMOST;
            if ((after == -2 || after == 1) && IsDesktop(parent)) w->exStyle &= ~WS_EX_TOPMOST;
            // Placing a window behind itself leaves the order alone; after Unlink it could no
            // longer be found in the list.
            if (sibling != w) {
                Unlink(w);
                if (after == 1) {
                    InsertAtBottom(w, parent);
                } else if (sibling && sibling->parent == parent) {
                    InsertAfter(w, parent, sibling);
                } else {
                    InsertAfter(w, parent, nullptr);
                }
            }
        }
        if ((pos.flags & SWP_SHOWWINDOW) && !(w->style & WS_VISIBLE)) {
            w->style |= WS_VISIBLE;
            shown = true;
        }
        if ((pos.flags & SWP_HIDEWINDOW) && (w->style & WS_VISIBLE)) {
            FlushSnapshotLocked(w);
            w->style &= ~WS_VISIBLE;
            hidden = true;
        }
        const intptr_t after = reinterpret_cast<intptr_t>(pos.hwndInsertAfter);
        // Activates a visible window that is not a child, and only if it has just been shown or
        // was moved to the top or topmost place.
        activate = !(pos.flags & SWP_NOACTIVATE) && !(w->style & WS_CHILD) && (w->style & WS_VISIBLE) &&
                   (shown || (!(pos.flags & SWP_NOZORDER) && (after == 0 || after == -1)));
    }
    if (shown) NotifyShown(hwnd, true);
    if (hidden) {
        NotifyShown(hwnd, false);
        MoveFocusAway(hwnd, true);
    }
    if (moved) {
        RECT everything{0, 0, 0x7FFF, 0x7FFF};
        InvalidateRect(hwnd, &everything, TRUE);
    }
    // Sent even when nothing changed. DefWindowProcW turns it into WM_MOVE and WM_SIZE according
    // to the flags.
    Send(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    if (activate) SetActiveWindow(hwnd);
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(hwnd, nullptr, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : SWP_NOREDRAW));
}

BOOL ShowWindow(HWND hwnd, int command) {
    bool wasVisible;
    bool topLevel;
    bool wasMinimized;
    {
        LayerLock lock = Lock();
        Window* w = FindOwn(hwnd, "ShowWindow");
        if (!w) return FALSE;
        wasVisible = (w->style & WS_VISIBLE) != 0;
        topLevel = !(w->style & WS_CHILD);
        wasMinimized = w->minimized;
    }
    // Every command but SW_HIDE counts as showing, the minimising ones included.
    const bool show = command != SW_HIDE;
    // A modal loop's window that a quit request is on its way to closes
    // unshown: it never reaches the display after the request.
    if (show && !wasVisible && QuitRequestWaitsFor(hwnd)) return FALSE;
    if (show != wasVisible) {
        // Sent only when the visibility changes, and before it does, so the handler still sees the
        // old state. The zero lParam tells a direct call from the one in ShowOwnedPopups.
        Send(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
        {
            LayerLock lock = Lock();
            Window* w = Find(hwnd);
            if (!w) return wasVisible;
            if (show) {
                w->style |= WS_VISIBLE;
            } else {
                FlushSnapshotLocked(w);
                w->style &= ~WS_VISIBLE;
                ExposeBelow(w, w->rect);
            }
        }
        NotifyShown(hwnd, show);
        if (show) {
            InvalidateRect(hwnd, nullptr, TRUE);
        } else {
            MoveFocusAway(hwnd, true);
        }
    }
    const bool minimize = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED || command == SW_SHOWMINNOACTIVE;
    const bool restore = command == SW_RESTORE || command == SW_SHOWNORMAL || command == SW_SHOWDEFAULT;
    // The desktop is asked too; one without a minimised state (no window
    // manager) leaves the window as it is, and so its state here.
    if (minimize && !wasMinimized && (!topLevel || GetBackend().WindowMinimized(hwnd, true))) {
        {
            LayerLock lock = Lock();
            if (Window* w = Find(hwnd)) w->minimized = true;
        }
        // The focus is cleared, not handed on, when a top-level window is minimised; a visible,
        // enabled owner may take over the activation.
        if (topLevel) MoveFocusAway(hwnd, false);
        Send(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
    } else if (restore && wasMinimized) {
        RECT rect{};
        {
            LayerLock lock = Lock();
            if (Window* w = Find(hwnd)) {
                // Cleared before SetActiveWindow runs below, which reports a minimised window in
                // WM_ACTIVATE and so would keep the focus from it.
                w->minimized = false;
                rect = w->rect;
            }
        }
        Send(hwnd, WM_SIZE, SIZE_RESTORED,
             MAKELPARAM(static_cast<WORD>(rect.right - rect.left), static_cast<WORD>(rect.bottom - rect.top)));
        if (topLevel) GetBackend().WindowMinimized(hwnd, false);
    }
    // Commands outside this list, such as SW_SHOWNOACTIVATE, show the window but leave the active
    // one alone.
    const bool activate = topLevel && !minimize &&
                          (command == SW_SHOW || command == SW_SHOWNORMAL || command == SW_RESTORE ||
                           command == SW_SHOWMAXIMIZED || command == SW_SHOWDEFAULT);
    // The activation stays inside the layer: a restore maps the window
    // again (above), and the desktop's focus is SetForegroundWindow's to
    // ask, so that a restore and the SetForegroundWindow after it ask once.
    if (activate && IsWindow(hwnd)) SetActiveWindow(hwnd);
    return wasVisible ? TRUE : FALSE;
}

BOOL ShowOwnedPopups(HWND owner, BOOL show) {
    std::vector<HWND> popups;
    {
        LayerLock lock = Lock();
        Window* w = FindOwn(owner, "ShowOwnedPopups");
        if (!w) return FALSE;
        for (Window* top : Desktop()->children) {
            if (top->owner != w || top->thread != w->thread) continue;
            // Showing brings back only the popups that an earlier call hid. One that the program
            // hid by itself lacks the mark and stays hidden.
            if (show ? top->hiddenByOwner : (top->style & WS_VISIBLE) != 0) popups.push_back(top->handle);
        }
    }
    for (HWND popup : popups) {
        Send(popup, WM_SHOWWINDOW, show, show ? SW_PARENTOPENING : SW_PARENTCLOSING);
        LayerLock lock = Lock();
        Window* p = Find(popup);
        if (!p) continue;
        if (show) {
            p->style |= WS_VISIBLE;
        } else {
            FlushSnapshotLocked(p);
            p->style &= ~WS_VISIBLE;
        }
        p->hiddenByOwner = !show;
        // Released before NotifyShown, which calls the back end.
        lock.unlock();
        NotifyShown(popup, show);
    }
    return TRUE;
}

// A window with its own visible bit set still counts as hidden while an ancestor is hidden.
BOOL IsWindowVisible(HWND hwnd) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    return w && IsVisibleChain(w) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    return w && w->minimized ? TRUE : FALSE;
}

// No maximised state is kept; ShowWindow treats SW_SHOWMAXIMIZED as showing and activating.
BOOL IsZoomed(HWND) { return FALSE; }

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    bool wasDisabled;
    {
        LayerLock lock = Lock();
        Window* w = FindOwn(hwnd, "EnableWindow");
        if (!w) return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        // Already in the wanted state: no message and no repaint. The return value tells whether
        // the window was disabled before, not whether the call worked.
        if (wasDisabled == !enable) return wasDisabled;
        if (enable) {
            w->style &= ~WS_DISABLED;
        } else {
            w->style |= WS_DISABLED;
        }
    }
    // A disabled window must not keep the focus. It is cleared and not given to the parent.
    if (!enable) MoveFocusAway(hwnd, false);
    Send(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    InvalidateRect(hwnd, nullptr, TRUE);
    return wasDisabled;
}

// Looks at the window's own bit only; a disabled parent does not count.
BOOL IsWindowEnabled(HWND hwnd) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

// ---- Rectangles and coordinates ------------------------------------------------

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    LayerLock lock = Lock();
    Window* w = hwnd ? Find(hwnd) : nullptr;
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (IsDesktop(w)) {
        *rect = Desktop()->rect;
        return TRUE;
    }
    // The stored rectangle is relative to the parent, so the screen origin is added up along the
    // chain and the size is kept.
    const POINT origin = ScreenOrigin(w);
    *rect = RECT{origin.x, origin.y, origin.x + (w->rect.right - w->rect.left),
                 origin.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Called for its refresh, so the size is that of the display as it is now.
    if (IsDesktop(w)) Desktop();
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

namespace {

// The sign picks the direction. With an origin of (110, 70), the client point (5, 5) becomes (115,
// 75) on the screen, and the negative sign leads back.
BOOL ShiftByOrigin(HWND hwnd, POINT* point, int sign) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w || !point) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const POINT origin = ScreenOrigin(w);
    point->x += sign * origin.x;
    point->y += sign * origin.y;
    return TRUE;
}

}  // namespace

BOOL ClientToScreen(HWND hwnd, POINT* point) { return ShiftByOrigin(hwnd, point, 1); }
BOOL ScreenToClient(HWND hwnd, POINT* point) { return ShiftByOrigin(hwnd, point, -1); }

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
    LayerLock lock = Lock();
    // Null stands for the screen on either side, while a handle that is given but not found is an
    // error.
    Window* source = from ? Find(from) : nullptr;
    Window* target = to ? Find(to) : nullptr;
    if ((from && !source) || (to && !target)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const POINT a = source ? ScreenOrigin(source) : POINT{0, 0};
    const POINT b = target ? ScreenOrigin(target) : POINT{0, 0};
    // From a window at (110, 70) to one at (100, 50), each point moves by (10, 20).
    const int dx = a.x - b.x;
    const int dy = a.y - b.y;
    for (UINT i = 0; i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    // Packs the low 16 bits of each shift into one value. Zero is also the proper result when both
    // origins coincide, so it does not by itself mean failure.
    return static_cast<int>(MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy)));
}

// Windows have no frame inside the layer, so the window and client rectangles are the same and
// nothing needs adjusting.
BOOL AdjustWindowRect(RECT* rect, DWORD, BOOL) { return rect ? TRUE : FALSE; }
BOOL AdjustWindowRectEx(RECT* rect, DWORD, BOOL, DWORD) { return rect ? TRUE : FALSE; }

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom) {
    if (!rect) return FALSE;
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}
BOOL SetRectEmpty(RECT* rect) { return SetRect(rect, 0, 0, 0, 0); }
BOOL CopyRect(RECT* to, const RECT* from) {
    if (!to || !from) return FALSE;
    *to = *from;
    return TRUE;
}
// Null, zero-sized and inverted rectangles all count as empty.
BOOL IsRectEmpty(const RECT* rect) { return !rect || rect->right <= rect->left || rect->bottom <= rect->top; }
// The right and bottom edges lie outside: {0, 0, 10, 10} holds (9, 9) but not (10, 9).
BOOL PtInRect(const RECT* rect, POINT p) {
    return rect && p.x >= rect->left && p.x < rect->right && p.y >= rect->top && p.y < rect->bottom;
}
BOOL OffsetRect(RECT* rect, int dx, int dy) {
    if (!rect) return FALSE;
    rect->left += dx;
    rect->right += dx;
    rect->top += dy;
    rect->bottom += dy;
    return TRUE;
}
// Negative amounts shrink. {10, 10, 20, 20} by -2 gives {12, 12, 18, 18}; by -6 it turns inside
// out to {16, 16, 14, 14}, which IsRectEmpty reports as empty.
BOOL InflateRect(RECT* rect, int dx, int dy) {
    if (!rect) return FALSE;
    rect->left -= dx;
    rect->right += dx;
    rect->top -= dy;
    rect->bottom += dy;
    return TRUE;
}
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
    if (!out || !a || !b) return FALSE;
    // Built in a local first, so the output may be one of the inputs. {0, 0, 10, 10} and {5, 5,
    // 20, 20} share {5, 5, 10, 10}; rectangles that merely touch give an empty result.
    const RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                 std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        *out = RECT{0, 0, 0, 0};
        return FALSE;
    }
    *out = r;
    return TRUE;
}
BOOL UnionRect(RECT* out, const RECT* a, const RECT* b) {
    if (!out || !a || !b) return FALSE;
    // Empty rectangles are ignored; otherwise an all-zero one would stretch the union to the
    // origin. With {50, 50, 60, 60} the result is just that rectangle.
    if (IsRectEmpty(a)) {
        *out = IsRectEmpty(b) ? RECT{0, 0, 0, 0} : *b;
    } else if (IsRectEmpty(b)) {
        *out = *a;
    } else {
        *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                    std::max(a->bottom, b->bottom)};
    }
    return !IsRectEmpty(out);
}
BOOL EqualRect(const RECT* a, const RECT* b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

// ---- Focus and activation -----------------------------------------------------

HWND SetFocus(HWND hwnd) {
    HWND previous;
    HWND topLevel = nullptr;
    {
        LayerLock lock = Lock();
        Queue& queue = CurrentQueue();
        previous = queue.focus;
        if (hwnd) {
            Window* w = FindOwn(hwnd, "SetFocus");
            if (!w) return nullptr;
            // A disabled window is refused. The null returned looks the same as the answer when
            // nothing had the focus before.
            if (w->style & WS_DISABLED) return nullptr;
            if (previous == hwnd) return previous;
            Window* top = TopLevel(w);
            // The focus must lie in the active window, so another top-level window has to be
            // activated first.
            if (queue.active != top->handle) topLevel = top->handle;
        } else if (!previous) {
            return nullptr;
        }
    }
    if (topLevel) {
        SetActiveWindow(topLevel);
        LayerLock lock = Lock();
        // Activation may already have put the focus where it was asked.
        if (CurrentQueue().focus == hwnd) return previous;
        // Activation sends messages that may move the focus, so the window that is to lose it is
        // read again.
        previous = CurrentQueue().focus;
    }
    {
        LayerLock lock = Lock();
        // Recorded before the messages go out, so GetFocus inside a handler already gives the new
        // window.
        CurrentQueue().focus = hwnd;
    }
    if (previous && IsWindow(previous)) Send(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    {
        LayerLock lock = Lock();
        // The WM_KILLFOCUS handler may have set the focus elsewhere; WM_SETFOCUS would then reach
        // a window that no longer has it.
        if (CurrentQueue().focus != hwnd) return previous;  // moved on meanwhile
    }
    if (hwnd) Send(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND GetFocus() {
    LayerLock lock = Lock();
    return CurrentQueue().focus;
}

HWND SetActiveWindow(HWND hwnd) {
    HWND previous;
    {
        LayerLock lock = Lock();
        Queue& queue = CurrentQueue();
        previous = queue.active;
        if (hwnd) {
            Window* w = FindOwn(hwnd, "SetActiveWindow");
            if (!w) return nullptr;
            // Only top-level windows become active, so a child's handle is replaced by that of its
            // top-level window.
            w = TopLevel(w);
            hwnd = w->handle;
        }
        // Ends the round trip in which WM_ACTIVATE sets the focus and SetFocus asks for activation
        // again. The new value is stored before any message for the same reason.
        if (previous == hwnd) return previous;
        queue.active = hwnd;
    }
    NoteForeground(hwnd);
    if (previous && IsWindow(previous)) {
        Send(previous, WM_NCACTIVATE, FALSE, 0);
        Send(previous, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(hwnd));
        // The focus leaves with the deactivated window.
        HWND focus = GetFocus();
        LayerLock lock = Lock();
        Window* f = Find(focus);
        Window* p = Find(previous);
        if (f && p && TopLevel(f) == p) {
            // SetFocus sends messages, so the lock goes first.
            lock.unlock();
            SetFocus(nullptr);
        }
    }
    if (hwnd) {
        LayerLock lock = Lock();
        // A handler of the deactivation may have activated another window, which then keeps its
        // place.
        if (CurrentQueue().active != hwnd) return previous;
        bool minimized = false;
        if (Window* w = Find(hwnd)) minimized = w->minimized;
        lock.unlock();
        Send(hwnd, WM_NCACTIVATE, TRUE, 0);
        // The high word tells whether the window is minimised; DefWindowProcW sets the focus only
        // when it is zero.
        Send(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, minimized ? 1 : 0), reinterpret_cast<LPARAM>(previous));
    }
    return previous;
}

HWND GetActiveWindow() {
    LayerLock lock = Lock();
    return CurrentQueue().active;
}

// The desktop raises the window and is asked for the focus; FALSE when the
// layer or the desktop did not give it (the desktop marks it as demanding
// attention then).
BOOL SetForegroundWindow(HWND hwnd) {
    SetActiveWindow(hwnd);
    // Compares with the active window instead of using the return value above, which is the
    // previous one. A child's handle fails here, since its top-level window became the active one.
    if (!hwnd || GetActiveWindow() != hwnd) return FALSE;
    bool topLevel = false;
    {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        topLevel = w && w->parent && IsDesktop(w->parent);
    }
    return !topLevel || GetBackend().WindowToFront(hwnd) ? TRUE : FALSE;
}

// Answers for the calling thread's queue only; windows active on other threads are not reported.
HWND GetForegroundWindow() { return GetActiveWindow(); }
