// What the program asks of its window reaches the desktop: on an Xvfb of the
// test's own, under openbox, under twm and with no window manager, the
// report dialog of qv_ui_desktop_program (the SDL2 back end) is restored,
// brought to the front and minimised by the program, and the test reads
// from the X server what became of its X window: its WM_STATE, its map
// state, the stacking order of the root's children, the focus, its pixels.

// GoogleTest before Xlib, whose macros (None, Bool) would clash with it.
#include <gtest/gtest.h>

#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XvfbDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Generous: a window manager and the program on a loaded machine.
constexpr std::chrono::milliseconds kWait{60000};

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's environment with `set` ("NAME=value") in place of the
// variables of the same names.
std::vector<std::string> Environment(const std::vector<std::string>& set) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        bool replaced = false;
        for (const std::string& own : set) {
            replaced = replaced || entry.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0;
        }
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), set.begin(), set.end());
    return environment;
}

struct Desktop {
    const char* name;
    std::vector<std::string> manager;  // its command; empty for none
    bool iconifies;                    // a window manager that minimises
};

void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

const Desktop kDesktops[] = {
    {"openbox", {"openbox", "--sm-disable"}, true},
    {"twm", {"twm"}, true},
    {"none", {}, false},
};

// The X server's view of windows, from a connection of the test's own.
class XView {
public:
    explicit XView(const std::string& name) : m_display(XOpenDisplay(name.c_str())) {
        if (m_display) XSetErrorHandler(&IgnoreErrors);
    }
    ~XView() {
        if (m_display) XCloseDisplay(m_display);
    }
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

private:
    Display* m_display;
};

// The program on the display, driven through its pipe.
class DesktopProgram {
public:
    DesktopProgram(const qvtest::TempDir& folder, const std::string& display)
        : m_pipe(folder.File("requests")), m_output(folder.File("output")), m_errors(folder.File("errors")) {
        if (mkfifo(m_pipe.c_str(), 0600) != 0) return;
        m_program = std::make_unique<qvtest::BackgroundProgram>(
            std::vector<std::string>{QV_UI_DESKTOP_PROGRAM, m_pipe},
            Environment({"DISPLAY=" + display, "QV_UI_BACKEND=sdl"}), m_output, m_errors);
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
    std::string Errors() const { return ReadAll(m_errors); }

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
        if (!GetParam().manager.empty()) {
            m_manager = std::make_unique<qvtest::BackgroundProgram>(
                GetParam().manager, Environment({"DISPLAY=" + m_xvfb.Name(), "HOME=" + m_folder.Path()}),
                m_folder.File("manager.log"), m_folder.File("manager.log"));
            ASSERT_NE(m_manager->Pid(), 0) << GetParam().name << " did not start (./scripts/setup installs it)";
        }
        m_view = std::make_unique<XView>(m_xvfb.Name());
        ASSERT_NE(**m_view, nullptr);
        const bool ewmh = std::string(GetParam().name) == "openbox";
        ASSERT_TRUE(qvtest::WaitFor([&] { return GetParam().manager.empty() || m_view->ManagerRuns(ewmh); }, kWait))
            << ReadAll(m_folder.File("manager.log"));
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
    ::testing::AssertionResult ShowsItsFrame() {
        const std::string png = m_folder.File("frame.png");
        if (m_program->Ask("frame " + png) != "frame 1") return ::testing::AssertionFailure() << "no frame written";
        std::vector<uint32_t> pixels;
        int width = 0, height = 0;
        ::testing::AssertionResult last = ::testing::AssertionFailure() << "the window is not viewable";
        qvtest::WaitFor(
            [&] {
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
    EXPECT_EQ(m_program->Ask("foreground"), "foreground 1");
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
    EXPECT_EQ(m_program->Ask("restore"), "restore iconic=0");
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

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopTest, ::testing::ValuesIn(kDesktops),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

}  // namespace
