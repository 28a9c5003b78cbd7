// One SendMessageW to a framework window (map look-up under the lock, the
// current message saved and restored, the routing) beside the same message
// to a plain window whose procedure is a switch.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "DialogFramework/WinApp.h"
#include "DialogFramework/Wnd.h"
#include "Platform/WinCompat/ui/WinUser.h"

Casement::CWinApp g_benchApp;

namespace {

constexpr UINT kMessage = WM_USER + 7;

LRESULT SwitchProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kMessage:
        return static_cast<LRESULT>(wParam + 1);
    case WM_USER + 8:
        return 2;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// Handles the message in its WndProc after the framework's routing declined
// nothing: it answers from WndProcDefault's path like a mapped handler would.
class BenchWnd : public Casement::CWnd {
public:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        LRESULT result = 0;
        if (OnWndMsg(message, wParam, lParam, &result)) return result;
        if (message == kMessage) return static_cast<LRESULT>(wParam + 1);
        return WndProcDefault(message, wParam, lParam);
    }
};

void SendToPlainWindow(benchmark::State& state)
{
    setenv("QV_UI_BACKEND", "headless", 0);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &SwitchProc;
    wc.hInstance = Casement::GetApp()->GetInstanceHandle();
    wc.lpszClassName = L"BenchPlain";
    RegisterClassW(&wc);
    const HWND hwnd = CreateWindowExW(0, L"BenchPlain", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                      wc.hInstance, nullptr);
    WPARAM i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(hwnd, kMessage, i++, 0));
    DestroyWindow(hwnd);
}
BENCHMARK(SendToPlainWindow);

void SendToFrameworkWindow(benchmark::State& state)
{
    setenv("QV_UI_BACKEND", "headless", 0);
    BenchWnd wnd;
    wnd.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    WPARAM i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(wnd.GetHwnd(), kMessage, i++, 0));
}
BENCHMARK(SendToFrameworkWindow);

}  // namespace
