#pragma once
// The display back end behind the window layer: what the screen is, which
// top-level windows are shown, and how a thread waits for its queue and is
// woken. The headless back end keeps everything in memory; the SDL2 back end
// puts shown windows on a display. Exactly one back end serves a process,
// chosen at the layer's first use (UiBackendName).

#include "Platform/WinCompat/WinDef.h"

#include <string>
#include <vector>

namespace qvui {

struct Display {
    RECT bounds;
    RECT workArea;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* Name() const = 0;
    // The displays, the primary one first; never empty.
    virtual std::vector<Display> Displays() = 0;
    // A top-level window became visible (at its place) or hidden, or is
    // gone. A later move or resize of a shown window does not reach the back
    // end. Called on the window's thread with no layer lock held.
    virtual void WindowShown(HWND hwnd, bool shown) { (void)hwnd, (void)shown; }
    virtual void WindowDestroyed(HWND hwnd) { (void)hwnd; }
    // The program minimised (true) or restored (false) a shown top-level
    // window: the desktop is asked to iconify it or to show it again. False
    // when the desktop has no minimised state to give it (no window
    // manager): the window stays as it is, and so does the layer's state.
    // Its own thread, no layer lock held.
    virtual bool WindowMinimized(HWND hwnd, bool minimized) {
        (void)hwnd, (void)minimized;
        return true;
    }
    // The program brought a top-level window to the front (SetForegroundWindow,
    // or a restore): the desktop is asked to raise it and give it the focus.
    // Whether the desktop gave it the focus, within a bound. No layer lock
    // held.
    virtual bool WindowToFront(HWND hwnd) {
        (void)hwnd;
        return true;
    }
    // A top-level window's text or big icon changed (its own thread, no
    // layer lock held).
    virtual void WindowTextChanged(HWND hwnd) { (void)hwnd; }
    virtual void WindowIconChanged(HWND hwnd, HICON icon) { (void)hwnd, (void)icon; }
    // The end of a paint pass: the parts of a top-level window's pixels
    // (ARGB, opaque, `stride` bytes a row) drawn since the last one.
    virtual void Present(HWND hwnd, const unsigned char* pixels, int width, int height, int stride,
                         const std::vector<RECT>& parts) {
        (void)hwnd, (void)pixels, (void)width, (void)height, (void)stride, (void)parts;
    }
    // The pointer's shape (a system cursor id such as 32512, or 0).
    virtual void SetCursorShape(uintptr_t id) { (void)id; }
    // Whether the display can be used within `timeoutMs` (a thread that
    // crashed while using it may hold it for good).
    virtual bool Usable(int timeoutMs) {
        (void)timeoutMs;
        return true;
    }
    // The clipboard's text; the default keeps it in the process.
    virtual void SetClipboardText(const std::wstring& text) { m_clipboard = text; }
    virtual std::wstring ClipboardText() { return m_clipboard; }
    // Waits until `eventFd` or one of `watched` is readable or `timeoutMs`
    // passed (-1: no limit). Called with no layer lock held, on the waiting
    // thread.
    virtual void Wait(int eventFd, int timeoutMs, const std::vector<int>& watched) = 0;
    // For a wait another loop does (UiBeginMessageWait): the descriptor that
    // becomes readable when the display has input (-1: none), and taking in
    // what the display reported, which posts it to the queues.
    virtual int InputHandle() { return -1; }
    virtual void TakeInput() {}

private:
    std::wstring m_clipboard;
};

// The process's back end, chosen at first call.
Backend& GetBackend();
// The SDL2 back end, or null with SDL's reason when it cannot open the
// display.
Backend* MakeSdlBackend(std::string* error);
// Frees what SDL keeps for the calling thread (its error text), for a
// thread that called SDL and is about to end.
void ReleaseSdlThreadState();

}  // namespace qvui
