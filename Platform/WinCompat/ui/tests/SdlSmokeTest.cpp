// The SDL2 back end on an X server (run under xvfb-run): the report dialog
// on screen, its pixels as the X server holds them, a key typed with XTest,
// the window manager's close message, waiting loops that sleep and wake
// for the display, requests the X server refuses, windows another X client
// destroys, and SDL_VIDEODRIVER.

// GoogleTest before Xlib, whose macros (None, Bool) would clash with it.
#include <gtest/gtest.h>

#include "Platform/WinCompat/ui/SdlBackend.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/UiResources.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/XDesktop.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/WaitFor.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
#include <vector>

namespace {

HINSTANCE Program() { return UiModuleOf(reinterpret_cast<const void*>(&Program)); }

std::vector<UINT> g_seen;
// The dialogs that got WM_CLOSE, in order.
std::vector<HWND> g_closed;

INT_PTR Report(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_CLOSE) {
        g_seen.push_back(WM_CLOSE);
        g_closed.push_back(dialog);
        return TRUE;
    }
    if (message == WM_COMMAND && HIWORD(wParam) == EN_CHANGE) g_seen.push_back(EN_CHANGE);
    return FALSE;
}

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Pumps the loop (waiting a little for the X server between looks) until
// the condition holds.
bool PumpFor(const std::function<bool()>& condition) {
    const UINT_PTR tick = SetTimer(nullptr, 0, 10, nullptr);
    const bool held = qvtest::PumpUntil(
        [] {
            MSG msg;
            if (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            Pump();
        },
        condition);
    KillTimer(nullptr, tick);
    return held;
}

// The X server's image of the window equals the layer's pixels.
bool SameAsLayer(Display* x, Window window, HWND hwnd) {
    RECT client;
    GetClientRect(hwnd, &client);
    std::vector<uint32_t> layer;
    if (!UiReadPixels(hwnd, client, &layer)) return false;
    XImage* image = XGetImage(x, window, 0, 0, client.right, client.bottom, AllPlanes, ZPixmap);
    if (!image) return false;
    bool same = true;
    for (int y = 0; same && y < client.bottom; ++y) {
        for (int x0 = 0; same && x0 < client.right; ++x0) {
            same = (XGetPixel(image, x0, y) & 0xFFFFFF) == (layer[static_cast<size_t>(y) * client.right + x0] & 0xFFFFFF);
        }
    }
    XDestroyImage(image);
    return same;
}

TEST(SdlSmokeTest, ReportDialogOnTheXServer) {
    ASSERT_STREQ(UiBackendName(), "sdl");
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(102), nullptr, &Report, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    const HWND email = GetDlgItem(dialog, 1002);
    SetFocus(email);
    Pump();
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const Window window = qvui::SdlX11Window(dialog);
    ASSERT_NE(window, 0u);
    XSync(x, False);
    EXPECT_TRUE(PumpFor([&] { return SameAsLayer(x, window, dialog); }));
    // Titled with its text, changed with it.
    const auto title = [&] {
        char* name = nullptr;
        XFetchName(x, window, &name);
        std::string text = name ? name : "";
        if (name) XFree(name);
        return text;
    };
    EXPECT_EQ(title(), "Courier");
    SetWindowTextW(dialog, L"Courier é");
    XSync(x, False);
    EXPECT_TRUE(PumpFor([&] {
        // SDL sets the UTF-8 name; the plain one carries what Latin-1 holds.
        return title().rfind("Courier", 0) == 0 && title() != "Courier";
    }));

    // A key typed through XTest reaches the focused field as WM_CHAR.
    XSetInputFocus(x, window, RevertToParent, CurrentTime);
    XSync(x, False);
    PumpFor([&] {
        XWindowAttributes attributes;
        XGetWindowAttributes(x, window, &attributes);
        return attributes.map_state == IsViewable;
    });
    // Another layer's loop that waits on the layer's descriptors wakes for it:
    // they include the display's connection.
    UiMessageWait wait;
    ASSERT_TRUE(qvtest::PumpUntil(Pump, [&] {
        wait = UiBeginMessageWait();
        return wait.count > 0;  // none while a message is waiting
    }));
    ASSERT_EQ(wait.count, 2) << "the queue's descriptor and the display's connection";
    const KeyCode a = XKeysymToKeycode(x, XK_a);
    XTestFakeKeyEvent(x, a, True, CurrentTime);
    XTestFakeKeyEvent(x, a, False, CurrentTime);
    XSync(x, False);
    pollfd display{wait.handles[1], POLLIN, 0};
    EXPECT_EQ(poll(&display, 1, 10000), 1);
    UiEndMessageWait();
    EXPECT_TRUE(PumpFor([&] { return GetWindowTextLengthW(email) == 1; }));
    wchar_t text[8] = {};
    GetWindowTextW(email, text, 8);
    EXPECT_EQ(std::wstring(text), L"a");

    // The window manager's close message arrives as WM_CLOSE.
    uitest::AskToClose(x, window);
    g_seen.clear();
    EXPECT_TRUE(PumpFor([] { return std::find(g_seen.begin(), g_seen.end(), WM_CLOSE) != g_seen.end(); }));

    // A second of waiting in GetMessageW is not spent spinning: a busy wait
    // costs most of the second (over 600 ms sanitized), a loop that sleeps
    // wakes for the caret's two blinks and their small presents (under 10 ms
    // sanitized, on a loaded machine as well).
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const UINT_PTR second = SetTimer(nullptr, 0, 1000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0 && !(msg.message == WM_TIMER && msg.wParam == second)) {
        DispatchMessageW(&msg);
    }
    getrusage(RUSAGE_THREAD, &after);
    const long usedMs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000 +
                        (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1000 +
                        (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000 +
                        (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1000;
    EXPECT_LT(usedMs, 250) << "processor time over a second of waiting";
    KillTimer(nullptr, second);
    DestroyWindow(dialog);
    XCloseDisplay(x);
}

std::mutex g_linesMutex;
std::vector<std::string> g_lines;
void KeepLine(const char* line) {
    const std::lock_guard<std::mutex> hold(g_linesMutex);
    g_lines.push_back(line);
}

// Requests the X server refuses on the layer's own connection (as a program
// whose window went from under it would make): each kind is logged once, by
// name, and the program goes on drawing its window.
TEST(SdlSmokeTest, ARefusedRequestIsLoggedOncePerKindAndTheWindowStillDraws) {
    ASSERT_STREQ(UiBackendName(), "sdl");
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(102), nullptr, &Report, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    Pump();
    Display* layer = static_cast<Display*>(qvui::SdlX11Display());
    ASSERT_NE(layer, nullptr);
    const UiLogFunction previous = UiSetLogFunction(&KeepLine);
    // No window has this id; no segment this one.
    const Window none = 0x1fffff;
    XMapWindow(layer, none);
    XMapWindow(layer, none);
    XUnmapWindow(layer, none);
    XShmSegmentInfo segment{};
    segment.shmid = -1;
    XShmAttach(layer, &segment);
    XSync(layer, False);
    UiSetLogFunction(previous);
    const std::vector<std::string> expected = {
        "Window layer: the X server refused X_MapWindow (8): BadWindow (invalid Window parameter); the program goes on",
        "Window layer: the X server refused X_UnmapWindow (10): BadWindow (invalid Window parameter); the program goes "
        "on",
    };
    ASSERT_GE(g_lines.size(), 3u) << testing::PrintToString(g_lines);
    EXPECT_EQ(std::vector<std::string>(g_lines.begin(), g_lines.begin() + 2), expected);
    EXPECT_EQ(g_lines[2].rfind("Window layer: the X server refused X_ShmAttach of MIT-SHM (", 0), 0u) << g_lines[2];
    EXPECT_EQ(g_lines.size(), 3u) << testing::PrintToString(g_lines);

    // The window is drawn on: a change reaches the X server.
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    SetWindowTextW(GetDlgItem(dialog, 1002), L"drawn after the errors");
    EXPECT_TRUE(PumpFor([&] { return SameAsLayer(x, qvui::SdlX11Window(dialog), dialog); }));
    XCloseDisplay(x);
    DestroyWindow(dialog);
}

// The report dialog shown and drawn on the X server `x`; null when it is
// not.
HWND ShownDialog(Display* x) {
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(102), nullptr, &Report, 0);
    if (dialog == nullptr) return nullptr;
    ShowWindow(dialog, SW_SHOW);
    if (!PumpFor([&] { return SameAsLayer(x, qvui::SdlX11Window(dialog), dialog); })) {
        DestroyWindow(dialog);
        return nullptr;
    }
    return dialog;
}

// Windows another X client destroys: a connection of the test's own (`x`),
// and the layer's log lines and the dialogs' WM_CLOSE kept from the last
// Forget() on.
class SdlDestroyedWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(UiBackendName(), "sdl");
        x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        m_previous = UiSetLogFunction(&KeepLine);
        Forget();
    }
    void TearDown() override {
        UiSetLogFunction(m_previous);
        if (x) XCloseDisplay(x);
    }
    void Forget() {
        const std::lock_guard<std::mutex> hold(g_linesMutex);
        g_lines.clear();
        g_closed.clear();
    }
    static std::vector<std::string> Lines() {
        const std::lock_guard<std::mutex> hold(g_linesMutex);
        return g_lines;
    }
    // Destroys a shown window's X window from the test's connection, as
    // `xdotool windowclose` does, and waits for the X server to have done it.
    void DestroyFromOutside(HWND hwnd) {
        XDestroyWindow(x, qvui::SdlX11Window(hwnd));
        XSync(x, False);
    }
    // The dialog gets WM_CLOSE once the layer takes the destruction, the only
    // close, and the layer's log has the one line that says why.
    static void ExpectClosedByItsDestruction(HWND dialog, const std::string& title) {
        ASSERT_TRUE(PumpFor([] { return !g_closed.empty(); }));
        EXPECT_EQ(g_closed, std::vector<HWND>{dialog});
        EXPECT_EQ(Lines(), std::vector<std::string>{"Window layer: the window '" + title +
                                                    "' was destroyed by another X client; the program closes it"});
    }

    Display* x = nullptr;

private:
    UiLogFunction m_previous = nullptr;
};

// Another X client destroys the dialog's X window: the dialog closes as from
// its close box, once, the layer's log says why in one line, and no refusal
// of the requests still made on the dead window (its title changed before
// the layer saw the destruction) is logged. The unmapping that came first
// does not minimise it. Shown again, it gets a new X window, drawn as
// before.
TEST_F(SdlDestroyedWindowTest, ClosesAsFromItsCloseBoxAndCanBeShownAgain) {
    const HWND dialog = ShownDialog(x);
    ASSERT_NE(dialog, nullptr);
    const Window destroyed = qvui::SdlX11Window(dialog);
    DestroyFromOutside(dialog);
    SetWindowTextW(dialog, L"Report");
    ExpectClosedByItsDestruction(dialog, "Report");
    EXPECT_FALSE(IsIconic(dialog));
    EXPECT_EQ(qvui::SdlX11Window(dialog), 0u);

    ShowWindow(dialog, SW_HIDE);
    ShowWindow(dialog, SW_SHOW);
    const Window again = qvui::SdlX11Window(dialog);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, destroyed);
    EXPECT_TRUE(PumpFor([&] { return SameAsLayer(x, again, dialog); }));
    EXPECT_EQ(g_closed, std::vector<HWND>{dialog});
    EXPECT_EQ(Lines().size(), 1u) << testing::PrintToString(Lines());
    DestroyWindow(dialog);
}

