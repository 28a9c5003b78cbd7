#pragma once
// The window layer's own settings and test hooks, beside the Windows calls
// of WinUser.h. Every one of them may be called from any thread; a setter
// returns what was set before, so a test can put it back.

#include "Platform/WinCompat/WinDef.h"

#include <string>
#include <vector>

// The clock of message times and timers, in milliseconds (CLOCK_MONOTONIC by
// default). Null restores the default. Waiting threads re-read it after each
// wake-up, so a test clock that jumps makes due timers come at the next look.
using UiClockFunction = DWORD (*)();
UiClockFunction UiSetClock(UiClockFunction clock);
DWORD UiNow();

// A wait for the calling thread's next message inside another loop's wait
// (the launcher's tick waits on its own loop and on the window's messages at
// once). UiBeginMessageWait gives the descriptors that become readable when
// a message or input comes for this thread and the time until its next
// timer (-1: none); no descriptors and 0 ms when something already waits to
// be taken (a message, a window to repaint, a due timer, a quit request).
// A quit request is only reported, never served here: the loop that owns
// the thread takes it (UiTakeQuitRequest, or the layer's own calls such as
// PeekMessageW), so the request reaches that loop's close path. What one
// wait reported and no loop of the thread took by the next one is not
// reported again, so a message nobody reads (a WM_QUIT left after its loop
// ended) never makes a spin; anything that came since (a post from any
// thread, input, a repaint, a quit request) is, at once, and the wait's
// time-out is still that of its next timer not yet reported.
// The caller waits on them for reading, then calls UiEndMessageWait, which
// takes in what the display reported and posts the messages of watched
// descriptors that became readable (UiPostWhenReadable). The queue's
// descriptor is readable only for what came after UiBeginMessageWait, never
// for a wake whose message was already taken.
constexpr int kUiMaxWatches = 2;
struct UiMessageWait {
    int handles[2 + kUiMaxWatches] = {-1, -1, -1, -1};
    int count = 0;
    int timeoutMs = 0;
};
UiMessageWait UiBeginMessageWait();
void UiEndMessageWait();

// Work that comes from outside the window system (a socket another process
// connects to) reaches whichever loop of a thread runs at that moment, the
// program's own, a dialog's nested modal loop or the system menu's, as a
// window message, as Winsock's WSAAsyncSelect delivers it on Windows: once
// `fd` is readable, the next wait of any message loop of `hwnd`'s thread
// (GetMessageW, WaitMessage, UiBeginMessageWait and UiEndMessageWait) posts
// `message` to `hwnd`, wParam the descriptor, lParam 0. The post disarms the
// watch: the window's procedure reads, then calls again to arm it, so a
// descriptor it leaves readable never floods the queue. A message 0 ends
// the watch, and so does the window's destruction; the caller keeps the
// descriptor open while it is watched. At most kUiMaxWatches descriptors
// per thread. FALSE for a window that is not there or no room left.
BOOL UiPostWhenReadable(HWND hwnd, int fd, UINT message);

// Where the layer's log lines go (one line without its newline; standard
// error by default). Null restores the default.
using UiLogFunction = void (*)(const char* line);
UiLogFunction UiSetLogFunction(UiLogFunction log);

// The back end in use: "headless" or "sdl". The first call of any window
// function chooses it: QV_UI_BACKEND names one; without it, DISPLAY makes it
// SDL2 when that display answers within the opening's bound (see
// UiOpenRequestedBackend) and SDL opens it, else headless.
const char* UiBackendName();

// Quit requests: SIGTERM, SIGINT, SIGHUP and the display's quit event.
// After this call, made on the thread that runs a program's windows, each
// request calls `notify` (may be null) there with the signal (0 for the
// display's quit event), then closes that thread's shown top-level windows
// and its modal loop's window (UiSetQuitRequestWindow) as their close boxes
// do (WM_SYSCOMMAND SC_CLOSE, topmost first, the loop's window last), or
// posts WM_QUIT when there is none. Without the call the signals keep their
// default.
using UiQuitNotify = void (*)(int signal);
void UiCloseOnQuitRequest(UiQuitNotify notify);
// For a thread whose loop is not the layer's: takes a waiting quit request
// (calling `notify`) and says whether there was one; the caller closes. C
// linkage, so that a module which does not link the layer finds it with
// dlsym.
extern "C" bool UiTakeQuitRequest();
// Whether a quit request waits to be served, without taking it: work that
// runs before a program's loop (a download at start-up) asks this to stop
// early, and the request is then taken and served as usual. Any thread may
// ask; the answer is an atomic read.
bool UiQuitRequested();
// The window of the modal loop that runs on the calling thread (null: none):
// a quit request closes it even while it is not shown, before its first
// showing included, so that no moment of the loop leaves the request to a
// plain WM_QUIT. Returns the window it replaces, for the loop to put back.
HWND UiSetQuitRequestWindow(HWND window);

