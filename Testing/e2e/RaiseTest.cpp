// A second start of the install shows the running launcher again on a real
// desktop: Xvfb under openbox, under twm and with no window manager, the
// launcher's SDL2 window at ready, first minimised by the window manager
// (with none, unmapped by another client, which the launcher takes for a
// minimise), then covered by another client's window. A second Kickoff
// shows its "already running" box; once the box is answered (its close
// box), the running launcher's window is mapped again, on top of the window
// that covered it, and its log line says what it did. Under openbox the
// window manager is asked for the focus once per restore.
//
// The same while the launcher shows a box of its own (its About box, opened
// from its system menu by keys typed with XTest, openbox's own key bindings
// left out) and while its system menu is open: the request is served at
// once, the About box staying open, and the menu closed. There the launcher
// waits on the realm's first page for the player: once ready to play, the
// space of Alt+Space would press Play, and the game would start.

#include <gtest/gtest.h>

#include "Platform/WinCompat/ui/tests/XDesktop.h"
#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XvfbDisplay.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using qvtest::ReadAll;
using samplerealm::SampleRealm;

constexpr auto kRoadTimeout = std::chrono::seconds(300);
// Generous: a window manager and the launcher on a loaded machine.
constexpr auto kWait = std::chrono::seconds(60);

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Variables set for the road's programs while the object lives, each put
// back as it was after.
class Variables {
public:
    explicit Variables(const std::vector<std::pair<std::string, std::string>>& set) {
        for (const auto& [name, value] : set) {
            const char* before = std::getenv(name.c_str());
            m_before.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~Variables() {
        for (const auto& [name, value] : m_before) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    Variables(const Variables&) = delete;
    Variables& operator=(const Variables&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_before;
};

// The _NET_ACTIVE_WINDOW requests that reach the root, from a connection of
// the test's own that listens there as a window manager's pager would.
class FocusRequests {
public:
    explicit FocusRequests(const std::string& display) : m_view(display) {
        if (!*m_view) return;
        m_request = XInternAtom(*m_view, "_NET_ACTIVE_WINDOW", False);
        XSelectInput(*m_view, m_view.Root(), SubstructureNotifyMask);
        XSync(*m_view, False);
    }
    // The requests for `window` since the last call.
    int For(Window window) {
        int count = 0;
        XSync(*m_view, False);
        while (XPending(*m_view) > 0) {
            XEvent event;
            XNextEvent(*m_view, &event);
            if (event.type == ClientMessage && event.xclient.message_type == m_request &&
                event.xclient.window == window) {
                ++count;
            }
        }
        return count;
    }

private:
    uitest::XView m_view;
    Atom m_request = 0;
};

// The road at ready on a desktop of the test's own, the launcher's window
// shown; the second start and its answered box.
class RaiseTest : public ::testing::TestWithParam<uitest::Desktop> {
protected:
    void TearDown() override {
        if (m_realm) m_realm->KillRoad();
    }

    // Xvfb, the desktop's window manager, the road up to the launcher's
    // window shown at ready. Without `signIn` the realm's first page waits
    // for the player instead: the first bank's launcher stays there, its
    // page loaded and its window shown, never ready to play.
    void StartRoad(const uitest::Desktop& desktop, bool signIn = true) {
        m_desktop = desktop;
        m_xvfb = std::make_unique<qvtest::XvfbDisplay>(
            std::vector<std::string>{"-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        ASSERT_GE(m_xvfb->Number(), 0) << "Xvfb did not start";
        m_view = std::make_unique<uitest::XView>(m_xvfb->Name());
        ASSERT_NE(**m_view, nullptr);
        m_requests = std::make_unique<FocusRequests>(m_xvfb->Name());
        std::string failure;
        m_manager = uitest::StartWindowManager(desktop, *m_view, m_folder.Path(), kWait, &failure);
        ASSERT_TRUE(desktop.manager.empty() || m_manager)
            << failure << " (./scripts/setup installs it); its output: " << ReadAll(m_folder.File("manager.log"));
        // The road's programs show their windows there through the SDL2 back
        // end; their suppressions name the caches that fontconfig, Cairo and
        // SDL's D-Bus connection keep for a process's life. The display's
        // opening is not what this test checks: on a loaded machine the X
        // server may answer the restarted launcher's opening later than the
        // layer's 5 s, so it gets a bound of a minute.
        const std::string suppressions =
            m_folder.Write("lsan.txt", "leak:libfontconfig.so\nleak:libcairo.so\nleak:libdbus-1.so\n");
        m_environment = std::make_unique<Variables>(std::vector<std::pair<std::string, std::string>>{
            {"DISPLAY", m_xvfb->Name()},
            {"QV_UI_BACKEND", "sdl"},
            {"QV_UI_DISPLAY_WAIT", "60"},
            {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" + suppressions}});
        samplerealm::Options options;
        options.folder = m_folder.Path();
        options.window = true;
        options.timeout = kRoadTimeout;
        options.signIn = signIn;
        m_bank = signIn ? "BankB" : "BankA";
        m_realm = std::make_unique<SampleRealm>(options);
        std::string error;
        ASSERT_TRUE(m_realm->Start(&error)) << error;
        // The game has run before: no automatic play, so the launcher waits
        // at ready.
        m_folder.Write("game/Bin/state.dat", "lobby");
        ASSERT_NE(m_realm->StartKickoff(), 0);
        // Ready, the first bank's launcher (which restarted from the other
        // bank) ended, and the window shown; without signIn, the page loaded.
        ASSERT_TRUE(Until(
            [&] {
                const std::vector<samplerealm::Ended>& ended = m_realm->EndedSoFar();
                m_launcher = m_view->Titled("Tamberlyn");
                const bool there =
                    signIn ? Log().find("Launching client in Windows mode") != std::string::npos &&
                                 std::any_of(ended.begin(), ended.end(),
                                             [](const samplerealm::Ended& e) { return e.name == "Gatehouse"; })
                           : Log().find("document has completed loading") != std::string::npos;
                return there && m_realm->RunningLaunchers().size() == 1 && m_launcher != 0 &&
                       m_view->MapState(m_launcher) == IsViewable;
            },
            kRoadTimeout))
            << Log();
        m_requests->For(m_launcher);
    }

    // The running launcher's log.
    std::string Log() const { return ReadAll(m_folder.File("game/PatchClient/" + m_bank + "/Gatehouse.Log.txt")); }
    bool Until(const std::function<bool()>& condition, std::chrono::milliseconds wait = kWait) {
        return qvtest::PumpUntil([&] { m_realm->Pump(); }, condition, wait);
    }

    // Minimised by the window manager (with none, unmapped by another
    // client, which the launcher takes for a minimise).
    void Minimise() {
        if (m_desktop.iconifies) {
            XIconifyWindow(**m_view, m_launcher, DefaultScreen(**m_view));
        } else {
            XUnmapWindow(**m_view, m_launcher);
        }
        XSync(**m_view, False);
        ASSERT_TRUE(Until([&] {
            return (!m_desktop.iconifies || m_view->WmState(m_launcher) == IconicState) &&
                   m_view->MapState(m_launcher) == IsUnmapped;
        }));
    }

    // A second Kickoff, its box (titled "Error") answered with its close
    // box, and the count of `line` in the log then up by one.
    void SecondStartShowsTheLauncher(const std::string& line) {
        const size_t before = Count(Log(), line);
        ASSERT_NE(m_realm->StartKickoff(), 0);
        Window box = 0;
        ASSERT_TRUE(Until(
            [&] {
                box = m_view->Titled("Error");
                return box != 0 && m_view->MapState(box) == IsViewable;
            },
            kRoadTimeout))
            << Log();
        m_view->Close(box);
        EXPECT_TRUE(Until([&] { return Count(Log(), line) == before + 1; })) << Log();
        EXPECT_TRUE(Until([&] { return m_view->MapState(m_launcher) == IsViewable; }));
        if (m_desktop.iconifies) { EXPECT_TRUE(Until([&] { return m_view->WmState(m_launcher) == NormalState; })); }
    }

    struct Row {
        const char* name;
        bool minimised;  // else covered by another client's window
        const char* line;
    };
    // For each row the launcher minimised or covered, then shown by a second
    // start (SecondStartShowsTheLauncher), `check` holding, on top of the
    // window that covered it. Under openbox the window manager is asked for
    // the focus once, a restore included.
    void ShowEachTime(const std::vector<Row>& rows, const std::function<void()>& check) {
        const bool asksTheManager = std::strcmp(m_desktop.name, "openbox") == 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            Window cover = 0;
            if (row.minimised) {
                ASSERT_NO_FATAL_FAILURE(Minimise());
            } else {
                cover = m_view->Cover(m_launcher);
                ASSERT_TRUE(Until([&] { return m_view->Stacked(cover, m_launcher); }));
            }
            m_requests->For(m_launcher);
            SecondStartShowsTheLauncher(row.line);
            check();
            if (asksTheManager) {
                EXPECT_EQ(m_requests->For(m_launcher), 1);
            }
            if (cover) {
                EXPECT_TRUE(Until([&] { return m_view->Stacked(m_launcher, cover); }));
                XDestroyWindow(**m_view, cover);
                XSync(**m_view, False);
            }
            OneLauncherRuns();
        }
    }

    // The second start's launcher ends once its box is answered, leaving
    // the first alone.
    void OneLauncherRuns() {
        EXPECT_TRUE(Until([&] { return m_realm->RunningLaunchers().size() == 1; }))
            << m_realm->RunningLaunchers().size() << " launchers run";
    }

    // The keyboard's focus on the launcher's window, as a click would put
    // it there (openbox leaves it where its fallback chose once a window
    // went).
    void FocusLauncher() {
        XSetInputFocus(**m_view, m_launcher, RevertToParent, CurrentTime);
        XSync(**m_view, False);
        ASSERT_TRUE(Until([&] { return m_view->Focused(m_launcher); }));
    }

    // The launcher's system menu opened with Alt+Space, the launcher not
    // ready to play (the space would press Play). SDL takes a window for
    // focused a moment after the X server's focus came (keys before that
    // are lost), so the keys go again until the menu shows; a second
    // Alt+Space reaching the open menu does nothing.
    void OpenSystemMenu() {
        ASSERT_NO_FATAL_FAILURE(FocusLauncher());
        bool opened = false;
        for (int attempt = 0; attempt < 6 && !opened; ++attempt) {
            Type(XK_Alt_L, {XK_space});
            opened = Until([&] { return OtherViewableWindowOfTheLauncher() != 0; }, std::chrono::seconds(10));
        }
        ASSERT_TRUE(opened) << "no system menu";
    }

    // Keys typed into the focused window through XTest, each pressed and
    // released, with `modifier` held around them (0: none).
    void Type(KeySym modifier, const std::vector<KeySym>& keys) {
        Display* display = **m_view;
        const KeyCode held = modifier ? XKeysymToKeycode(display, modifier) : 0;
        if (held) XTestFakeKeyEvent(display, held, True, CurrentTime);
        for (const KeySym key : keys) {
            const KeyCode code = XKeysymToKeycode(display, key);
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
        }
        if (held) XTestFakeKeyEvent(display, held, False, CurrentTime);
        XSync(display, False);
    }

    // A viewable window of the launcher's process other than its main one
    // (the system menu's list); 0 when there is none.
    Window OtherViewableWindowOfTheLauncher() {
        const std::vector<int> launchers = m_realm->RunningLaunchers();
        if (launchers.size() != 1) return 0;
        return m_view->Find([&](Window window) {
            return window != m_launcher && m_view->Property(window, "_NET_WM_PID", XA_CARDINAL) == launchers[0] &&
                   m_view->MapState(window) == IsViewable;
        });
    }

    uitest::Desktop m_desktop{};
    qvtest::TempDir m_folder;
    std::unique_ptr<qvtest::XvfbDisplay> m_xvfb;
    std::unique_ptr<uitest::XView> m_view;
    std::unique_ptr<FocusRequests> m_requests;
    std::unique_ptr<qvtest::BackgroundProgram> m_manager;
    std::unique_ptr<Variables> m_environment;
    std::unique_ptr<SampleRealm> m_realm;
    Window m_launcher = 0;
    std::string m_bank = "BankB";
};

TEST_P(RaiseTest, ASecondStartShowsTheMinimisedOrCoveredLauncherOnTop) {
    const uitest::Desktop& desktop = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartRoad(desktop));
    ShowEachTime(
        {
            {"minimised (by the window manager; with none, unmapped by another client)", true,
             "Another launcher asked to show this one: 1 window(s) raised, 1 of them restored from minimised; the "
             "topmost has the focus"},
            {"covered by another client's window", false,
             "Another launcher asked to show this one: 1 window(s) raised, 0 of them restored from minimised; the "
             "topmost has the focus"},
        },
        [&] { EXPECT_TRUE(Until([&] { return m_view->Focused(m_launcher); })); });
    EXPECT_FALSE(std::filesystem::exists(m_realm->Folder() + "/records/game.signalled"));
}

INSTANTIATE_TEST_SUITE_P(Desktops, RaiseTest, ::testing::ValuesIn(uitest::kDesktops),
                         [](const ::testing::TestParamInfo<uitest::Desktop>& info) {
                             return std::string(info.param.name);
                         });

// openbox without its key bindings, so that Alt+Space reaches the launcher.
std::string OpenboxWithoutKeys(const qvtest::TempDir& folder) {
    return folder.Write("openbox-rc.xml",
                        "<?xml version=\"1.0\"?>\n"
                        "<openbox_config xmlns=\"http://openbox.org/3.4/rc\"><keyboard/><mouse/></openbox_config>\n");
}

// The launcher's About box open (its system menu, Alt+Space, then the last
// item): a second start shows the minimised, then the covered launcher at
// once, the box still open. Then the same with the system menu left open:
// the raise closes it.
TEST_F(RaiseTest, ASecondStartShowsTheLauncherWhileItsAboutBoxOrSystemMenuIsOpen) {
    const uitest::Desktop openbox{"openbox", {"openbox", "--sm-disable", "--config-file", OpenboxWithoutKeys(m_folder)},
                                  true};
    ASSERT_NO_FATAL_FAILURE(StartRoad(openbox, /*signIn=*/false));
    ASSERT_NO_FATAL_FAILURE(OpenSystemMenu());
    Type(0, {XK_Up, XK_Return});
    Window about = 0;
    ASSERT_TRUE(Until([&] {
        about = m_view->Titled("About Tamberlyn");
        return about != 0 && m_view->MapState(about) == IsViewable;
    })) << "no About box";

    // Whether the launcher counts itself restored depends on whether it has
    // heard of its minimise from the desktop by the request; its window is
    // shown again either way.
    ShowEachTime(
        {
            {"minimised", true, "Another launcher asked to show this one: 2 window(s) raised, "},
            {"covered by another client's window", false,
             "Another launcher asked to show this one: 2 window(s) raised, 0 of them restored from minimised"},
        },
        [&] {
            EXPECT_EQ(m_view->MapState(about), IsViewable) << "the About box was closed";
            // The launcher's windows in front, its box on top of it.
            EXPECT_TRUE(Until([&] { return m_view->Stacked(about, m_launcher); }));
        });
    m_view->Close(about);
    ASSERT_TRUE(Until([&] { return m_view->Titled("About Tamberlyn") == 0; }));

    // The system menu open, the launcher covered: the raise closes the menu.
    ASSERT_NO_FATAL_FAILURE(OpenSystemMenu());
    const Window cover = m_view->Cover(m_launcher);
    ASSERT_TRUE(Until([&] { return m_view->Stacked(cover, m_launcher); }));
    SecondStartShowsTheLauncher(
        "Another launcher asked to show this one: 1 window(s) raised, 0 of them restored from minimised");
    EXPECT_TRUE(Until([&] { return OtherViewableWindowOfTheLauncher() == 0; })) << "the menu stayed open";
    EXPECT_TRUE(Until([&] { return m_view->Stacked(m_launcher, cover); }));
    XDestroyWindow(**m_view, cover);
    XSync(**m_view, False);
    OneLauncherRuns();
}

}  // namespace
