/*
 * Lets the window tests search an X server's window tree and start a window manager that has
 * proved it works before a test relies on it. Searches walk down from the root and pass over
 * windows that vanish meanwhile, which needs the view's error handler, as Xlib's default one ends
 * the process. The manager's start is judged through an open view: first the redirect on the root,
 * then what becomes of a probe window, under one deadline.
 */
#include <gtest/gtest.h>

#include "Platform/WinCompat/ui/tests/XDesktop.h"

#include "Testing/Support/WaitFor.h"

#include <algorithm>

extern char** environ;

namespace uitest {
namespace {

// The test's connections meet windows that go while they look at them.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<std::string> Environment(const std::vector<std::string>& set) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        bool replaced = false;
        for (const std::string& own : set) {
            // The name is compared with its '=', so HOME=/tmp replaces HOME=/root (5 characters
            // match) but leaves HOMEPATH=x. Each entry of `set` needs an '=': without one, npos +
            // 1 wraps to 0 and the empty comparison drops every variable.
            replaced = replaced || entry.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0;
        }
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), set.begin(), set.end());
    return environment;
}

// A display that does not open leaves a null pointer, which the caller can see through operator*
// and must check before asking for windows.
XView::XView(const std::string& name) : m_name(name), m_display(XOpenDisplay(name.c_str())) {
    // The handler is the whole process's, not this connection's, and stays after the view is gone.
    if (m_display) XSetErrorHandler(&IgnoreErrors);
}

XView::~XView() {
    if (m_display) XCloseDisplay(m_display);
}

Window XView::Find(const std::function<bool(Window)>& wanted) const {
    // Used as a stack: XQueryTree lists children bottom to top, so the topmost child and its
    // descendants are looked at before its siblings.
    std::vector<Window> next = {Root()};
    while (!next.empty()) {
        const Window window = next.back();
        next.pop_back();
        if (wanted(window)) return window;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) continue;
        next.insert(next.end(), children, children + count);
        if (children) XFree(children);
    }
    return 0;
}

Window XView::Titled(const std::string& title) const {
    return Find([&](Window window) {
        char* name = nullptr;
        const bool same = XFetchName(m_display, window, &name) && name && title == name;
        if (name) XFree(name);
        return same;
    });
}

void XView::Close(Window window) const { AskToClose(m_display, window); }

void AskToClose(Display* display, Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, whatever it
    // selected. The XSync does not wait for that client to act.
    XSendEvent(display, window, False, NoEventMask, &close);
    XSync(display, False);
}

std::unique_ptr<qvtest::BackgroundProgram> StartWindowManager(const Desktop& desktop, const XView& view,
                                                              const std::string& folder,
                                                              std::chrono::milliseconds wait, std::string* failure) {
    // Null with `failure` untouched means there is no manager to start; the later null returns set
    // it.
    if (desktop.manager.empty()) return nullptr;
    const std::string log = folder + "/manager.log";
    auto manager = std::make_unique<qvtest::BackgroundProgram>(
        desktop.manager, Environment({"DISPLAY=" + view.Name(), "HOME=" + folder}), log, log);
    const std::string name = desktop.name;
    if (manager->Pid() == 0) {
        *failure = name + " could not be started";
        return nullptr;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    // With `wait` at 5000 ms and 1200 ms spent on the redirect, the probe gets at most 3800; past
    // the deadline this gives 0, not a negative time.
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          until - std::chrono::steady_clock::now()));
    };
    const std::string within = " within " + std::to_string(wait.count()) + " ms";
    // The manager's end also stops the wait, so Ended() is asked again to tell that from success.
    if (!qvtest::WaitFor([&] { return view.ManagerRuns(false) || manager->Ended(); }, left()) || manager->Ended()) {
        *failure = name + (manager->Ended() ? " ended before it redirected the root's children's requests (status " +
                                                  std::to_string(manager->ExitCode()) + ")"
                                            : " did not redirect the root's children's requests" + within);
        return nullptr;
    }
    // The probe asks for its place and size (twm would let the player
    // place it).
    Display* display = *view;
    const Window probe = XCreateSimpleWindow(display, view.Root(), 0, 0, 64, 64, 0, 0, 0x00ff00);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.width = 64;
    hints.height = 64;
    XSetWMNormalHints(display, probe, &hints);
    XStoreName(display, probe, "Window manager probe");
    const auto managed = [&] {
        return (view.MapState(probe) == IsViewable && view.TopLevel(probe) != probe) || view.WmState(probe) != -1;
    };
    constexpr auto kAskAgain = std::chrono::milliseconds(250);
    auto asked = std::chrono::steady_clock::time_point{};
    qvtest::WaitFor(
        [&] {
            if (manager->Ended() || managed()) return true;
            // Under the redirect XMapWindow only becomes a request to the manager, and the probe
            // stays unmapped until that is granted. The pause leaves time for an answer before the
            // next request.
            if (std::chrono::steady_clock::now() - asked >= kAskAgain && view.MapState(probe) == IsUnmapped) {
                XMapWindow(display, probe);
                XSync(display, False);
                asked = std::chrono::steady_clock::now();
            }
            return false;
        },
        left());
    const bool served = managed() && !manager->Ended();
    // These are read before the probe is destroyed, since the server can't tell them afterwards
    // and the failure text and the wait for the frame need them.
    const int mapState = view.MapState(probe);
    const Window frame = view.TopLevel(probe);
    const bool hasState = view.WmState(probe) != -1;
    XDestroyWindow(display, probe);
    XSync(display, False);
    if (!served) {
        *failure = name + (manager->Ended() ? " ended before it managed a window of the test's (status " +
                                                  std::to_string(manager->ExitCode()) + ")"
                                            : " redirects the root's children's requests but did not manage a window "
                                              "of the test's" +
                                                  within + " (its map state " + std::to_string(mapState) + ", " +
                                                  (frame != probe ? "in a frame" : "no frame") + ", " +
                                                  (hasState ? "WM_STATE set" : "no WM_STATE") + ")");
        return nullptr;
    }
    // The probe's frame goes with it: the desktop is as the manager made it.
    if (frame != probe) qvtest::WaitFor([&] { return view.MapState(frame) == -1; }, left());
    return manager;
}

}  // namespace uitest