// For a program that runs only with the window back end asked for
// (Gatehouse, Courier): chooses the back end now, as the first window call
// would, and says whether it is the one asked for. QV_UI_BACKEND=headless
// asks for no window; QV_UI_BACKEND=sdl, or DISPLAY set without
// QV_UI_BACKEND, for the display DISPLAY names. False when DISPLAY is unset or
// empty (and headless was not asked for), when that display cannot be
// opened, or when QV_UI_BACKEND names no back end; `refusal` then gets one
// line (no newline) that starts with `program`, names the value at fault and
// says what to do, and the layer logs nothing of its own about it. The
// display's opening has a bound (5 s, or QV_UI_DISPLAY_WAIT's seconds from 1
// to 600): a display that takes the connection
// and does not answer within it, or whose opening by SDL stands still for
// it, counts as one that cannot be opened. A quit request
// (UiCloseOnQuitRequest) during the opening, SDL's included, ends it at
// once: false with an empty `refusal`, the request left for the program to
// take. A
// program that does not ask runs headless in those cases, the layer logging
// why (nothing when neither variable is set).
bool UiOpenRequestedBackend(const char* program, std::string* refusal);

// The headless back end's screen (1280x800 with a work area that leaves 40
// pixels at the bottom, unless set). Takes effect at once.
void UiSetHeadlessScreen(int width, int height, const RECT& workArea);

// Every MessageBeep type since the last call, oldest first.
std::vector<UINT> UiTakeMessageBeeps();

// A copy of a window's pixels (its top-level's surface, children included),
// `rect` in the window's client coordinates, as opaque 0xAARRGGBB values row
// by row. False when the window has no pixels there.
bool UiReadPixels(HWND hwnd, const RECT& rect, std::vector<uint32_t>* pixels);
// Writes a top-level window's pixels as PNG.
bool UiWritePng(HWND hwnd, const char* path);

// The dialog base units of a font: the width of the 52 letters "A" to "Z"
// and "a" to "z" divided by 52 and rounded, and the font's height. Dialog
// units are a quarter of the first horizontally, an eighth of the second
// vertically.
SIZE UiDialogBaseUnits(HFONT font);

// The input entry: what a person does, in screen coordinates, as the
// display back end reports it. Each event goes into the queue of the
// thread owning its target window. `time` is the event's time in the
// layer's clock (UiNow when 0); double clicks are measured with it.
enum class UiButton { Left, Right, Middle };
void UiInjectMouseMove(int x, int y, DWORD time = 0);
void UiInjectButton(UiButton button, bool down, int x, int y, DWORD time = 0);
// One wheel step is 120, up positive.
void UiInjectWheel(int delta, int x, int y, DWORD time = 0);
// A key press or release. `text` is what the key types (empty: the key's
// own text on a US layout for letters, digits, space and punctuation, with
// the Shift state).
void UiInjectKey(UINT virtualKey, bool down, const wchar_t* text = nullptr, UINT scanCode = 0, DWORD time = 0);
// Text typed without a key of its own (an input method, AltGr): WM_CHAR
// messages to the focus window, one per UTF-16 unit.
void UiInjectChars(const wchar_t* text, DWORD time = 0);
// Types a text: for each character its key's press, the character and the
// release (Shift around capitals).
void UiInjectText(const wchar_t* text);

// Runs a file of input steps, one per idle moment, in the headless back end
// (see Script.cpp for the steps); QV_UI_SCRIPT names one at start. The file
// is read and checked at the next idle moment. Null stops a script.
void UiSetScript(const char* path);

// Tests of failure paths: the calling thread's next RegisterClassW, or its
// next SetWindowsHookExW, fails with ERROR_NOT_ENOUGH_MEMORY.
void UiRefuseNextClassRegistration();
void UiRefuseNextCreationHook();

// Whether EndDialog has ended a dialog, and with what result.
bool UiDialogEnded(HWND dialog, INT_PTR* result);

// The clipboard's text (the back end's: in-process when headless).
void UiSetClipboardText(const std::wstring& text);
std::wstring UiGetClipboardText();

// Headless message boxes run for real while an observer is set: it gets the
// box at the box's first idle moment, to read its pixels and give input.
// Null removes it. Returns the observer set before.
using UiMessageBoxObserver = void (*)(HWND box);
UiMessageBoxObserver UiSetMessageBoxObserver(UiMessageBoxObserver observer);
