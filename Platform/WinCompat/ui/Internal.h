#pragma once
// The window layer's shared state: the handle table, windows, classes and
// per-thread queues. Everything here is guarded by the one layer lock
// (LayerLock); window procedures, hooks and the back end are always called
// with it released, so a procedure may call back into the layer freely.
// Window records are held by shared pointers: a caller keeps one alive
// across a procedure call even when the procedure destroys its window, and
// re-checks the handle afterwards.

#include "Platform/WinCompat/ui/LayerLog.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <cairo.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvui {

using LayerLock = std::unique_lock<std::recursive_mutex>;
LayerLock Lock();


// Records a quit request and wakes the thread that serves them (safe in a
// signal handler). ServeQuitRequest, on that thread, turns a waiting one
// into close messages; true when it did.
void RequestQuit(int signal);
bool ServeQuitRequest();
// Whether a quit request waits for the calling thread to serve it.
bool QuitRequestWaiting();
// Whether `hwnd` is the calling thread's modal loop window
// (UiSetQuitRequestWindow) and a quit request waits for that thread: the
// request is on its way to that window's close path, which it takes
// unshown.
bool QuitRequestWaitsFor(HWND hwnd);
// A descriptor (-1 before UiCloseOnQuitRequest) that each quit request
// makes readable; a wait that watches it empties it (non-blocking) before it
// looks at UiQuitRequested. For waits outside a queue (the display's
// opening).
int QuitRequestHandle();

struct WindowClass {
    ATOM atom = 0;
    std::wstring name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int clsExtra = 0;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    bool system = false;
    int windows = 0;
};

struct Queue;

// An input message with what its key types (key presses only).
struct InputMsg {
    MSG msg;
    std::wstring text;
    UINT key = 0;  // the key itself (VK_LSHIFT where msg says VK_SHIFT)
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT elapse = 0;
    DWORD due = 0;
    TIMERPROC proc = nullptr;
    bool system = false;
    bool fired = false;  // its message waits to be taken
};

// One thread's queue. `mutex` guards the lists, so that other threads can
// post; the owner takes it for every look.
struct Queue {
    explicit Queue(DWORD thread);
    ~Queue();
    DWORD thread;
    int eventFd = -1;
    std::mutex mutex;
    std::deque<MSG> posted;
    std::deque<InputMsg> input;
    bool quit = false;
    int quitCode = 0;
    bool waiting = false;  // the owner sleeps in the back end's Wait
    // Writes of `eventFd`, each counted once it is done; the owner empties
    // the descriptor only when the count moved since it last did, so an idle
    // wait costs no failed read.
    std::atomic<uint64_t> wakesWritten{0};
    uint64_t wakesEmptied = 0;  // owner thread only
    // Windows of this thread with something to repaint (layer lock).
    std::atomic<int> invalidWindows{0};
    // Something was drawn into a window of this thread since the last paint
    // pass ended (owner thread only).
    bool drawn = false;
    // Owner-thread state below (never touched by other threads).
    std::vector<Timer> timers;
    UINT_PTR nextTimerId = 1;
    HWND focus = nullptr;
    HWND active = nullptr;
    HWND capture = nullptr;
    // The key table as this thread's messages have seen it.
    BYTE keys[256] = {};
    // What the key press last taken from the queue types (TranslateMessage).
    std::wstring lastKeyText;
    WPARAM lastKey = 0;
    DWORD lastMessageTime = 0;
    // Messages and quit requests this thread's loops took. A loop that is not
    // the layer's learns from UiBeginMessageWait that something waits; when
    // nothing was taken by the next such wait, no loop of this thread reads
    // it, and the wait sleeps rather than report it again.
    uint64_t taken = 0;
    bool reported = false;
    uint64_t takenAtReport = 0;
    bool requestAtReport = false;
    // What came for this thread, counted as it comes, before any wake is
    // written: posts, input, repaints, the quit message and every wake. A
    // wait after an unread report sleeps only while the count stands still
    // and no timer fell due since the report (`reportedAt`).
    std::atomic<uint64_t> arrivals{0};
    uint64_t arrivalsAtReport = 0;
    DWORD reportedAt = 0;
    // Descriptors whose readability posts a message to a window of this
    // thread (UiPostWhenReadable), under `mutex`. A watch is armed until its
    // message is posted, and armed again by the window's next call.
    struct Watch {
        int fd = -1;
        HWND hwnd = nullptr;
        UINT message = 0;
        bool armed = false;
    };
    std::vector<Watch> watches;

    void Wake();
};

// Puts an input message into a queue and wakes its thread.
void PostInput(Queue& queue, InputMsg input);
// A key message taken from the queue updates the thread's key table.
void NoteKeyTaken(Queue& queue, const InputMsg& input);
POINT CursorPosition();
// The window keys go to (the focus of its thread, else itself).
void NoteForeground(HWND hwnd);

