// What the program asks of its window reaches the desktop: on an Xvfb of the
// test's own, under openbox, under twm and with no window manager, the
// report dialog of qv_ui_desktop_program (the SDL2 back end) is restored,
// brought to the front and minimised by the program, and the test reads
// from the X server what became of its X window: its WM_STATE, its map
// state, the stacking order of the root's children, the focus, its pixels.

// GoogleTest before Xlib, whose macros (None, Bool) would clash with it.
#include <gtest/gtest.h>

#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Platform/WinCompat/ui/tests/XDesktop.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Generous: a window manager and the program on a loaded machine.
constexpr std::chrono::milliseconds kWait{60000};

using uitest::Desktop;
using uitest::Environment;
using qvtest::ReadAll;
using uitest::XView;

// The program's leak checker (in the sanitizer builds) keeps its list of
// the suppressions it used off standard error, which the tests read.
std::string LeakOptions() {
    const char* options = std::getenv("LSAN_OPTIONS");
    return std::string("LSAN_OPTIONS=") + (options && *options ? std::string(options) + ":" : "") +
           "print_suppressions=0";
}

// The program on the display, driven through its pipe.
class DesktopProgram {
public:
    DesktopProgram(const qvtest::TempDir& folder, const std::string& display)
        : m_pipe(folder.File("requests")), m_output(folder.File("output")), m_errors(folder.File("errors")) {
        if (mkfifo(m_pipe.c_str(), 0600) != 0) return;
        m_program = std::make_unique<qvtest::BackgroundProgram>(
            std::vector<std::string>{QV_UI_DESKTOP_PROGRAM, m_pipe},
            Environment({"DISPLAY=" + display, "QV_UI_BACKEND=sdl", LeakOptions()}), m_output, m_errors);
        // The pipe opens for writing once the program reads it.
        qvtest::WaitFor(
            [&] {
                m_fd = open(m_pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return m_fd >= 0 || m_program->Ended();
            },
            kWait);
    }
    ~DesktopProgram() {
        if (m_fd >= 0) close(m_fd);
        if (m_program) m_program->Ended(kWait);
    }
    // The X window the program said it shows; 0 before it says so.
    Window XWindow() const {
        const std::string output = ReadAll(m_output);
        const size_t at = output.find("window ");
        return at == std::string::npos ? 0 : std::strtoul(output.c_str() + at + 7, nullptr, 10);
    }
    // Sends a request and waits for its answer ("" when none came).
    std::string Ask(const std::string& request) {
        if (m_fd < 0) return "";
        const std::string line = request + "\n";
        if (write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        ++m_asked;
        std::string answer;
        qvtest::WaitFor(
            [&] {
                std::vector<std::string> lines;
                std::stringstream output(ReadAll(m_output));
                for (std::string l; std::getline(output, l);) lines.push_back(l);
                if (lines.size() < m_asked + 1) return false;
                answer = lines[m_asked];
                return true;
            },
            kWait);
        return answer;
    }
    // Asks, and prints how long the answer took (the figures the guide gives).
    std::string AskTimed(const std::string& request, const char* where) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = Ask(request);
        std::printf("%s under %s: answered in %.0f ms\n", request.c_str(), where,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::fflush(stdout);
        return answer;
    }
    std::string Errors() const { return ReadAll(m_errors); }
    bool Ended(std::chrono::milliseconds wait) { return !m_program || m_program->Ended(wait); }

private:
    std::string m_pipe, m_output, m_errors;
    std::unique_ptr<qvtest::BackgroundProgram> m_program;
    int m_fd = -1;
    size_t m_asked = 0;
};

class DesktopTest : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        ASSERT_GE(m_xvfb.Number(), 0) << "no Xvfb came up";
        m_view = std::make_unique<XView>(m_xvfb.Name());
        ASSERT_NE(**m_view, nullptr);
        std::string failure;
        m_manager = uitest::StartWindowManager(GetParam(), *m_view, m_folder.Path(), kWait, &failure);
        ASSERT_TRUE(GetParam().manager.empty() || m_manager)
            << failure << " (./scripts/setup installs it); its output: " << ReadAll(m_folder.File("manager.log"));
        m_program = std::make_unique<DesktopProgram>(m_folder, m_xvfb.Name());
        ASSERT_TRUE(qvtest::WaitFor([&] { return m_program->XWindow() != 0; }, kWait)) << m_program->Errors();
        m_window = m_program->XWindow();
        ASSERT_TRUE(qvtest::WaitFor([&] { return m_view->MapState(m_window) == IsViewable; }, kWait));
    }
    void TearDown() override {
        m_program.reset();
        m_view.reset();
        if (m_manager) m_manager->Stop();
    }

