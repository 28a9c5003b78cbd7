// One whole page frame (800x536 BGRA) from the view's OnPaint to the
// window: the page borrows the frame, the back buffer is remade on it, and
// WM_PAINT's BitBlt copies it to the window. The anchors of the same run are in
// PixelBufferBench.cpp: a memcpy of the frame (BM_MemcpyFrame) and one
// Cairo blit of its size (BM_CairoPaint).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "Platform/BrowserEngine/fake/FakeEngine.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/BrowserHost.h"
#include "Portico/CEFBrowser.h"
#include "Portico/PatchClientUIRsrcApp.h"

namespace {

constexpr int kFrameWidth = 800;
constexpr int kFrameHeight = 536;

void DrainWindowMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void BM_FrameToWindow(benchmark::State& state) {
    ::setenv("QV_UI_BACKEND", "headless", 0);
    if (Casement::GetApp() != &theApp) {
        state.SkipWithError("no application object");
        return;
    }
    auto fake = qvbrowser::FakeEngineControl::Install();
    if (!InitializeBrowserEngine("PageHost")) {
        state.SkipWithError("the fake engine did not start");
        return;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = L"PorticoBenchHost";
    RegisterClassW(&wc);
    HWND top = CreateWindowExW(0, L"PorticoBenchHost", L"", WS_POPUP | WS_VISIBLE, 0, 0, kFrameWidth, kFrameHeight,
                               nullptr, nullptr, nullptr, nullptr);
    HWND page = CreateWindowExW(0, L"Edit", L"", WS_CHILD | WS_VISIBLE, 0, 0, kFrameWidth, kFrameHeight, top,
                                reinterpret_cast<HMENU>(intptr_t{1036}), nullptr, nullptr);
    {
        // Two frames in turn, so every paint changes every pixel. Like the
        // engine's, they outlive the view that may borrow the last one.
        std::vector<uint8_t> frames[2] = {
            std::vector<uint8_t>(static_cast<size_t>(kFrameWidth) * kFrameHeight * 4, 0x40),
            std::vector<uint8_t>(static_cast<size_t>(kFrameWidth) * kFrameHeight * 4, 0xC0)};
        CEFBrowser view;
        view.Attach(page);
        NavigateBrowserView(view, "http://pages.test/");
        cef_do_message_loop_work();
        DrainWindowMessages();
        CEFBrowser::BrowserHandler* instance = view.Instance();
        if (instance == nullptr || instance->PageBuffer().width != kFrameWidth) {
            state.SkipWithError("the view has no page of the frame's size");
        } else {
            PixelBuffer frame;
            frame.borrowed = true;
            frame.width = kFrameWidth;
            frame.height = kFrameHeight;
            frame.format = PixelBuffer::kBGRA;
            const CefRect all(0, 0, kFrameWidth, kFrameHeight);
            size_t turn = 0;
            for (auto _ : state) {
                frame.data = frames[turn++ & 1].data();
                instance->OnPaint(frame, all);
                UpdateWindow(page);
            }
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameWidth * kFrameHeight * 4);
        }
    }
    DestroyWindow(top);
    DrainWindowMessages();
    ShutdownBrowserEngine();
}
BENCHMARK(BM_FrameToWindow);

}  // namespace