// DestroyNotify of X windows that are no shown window's: another client's
// window the layer's connection watches, a window of the layer's own
// connection, and a child made in a dialog's X window. None closes
// anything: that dialog stays, on its X window; a second dialog, destroyed
// last, closes, which shows the others' events were taken before.
TEST_F(SdlDestroyedWindowTest, WindowsThatAreNoShownWindowsCloseNothing) {
    const HWND bystander = ShownDialog(x);
    ASSERT_NE(bystander, nullptr);
    const HWND last = ShownDialog(x);
    ASSERT_NE(last, nullptr);
    const Window bystanderWindow = qvui::SdlX11Window(bystander);
    Display* layer = static_cast<Display*>(qvui::SdlX11Display());
    ASSERT_NE(layer, nullptr);
    const Window others = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
    XSync(x, False);
    const Window own = XCreateSimpleWindow(layer, DefaultRootWindow(layer), 0, 0, 10, 10, 0, 0, 0);
    const Window child = XCreateSimpleWindow(layer, bystanderWindow, 0, 0, 10, 10, 0, 0, 0);
    for (const Window window : {others, own, child}) XSelectInput(layer, window, StructureNotifyMask);
    XDestroyWindow(layer, own);
    XDestroyWindow(layer, child);
    XSync(layer, False);
    XDestroyWindow(x, others);
    Forget();
    DestroyFromOutside(last);
    ExpectClosedByItsDestruction(last, "Courier");
    EXPECT_EQ(qvui::SdlX11Window(bystander), bystanderWindow);
    EXPECT_TRUE(SameAsLayer(x, bystanderWindow, bystander));
    DestroyWindow(last);
    DestroyWindow(bystander);
}