    // The X server shows the window's frame as the program holds it.
    // The frame is asked anew at each look: the window's content may still
    // change (its activation after a restore repaints it), and the server
    // must come to show the frame the program holds then.
    ::testing::AssertionResult ShowsItsFrame() {
        const std::string png = m_folder.File("frame.png");
        std::vector<uint32_t> pixels;
        int width = 0, height = 0;
        ::testing::AssertionResult last = ::testing::AssertionFailure() << "the window is not viewable";
        qvtest::WaitFor(
            [&] {
                if (m_program->Ask("frame " + png) != "frame 1") {
                    last = ::testing::AssertionFailure() << "no frame written";
                    return false;
                }
                if (!m_view->Pixels(m_window, &pixels, &width, &height)) return false;
                last = uitest::PixelsMatchPng(pixels, width, height, png, uitest::Tolerance{0, 0.0});
                return static_cast<bool>(last);
            },
            kWait);
        return last;
    }

    qvtest::TempDir m_folder;
    qvtest::XvfbDisplay m_xvfb{{"-nolisten", "tcp"}};
    std::unique_ptr<qvtest::BackgroundProgram> m_manager;
    std::unique_ptr<XView> m_view;
    std::unique_ptr<DesktopProgram> m_program;
    Window m_window = 0;
};

// Covered by another client's window, the program's SetForegroundWindow
// puts its window above that one, with the focus, and says it got it.
TEST_P(DesktopTest, ForegroundPutsTheCoveredWindowOnTopWithTheFocus) {
    const Window cover = m_view->Cover(m_window);
    ASSERT_TRUE(qvtest::WaitFor([&] { return m_view->Stacked(cover, m_window); }, kWait));
    EXPECT_EQ(m_program->AskTimed("foreground", GetParam().name), "foreground 1");
    EXPECT_TRUE(qvtest::WaitFor([&] { return m_view->Stacked(m_window, cover); }, kWait));
    EXPECT_TRUE(qvtest::WaitFor([&] { return m_view->Focused(m_window); }, kWait));
}

// Minimised by the window manager (as `xdotool windowminimize` asks it;
// with none, unmapped by another client, which the program takes for a
// minimise), the program's restore maps its window again: WM_STATE Normal,
// and the server shows the program's frame, pixel for pixel.
TEST_P(DesktopTest, RestoreShowsTheMinimisedWindowAgainWithItsFrame) {
    if (GetParam().iconifies) {
        XIconifyWindow(**m_view, m_window, DefaultScreen(**m_view));
        XSync(**m_view, False);
        ASSERT_TRUE(qvtest::WaitFor([&] { return m_view->WmState(m_window) == IconicState; }, kWait));
    } else {
        XUnmapWindow(**m_view, m_window);
        XSync(**m_view, False);
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return m_program->Ask("state") == "state iconic=1"; }, kWait));
    EXPECT_EQ(m_view->MapState(m_window), IsUnmapped);
    EXPECT_EQ(m_program->AskTimed("restore", GetParam().name), "restore iconic=0");
    EXPECT_TRUE(qvtest::WaitFor([&] { return m_view->MapState(m_window) == IsViewable; }, kWait));
    if (GetParam().iconifies) {
        EXPECT_TRUE(qvtest::WaitFor([&] { return m_view->WmState(m_window) == NormalState; }, kWait));
    }
    EXPECT_TRUE(ShowsItsFrame());
    // SDL's own restore event, which follows, leaves it restored.
    EXPECT_EQ(m_program->Ask("state"), "state iconic=0");
}

