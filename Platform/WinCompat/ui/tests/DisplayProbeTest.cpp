#include "Platform/WinCompat/ui/DisplayProbe.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/UnopenedDisplay.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using qvui::DisplayAnswer;

enum class Quit { kNone, kBefore, kOnceConnected };

// The opening of a display ends within its bound whatever the display does,
// and at once on a quit request, before or during the wait; one that came
// before makes no connection at all.
TEST(DisplayProbeTest, EndsWithinItsBoundOrAtAQuitRequest) {
    constexpr int kHangGuard = 60000;
    const struct {
        const char* name;
        bool stalled;  // else a display no server answers
        int boundMs;
        Quit quit;
        DisplayAnswer answer;
        std::string reason;
    } cases[] = {
        {"no server", false, kHangGuard, Quit::kNone, DisplayAnswer::kNotOpened,
         "no X server accepted the connection"},
        {"a server that never answers", true, 300, Quit::kNone, DisplayAnswer::kNotOpened,
         "the X server did not answer within 300 ms"},
        {"a quit request while it waits", true, kHangGuard, Quit::kOnceConnected, DisplayAnswer::kQuitRequested, ""},
        {"a quit request before", true, kHangGuard, Quit::kBefore, DisplayAnswer::kQuitRequested, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::StalledDisplay stalled;
        ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
        const std::string display = c.stalled ? stalled.Name() : qvtest::UnopenedDisplay();
        ASSERT_FALSE(display.empty()) << "no free display number";
        if (c.quit != Quit::kNone) UiCloseOnQuitRequest(nullptr);
        if (c.quit == Quit::kBefore) {
            ASSERT_EQ(raise(SIGTERM), 0);
        }
        std::thread asker;
        if (c.quit == Quit::kOnceConnected) {
            asker = std::thread([&] {
                if (stalled.WaitForClient(std::chrono::milliseconds(kHangGuard))) raise(SIGTERM);
            });
        }
        std::string reason;
        EXPECT_EQ(qvui::ProbeDisplay(display, c.boundMs, &reason), c.answer);
        EXPECT_EQ(reason, c.reason);
        if (asker.joinable()) asker.join();
        if (c.quit == Quit::kBefore) {
            EXPECT_FALSE(stalled.WaitForClient(std::chrono::milliseconds(0))) << "a connection after the request";
        }
        if (c.quit != Quit::kNone) {
            EXPECT_TRUE(UiTakeQuitRequest());
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
        }
    }
}

}  // namespace
