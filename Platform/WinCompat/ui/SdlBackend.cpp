// The SDL2 display back end: one SDL window per shown top-level window,
// whose frames the layer puts on its X window itself (XFrame), input fed
// into the layer's input entry, and waiting on the queue's eventfd together
// with the X connection. The only unit of the layer that includes SDL.
// Once the display's connection is lost (XErrors.h) every call returns at
// once, without an X call and without its lock, which the thread that met
// the loss may hold while the program ends.
// A window whose X window another client destroyed is closed for good: the
// back end sees the DestroyNotify (SDL 2.26 makes no event of its own of
// it, so its window-manager events are on, for that one kind), forgets the
// SDL window, says so in the layer's log and closes the window as its close
// box does, so its program goes through its own close path. One destroyed
// as it was made, before SDL chose its events, sends no DestroyNotify: the
// back end asks the X server right after making it.
// What the X server loses of a window (another window covered it, it was
// unmapped, it shrank) comes back from the frame the window's XFrame holds:
// the event filter notes each Expose's rectangle, and once SDL's queue is
// drained the noted areas are put again, with no repaint.

#include "Platform/WinCompat/ui/SdlBackend.h"

#include "Platform/WinCompat/ui/Backend.h"
#include "Platform/WinCompat/ui/GdiInternal.h"
#include "Platform/WinCompat/ui/XErrors.h"
#include "Platform/WinCompat/ui/XFrame.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qvui {
namespace {

constexpr auto kLockWait = std::chrono::milliseconds(2000);
// How long the displays' bounds and work areas read from SDL are kept.
constexpr auto kDisplaysKept = std::chrono::milliseconds(1000);
// The exposed rectangles noted for a window before they give way to their
// bounding box.
constexpr size_t kExposedKept = 32;
// How long the layer waits for the X server to map or unmap a window: a
// window manager maps it, and may be slow.
constexpr auto kMapWait = std::chrono::milliseconds(1000);
// How long the layer waits for the desktop to give a window it brought to
// the front the focus.
constexpr auto kFocusWait = std::chrono::milliseconds(1000);
// The longest sleep between two looks at the focus: a focus change sends
// the window an event, but one the desktop gives elsewhere may not.
constexpr int kFocusLookMs = 20;

// Set while the back end passes on what the desktop did (a minimise, a
// restore, a focus change): the layer's state follows it, and nothing goes
// back to the desktop.
thread_local bool t_fromDesktop = false;

// A lock taken within a bound, each lock released on the thread that took
// it. std::timed_mutex waits in pthread_mutex_clocklock, which
// ThreadSanitizer does not follow (it then reports an unlock of an unlocked
// mutex); a mutex and a condition variable it follows.
class TimedMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> state(m_state);
        m_released.wait(state, [this] { return !m_held; });
        m_held = true;
    }
    bool try_lock() {
        const std::lock_guard<std::mutex> state(m_state);
        if (m_held) return false;
        m_held = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        std::unique_lock<std::mutex> state(m_state);
        if (!m_released.wait_for(state, wait, [this] { return !m_held; })) return false;
        m_held = true;
        return true;
    }
    void unlock() {
        {
            const std::lock_guard<std::mutex> state(m_state);
            m_held = false;
        }
        m_released.notify_one();
    }

private:
    std::mutex m_state;
    std::condition_variable m_released;
    bool m_held = false;
};

struct Shown {
    SDL_Window* window = nullptr;
    Uint32 id = 0;
    // Its X window and SDL's display.
    unsigned long xwindow = 0;
    ::Display* display = nullptr;
    std::string title;              // UTF-8, for the log
    std::unique_ptr<XFrame> frame;  // made at the first present
};

// A window another client destroyed, once the back end has forgotten it.
struct Destroyed {
    HWND hwnd = nullptr;
    std::string title;
};

class SdlBackend final : public Backend {
public:
    const char* Name() const override { return "sdl"; }

    // Read from SDL at most once per kDisplaysKept (and after a display
    // event): each read asks the X server for the work area, a round trip,
    // and a dialog's creation asks for the screen hundreds of times, which
    // over a forwarded link would cost seconds.
    std::vector<Display> Displays() override {
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return {Display{{0, 0, 1280, 800}, {0, 0, 1280, 800}}};
        const auto now = std::chrono::steady_clock::now();
        if (!m_displays.empty() && now - m_displaysRead < kDisplaysKept) return m_displays;
        std::vector<Display> displays;
        const int count = SDL_GetNumVideoDisplays();
        for (int i = 0; i < count; ++i) {
            SDL_Rect bounds, usable;
            if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
            if (SDL_GetDisplayUsableBounds(i, &usable) != 0) usable = bounds;
            displays.push_back(Display{RECT{bounds.x, bounds.y, bounds.x + bounds.w, bounds.y + bounds.h},
                                       RECT{usable.x, usable.y, usable.x + usable.w, usable.y + usable.h}});
        }
        if (displays.empty()) displays.push_back(Display{{0, 0, 1280, 800}, {0, 0, 1280, 800}});
        m_displays = displays;
        m_displaysRead = now;
        return displays;
    }