// The program hides, moves, shows or destroys its window after another
// client destroyed its X window and before the layer took the
// DestroyNotify. SDL, asked to move or show a destroyed window, reads
// attributes it failed to get (and may wait for good for the map of one it
// took for hidden); the layer does not ask it, so the call returns and no
// refusal is logged. The window still closes once the DestroyNotify is
// taken; one its program destroyed closes nothing, and the next dialog is
// drawn as ever.
TEST_F(SdlDestroyedWindowTest, AWindowUsedBeforeTheLayerSawItsDestructionNeitherWaitsNorLogs) {
    const auto nothing = [](HWND) {};
    const struct {
        const char* name;
        std::function<void(HWND)> before;  // before the destruction
        std::function<void(HWND)> after;   // after it, before the layer sees it
        bool closes;
    } cases[] = {
        {"hidden", nothing, [](HWND dialog) { ShowWindow(dialog, SW_HIDE); }, true},
        {"moved", nothing,
         [](HWND dialog) { SetWindowPos(dialog, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); },
         true},
        {"hidden before, shown after", [](HWND dialog) { ShowWindow(dialog, SW_HIDE); },
         [](HWND dialog) { ShowWindow(dialog, SW_SHOW); }, true},
        {"destroyed", nothing, [](HWND dialog) { DestroyWindow(dialog); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HWND dialog = ShownDialog(x);
        ASSERT_NE(dialog, nullptr);
        const Window window = qvui::SdlX11Window(dialog);
        c.before(dialog);
        Forget();
        XDestroyWindow(x, window);
        XSync(x, False);
        c.after(dialog);
        if (c.closes) {
            ExpectClosedByItsDestruction(dialog, "Courier");
            DestroyWindow(dialog);
        } else {
            const HWND next = ShownDialog(x);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(g_closed, std::vector<HWND>{});
            EXPECT_EQ(Lines(), std::vector<std::string>{});
            DestroyWindow(next);
        }
    }
}

// Unmapped and mapped again from another client (SDL takes it for a
// minimise and a restore): the dialog is no longer iconic, so it takes
// input again, and the X server shows the layer's pixels again, sent from
// the frame the layer holds.
TEST(SdlSmokeTest, AWindowUnmappedAndMappedIsRestoredAndShowsItsPixelsAgain) {
    ASSERT_STREQ(UiBackendName(), "sdl");
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const HWND dialog = ShownDialog(x);
    ASSERT_NE(dialog, nullptr);
    const Window window = qvui::SdlX11Window(dialog);
    XUnmapWindow(x, window);
    XSync(x, False);
    // The unmapping taken first: the dialog is minimised.
    EXPECT_TRUE(PumpFor([&] { return IsIconic(dialog) != FALSE; }));
    XMapWindow(x, window);
    XSync(x, False);
    EXPECT_TRUE(PumpFor([&] { return SameAsLayer(x, window, dialog); }));
    EXPECT_FALSE(IsIconic(dialog));
    XCloseDisplay(x);
    DestroyWindow(dialog);
}

// Run with SDL_VIDEODRIVER set (the tests qv_ui_sdl_smoke_<driver>): the
// window is still on the X display, and a program started from here still
// sees the variable.
TEST(SdlSmokeTest, TheWindowIsOnXWhateverSdlVideodriverSaysAndAChildSeesIt) {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver == nullptr) GTEST_SKIP() << "SDL_VIDEODRIVER is not set";
    ASSERT_STREQ(UiBackendName(), "sdl");
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(102), nullptr, &Report, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    Pump();
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const Window window = qvui::SdlX11Window(dialog);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(PumpFor([&] { return SameAsLayer(x, window, dialog); }));
    XCloseDisplay(x);
    DestroyWindow(dialog);
    const qvtest::ProgramRun child = qvtest::RunProgram({"sh", "-c", "printf %s \"$SDL_VIDEODRIVER\""});
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, driver);
}

