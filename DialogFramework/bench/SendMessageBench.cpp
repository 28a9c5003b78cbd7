// One SendMessageW to a framework window (map look-up under the lock, the
// current message saved and restored, the routing) beside the same message
// to a plain window whose procedure is a switch.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "DialogFramework/Dialog.h"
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

// ---- One idle round ------------------------------------------------------------------

namespace {

// A dialog whose idle handler asks for more, as the launcher's does.
class IdleDialog : public Casement::CDialog {
public:
    using CDialog::CDialog;
    static const Casement::MessageMap* GetThisMessageMap()
    {
        static const Casement::MessageMapEntry entries[] = {
            Casement::Entry::Message<14, &IdleDialog::OnIdle>(Casement::UWM_IDLE),
            Casement::Entry::End(),
        };
        static const Casement::MessageMap map{&CDialog::GetThisMessageMap, entries};
        return &map;
    }
    const Casement::MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }
    LRESULT OnIdle(WPARAM, LPARAM) { return 1; }
};

// A dialog template with no items: style, extended style, count, placement,
// no menu, the dialog class, an empty title.
const WORD kEmptyTemplate[] = {0x0000, 0x8000, 0, 0, 0, 0, 0, 100, 50, 0, 0, 0, 0, 0};

// The bare round: peek, then the idle message to a plain window.
void BareIdleRound(benchmark::State& state)
{
    setenv("QV_UI_BACKEND", "headless", 0);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &SwitchProc;
    wc.hInstance = Casement::GetApp()->GetInstanceHandle();
    wc.lpszClassName = L"BenchIdlePlain";
    RegisterClassW(&wc);
    const HWND hwnd = CreateWindowExW(0, L"BenchIdlePlain", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                      wc.hInstance, nullptr);
    MSG msg;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
        benchmark::DoNotOptimize(SendMessageW(hwnd, Casement::UWM_IDLE, 0, 0));
    }
    DestroyWindow(hwnd);
}
BENCHMARK(BareIdleRound);

// The framework's round: peek, empty the temporaries, the idle message
// through the static window procedure and the dialog's map to its handler.
void FrameworkIdleRound(benchmark::State& state)
{
    setenv("QV_UI_BACKEND", "headless", 0);
    IdleDialog dialog(reinterpret_cast<const BYTE*>(kEmptyTemplate), sizeof(kEmptyTemplate));
    const HWND hwnd = dialog.DoModeless();
    if (!hwnd) {
        state.SkipWithError("no dialog");
        return;
    }
    Casement::CWinApp* app = Casement::GetApp();
    MSG msg;
    LPARAM count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
        app->CleanupTemps();
        benchmark::DoNotOptimize(SendMessageW(hwnd, Casement::UWM_IDLE, 0, count++));
    }
    dialog.EndDialog(0);
}
BENCHMARK(FrameworkIdleRound);

}  // namespace