    // A window destroyed by another client as it was made, before SDL chose
    // its events, sends no DestroyNotify: the layer asks the X server right
    // after making it, and closes it at once when it is gone. SDL's show
    // and hide wait without a bound for a MapNotify or UnmapNotify; the
    // layer maps and unmaps the window first (MapWithin), so SDL finds it as
    // it wants it and waits for nothing.
    void WindowShown(HWND hwnd, bool shown) override {
        RECT rect{};
        GetWindowRect(hwnd, &rect);
        wchar_t title[256] = {};
        GetWindowTextW(hwnd, title, 256);
        const HWND owner = GetWindow(hwnd, GW_OWNER);
        Destroyed destroyed;
        {
            std::unique_lock<TimedMutex> lock = Take();
            if (!lock) return;
            const XWindowWork work;
            if (shown && !m_windows[hwnd].window) destroyed = Create(hwnd, rect, title, owner);
            const auto it = m_windows.find(hwnd);
            if (!destroyed.hwnd && it != m_windows.end() && it->second.window) {
                Shown& entry = it->second;
                // SDL reads a destroyed window's place from attributes it
                // failed to get: it moves one it takes for shown relative to
                // a parent it never got. Such a window is left as it is; its
                // DestroyNotify, on its way, closes it.
                if (shown && !Gone(entry)) {
                    SDL_SetWindowPosition(entry.window, rect.left, rect.top);
                    MapWithin(entry, true);
                } else if (!shown) {
                    MapWithin(entry, false);
                }
            }
        }
        if (destroyed.hwnd) OnDestroyedByAnotherClient(destroyed);
    }

