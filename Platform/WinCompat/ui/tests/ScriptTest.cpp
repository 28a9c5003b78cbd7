#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

TEST(ScriptTest, StepsRunOnePerIdleMoment) {
    char folder[] = "/tmp/qv_ui_script_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string script = std::string(folder) + "/steps";
    const std::string png = std::string(folder) + "/window.png";
    std::ofstream(script) << "# a login, typed\n"
                             "wait Scripted\n"
                             "click 20 10\n"
                             "type hello\n"
                             "key Shift+Home\n"
                             "key Ctrl+X\n"
                             "type bye\n"
                             "png " << png << "\n"
                             "close\n";
    uitest::RegisterRecordingClass(L"Recording");
    UiSetScript(script.c_str());
    // The window comes later than the script: its first step waits for it.
    uitest::PumpMessages();
    const HWND top = CreateWindowExW(0, L"Recording", L"Scripted", WS_POPUP | WS_VISIBLE, 10, 10, 200, 40, nullptr,
                                     nullptr, nullptr, nullptr);
    const HWND field = CreateWindowExW(0, L"Edit", nullptr, WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 5, 5, 150, 22, top,
                                       nullptr, nullptr, nullptr);
    bool closed = false;
    uitest::Recorder::Get().handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
        if (hwnd == top && message == WM_SYSCOMMAND && wParam == SC_CLOSE) {
            closed = true;
            *result = 0;
            return true;
        }
        return false;
    };
    EXPECT_TRUE(qvtest::PumpUntil([] { uitest::PumpMessages(); }, [&] { return closed; }));
    wchar_t text[32] = {};
    GetWindowTextW(field, text, 32);
    EXPECT_EQ(std::wstring(text), L"bye");
    EXPECT_EQ(UiGetClipboardText(), L"hello");
    cairo_surface_t* written = cairo_image_surface_create_from_png(png.c_str());
    EXPECT_EQ(cairo_surface_status(written), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(written), 200);
    cairo_surface_destroy(written);
    UiSetScript(nullptr);
    uitest::Recorder::Get().Clear();
    DestroyWindow(top);
    unlink(png.c_str());
    unlink(script.c_str());
    rmdir(folder);
}

}  // namespace