// The window of a modal loop shown while a quit request waits (one that came
// between the loop's last look and its show): it stays hidden, the request
// closes it unshown (WM_CLOSE through its close box's path), and the X server
// never maps a window of the program, which a watch of the root's
// substructure sees. Without the request the same show maps it, seen by the
// same watch.
TEST(SdlSmokeTest, TheLoopWindowShownWhileAQuitRequestWaitsNeverReachesTheDisplay) {
    ASSERT_STREQ(UiBackendName(), "sdl");
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);
    // The maps the X server reported since the last look.
    const auto mapped = [&] {
        XSync(x, False);
        std::vector<Window> windows;
        while (XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == MapNotify) windows.push_back(event.xmap.window);
        }
        return windows;
    };
    struct sigaction kept[3];
    const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
    for (int i = 0; i < 3; ++i) sigaction(signals[i], nullptr, &kept[i]);
    UiCloseOnQuitRequest(nullptr);
    for (const bool request : {true, false}) {
        SCOPED_TRACE(request ? "a quit request waits" : "no quit request");
        g_closed.clear();
        EXPECT_EQ(mapped(), std::vector<Window>{});
        const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(102), nullptr, &Report, 0);
        ASSERT_NE(dialog, nullptr);
        const HWND outer = UiSetQuitRequestWindow(dialog);
        if (request) raise(SIGTERM);
        ShowWindow(dialog, SW_SHOWNORMAL);
        if (request) {
            EXPECT_FALSE(IsWindowVisible(dialog));
            ASSERT_TRUE(PumpFor([] { return !g_closed.empty(); })) << "the request did not close the window";
            EXPECT_EQ(g_closed, std::vector<HWND>{dialog});
            EXPECT_FALSE(IsWindowVisible(dialog));
            EXPECT_EQ(qvui::SdlX11Window(dialog), 0u);
            EXPECT_EQ(mapped(), std::vector<Window>{});
        } else {
            EXPECT_TRUE(IsWindowVisible(dialog));
            std::vector<Window> seen;
            EXPECT_TRUE(PumpFor([&] {
                const std::vector<Window> more = mapped();
                seen.insert(seen.end(), more.begin(), more.end());
                return !seen.empty();
            }));
            EXPECT_EQ(seen, std::vector<Window>{qvui::SdlX11Window(dialog)});
            EXPECT_TRUE(g_closed.empty());
        }
        UiSetQuitRequestWindow(outer);
        DestroyWindow(dialog);
        Pump();
        mapped();
    }
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &kept[i], nullptr);
    XCloseDisplay(x);
}

TEST(SdlSmokeTest, ABoxWhoseDisplayIsHeldAnswersWithinTheBound) {
    ASSERT_STREQ(UiBackendName(), "sdl");
    // This thread holds the display, as a thread that crashed while drawing
    // would; the crash prompt comes from another thread.
    qvui::SdlHoldLockForTest(true);
    int answer = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread prompt([&] { answer = MessageBoxA(nullptr, "Send a report?", "Crash", MB_YESNO | MB_SYSTEMMODAL); });
    prompt.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    qvui::SdlHoldLockForTest(false);
    EXPECT_EQ(answer, IDYES);  // the standard-error form's answer
    EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