    // A minimise is ICCCM's request to the window manager (WM_CHANGE_STATE,
    // XIconifyWindow); without a window manager nothing would iconify the
    // window, so it stays, with one line in the log. A restore maps the
    // window again, which asks the window manager to show it (WM_STATE
    // Normal), within kMapWait.
    bool WindowMinimized(HWND hwnd, bool minimized) override {
        if (t_fromDesktop) return true;
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return true;
        const auto it = m_windows.find(hwnd);
        if (it == m_windows.end() || !it->second.window || !it->second.xwindow) return true;
        Shown& entry = it->second;
        const XWindowWork work;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(entry.display, entry.xwindow, &attributes)) return true;
        if (!minimized) {
            MapWithin(entry, true, /*restoring=*/true);
            return true;
        }
        if (!WindowManagerRuns(entry.display, attributes.root)) {
            Log("Window layer: no window manager runs on the display, so nothing can minimise the window '%s'; it "
                "stays as it is",
                OneLine(entry.title.c_str()).c_str());
            return false;
        }
        XIconifyWindow(entry.display, entry.xwindow, XScreenNumberOfScreen(attributes.screen));
        XFlush(entry.display);
        return true;
    }

    // Raised, and the focus asked of the window manager as EWMH has it
    // (_NET_ACTIVE_WINDOW, which also shows a minimised window again); with
    // no window manager that speaks EWMH (none, or twm) the window takes the
    // focus itself. A shown window the desktop still has unmapped (its
    // minimise not yet taken here) is mapped first. Whether the focus came
    // is looked at until kFocusWait; when it did not, the window stays
    // raised as far as the window manager let it and is marked as demanding
    // attention until it gets the focus.
    bool WindowToFront(HWND hwnd) override {
        if (t_fromDesktop) return true;
        const bool visible = IsWindowVisible(hwnd) != FALSE;
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return false;
        const auto it = m_windows.find(hwnd);
        if (it == m_windows.end() || !it->second.window || !it->second.xwindow) return false;
        Shown& entry = it->second;
        ::Display* display = entry.display;
        const XWindowWork work;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, entry.xwindow, &attributes)) return false;
        if (attributes.map_state == IsUnmapped) {
            if (!visible) return false;
            MapWithin(entry, true, /*restoring=*/true);
            if (!XGetWindowAttributes(display, entry.xwindow, &attributes)) return false;
        }
        XRaiseWindow(display, entry.xwindow);
        if (WindowManagerRuns(display, attributes.root) && Supports(display, attributes.root, "_NET_ACTIVE_WINDOW")) {
            XEvent request{};
            request.xclient.type = ClientMessage;
            request.xclient.window = entry.xwindow;
            request.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            request.xclient.format = 32;
            request.xclient.data.l[0] = 1;  // from an application
            request.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, attributes.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
        } else if (attributes.map_state == IsViewable) {
            // A window that is not viewable (its window manager has not
            // shown it yet) cannot take the focus: caught, not logged.
            XErrorCatch caught(display);
            XSetInputFocus(display, entry.xwindow, RevertToParent, CurrentTime);
            caught.Sync();
        }
        XFlush(display);
        const bool focused = FocusWithin(display, entry.xwindow);
        if (!focused) SDL_FlashWindow(entry.window, SDL_FLASH_UNTIL_FOCUSED);
        return focused;
    }

    void WindowTextChanged(HWND hwnd) override {
        wchar_t title[256] = {};
        GetWindowTextW(hwnd, title, 256);
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return;
        const auto it = m_windows.find(hwnd);
        if (it != m_windows.end() && it->second.window) {
            it->second.title = Utf8From(title, std::wcslen(title));
            SDL_SetWindowTitle(it->second.window, it->second.title.c_str());
        }
    }

    void WindowIconChanged(HWND hwnd, HICON icon) override {
        SDL_Surface* image = nullptr;
        {
            LayerLock layer = Lock();
            GdiObject* object = FindObject(reinterpret_cast<HGDIOBJ>(icon), GdiKind::Icon);
            cairo_surface_t* surface = object ? IconImage(object, 32) : nullptr;
            if (surface) {
                cairo_surface_flush(surface);
                image = SDL_CreateRGBSurfaceWithFormat(0, cairo_image_surface_get_width(surface),
                                                       cairo_image_surface_get_height(surface), 32,
                                                       SDL_PIXELFORMAT_ARGB8888);
                if (image) {
                    for (int y = 0; y < image->h; ++y) {
                        std::memcpy(static_cast<unsigned char*>(image->pixels) + y * image->pitch,
                                    cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface),
                                    static_cast<size_t>(image->w) * 4);
                    }
                }
            }
        }
        if (!image) return;
        std::unique_lock<TimedMutex> lock = Take();
        if (lock) {
            const auto it = m_windows.find(hwnd);
            if (it != m_windows.end() && it->second.window) SDL_SetWindowIcon(it->second.window, image);
        }
        SDL_FreeSurface(image);
    }

    void WindowDestroyed(HWND hwnd) override {
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return;
        const auto it = m_windows.find(hwnd);
        if (it == m_windows.end()) return;
        m_byId.erase(it->second.id);
        it->second.frame.reset();
        if (it->second.window) {
            // SDL hides a window it takes for shown before destroying it, and
            // waits for its unmap: unmapped here first, within the bound. One
            // gone that SDL still takes for shown is left to SDL, never
            // touched again (its unmap may never come).
            const XWindowWork work;
            MapWithin(it->second, false);
            if (!(SDL_GetWindowFlags(it->second.window) & SDL_WINDOW_SHOWN) || !Gone(it->second)) {
                SDL_DestroyWindow(it->second.window);
            }
        }
        m_windows.erase(it);
    }

    void Present(HWND hwnd, const unsigned char* pixels, int width, int height, int stride,
                 const std::vector<RECT>& parts) override {
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return;
        const auto it = m_windows.find(hwnd);
        if (it == m_windows.end() || !it->second.window) return;
        Shown& shown = it->second;
        if (!shown.frame) {
            SDL_SysWMinfo info;
            SDL_VERSION(&info.version);
            if (!SDL_GetWindowWMInfo(shown.window, &info) || info.subsystem != SDL_SYSWM_X11) return;
            shown.frame = std::make_unique<XFrame>(info.info.x11.display, info.info.x11.window);
        }
        shown.frame->Present(pixels, width, height, stride, parts);
    }

    void SetCursorShape(uintptr_t id) override {
        SDL_SystemCursor shape = SDL_SYSTEM_CURSOR_ARROW;
        if (id == 32513) shape = SDL_SYSTEM_CURSOR_IBEAM;
        if (id == 32514) shape = SDL_SYSTEM_CURSOR_WAIT;
        if (id == 32649) shape = SDL_SYSTEM_CURSOR_HAND;
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return;
        SDL_Cursor*& cursor = m_cursors[shape];
        if (!cursor) cursor = SDL_CreateSystemCursor(shape);
        if (cursor) SDL_SetCursor(cursor);
    }

    bool Usable(int timeoutMs) override {
        return static_cast<bool>(Take(std::chrono::milliseconds(timeoutMs)));
    }

    void SetClipboardText(const std::wstring& text) override {
        std::unique_lock<TimedMutex> lock = Take();
        if (lock) SDL_SetClipboardText(Utf8From(text.data(), text.size()).c_str());
    }

    std::wstring ClipboardText() override {
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return {};
        char* text = SDL_GetClipboardText();
        std::wstring wide = WideFromUtf8(text);
        SDL_free(text);
        return wide;
    }

    // Drains SDL's events (which also empties Xlib's buffer), then sleeps on
    // the queue's eventfd and the X connection.
    void Wait(int eventFd, int timeoutMs, const std::vector<int>& watched) override {
        Pump();
        int connection = -1;
        {
            std::unique_lock<TimedMutex> lock = Take();
            if (lock) connection = m_connection;
        }
        std::vector<pollfd> fds{{eventFd, POLLIN, 0}};
        for (const int fd : watched) fds.push_back({fd, POLLIN, 0});
        if (connection >= 0) fds.push_back({connection, POLLIN, 0});
        // Without a window yet there is no connection to watch: look again soon.
        const int timeout = connection >= 0 ? timeoutMs : (timeoutMs < 0 || timeoutMs > 50 ? 50 : timeoutMs);
        poll(fds.data(), fds.size(), timeout);
        Pump();
    }

    int InputHandle() override {
        std::unique_lock<TimedMutex> lock = Take();
        return lock ? m_connection : -1;
    }

    void TakeInput() override { Pump(); }

    void Pump() {
        for (;;) {
            SDL_Event event;
            int x = 0, y = 0;
            Destroyed destroyed;
            {
                std::unique_lock<TimedMutex> lock = Take();
                if (!lock) return;
                bool polled = false;
                {
                    XRefusalsHeld held;
                    polled = SDL_PollEvent(&event) != 0;
                    if (held.Any() && AnyDestroyed()) held.Forget();
                }
                if (!polled) {
                    ResendExposed();
                    return;
                }
                if (event.type == SDL_QUIT) {
                    RequestQuit(0);
                    continue;
                }
                if (event.type == SDL_SYSWMEVENT) {
                    destroyed = ForgetDestroyed(event.syswm.msg->msg.x11.event.xdestroywindow.window);
                    if (!destroyed.hwnd) continue;
                } else {
                    if (event.type == SDL_DISPLAYEVENT) m_displays.clear();
                    const Uint32 id = WindowOf(event);
                    const auto it = m_byId.find(id);
                    // The unmapping of a window another client destroyed
                    // (hidden, minimised, focus lost) comes before its
                    // DestroyNotify and means nothing to the layer.
                    if (it == m_byId.end() || BeingDestroyed(it->second)) continue;
                    SDL_Window* window = SDL_GetWindowFromID(id);
                    if (window) SDL_GetWindowPosition(window, &x, &y);
                    m_current = it->second;
                }
            }
            if (destroyed.hwnd) {
                OnDestroyedByAnotherClient(destroyed);
            } else {
                Handle(event, m_current, x, y);
            }
        }
    }

    void Hold(bool hold) {
        if (hold) {
            m_sdl.lock();
        } else {
            m_sdl.unlock();
        }
    }

    // The X window and display of a shown window.
    bool X11Of(HWND hwnd, unsigned long* window, void** display) {
        std::unique_lock<TimedMutex> lock = Take();
        if (!lock) return false;
        const auto it = m_windows.find(hwnd);
        if (it == m_windows.end() || !it->second.window) return false;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(it->second.window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
        *window = info.info.x11.window;
        *display = info.info.x11.display;
        return true;
    }

    // SDL's filter of the events it queues, called inside SDL's calls, so
    // under the lock: of its window-manager events only DestroyNotify is
    // kept, its X window noted until the event is taken; an Expose's
    // rectangle is noted for the resend.
    static int KeepEvent(void* backend, SDL_Event* event) {
        if (event->type != SDL_SYSWMEVENT) return 1;
        const SDL_SysWMmsg* message = event->syswm.msg;
        if (!message || message->subsystem != SDL_SYSWM_X11) return 0;
        const XEvent& x = message->msg.x11.event;
        if (x.type == Expose) {
            static_cast<SdlBackend*>(backend)->NoteExposed(x.xexpose);
            return 0;
        }
        if (x.type != DestroyNotify) return 0;
        static_cast<SdlBackend*>(backend)->m_destroyed.insert(x.xdestroywindow.window);
        return 1;
    }

private:
    // The lock that serialises SDL calls, taken within `wait`; none (and no
    // wait) once the display is lost: the thread that met the loss may hold
    // it while the program ends.
    std::unique_lock<TimedMutex> Take(std::chrono::milliseconds wait = kLockWait) {
        if (DisplayLost()) return {};
        std::unique_lock<TimedMutex> lock(m_sdl, wait);
        if (DisplayLost()) lock = {};
        return lock;
    }

    void NoteExposed(const XExposeEvent& expose) {
        std::vector<RECT>& areas = m_exposed[expose.window];
        areas.push_back(RECT{expose.x, expose.y, expose.x + expose.width, expose.y + expose.height});
        if (areas.size() <= kExposedKept) return;
        RECT bounds = areas.front();
        for (const RECT& area : areas) UnionRect(&bounds, &bounds, &area);
        areas.assign(1, bounds);
    }

    // Puts the exposed areas of each shown window again from its frame.
    // Under the lock; a window without a frame yet has its first present to
    // come, which draws it whole.
    void ResendExposed() {
        if (m_exposed.empty()) return;
        for (auto& [xwindow, areas] : m_exposed) {
            if (m_destroyed.count(xwindow)) continue;
            for (auto& [hwnd, shown] : m_windows) {
                if (shown.xwindow == xwindow && shown.frame) shown.frame->Resend(areas);
            }
        }
        m_exposed.clear();
    }

    // Whether a DestroyNotify of the window's X window waits in SDL's queue.
    bool BeingDestroyed(HWND hwnd) const {
        const auto it = m_windows.find(hwnd);
        return it != m_windows.end() && it->second.xwindow && m_destroyed.count(it->second.xwindow) != 0;
    }

    // Whether a window of the layer's was destroyed by another client: its
    // DestroyNotify waits in SDL's queue, or the X server no longer has it.
    bool AnyDestroyed() const {
        if (!m_destroyed.empty()) return true;
        return std::any_of(m_windows.begin(), m_windows.end(),
                           [](const auto& entry) { return entry.second.window && Gone(entry.second); });
    }

    // Whether the window's X window is gone, asked of the X server (a round
    // trip; its refusal is not logged, see XErrors.h).
    static bool Gone(const Shown& shown) {
        if (!shown.display || !shown.xwindow) return false;
        XWindowAttributes attributes;
        return XGetWindowAttributes(shown.display, shown.xwindow, &attributes) == 0;
    }

    // Whether a window manager runs: a client redirects the root's
    // children's requests.
    static bool WindowManagerRuns(::Display* display, unsigned long root) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, root, &attributes) &&
               (attributes.all_event_masks & SubstructureRedirectMask) != 0;
    }

    // Whether the root's _NET_SUPPORTED names `atom`.
    static bool Supports(::Display* display, unsigned long root, const char* atom) {
        const Atom wanted = XInternAtom(display, atom, False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), 0, 4096, False, XA_ATOM,
                               &type, &format, &count, &after, &data) == Success &&
            data && type == XA_ATOM && format == 32) {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            found = std::find(atoms, atoms + count, wanted) != atoms + count;
        }
        if (data) XFree(data);
        return found;
    }

    // Whether the X server's focus is on the window, looked at until
    // kFocusWait: at each event on the connection, and every kFocusLookMs.
    static bool FocusWithin(::Display* display, unsigned long xwindow) {
        const auto until = std::chrono::steady_clock::now() + kFocusWait;
        for (;;) {
            ::Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            if (focus == xwindow) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            poll(&connection, 1, static_cast<int>(std::min<long long>(left.count(), kFocusLookMs)) + 1);
        }
    }

    // Makes the SDL window of `hwnd`, hidden. One already gone (another
    // client destroyed it as it was made) is forgotten at once and returned,
    // to be closed as a destroyed window is: no DestroyNotify may come for
    // it. The check is a round trip, so the refusals of SDL's requests on
    // the window are all in before it ends (the caller's XWindowWork).
    Destroyed Create(HWND hwnd, const RECT& rect, const wchar_t* title, HWND owner) {
        Shown& entry = m_windows[hwnd];
        const std::string utf8 = Utf8From(title, std::wcslen(title));
        // A pop-up without a caption (the system menu's list) has no frame.
        const Uint32 flags = SDL_WINDOW_HIDDEN | (Borderless(hwnd) ? SDL_WINDOW_BORDERLESS : 0);
        entry.window = SDL_CreateWindow(utf8.c_str(), rect.left, rect.top, std::max<int>(1, rect.right - rect.left),
                                        std::max<int>(1, rect.bottom - rect.top), flags);
        if (!entry.window) {
            Log("Window layer: SDL could not make a window: %s", SDL_GetError());
            m_windows.erase(hwnd);
            return {};
        }
        entry.id = SDL_GetWindowID(entry.window);
        entry.title = utf8;
        m_byId[entry.id] = hwnd;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(entry.window, &info) && info.subsystem == SDL_SYSWM_X11) {
            entry.xwindow = info.info.x11.window;
            entry.display = info.info.x11.display;
            NoteOwnWindow(entry.xwindow);
            if (m_connection < 0) m_connection = ConnectionNumber(entry.display);
        }
        if (Gone(entry)) return ForgetDestroyed(entry.xwindow);
        const auto ownerEntry = m_windows.find(owner);
        if (ownerEntry != m_windows.end() && ownerEntry->second.window) {
            SDL_SetWindowModalFor(entry.window, ownerEntry->second.window);
        }
        return {};
    }

    // What MapWithin looks for in Xlib's queue.
    struct MapLook {
        unsigned long window;
        int type;  // MapNotify or UnmapNotify
        unsigned long from;  // the serial of the map's request
        bool leave;          // left in the queue, for SDL
        bool seen;
        bool destroyed;
    };

    // Takes the MapNotify or UnmapNotify looked for (or notes it and leaves
    // it); notes a DestroyNotify of the window and leaves it for SDL's queue.
    static Bool IsLookedFor(::Display*, XEvent* event, XPointer argument) {
        MapLook* look = reinterpret_cast<MapLook*>(argument);
        if (event->type == DestroyNotify && event->xdestroywindow.window == look->window) look->destroyed = true;
        if (event->type != look->type || event->xany.serial < look->from) return False;
        if ((look->type == MapNotify ? event->xmap.window : event->xunmap.window) != look->window) return False;
        look->seen = true;
        return look->leave ? False : True;
    }

    // Waits at most kMapWait for what `look` looks for, taking (or noting)
    // it from Xlib's queue; whether it came.
    static bool AwaitMap(::Display* display, MapLook* look) {
        const auto until = std::chrono::steady_clock::now() + kMapWait;
        XEvent event;
        while (!XCheckIfEvent(display, &event, &IsLookedFor, reinterpret_cast<XPointer>(look)) && !look->seen &&
               !look->destroyed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            poll(&connection, 1, static_cast<int>(left.count()) + 1);
        }
        return !look->destroyed;
    }

    // Maps (or unmaps) the window's X window and waits, at most kMapWait,
    // for the X server to say so, taking its MapNotify (UnmapNotify) from
    // Xlib's queue as SDL's own wait would. Then, under a grab of the
    // server, so that no client destroys the window in between, SDL is told
    // only of a window that is there as it wants it, and does not wait. A
    // window another client destroyed meanwhile is left to its
    // DestroyNotify; one a window manager has not mapped yet is left to SDL,
    // which takes its MapNotify when it comes.
    // A window manager still starting may drop a map request (openbox does
    // once it has said what it supports, before it serves them): a window
    // still unmapped under a running window manager after the first wait is
    // asked again, once, with the same bound, and the log says so and
    // whether that showed it.
    // A restore maps a window the desktop unmapped (minimised) whatever SDL
    // takes it for (it may not have read the unmap yet), and leaves the
    // MapNotify to SDL, whose restore event then follows its minimise.
    static void MapWithin(const Shown& shown, bool mapped, bool restoring = false) {
        const bool told = (SDL_GetWindowFlags(shown.window) & SDL_WINDOW_SHOWN) != 0;
        if (!shown.display || !shown.xwindow) {
            // Not on X: SDL's own calls.
            if (mapped && restoring) SDL_RestoreWindow(shown.window);
            if (mapped) SDL_ShowWindow(shown.window);
            if (!mapped) SDL_HideWindow(shown.window);
            return;
        }
        if (told == mapped && !restoring) return;
        ::Display* display = shown.display;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, shown.xwindow, &attributes)) return;
        if ((attributes.map_state != IsUnmapped) != mapped) {
            MapLook look{shown.xwindow, mapped ? MapNotify : UnmapNotify, NextRequest(display), restoring, false, false};
            if (mapped) {
                XMapRaised(display, shown.xwindow);
            } else {
                XWithdrawWindow(display, shown.xwindow, XScreenNumberOfScreen(attributes.screen));
            }
            if (!AwaitMap(display, &look) && !look.destroyed && mapped && WindowManagerRuns(display, attributes.root) &&
                XGetWindowAttributes(display, shown.xwindow, &attributes) && attributes.map_state == IsUnmapped) {
                XMapRaised(display, shown.xwindow);
                const bool served = AwaitMap(display, &look);
                if (!look.destroyed) {
                    Log("Window layer: the window manager had not shown the window '%s' %lld ms after it was asked "
                        "to; asked again, %s",
                        OneLine(shown.title.c_str()).c_str(), static_cast<long long>(kMapWait.count()),
                        served ? "it shows it" : "it still does not, and the window is left to it");
                }
            }
            if (look.destroyed) return;
        }
        XGrabServer(display);
        if (XGetWindowAttributes(display, shown.xwindow, &attributes) &&
            (attributes.map_state != IsUnmapped) == mapped) {
            if (mapped) SDL_ShowWindow(shown.window);
            if (!mapped) SDL_HideWindow(shown.window);
        }
        XUngrabServer(display);
        XFlush(display);
    }

    // The DestroyNotify of an X window, taken from SDL's queue: the shown
    // window it belonged to, forgotten, or none (another X window of this
    // connection, or one SDL destroyed itself). SDL's record of the window
    // is freed with the errors of its requests caught (it destroys the X
    // window as well), so no X request reaches the dead window later,
    // neither a present nor SDL's cursor, which it sets on every window it
    // holds. SDL hides a window it takes for shown before destroying it and
    // waits for an unmap, which came before the DestroyNotify: a record SDL
    // still takes for shown is left to SDL, never touched again.
    Destroyed ForgetDestroyed(unsigned long xwindow) {
        m_destroyed.erase(xwindow);
        const auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](const auto& entry) {
            return entry.second.window && entry.second.xwindow == xwindow;
        });
        if (it == m_windows.end()) return {};
        Shown& gone = it->second;
        const Destroyed destroyed{it->first, gone.title};
        m_byId.erase(gone.id);
        {
            XErrorCatch caught(gone.display);
            gone.frame.reset();
            if (!(SDL_GetWindowFlags(gone.window) & SDL_WINDOW_SHOWN)) SDL_DestroyWindow(gone.window);
            caught.Sync();
        }
        m_windows.erase(it);
        return destroyed;
    }

    // The window is closed as its close box closes it: its program's own
    // close path runs. Showing it again makes a new SDL window.
    static void OnDestroyedByAnotherClient(const Destroyed& destroyed) {
        Log("Window layer: the window '%s' was destroyed by another X client; the program closes it",
            OneLine(destroyed.title.c_str()).c_str());
        PostMessageW(destroyed.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    }

    static bool Borderless(HWND hwnd) {
        const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
        return (style & WS_POPUP) && (style & WS_CAPTION) != WS_CAPTION;
    }

    static Uint32 WindowOf(const SDL_Event& e) {
        switch (e.type) {
        case SDL_WINDOWEVENT: return e.window.windowID;
        case SDL_MOUSEMOTION: return e.motion.windowID;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: return e.button.windowID;
        case SDL_MOUSEWHEEL: return e.wheel.windowID;
        case SDL_KEYDOWN:
        case SDL_KEYUP: return e.key.windowID;
        case SDL_TEXTINPUT: return e.text.windowID;
        default: return 0;
        }
    }

    // Window events act on the window; everything else is input.
    void Handle(const SDL_Event& e, HWND hwnd, int x, int y) {
        if (e.type != SDL_WINDOWEVENT) {
            DeliverSdlEvent(e, x, y);
            return;
        }
        const bool mine = GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId();
        const bool before = t_fromDesktop;
        t_fromDesktop = true;
        switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0); break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            if (mine) SetActiveWindow(hwnd);
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            if (mine && GetActiveWindow() == hwnd) SetActiveWindow(nullptr);
            break;
        case SDL_WINDOWEVENT_MOVED:
            if (mine) SetWindowPos(hwnd, nullptr, e.window.data1, e.window.data2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            if (mine) ShowWindow(hwnd, SW_MINIMIZE);
            break;
        case SDL_WINDOWEVENT_RESTORED:
            if (mine && IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
            break;
        default: break;
        }
        t_fromDesktop = before;
    }

    TimedMutex m_sdl;
    // The displays as last read, and when.
    std::vector<Display> m_displays;
    std::chrono::steady_clock::time_point m_displaysRead;
    std::map<HWND, Shown> m_windows;
    std::map<Uint32, HWND> m_byId;
    // The X windows whose DestroyNotify waits in SDL's queue.
    std::set<unsigned long> m_destroyed;
    // The areas of X windows exposed since the last resend.
    std::map<unsigned long, std::vector<RECT>> m_exposed;
    std::map<SDL_SystemCursor, SDL_Cursor*> m_cursors;
    int m_connection = -1;
    HWND m_current = nullptr;
};

}  // namespace

