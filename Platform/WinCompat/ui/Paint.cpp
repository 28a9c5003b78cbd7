// Invalidation and painting: which part of each window waits to be
// repainted, BeginPaint and EndPaint, RedrawWindow and UpdateWindow.

#include "Platform/WinCompat/ui/GdiInternal.h"

namespace qvui {
namespace {

// Tracks one update rectangle per window and carries out the painting that empties it.
// InvalidateRect and RedrawWindow reach InvalidateLocked, which spreads an area over the window,
// its descendants and overlapping siblings. Each window that turns invalid raises its queue's
// invalidWindows count and validation lowers it; the message loop looks for a WM_PAINT only while
// that count is above zero. BeginPaint takes the rectangle, validates the window and clips the
// device context to it. Window state is touched under the layer lock, while messages are sent
// after releasing it.
RECT ClientRect(const Window* w) { return RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top}; }

// One ancestor with redraw switched off silences everything below it; the desktop's own flag is
// not consulted.
bool RedrawOn(const Window* w) {
    for (; w && !IsDesktop(w); w = w->parent) {
        if (!w->redraw) return false;
    }
    return true;
}

// Adds `area` (client coordinates) to one window's update area.
void AddArea(Window* w, const RECT& area, bool erase) {
    RECT part;
    const RECT client = ClientRect(w);
    if (!IntersectRect(&part, &client, &area)) return;
    if (w->invalid) {
        // The union is the bounding rectangle: {0,0,10,10} and {50,50,60,60} become {0,0,60,60},
        // including the gap between them.
        UnionRect(&w->update, &w->update, &part);
    } else {
        w->update = part;
        w->invalid = true;
        // Counted only on the change from valid to invalid, to balance the single decrement in
        // ValidateLocked.
        ++w->queue->invalidWindows;
    }
    w->erase = w->erase || erase;
    // UiBeginMessageWait compares this counter to tell new work from what it has already reported.
    w->queue->arrivals.fetch_add(1, std::memory_order_relaxed);
}

// The area and the same area of every descendant.
void AddTree(Window* w, const RECT& area, bool erase) {
    AddArea(w, area, erase);
    for (Window* child : w->children) {
        RECT inChild = area;
        // Shifts the area into the child's coordinates: {0,0,50,50} for a child at (20,30) becomes
        // {-20,-30,30,20}, which AddArea clips to the child.
        OffsetRect(&inChild, -child->rect.left, -child->rect.top);
        AddTree(child, inChild, erase);
    }
}

void ValidateLocked(Window* w) {
    // Without this test a second validation would lower the count twice.
    if (!w->invalid) return;
    w->invalid = false;
    w->erase = false;
    w->update = RECT{0, 0, 0, 0};
    --w->queue->invalidWindows;
}

}  // namespace

void InvalidateLocked(Window* w, const RECT* rect, bool erase) {
    if (!RedrawOn(w)) return;
    RECT area = ClientRect(w);
    if (rect && !IntersectRect(&area, &area, rect)) return;
    AddTree(w, area, erase);
    // Siblings lying over the area paint again, so that what lies on top
    // (transparent controls over their opaque siblings) stays on top.
    if (!(w->style & WS_CHILD) || !w->parent) return;
    RECT inParent = area;
    OffsetRect(&inParent, w->rect.left, w->rect.top);
    for (Window* sibling : w->parent->children) {
        RECT overlap;
        if (sibling == w || !IntersectRect(&overlap, &inParent, &sibling->rect) || !RedrawOn(sibling)) continue;
        OffsetRect(&overlap, -sibling->rect.left, -sibling->rect.top);
        // AddTree rather than InvalidateLocked: two overlapping siblings would otherwise
        // invalidate each other without end.
        AddTree(sibling, overlap, erase);
    }
}

}  // namespace qvui

using namespace qvui;

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    // The shared pointer keeps the queue alive once the lock is released, as the window may be
    // gone by then.
    std::shared_ptr<Queue> wake;
    {
        LayerLock lock = Lock();
        if (!hwnd) {
            for (Window* top : Desktop()->children) {
                if (top->thread == GetCurrentThreadId()) InvalidateLocked(top, nullptr, erase);
            }
            return TRUE;
        }
        Window* w = Find(hwnd);
        if (!w || IsDesktop(w)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        InvalidateLocked(w, rect, erase);
        // Another thread may be asleep in its wait; the calling thread is awake and finds the area
        // at its next look.
        if (w->thread != GetCurrentThreadId()) wake = w->queue;
    }
    if (wake) wake->Wake();
    return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w || IsDesktop(w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!w->invalid) return TRUE;
    // The update area is one rectangle: a part that covers it clears it.
    RECT covered;
    if (!rect || (IntersectRect(&covered, &w->update, rect) && EqualRect(&covered, &w->update))) ValidateLocked(w);
    return TRUE;
}

// Only reports the area; the window stays invalid.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (rect) *rect = w->invalid ? w->update : RECT{0, 0, 0, 0};
    return w->invalid ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
    for (;;) {
        HWND target;
        {
            LayerLock lock = Lock();
            Window* w = FindOwn(hwnd, "UpdateWindow");
            if (!w) return FALSE;
            Window* found = FindPaintWindow(w);
            if (!found) break;
            // The handle is kept instead of the pointer, because the procedure may destroy the
            // window while no lock is held. It is looked up again afterwards.
            target = found->handle;
        }
        Send(target, WM_PAINT, 0, 0);
        LayerLock lock = Lock();
        Window* painted = Find(target);
        // A procedure that leaves its window invalid is not asked again here.
        if (painted && painted->invalid) break;
    }
    FinishPaintPass();
    return TRUE;
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN, UINT flags) {
    {
        LayerLock lock = Lock();
        Window* w = FindOwn(hwnd, "RedrawWindow");
        if (!w) return FALSE;
        if (flags & RDW_INVALIDATE) {
            InvalidateLocked(w, rect, (flags & RDW_ERASE) != 0);
        } else if (flags & RDW_VALIDATE) {
            ValidateLocked(w);
        }
    }
    // Done after the lock's scope has closed, since UpdateWindow sends messages.
    if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) UpdateWindow(hwnd);
    return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
    if (!paint) return nullptr;
    *paint = PAINTSTRUCT{};
    RECT update;
    bool erase;
    {
        LayerLock lock = Lock();
        Window* w = FindOwn(hwnd, "BeginPaint");
        if (!w) return nullptr;
        update = w->invalid ? w->update : RECT{0, 0, 0, 0};
        erase = w->erase;
        // Validated before the drawing starts, so an invalidation made while painting leads to
        // another WM_PAINT instead of being lost.
        ValidateLocked(w);
    }
    const HDC hdc = GetDC(hwnd);
    {
        LayerLock lock = Lock();
        if (DeviceContext* dc = FindDc(hdc)) {
            // Set before WM_ERASEBKGND is sent, so the erasing is clipped as well. A window with
            // nothing invalid gets an empty clip.
            dc->hasPaintClip = true;
            dc->paintClip = update;
        }
    }
    paint->hdc = hdc;
    paint->rcPaint = update;
    // Stays true only if erasing was asked for and the window procedure returned 0, leaving the
    // background to the painter.
    paint->fErase = erase && !SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0);
    return hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
    if (!paint) return FALSE;
    // Nothing is validated here, as BeginPaint has done that already.
    ReleaseDC(hwnd, paint->hdc);
    return TRUE;
}
