// The layer's Xlib error and I/O error handlers. Xlibint.h gives the
// extensions this connection knows (their names for a request's major
// code), as Xlib's own default handler reads them.

#include "Platform/WinCompat/ui/XErrors.h"

#include "Platform/WinCompat/ui/LayerLog.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <tuple>
#include <vector>

#include <signal.h>
#include <unistd.h>

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace qvui {
namespace {

std::atomic<bool> g_lost{false};
std::atomic<bool> g_givenUp{false};

// The catch in force: its display and the first request it covers.
std::atomic<Display*> g_catchDisplay{nullptr};
std::atomic<unsigned long> g_catchFrom{0};
std::mutex g_caughtMutex;
std::string g_caught;

// The kinds of refused requests logged so far: request, minor code, error.
// At most kKindsLogged, so a server refusing everything can't fill memory.
constexpr size_t kKindsLogged = 64;
std::mutex g_kindsMutex;
std::vector<std::tuple<int, int, int>> g_kinds;

// The layer's own X windows, the most recent last.
constexpr size_t kOwnWindowsKept = 256;
std::mutex g_ownMutex;
std::deque<unsigned long> g_own;

// How many XWindowWork objects live on this thread.
thread_local int t_windowWork = 0;
// Whether an XRefusalsHeld lives on this thread, and the log lines it holds.
thread_local bool t_holding = false;
struct Held {
    XErrorEvent error;
    std::string described;
};
thread_local std::vector<Held> t_held;

bool IsOwnWindow(unsigned long window) {
    const std::lock_guard<std::mutex> hold(g_ownMutex);
    return std::find(g_own.begin(), g_own.end(), window) != g_own.end();
}

// A request's name as Xlib's error database gives it, with its codes:
// "X_MapWindow (8)", "X_ShmAttach of MIT-SHM (130.1)".
std::string RequestName(Display* display, int major, int minor) {
    char key[128];
    char name[128] = "";
    if (major < 128) {
        std::snprintf(key, sizeof key, "%d", major);
        XGetErrorDatabaseText(display, "XRequest", key, "", name, sizeof name);
        return (name[0] ? OneLine(name) : "request") + " (" + key + ")";
    }
    const std::string codes = " (" + std::to_string(major) + "." + std::to_string(minor) + ")";
    for (const _XExtension* extension = display->ext_procs; extension; extension = extension->next) {
        if (extension->codes.major_opcode != major || !extension->name) continue;
        std::snprintf(key, sizeof key, "%s.%d", extension->name, minor);
        XGetErrorDatabaseText(display, "XRequest", key, "", name, sizeof name);
        return (name[0] ? OneLine(name) : "a request") + " of " + OneLine(extension->name) + codes;
    }
    return "an extension's request" + codes;
}

std::string Described(Display* display, const XErrorEvent& error) {
    char text[256] = "";
    XGetErrorText(display, error.error_code, text, sizeof text);
    return RequestName(display, error.request_code, error.minor_code) + ": " + OneLine(text);
}

bool FirstOfItsKind(const XErrorEvent& error) {
    const std::lock_guard<std::mutex> hold(g_kindsMutex);
    const auto kind = std::make_tuple(int(error.request_code), int(error.minor_code), int(error.error_code));
    for (const auto& seen : g_kinds) {
        if (seen == kind) return false;
    }
    if (g_kinds.size() >= kKindsLogged) return false;
    g_kinds.push_back(kind);
    return true;
}

int OnError(Display* display, XErrorEvent* error) {
    // The connection of an opening the layer gave up on: nothing of it is
    // the program's any more, and the program may be ending meanwhile.
    if (g_givenUp.load()) return 0;
    // A window of the layer's that another client destroyed: its
    // DestroyNotify, which comes first, closes it; or, while the layer
    // makes, shows or hides one, that window, destroyed as it was made,
    // which the layer closes itself. Not caught either: a
    // step that catches its errors (a present from shared memory) takes
    // them for a refusal of its own.
    if ((error->error_code == BadWindow || error->error_code == BadDrawable) &&
        (t_windowWork > 0 || IsOwnWindow(error->resourceid))) {
        return 0;
    }
    if (t_holding && (error->error_code == BadWindow || error->error_code == BadDrawable)) {
        if (t_held.size() < kKindsLogged) t_held.push_back(Held{*error, Described(display, *error)});
        return 0;
    }
    if (display == g_catchDisplay.load() && error->serial >= g_catchFrom.load()) {
        const std::lock_guard<std::mutex> hold(g_caughtMutex);
        if (g_caught.empty()) g_caught = Described(display, *error);
        return 0;
    }
    if (FirstOfItsKind(*error)) {
        Log("Window layer: the X server refused %s; the program goes on", Described(display, *error).c_str());
    }
    return 0;
}

// Xlib ends the program itself when this returns; it ends it here, after
// saying why, through quick_exit: the program's other threads run on while
// it ends, so the static objects' destructors, which exit() would run under
// them, stay out; what must not outlive the program registers with
// at_quick_exit (the browser engine's Chromium and profile). Meanwhile the
// layer's back end makes no X call and takes no lock (DisplayLost()).
int OnIoError(Display* display) {
    if (g_givenUp.load()) {
        // The connection of an opening the layer gave up on: the program runs
        // without it, so the thread that met the loss stays here for good
        // (Xlib would end the program when this returned).
        for (;;) pause();
    }
    g_lost.store(true);
    char line[512];
    std::snprintf(line, sizeof line, "Window layer: the connection to the display '%s' was lost; the program ends",
                  OneLine(DisplayString(display)).c_str());
    Log("%s", line);
    if (!LogGoesToStandardError()) std::fprintf(stderr, "%s\n", line);
    std::quick_exit(1);
}

}  // namespace

void InstallXErrorHandlers() {
    XSetErrorHandler(&OnError);
    XSetIOErrorHandler(&OnIoError);
    // A write to a lost X server's socket fails, and Xlib calls the I/O
    // error handler; at its default, SIGPIPE would end the program first,
    // without its line. Programs started through the OS layer get their
    // signals back at their defaults.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
}

bool DisplayLost() { return g_lost.load(); }

void NoteOwnWindow(unsigned long window) {
    const std::lock_guard<std::mutex> hold(g_ownMutex);
    if (g_own.size() >= kOwnWindowsKept) g_own.pop_front();
    g_own.push_back(window);
}

XWindowWork::XWindowWork() { ++t_windowWork; }

XWindowWork::~XWindowWork() { --t_windowWork; }

XRefusalsHeld::XRefusalsHeld() {
    t_holding = true;
    t_held.clear();
}

XRefusalsHeld::~XRefusalsHeld() {
    t_holding = false;
    for (const Held& held : t_held) {
        if (FirstOfItsKind(held.error)) {
            Log("Window layer: the X server refused %s; the program goes on", held.described.c_str());
        }
    }
    t_held.clear();
}

bool XRefusalsHeld::Any() const { return !t_held.empty(); }

void XRefusalsHeld::Forget() { t_held.clear(); }

std::string OneLine(const char* text) {
    std::string line(text ? text : "", text ? strnlen(text, 200) : 0);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return line;
}

void GiveUpOnTheDisplay() { g_givenUp.store(true); }

XErrorCatch::XErrorCatch(_XDisplay* display) : m_display(display) {
    {
        const std::lock_guard<std::mutex> hold(g_caughtMutex);
        g_caught.clear();
    }
    g_catchFrom.store(NextRequest(display));
    g_catchDisplay.store(display);
}

XErrorCatch::~XErrorCatch() { g_catchDisplay.store(nullptr); }

std::string XErrorCatch::Sync() {
    XSync(m_display, False);
    const std::lock_guard<std::mutex> hold(g_caughtMutex);
    return g_caught;
}

}  // namespace qvui
