// The window back end a realm gives its launchers, from the caller's
// QV_UI_BACKEND and DISPLAY.

#include "Testing/SampleRealm/SampleRealm.h"

#include <gtest/gtest.h>

namespace samplerealm {
namespace {

// The stand-in interface always runs headless; the real window keeps the
// caller's back end, and without one shows on DISPLAY (the launcher's own
// choice, the variable left unset) when that names a display.
TEST(SampleRealmTest, LauncherBackendTable) {
    struct Case {
        bool window;
        const char* backend;  // the caller's QV_UI_BACKEND; null: unset
        const char* display;  // the caller's DISPLAY; null: unset
        const char* given;    // "": left unset
    };
    const Case cases[] = {
        {false, nullptr, ":0", "headless"},
        {false, "sdl", ":0", "headless"},
        {true, nullptr, ":0", ""},
        {true, nullptr, "localhost:10.0", ""},
        {true, nullptr, nullptr, "headless"},
        {true, nullptr, "", "headless"},
        {true, "headless", ":0", "headless"},
        {true, "sdl", nullptr, "sdl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window ? "window" : "stand-in") + ", QV_UI_BACKEND " +
                     (c.backend ? c.backend : "unset") + ", DISPLAY " + (c.display ? c.display : "unset"));
        EXPECT_EQ(LauncherBackend(c.window, c.backend, c.display), c.given);
    }
}

}  // namespace
}  // namespace samplerealm
