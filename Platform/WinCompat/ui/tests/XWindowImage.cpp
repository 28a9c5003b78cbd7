#include "Platform/WinCompat/ui/tests/XWindowImage.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace uitest {
namespace {

// Errors of the test's own connection are counted, not fatal.
std::atomic<int> g_errors{0};
int CountError(Display*, XErrorEvent*) {
    ++g_errors;
    return 0;
}

// One channel of a pixel, as 8 bits, from its mask.
uint32_t Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    int bits = 0;
    while ((mask >> (shift + bits)) & 1) ++bits;
    const unsigned long value = (pixel & mask) >> shift;
    return static_cast<uint32_t>(bits >= 8 ? value >> (bits - 8) : (value * 255 + ((1ul << bits) - 1) / 2) / ((1ul << bits) - 1));
}

bool TitleIs(Display* display, Window window, const std::string& title) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || name == nullptr) return false;
    const bool same = title == name;
    XFree(name);
    return same;
}

// Calls `use` with a connection of the test's own to `name` and the mapped
// top-level windows titled `title`, topmost first; false when the display
// can't be opened, `use` gave false or one of its requests met an X error
// (the window going while it is used).
bool WithXWindows(const std::string& name, const std::string& title,
                  const std::function<bool(Display*, const std::vector<Window>&)>& use) {
    // Xlib's error handler is the process's: one user at a time.
    static std::mutex using_;
    const std::lock_guard<std::mutex> hold(using_);
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return false;
    const XErrorHandler previous = XSetErrorHandler(&CountError);
    std::vector<Window> titled;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        // Topmost first: the last child is on top.
        for (unsigned i = count; i-- > 0;) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                TitleIs(display, children[i], title)) {
                titled.push_back(children[i]);
            }
        }
        if (children) XFree(children);
    }
    // Each look above was a round trip: its errors are in.
    g_errors = 0;
    bool used = use(display, titled);
    XSync(display, False);
    used = used && g_errors == 0;
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return used;
}

// The connections of WindowsDestroyedAsMade, whose errors are ignored; the
// others' go to the handler that was in force before.
std::mutex g_quietMutex;
std::vector<Display*> g_quiet;
std::atomic<XErrorHandler> g_beforeQuiet{nullptr};
int IgnoreQuietErrors(Display* display, XErrorEvent* error) {
    {
        const std::lock_guard<std::mutex> hold(g_quietMutex);
        if (std::find(g_quiet.begin(), g_quiet.end(), display) != g_quiet.end()) return 0;
    }
    const XErrorHandler before = g_beforeQuiet.load();
    return before ? before(display, error) : 0;
}

}  // namespace

bool ReadXWindow(const std::string& name, const std::string& title, XPicture* picture) {
    return WithXWindows(name, title, [&](Display* display, const std::vector<Window>& windows) {
        for (const Window window : windows) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, window, &attributes)) continue;
            XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
            if (image == nullptr) continue;
            picture->width = attributes.width;
            picture->height = attributes.height;
            picture->depth = attributes.depth;
            picture->pixels.resize(static_cast<size_t>(attributes.width) * static_cast<size_t>(attributes.height));
            const Visual* visual = attributes.visual;
            for (int y = 0; y < attributes.height; ++y) {
                for (int x = 0; x < attributes.width; ++x) {
                    const unsigned long pixel = XGetPixel(image, x, y);
                    picture->pixels[static_cast<size_t>(y) * attributes.width + x] =
                        0xFF000000u | Channel(pixel, visual->red_mask) << 16 | Channel(pixel, visual->green_mask) << 8 |
                        Channel(pixel, visual->blue_mask);
                }
            }
            XDestroyImage(image);
            return true;
        }
        return false;
    });
}

bool DestroyXWindow(const std::string& name, const std::string& title) {
    return WithXWindows(name, title, [](Display* display, const std::vector<Window>& windows) {
        if (windows.empty()) return false;
        XDestroyWindow(display, windows.front());
        return true;
    });
}

WindowsDestroyedAsMade::WindowsDestroyedAsMade(const std::string& name) {
    m_display = XOpenDisplay(name.c_str());
    if (m_display == nullptr) return;
    {
        const std::lock_guard<std::mutex> hold(g_quietMutex);
        if (g_quiet.empty()) g_beforeQuiet = XSetErrorHandler(&IgnoreQuietErrors);
        g_quiet.push_back(m_display);
    }
    XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
    XSync(m_display, False);
    m_stop = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Run(); });
}

WindowsDestroyedAsMade::~WindowsDestroyedAsMade() {
    if (m_display == nullptr) return;
    const uint64_t one = 1;
    if (write(m_stop, &one, sizeof one) < 0) {
        // The thread still ends within its poll's bound.
    }
    m_thread.join();
    close(m_stop);
    XSync(m_display, False);
    {
        const std::lock_guard<std::mutex> hold(g_quietMutex);
        g_quiet.erase(std::find(g_quiet.begin(), g_quiet.end(), m_display));
        if (g_quiet.empty()) XSetErrorHandler(g_beforeQuiet.exchange(nullptr));
    }
    XCloseDisplay(m_display);
}

std::chrono::steady_clock::time_point WindowsDestroyedAsMade::First() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_first.load()));
}

void WindowsDestroyedAsMade::Run() {
    const Window root = DefaultRootWindow(m_display);
    for (;;) {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != CreateNotify || event.xcreatewindow.parent != root) continue;
            XDestroyWindow(m_display, event.xcreatewindow.window);
            XFlush(m_display);
            std::chrono::steady_clock::rep none = 0;
            m_first.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
            ++m_destroyed;
        }
        pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_stop, POLLIN, 0}};
        // Bounded: the stop is looked at again each second whatever comes.
        poll(fds, 2, 1000);
        if (fds[1].revents & POLLIN) return;
    }
}

}  // namespace uitest