// The calling thread's queue, made at first use.
Queue& CurrentQueue();
std::shared_ptr<Queue> CurrentQueueShared();

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> cls;
    std::shared_ptr<Queue> queue;
    DWORD thread = 0;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    Window* parent = nullptr;  // the desktop for a top-level window
    Window* owner = nullptr;
    std::vector<Window*> children;  // z-order, top first
    RECT rect{};                    // in the parent's client coordinates (screen for top-level)
    std::wstring text;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    std::vector<unsigned char> extra;
    bool desktop = false;
    bool minimized = false;
    bool destroying = false;
    bool created = false;  // WM_CREATE has been answered
    bool hiddenByOwner = false;
    // Painting: the part to repaint, in client coordinates.
    bool invalid = false;
    RECT update{};
    bool erase = false;
    bool redraw = true;  // WM_SETREDRAW
    // A top-level window's pixels, its client size, and the parts drawn
    // since the last paint pass ended.
    cairo_surface_t* surface = nullptr;
    std::vector<RECT> dirty;
    // Snapshots (QV_UI_SNAPSHOT_DIR).
    DWORD lastSnapshot = 0;
    bool snapshotTaken = false;
    bool snapshotPending = false;
    int snapshotCount = 0;

    ~Window();
};

// The layer's own system timer that writes a snapshot held back by the
// once-a-second limit; DispatchMessageW handles it without the procedure.
inline constexpr UINT_PTR kSnapshotTimer = 0x5A5A0001;

bool IsDesktop(const Window* w);
Window* Desktop();

// Looks a handle up (layer lock held); null when it names no window.
Window* Find(HWND hwnd);
std::shared_ptr<Window> FindShared(HWND hwnd);
// Looks up a window the calling thread owns; on failure sets the last error
// (and logs when another thread owns it) and returns null.
Window* FindOwn(HWND hwnd, const char* call);

// The calling thread's own window for `hwnd` without taking the layer lock
// when it is the one looked up last and no window of this thread has been
// freed since (only the owner frees, sets the procedure of, or destroys its
// windows, so the record and its procedure stay valid for it); else the
// locked look-up of FindOwn. Null, with the last error set, for a handle
// that names no window of the calling thread.
Window* FindOwnFast(HWND hwnd, const char* call);
// The fast look-up's window when `hwnd` is it, else null (no lock, no error).
Window* CachedOwn(HWND hwnd);
// Forgets the calling thread's fast look-up (a window of it was freed).
void ForgetFastLookup();

// Screen position of a window's client corner.
POINT ScreenOrigin(const Window* w);
Window* TopLevel(Window* w);
bool IsVisibleChain(const Window* w);

// Calls a window procedure with the layer lock released.
LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// SendMessageW without the thread check (for the owner thread's internal use).
LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Class lookup (layer lock held).
std::shared_ptr<WindowClass> FindClass(HINSTANCE instance, LPCWSTR name);
void RegisterSystemClasses();

// Hooks of the calling thread: the creation hook's answer.
LRESULT RunCreateHooks(HWND hwnd, CBT_CREATEWNDW* data);

// Queue helpers used by window destruction (layer lock held).
void ForgetWindowMessages(Window* w);
// The window that gets the next WM_PAINT among `root`'s tree (all of the
// thread's windows when null), or null (layer lock held).
Window* FindPaintWindow(Window* root);

// Surfaces (layer lock held): the top-level window's surface of its client
// size, made or remade as needed.
cairo_surface_t* EnsureSurface(Window* top);
// Records a drawn part of a top-level window's surface.
void MarkDrawn(Window* top, const RECT& area);
// Ends the calling thread's paint pass: hands each window's drawn parts to
// the back end and writes due snapshots. Called with no lock held.
void FinishPaintPass();
// Writes a snapshot held back earlier (the snapshot timer).
void WritePendingSnapshot(HWND hwnd);
// Writes a snapshot held back for the rest of its second now, while the
// window is still visible (it is being hidden or destroyed). Layer lock held.
void FlushSnapshotLocked(Window* w);

// Runs the next step of QV_UI_SCRIPT at an idle moment of the calling
// thread (about to sleep in its wait): true when a step ran; `waiting` when
// a step waits (for a window to show, or to take input again).
bool RunScriptStep(bool* waiting);

// Invalidation with the layer lock held.
void InvalidateLocked(Window* w, const RECT* rect, bool erase);

// Text helpers.
std::wstring WideFrom(LPCWSTR text);
std::string Utf8From(const wchar_t* text, size_t count);
// UTF-8 to UTF-16 units; a byte that starts no sequence stands for itself.
std::wstring WideFromUtf8(const char* utf8);
int CopyText(const std::wstring& text, LPWSTR buffer, int size);
bool EqualNoCase(const std::wstring& a, const std::wstring& b);

}  // namespace qvui