unsigned SdlKeyToVirtualKey(int keycode) {
    if (keycode >= SDLK_a && keycode <= SDLK_z) return static_cast<unsigned>('A' + (keycode - SDLK_a));
    if (keycode >= SDLK_0 && keycode <= SDLK_9) return static_cast<unsigned>('0' + (keycode - SDLK_0));
    if (keycode >= SDLK_F1 && keycode <= SDLK_F12) return static_cast<unsigned>(VK_F1 + (keycode - SDLK_F1));
    if (keycode >= SDLK_KP_1 && keycode <= SDLK_KP_9) return static_cast<unsigned>(VK_NUMPAD0 + 1 + (keycode - SDLK_KP_1));
    static const std::map<int, unsigned> table = {
        {SDLK_KP_0, VK_NUMPAD0},     {SDLK_LEFT, VK_LEFT},         {SDLK_RIGHT, VK_RIGHT},       {SDLK_UP, VK_UP},
        {SDLK_DOWN, VK_DOWN},        {SDLK_HOME, VK_HOME},         {SDLK_END, VK_END},           {SDLK_PAGEUP, VK_PRIOR},
        {SDLK_PAGEDOWN, VK_NEXT},    {SDLK_INSERT, VK_INSERT},     {SDLK_DELETE, VK_DELETE},     {SDLK_BACKSPACE, VK_BACK},
        {SDLK_TAB, VK_TAB},          {SDLK_RETURN, VK_RETURN},     {SDLK_KP_ENTER, VK_RETURN},   {SDLK_ESCAPE, VK_ESCAPE},
        {SDLK_SPACE, VK_SPACE},      {SDLK_LSHIFT, VK_LSHIFT},     {SDLK_RSHIFT, VK_RSHIFT},     {SDLK_LCTRL, VK_LCONTROL},
        {SDLK_RCTRL, VK_RCONTROL},   {SDLK_LALT, VK_LMENU},        {SDLK_RALT, VK_RMENU},        {SDLK_KP_PLUS, VK_ADD},
        {SDLK_KP_MINUS, VK_SUBTRACT}, {SDLK_KP_MULTIPLY, VK_MULTIPLY}, {SDLK_KP_DIVIDE, VK_DIVIDE}, {SDLK_KP_PERIOD, VK_DECIMAL},
        {SDLK_SEMICOLON, VK_OEM_1},  {SDLK_EQUALS, VK_OEM_PLUS},   {SDLK_COMMA, VK_OEM_COMMA},   {SDLK_MINUS, VK_OEM_MINUS},
        {SDLK_PERIOD, VK_OEM_PERIOD}, {SDLK_SLASH, VK_OEM_2},      {SDLK_BACKQUOTE, VK_OEM_3},   {SDLK_LEFTBRACKET, VK_OEM_4},
        {SDLK_BACKSLASH, VK_OEM_5},  {SDLK_RIGHTBRACKET, VK_OEM_6}, {SDLK_QUOTE, VK_OEM_7},
    };
    const auto it = table.find(keycode);
    return it == table.end() ? 0 : it->second;
}

