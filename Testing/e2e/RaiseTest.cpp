// A second start of the install shows the running launcher again on a real
// desktop: Xvfb under openbox, under twm and with no window manager, the
// launcher's SDL2 window at ready, first minimised by the window manager
// (with none, unmapped by another client, which the launcher takes for a
// minimise), then covered by another client's window. A second Kickoff shows its "already running" box; once the box is
// answered (its close box), the running launcher's window is mapped again,
// on top of the window that covered it, and its log line says what it did.

#include <gtest/gtest.h>

#include "Platform/WinCompat/ui/tests/XDesktop.h"
#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XvfbDisplay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

class RaiseTest : public ::testing::TestWithParam<uitest::Desktop> {};

TEST_P(RaiseTest, ASecondStartShowsTheMinimisedOrCoveredLauncherOnTop) {
    const uitest::Desktop& desktop = GetParam();
    const qvtest::XvfbDisplay xvfb({"-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_GE(xvfb.Number(), 0) << "Xvfb did not start";
    const uitest::XView view(xvfb.Name());
    ASSERT_NE(*view, nullptr);
    const qvtest::TempDir folder;
    std::string failure;
    const auto manager = uitest::StartWindowManager(desktop, view, folder.Path(), kWait, &failure);
    ASSERT_TRUE(desktop.manager.empty() || manager)
        << failure << " (./scripts/setup installs it); its output: " << ReadAll(folder.File("manager.log"));
    // The road's programs show their windows there through the SDL2 back
    // end; their suppressions name the caches that fontconfig, Cairo and
    // SDL's D-Bus connection keep for a process's life.
    const std::string suppressions =
        folder.Write("lsan.txt", "leak:libfontconfig.so\nleak:libcairo.so\nleak:libdbus-1.so\n");
    const Variables environment({{"DISPLAY", xvfb.Name()},
                                 {"QV_UI_BACKEND", "sdl"},
                                 {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" + suppressions}});
    samplerealm::Options options;
    options.folder = folder.Path();
    options.window = true;
    options.timeout = kRoadTimeout;
    SampleRealm realm(options);
    std::string error;
    ASSERT_TRUE(realm.Start(&error)) << error;
    // The game has run before: no automatic play, so the launcher waits at
    // ready.
    folder.Write("game/Bin/state.dat", "lobby");
    ASSERT_NE(realm.StartKickoff(), 0);
    const auto log = [&] { return ReadAll(folder.File("game/PatchClient/BankB/Gatehouse.Log.txt")); };
    const auto pump = [&] { realm.Pump(); };
    // Ready, the first bank's launcher (which restarted from the other bank)
    // ended, and the window shown.
    Window launcher = 0;
    ASSERT_TRUE(qvtest::PumpUntil(
        pump,
        [&] {
            const std::vector<samplerealm::Ended>& ended = realm.EndedSoFar();
            launcher = view.Titled("Tamberlyn");
            return log().find("Patch completed.") != std::string::npos && realm.RunningLaunchers().size() == 1 &&
                   std::any_of(ended.begin(), ended.end(),
                               [](const samplerealm::Ended& e) { return e.name == "Gatehouse"; }) &&
                   launcher != 0 && view.MapState(launcher) == IsViewable;
        },
        kRoadTimeout))
        << log();

    const struct {
        const char* name;
        bool minimised;  // else covered
        const char* line;
    } rows[] = {
        {"minimised (by the window manager; with none, unmapped by another client)", true,
         "Another launcher asked to show this one: 1 window(s) raised, 1 of them restored from minimised; the topmost "
         "has the focus"},
        {"covered by another client's window", false,
         "Another launcher asked to show this one: 1 window(s) raised, 0 of them restored from minimised; the topmost "
         "has the focus"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Window cover = 0;
        if (row.minimised) {
            if (desktop.iconifies) {
                XIconifyWindow(*view, launcher, DefaultScreen(*view));
            } else {
                XUnmapWindow(*view, launcher);
            }
            XSync(*view, False);
            ASSERT_TRUE(qvtest::PumpUntil(
                pump,
                [&] {
                    return (!desktop.iconifies || view.WmState(launcher) == IconicState) &&
                           view.MapState(launcher) == IsUnmapped;
                },
                kWait));
        } else {
            cover = view.Cover(launcher);
            ASSERT_TRUE(qvtest::PumpUntil(pump, [&] { return view.Stacked(cover, launcher); }, kWait));
        }
        const size_t before = Count(log(), row.line);
        // The second start's box, titled "Error", answered with its close box.
        const int second = realm.StartKickoff();
        ASSERT_NE(second, 0);
        Window box = 0;
        ASSERT_TRUE(qvtest::PumpUntil(
            pump,
            [&] {
                box = view.Titled("Error");
                return box != 0 && view.MapState(box) == IsViewable;
            },
            kRoadTimeout))
            << log();
        view.Close(box);
        EXPECT_TRUE(qvtest::PumpUntil(pump, [&] { return Count(log(), row.line) == before + 1; }, kWait)) << log();
        EXPECT_TRUE(qvtest::PumpUntil(pump, [&] { return view.MapState(launcher) == IsViewable; }, kWait));
        if (desktop.iconifies) {
            EXPECT_TRUE(qvtest::PumpUntil(pump, [&] { return view.WmState(launcher) == NormalState; }, kWait));
        }
        EXPECT_TRUE(qvtest::PumpUntil(pump, [&] { return view.Focused(launcher); }, kWait));
        if (cover) {
            EXPECT_TRUE(qvtest::PumpUntil(pump, [&] { return view.Stacked(launcher, cover); }, kWait));
            XDestroyWindow(*view, cover);
            XSync(*view, False);
        }
        // The second start's launcher ends once its box is answered,
        // leaving the first alone.
        EXPECT_TRUE(qvtest::PumpUntil(pump, [&] { return realm.RunningLaunchers().size() == 1; }, kWait))
            << realm.RunningLaunchers().size() << " launchers run";
    }
    EXPECT_FALSE(std::filesystem::exists(realm.Folder() + "/records/game.signalled"));
    realm.KillRoad();
}

INSTANTIATE_TEST_SUITE_P(Desktops, RaiseTest, ::testing::ValuesIn(uitest::kDesktops),
                         [](const ::testing::TestParamInfo<uitest::Desktop>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