// The program's own minimise (its system menu's Minimize) iconifies the X
// window; with no window manager the window stays as it is, and so does
// the program's state, with one line in the log.
TEST_P(DesktopTest, TheProgramsMinimiseIconifiesTheWindow) {
    if (GetParam().iconifies) {
        EXPECT_EQ(m_program->Ask("minimize"), "minimize iconic=1");
        EXPECT_TRUE(qvtest::WaitFor([&] { return m_view->WmState(m_window) == IconicState; }, kWait));
        EXPECT_TRUE(qvtest::WaitFor([&] { return m_view->MapState(m_window) == IsUnmapped; }, kWait));
        EXPECT_EQ(m_program->Ask("state"), "state iconic=1");
        EXPECT_EQ(m_program->Errors(), "");
    } else {
        EXPECT_EQ(m_program->Ask("minimize"), "minimize iconic=0");
        EXPECT_EQ(m_view->MapState(m_window), IsViewable);
        EXPECT_EQ(m_program->Errors(),
                  "Window layer: no window manager runs on the display, so nothing can minimise the window "
                  "'Courier'; it stays as it is\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopTest, ::testing::ValuesIn(uitest::kDesktops),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

}  // namespace

// Under openbox, another client destroys the dialog's X window on its
// MapNotify, once openbox reparented it into its frame: SDL, reading the
// window's events that came before its DestroyNotify, asks about the window
// and the frame, which went with it. Those refusals are the destroyed
// window's: standard error holds only the line that says it was destroyed.
TEST(DesktopDestroyedTest, AWindowDestroyedOnItsMapUnderOpenboxLogsOnlyItsDestruction) {
    const qvtest::TempDir folder;
    const qvtest::XvfbDisplay xvfb({"-nolisten", "tcp"});
    ASSERT_GE(xvfb.Number(), 0) << "no Xvfb came up";
    const XView view(xvfb.Name());
    ASSERT_NE(*view, nullptr);
    std::string failure;
    const auto manager = uitest::StartWindowManager(uitest::kDesktops[0], view, folder.Path(), kWait, &failure);
    ASSERT_NE(manager, nullptr) << failure << "; its output: " << ReadAll(folder.File("manager.log"));
    // Watches the root's new children (SDL makes its windows there), then
    // each one's own map.
    XSelectInput(*view, view.Root(), SubstructureNotifyMask);
    XSync(*view, False);
    DesktopProgram program(folder, xvfb.Name());
    Window destroyed = 0;
    std::vector<Window> watched;
    // A watched window shown in its frame: one whose map (or its frame's)
    // came before the selection took is found so, not by an event.
    const auto shownInAFrame = [&] {
        for (const Window window : watched) {
            if (view.MapState(window) == IsViewable && view.TopLevel(window) != window) return window;
        }
        return Window{0};
    };
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!destroyed && std::chrono::steady_clock::now() < until) {
        if (!XPending(*view)) {
            destroyed = shownInAFrame();
            if (!destroyed) qvtest::WaitFor([&] { return XPending(*view) > 0; }, std::chrono::milliseconds(100));
        } else {
            XEvent event;
            XNextEvent(*view, &event);
            if (event.type == CreateNotify && event.xcreatewindow.parent == view.Root() &&
                !event.xcreatewindow.override_redirect) {
                XSelectInput(*view, event.xcreatewindow.window, StructureNotifyMask);
                XSync(*view, False);
                watched.push_back(event.xcreatewindow.window);
                destroyed = shownInAFrame();
            } else if (event.type == MapNotify && event.xmap.window == event.xmap.event &&
                       view.TopLevel(event.xmap.window) != event.xmap.window) {
                destroyed = event.xmap.window;
            }
        }
        if (destroyed) {
            XDestroyWindow(*view, destroyed);
            XSync(*view, False);
        }
    }
    if (!destroyed) {
        std::ostringstream seen;
        for (const Window window : watched) {
            seen << " " << window << " (map state " << view.MapState(window) << ", "
                 << (view.TopLevel(window) != window ? "in a frame" : "no frame") << ")";
        }
        FAIL() << "the program's window was never mapped in a frame; the root's new windows:"
               << (watched.empty() ? " none" : seen.str()) << "; the program "
               << (program.Ended(std::chrono::milliseconds(0)) ? "ended" : "runs")
               << ", its standard error: " << program.Errors();
    }
    EXPECT_TRUE(program.Ended(kWait));
    EXPECT_EQ(program.Errors(),
              "Window layer: the window 'Courier' was destroyed by another X client; the program closes it\n");
}

// A window manager that speaks EWMH and refuses every request but a map: no
// raise, no focus (_NET_ACTIVE_WINDOW is ignored), as one that keeps the
// focus from a program the player did not click. It may drop its first
// `dropped` map requests (all of them with kAllMaps), as one still starting
// does. A thread of its own reads its connection; the destructor stops it.
class RefusingWindowManager {
public:
    static constexpr int kAllMaps = -1;
    explicit RefusingWindowManager(const std::string& display, int dropped = 0)
        : m_display(XOpenDisplay(display.c_str())), m_dropped(dropped) {
        if (!m_display) return;
        const Window root = DefaultRootWindow(m_display);
        XSelectInput(m_display, root, SubstructureRedirectMask | SubstructureNotifyMask);
        const Window check = XCreateSimpleWindow(m_display, root, -10, -10, 1, 1, 0, 0, 0);
        const Atom supportingCheck = XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False);
        for (const Window on : {root, check}) {
            XChangeProperty(m_display, on, supportingCheck, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&check), 1);
        }
        const Atom supported[] = {XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False)};
        XChangeProperty(m_display, root, XInternAtom(m_display, "_NET_SUPPORTED", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(supported), 1);
        XSync(m_display, False);
        m_stop = eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { Run(); });
    }
    ~RefusingWindowManager() {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            if (write(m_stop, &one, sizeof one) == sizeof one) m_thread.join();
        }
        if (m_stop >= 0) close(m_stop);
        if (m_display) XCloseDisplay(m_display);
    }
    RefusingWindowManager(const RefusingWindowManager&) = delete;
    RefusingWindowManager& operator=(const RefusingWindowManager&) = delete;