void DeliverSdlEvent(const SDL_Event& e, int windowX, int windowY) {
    const DWORD now = UiNow();
    switch (e.type) {
    case SDL_MOUSEMOTION: UiInjectMouseMove(windowX + e.motion.x, windowY + e.motion.y, now); break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const UiButton button = e.button.button == SDL_BUTTON_RIGHT    ? UiButton::Right
                                : e.button.button == SDL_BUTTON_MIDDLE ? UiButton::Middle
                                                                       : UiButton::Left;
        UiInjectButton(button, e.type == SDL_MOUSEBUTTONDOWN, windowX + e.button.x, windowY + e.button.y, now);
        break;
    }
    case SDL_MOUSEWHEEL: {
        POINT cursor;
        GetCursorPos(&cursor);
        UiInjectWheel(e.wheel.y * WHEEL_DELTA, cursor.x, cursor.y, now);
        break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const unsigned key = SdlKeyToVirtualKey(e.key.keysym.sym);
        // The key types nothing itself: SDL's text events carry the text.
        if (key) UiInjectKey(key, e.type == SDL_KEYDOWN, L"", static_cast<UINT>(e.key.keysym.scancode), now);
        break;
    }
    case SDL_TEXTINPUT: {
        const std::wstring text = WideFromUtf8(e.text.text);
        UiInjectChars(text.c_str(), now);
        break;
    }
    default: break;
    }
}

