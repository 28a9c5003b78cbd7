/*
 * Opens test-owned X connections to look at, destroy or disturb a program's windows. The one-shot
 * functions go through WithXWindows, which lists the matching windows, runs a callback on them and
 * turns an X error during it into false. ReadXWindow fills an XPicture this way, and
 * ShowsItsSnapshot compares that picture with the newest PNG on disk. WindowsDestroyedAsMade
 * instead keeps a connection and a thread for its whole life. Both replace Xlib's process-wide
 * error handler for a time and put the earlier one back.
 */
#include "Platform/WinCompat/ui/tests/XWindowImage.h"

#include "Platform/WinCompat/ui/tests/Golden.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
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
// Xlib ignores the return value, but its default handler would end the process, so counting here
// keeps a failed request from ending the test.
int CountError(Display*, XErrorEvent*) {
    ++g_errors;
    return 0;
}

// One channel of a pixel, as 8 bits, from its mask.
uint32_t Channel(unsigned long pixel, unsigned long mask) {
    // An empty mask has no set bit, so the search for the lowest one below would not end.
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    int bits = 0;
    while ((mask >> (shift + bits)) & 1) ++bits;
    const unsigned long value = (pixel & mask) >> shift;
    // Narrow channels are stretched with rounding, wide ones lose their low bits. For a red mask
    // of 0xF800, shift is 11 and bits is 5: value 31 gives (7905 + 15) / 31 = 255 and value 16
    // gives (4080 + 15) / 31 = 132. A ten-bit 1023 becomes 1023 >> 2 = 255.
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
    // Looks at the root's direct children and no deeper, so a window that a window manager has put
    // inside a frame of its own is not found.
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
    // Xlib buffers requests and errors arrive later, so the sync brings in the errors of `use`
    // before they are counted. Without it a failed XDestroyWindow could still be reported as done,
    // and its error could reach the restored handler.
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

// Takes the topmost window that can be read. The picture is written before the connection's errors
// are known, so its contents count only when the result is true: a request that met an X error on
// an earlier window makes the whole call false, even when a later window was read.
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

std::string NewestSnapshot(const std::string& folder, const std::string& title, const std::string& process) {
    std::string newest;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return newest;
    // The dashes on both sides keep the title Main from matching a snapshot of MainTwo.
    const std::string middle = "-" + title + "-";
    while (dirent* entry = readdir(dir)) {
        // Names compare as text, so the counter's leading zeros matter: 0010 follows 0009. An
        // empty `process` matches at the start of each name.
        const std::string name = entry->d_name;
        // One run's names sort by their counter.
        if (name.find(middle) != std::string::npos && name.rfind(process, 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".png") == 0 && name > newest)
            newest = name;
    }
    closedir(dir);
    return newest.empty() ? newest : folder + "/" + newest;
}

::testing::AssertionResult ShowsItsSnapshot(const std::string& display, const std::string& title,
                                            const std::string& folder, const std::string& process) {
    const std::string snapshot = NewestSnapshot(folder, title, process);
    if (snapshot.empty()) return ::testing::AssertionFailure() << "no snapshot of '" << title << "'";
    XPicture picture;
    if (!ReadXWindow(display, title, &picture)) {
        return ::testing::AssertionFailure() << "the X server shows no window titled '" << title << "'";
    }
    return PixelsMatchPng(picture.pixels, picture.width, picture.height, snapshot);
}

const char* LossName(Loss loss) {
    switch (loss) {
    case Loss::kCoveredAndUncovered: return "covered by another window, then uncovered";
    case Loss::kUnmappedAndMapped: return "unmapped and mapped";
    case Loss::kShrunkAndGrown: return "shrunk and grown";
    }
    return "?";
}

bool LoseXWindowPixels(const std::string& name, const std::string& title, Loss loss) {
    return WithXWindows(name, title, [&](Display* display, const std::vector<Window>& windows) {
        if (windows.empty()) return false;
        const Window window = windows.front();
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes)) return false;
        const auto width = static_cast<unsigned>(attributes.width);
        const auto height = static_cast<unsigned>(attributes.height);
        switch (loss) {
        case Loss::kCoveredAndUncovered: {
            int x = 0, y = 0;
            Window child = 0;
            // The cover is placed in root coordinates, so the window's inner corner is translated
            // from its own (0, 0).
            XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
            XSetWindowAttributes cover{};
            cover.override_redirect = True;
            cover.background_pixel = 0xff00ff;
            const Window covering =
                XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover);
            XMapRaised(display, covering);
            // Waits until the server has mapped the cover, so that it has been on top before it
            // goes.
            XSync(display, False);
            XDestroyWindow(display, covering);
            break;
        }
        case Loss::kUnmappedAndMapped:
            XUnmapWindow(display, window);
            XSync(display, False);
            XMapWindow(display, window);
            break;
        case Loss::kShrunkAndGrown:
            // Halving both sides leaves a quarter of the area. X refuses a size of zero, so a side
            // of 1 stays 1 instead of becoming 0.
            XResizeWindow(display, window, std::max(1u, width / 2), std::max(1u, height / 2));
            XSync(display, False);
            XResizeWindow(display, window, width, height);
            break;
        }
        XSync(display, False);
        return true;
    });
}

std::vector<FrameWay> FrameWays() {
    return {
        {"a memfd handed over", {}, {}},
        {"a checked SysV segment", {}, {"QV_UI_SHARED_MEMORY=segment"}},
        {"plain images (no MIT-SHM)", {"-extension", "MIT-SHM"}, {}},
    };
}

WindowsDestroyedAsMade::WindowsDestroyedAsMade(const std::string& name) {
    m_display = XOpenDisplay(name.c_str());
    if (m_display == nullptr) return;
    {
        const std::lock_guard<std::mutex> hold(g_quietMutex);
        // The first instance installs the shared handler and remembers the one before it. Later
        // instances just add their connection, since saving again would store this handler as its
        // own predecessor and make it call itself.
        if (g_quiet.empty()) g_beforeQuiet = XSetErrorHandler(&IgnoreQuietErrors);
        g_quiet.push_back(m_display);
    }
    XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
    // Once this returns the server has the selection, so windows made after the constructor are
    // reported.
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
    // The thread must be gone before this one uses the connection, and the sync below must come
    // before the removal from the list, so that late errors are still ignored.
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
        // Xlib may already have read events from the socket into its own queue, where poll can't
        // see them, so the queue is emptied before each wait.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != CreateNotify || event.xcreatewindow.parent != root) continue;
            XDestroyWindow(m_display, event.xcreatewindow.window);
            XFlush(m_display);
            std::chrono::steady_clock::rep none = 0;
            // Stores the time just once: the exchange succeeds while m_first is still 0.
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
