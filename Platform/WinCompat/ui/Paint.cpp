// Invalidation: which part of each window waits to be repainted.

#include "Platform/WinCompat/ui/Internal.h"

namespace qvui {
namespace {

RECT ClientRect(const Window* w) { return RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top}; }

void Invalidate(Window* w, const RECT* rect, bool erase) {
    if (!w->redraw) return;
    RECT area = ClientRect(w);
    if (rect && !IntersectRect(&area, &area, rect)) return;
    if (IsRectEmpty(&area)) return;
    if (w->invalid) {
        UnionRect(&w->update, &w->update, &area);
    } else {
        w->update = area;
        w->invalid = true;
        ++w->queue->invalidWindows;
    }
    w->erase = w->erase || erase;
}

}  // namespace
}  // namespace qvui

using namespace qvui;

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    std::shared_ptr<Queue> wake;
    {
        LayerLock lock = Lock();
        if (!hwnd) {
            for (Window* top : Desktop()->children) {
                if (top->thread == GetCurrentThreadId()) Invalidate(top, nullptr, erase);
            }
            return TRUE;
        }
        Window* w = Find(hwnd);
        if (!w || IsDesktop(w)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        Invalidate(w, rect, erase);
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
    if (!rect || (IntersectRect(&covered, &w->update, rect) && EqualRect(&covered, &w->update))) {
        w->invalid = false;
        --w->queue->invalidWindows;
        w->erase = false;
        w->update = RECT{0, 0, 0, 0};
    }
    return TRUE;
}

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
            if (!found) return TRUE;
            target = found->handle;
        }
        Send(target, WM_PAINT, 0, 0);
        LayerLock lock = Lock();
        Window* painted = Find(target);
        // A procedure that leaves its window invalid is not asked again here.
        if (painted && painted->invalid) return TRUE;
    }
}
