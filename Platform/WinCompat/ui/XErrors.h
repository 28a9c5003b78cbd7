#pragma once
// How the SDL2 back end answers what Xlib reports through its handlers. The
// layer sets its own error and I/O error handlers before SDL opens the
// display, so SDL's own handler passes errors on to them.
//
// - A refused request (a protocol error) is logged once per request and
//   error kind for the run, with their names, and the program goes on. The
//   handler makes no X request.
// - A lost connection ends the program at once (quick_exit) with status 1
//   and one line (on standard error, and in the log when the program routes
//   the layer's log elsewhere, which must hold the line when the log
//   function returns). Only at_quick_exit handlers run. From then on
//   DisplayLost() is true, and every call of the back end returns at once,
//   with no X call and no wait on its lock.
// - A step that asks the X server something it may refuse (attaching shared
//   memory) catches the errors of its own requests instead (XErrorCatch).
// - A request on one of the layer's own X windows refused with BadWindow or
//   BadDrawable met a window that another client destroyed: the back end
//   reports that destruction itself, once its DestroyNotify arrives, so the
//   refusals of the requests made on the window until then are neither
//   logged nor caught (a step that catches its errors would take them for
//   a refusal of its own; a call's own result still says it failed).
//   While the layer makes, shows or hides a window (XWindowWork), a
//   BadWindow or BadDrawable refusal is that window's too: another client
//   destroyed it as it was made, before its number was known, and SDL goes
//   on with requests on it and on what it failed to read of it.
//
// Any thread; the handlers run on the thread whose Xlib call met the error.

#include <string>

struct _XDisplay;

namespace qvui {

// Sets the layer's handlers; before SDL's video start.
void InstallXErrorHandlers();

// Whether the display's connection was lost (the program is ending).
bool DisplayLost();

// Notes an X window the layer made (one of SDL's top-level windows). The
// most recent 256 are remembered: a window's requests are all answered long
// before that many more windows are made.
void NoteOwnWindow(unsigned long window);

// While one lives on a thread, the X calls of that thread work on one of
// the layer's own windows: their BadWindow and BadDrawable refusals are
// neither logged nor caught. Nests.
class XWindowWork {
public:
    XWindowWork();
    ~XWindowWork();
    XWindowWork(const XWindowWork&) = delete;
    XWindowWork& operator=(const XWindowWork&) = delete;
};

// While one lives on a thread, the BadWindow and BadDrawable refusals of
// that thread's X calls are held instead of logged: SDL, reading the
// events of a window another client destroyed (a ConfigureNotify that
// came before its DestroyNotify), asks about that window and about the
// window manager's frame around it, gone with it, whose number the layer
// never knew. The back end then looks whether one of its windows was
// destroyed meanwhile: if so the held refusals were its, and are forgotten
// (Forget); what is still held when the object ends is logged. Nests with
// no other hold.
class XRefusalsHeld {
public:
    XRefusalsHeld();
    ~XRefusalsHeld();
    XRefusalsHeld(const XRefusalsHeld&) = delete;
    XRefusalsHeld& operator=(const XRefusalsHeld&) = delete;

    bool Any() const;
    void Forget();
};

// What a log line shows of a text: control characters as '?', at most 200
// bytes, so that the line stays one line.
std::string OneLine(const char* text);

// The layer gave up on the display's opening and runs without it: the
// errors of that opening's requests are no longer logged, and a later loss
// of its connection no longer ends the program; the thread that meets it
// waits for good instead.
void GiveUpOnTheDisplay();

// The errors the X server sends for the requests made on `display` while the
// object lives, on the calling thread, caught instead of logged. Nests
// with no other catch.
class XErrorCatch {
public:
    explicit XErrorCatch(_XDisplay* display);
    ~XErrorCatch();
    XErrorCatch(const XErrorCatch&) = delete;
    XErrorCatch& operator=(const XErrorCatch&) = delete;

    // Waits for the X server to have handled every request made so far;
    // then the first error caught, as "<request>: <error>", or empty.
    std::string Sync();

private:
    _XDisplay* m_display;
};

}  // namespace qvui