private:
    void Run() {
        const Atom wmState = XInternAtom(m_display, "WM_STATE", False);
        for (;;) {
            while (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == MapRequest && m_dropped != 0) {
                    if (m_dropped > 0) --m_dropped;
                } else if (event.type == MapRequest) {
                    const long normal[] = {NormalState, 0};
                    XChangeProperty(m_display, event.xmaprequest.window, wmState, wmState, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(normal), 2);
                    XMapWindow(m_display, event.xmaprequest.window);
                } else if (event.type == ConfigureRequest) {
                    // Its place and size, never its stacking.
                    XWindowChanges changes{};
                    changes.x = event.xconfigurerequest.x;
                    changes.y = event.xconfigurerequest.y;
                    changes.width = event.xconfigurerequest.width;
                    changes.height = event.xconfigurerequest.height;
                    XConfigureWindow(m_display, event.xconfigurerequest.window,
                                     event.xconfigurerequest.value_mask & (CWX | CWY | CWWidth | CWHeight), &changes);
                }
            }
            XFlush(m_display);
            pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
        }
    }

    Display* m_display;
    int m_dropped;
    int m_stop = -1;
    std::thread m_thread;
};

// Under a window manager that refuses the focus and the raise, the
// program's SetForegroundWindow says so (FALSE, within the layer's bound),
// and the window is marked as demanding attention (ICCCM's urgency hint).
TEST(DesktopRefusedTest, ForegroundRefusedMarksTheWindowAsDemandingAttention) {
    const qvtest::TempDir folder;
    const qvtest::XvfbDisplay xvfb({"-nolisten", "tcp"});
    ASSERT_GE(xvfb.Number(), 0) << "no Xvfb came up";
    const XView view(xvfb.Name());
    ASSERT_NE(*view, nullptr);
    const RefusingWindowManager manager(xvfb.Name());
    ASSERT_TRUE(qvtest::WaitFor([&] { return view.ManagerRuns(true); }, kWait));
    DesktopProgram program(folder, xvfb.Name());
    ASSERT_TRUE(qvtest::WaitFor([&] { return program.XWindow() != 0; }, kWait)) << program.Errors();
    const Window window = program.XWindow();
    ASSERT_TRUE(qvtest::WaitFor([&] { return view.MapState(window) == IsViewable; }, kWait));
    const Window cover = view.Cover(window);
    ASSERT_TRUE(qvtest::WaitFor([&] { return view.Stacked(cover, window); }, kWait));
    const auto urgent = [&] {
        XWMHints* hints = XGetWMHints(*view, window);
        const bool set = hints && (hints->flags & XUrgencyHint);
        if (hints) XFree(hints);
        return set;
    };
    ASSERT_FALSE(urgent());
    EXPECT_EQ(program.AskTimed("foreground", "a refusing window manager"), "foreground 0");
    EXPECT_TRUE(qvtest::WaitFor(urgent, kWait));
    EXPECT_FALSE(view.Focused(window));
    EXPECT_TRUE(view.Stacked(cover, window));
}


// A map request the window manager dropped (one still starting drops some)
// is asked again, once, within the layer's bound, and the log says whether
// that showed the window; one it never serves leaves the window unmapped
// and the program running.
TEST(DesktopDroppedMapTest, AMapRequestNotServedIsAskedAgainOnceAndLogged) {
    const struct {
        const char* name;
        int dropped;
        int mapState;
        const char* line;
    } rows[] = {
        {"the first request dropped", 1, IsViewable,
         "Window layer: the window manager had not shown the window 'Courier' 1000 ms after it was asked to; asked "
         "again, it shows it\n"},
        {"every request dropped", RefusingWindowManager::kAllMaps, IsUnmapped,
         "Window layer: the window manager had not shown the window 'Courier' 1000 ms after it was asked to; asked "
         "again, it still does not, and the window is left to it\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const qvtest::TempDir folder;
        const qvtest::XvfbDisplay xvfb({"-nolisten", "tcp"});
        ASSERT_GE(xvfb.Number(), 0) << "no Xvfb came up";
        const XView view(xvfb.Name());
        ASSERT_NE(*view, nullptr);
        const RefusingWindowManager manager(xvfb.Name(), row.dropped);
        ASSERT_TRUE(qvtest::WaitFor([&] { return view.ManagerRuns(true); }, kWait));
        DesktopProgram program(folder, xvfb.Name());
        // The program says its window once its show has returned, the
        // second request and its line included.
        ASSERT_TRUE(qvtest::WaitFor([&] { return program.XWindow() != 0; }, kWait)) << program.Errors();
        const Window window = program.XWindow();
        EXPECT_EQ(program.Errors(), row.line);
        EXPECT_EQ(view.MapState(window), row.mapState);
        EXPECT_FALSE(program.Ended(std::chrono::milliseconds(0)));
    }
}