namespace {
SdlBackend* g_sdl = nullptr;
}  // namespace

unsigned long SdlX11Window(HWND hwnd) {
    unsigned long window = 0;
    void* display = nullptr;
    return g_sdl && g_sdl->X11Of(hwnd, &window, &display) ? window : 0;
}

void* SdlX11Display() {
    for (HWND top = GetTopWindow(nullptr); top && g_sdl; top = GetWindow(top, GW_HWNDNEXT)) {
        unsigned long window = 0;
        void* display = nullptr;
        if (g_sdl->X11Of(top, &window, &display)) return display;
    }
    return nullptr;
}

void SdlHoldLockForTest(bool hold) {
    if (g_sdl) g_sdl->Hold(hold);
}

Backend* MakeSdlBackend(std::string* error) {
    // SDL's own handler, set as its video starts, passes X errors on to the
    // layer's.
    InstallXErrorHandlers();
    // The probe checked the X display: the layer's X11 wins over
    // SDL_VIDEODRIVER (which stays in the environment for the programs
    // started from here).
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // SIGINT and SIGTERM stay the program's (UiCloseOnQuitRequest); closing
    // the last window is its close box, not a quit request as well.
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0", SDL_HINT_OVERRIDE);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        *error = SDL_GetError();
        return nullptr;
    }
    SDL_StartTextInput();
    static SdlBackend* backend = new SdlBackend;
    // A window that another client destroys is seen through SDL's
    // window-manager events; the filter keeps only those.
    SDL_SetEventFilter(&SdlBackend::KeepEvent, backend);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    g_sdl = backend;
    return backend;
}

void ReleaseSdlThreadState() { SDL_TLSCleanup(); }

}  // namespace qvui
