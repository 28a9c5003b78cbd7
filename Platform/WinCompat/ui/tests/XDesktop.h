#pragma once
// The desktops the window tests run on, and the X server's view of windows
// there, from a connection of the test's own: a window manager (openbox,
// twm) or none on an X server of the test's own, a window's WM_STATE, map
// state, place in the root's stacking order and focus, its pixels, a window
// of another client's that covers it, and a window found by its title.
// Xlib's macros (None, Bool) clash with GoogleTest's: include this after
// gtest.h.

#include "Testing/Support/Program.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace uitest {

struct Desktop {
    const char* name;
    std::vector<std::string> manager;  // its command; empty for none
    bool iconifies;                    // a window manager that minimises
};

inline void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

inline const Desktop kDesktops[] = {
    {"openbox", {"openbox", "--sm-disable"}, true},
    {"twm", {"twm"}, true},
    {"none", {}, false},
};

// This process's environment with `set` ("NAME=value") in place of the
// variables of the same names.
std::vector<std::string> Environment(const std::vector<std::string>& set);

// The X server's view of windows, from a connection of the test's own.
class XView {
public:
    explicit XView(const std::string& name);
    ~XView();
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;
    Display* operator*() const { return m_display; }
    Window Root() const { return DefaultRootWindow(m_display); }

    // Whether a window manager redirects the root's children's requests,
    // and, for one that speaks EWMH, has said what it supports.
    bool ManagerRuns(bool ewmh) const {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, Root(), &attributes) ||
            !(attributes.all_event_masks & SubstructureRedirectMask)) {
            return false;
        }
        return !ewmh || Property(Root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) != -1;
    }
    // The first 32-bit item of a property; -1 when there is none.
    long Property(Window window, const char* name, Atom type) const {
        const Atom atom = XInternAtom(m_display, name, False);
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long value = -1;
        if (XGetWindowProperty(m_display, window, atom, 0, 1, False, type, &actual, &format, &count, &after, &data) ==
                Success &&
            data && count == 1 && format == 32) {
            value = *reinterpret_cast<long*>(data);
        }
        if (data) XFree(data);
        return value;
    }
    long WmState(Window window) const { return Property(window, "WM_STATE", XInternAtom(m_display, "WM_STATE", False)); }
    int MapState(Window window) const {
        XWindowAttributes attributes;
        return XGetWindowAttributes(m_display, window, &attributes) ? attributes.map_state : -1;
    }
    // The root's child that holds the window (a window manager's frame).
    Window TopLevel(Window window) const {
        for (;;) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) return 0;
            if (children) XFree(children);
            if (parent == root) return window;
            window = parent;
        }
    }
    // Whether `upper` is stacked above `lower` in the root's stacking order.
    bool Stacked(Window upper, Window lower) const {
        const Window a = TopLevel(upper), b = TopLevel(lower);
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!a || !b || !XQueryTree(m_display, Root(), &root, &parent, &children, &count)) return false;
        int at = -1, bt = -1;
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == a) at = static_cast<int>(i);
            if (children[i] == b) bt = static_cast<int>(i);
        }
        if (children) XFree(children);
        return at >= 0 && bt >= 0 && at > bt;
    }
    bool Focused(Window window) const {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return focus == window;
    }
    // A window of another client's at the same place and size, placed where
    // it asks (USPosition: twm would let the player place it), mapped.
    Window Cover(Window window) const {
        XWindowAttributes attributes;
        XGetWindowAttributes(m_display, window, &attributes);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(m_display, window, Root(), 0, 0, &x, &y, &child);
        const Window cover = XCreateSimpleWindow(m_display, Root(), x, y, static_cast<unsigned>(attributes.width),
                                                 static_cast<unsigned>(attributes.height), 0, 0, 0xff00ff);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = attributes.width;
        hints.height = attributes.height;
        XSetWMNormalHints(m_display, cover, &hints);
        XStoreName(m_display, cover, "Cover");
        XMapRaised(m_display, cover);
        XSync(m_display, False);
        return cover;
    }
    // The window's pixels as the server shows them, opaque ARGB (depth 24).
    bool Pixels(Window window, std::vector<uint32_t>* pixels, int* width, int* height) const {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable) return false;
        XImage* image = XGetImage(m_display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (!image) return false;
        *width = attributes.width;
        *height = attributes.height;
        pixels->assign(static_cast<size_t>(*width) * static_cast<size_t>(*height), 0);
        for (int y = 0; y < *height; ++y) {
            for (int x = 0; x < *width; ++x) {
                (*pixels)[static_cast<size_t>(y) * *width + x] = 0xFF000000u | (XGetPixel(image, x, y) & 0xFFFFFF);
            }
        }
        XDestroyImage(image);
        return true;
    }

    // The first window anywhere under the root for which `wanted` holds; 0
    // when there is none.
    Window Find(const std::function<bool(Window)>& wanted) const;
    // The window titled `title` (its WM_NAME) anywhere under the root, the
    // first met; 0 when there is none.
    Window Titled(const std::string& title) const;
    // Asks the window to close as a window manager's close box does
    // (WM_DELETE_WINDOW).
    void Close(Window window) const;
    std::string Name() const { return m_name; }

private:
    std::string m_name;
    Display* m_display;
};

// Asks `window` to close as a window manager's close box does
// (WM_DELETE_WINDOW), from `display`, and waits for the X server to have
// sent it.
void AskToClose(Display* display, Window window);

// Starts the desktop's window manager on the view's display, its output in
// `folder`/manager.log, its home `folder`, and waits, at most `wait` in
// all, until it serves a window: it redirects the root's children's
// requests, then has managed a window of the test's own (mapped it in its
// frame, or set its WM_STATE), which is destroyed after. A manager that
// redirects and has said what it supports may still drop map requests
// (openbox, still starting), so the window is asked to map again while it
// stays unmapped. Null when there is none to start, and when it did not
// come that far, with `failure` saying how far it came.
std::unique_ptr<qvtest::BackgroundProgram> StartWindowManager(const Desktop& desktop, const XView& view,
                                                              const std::string& folder,
                                                              std::chrono::milliseconds wait, std::string* failure);

}  // namespace uitest
