// Presenting an 800x600 window's drawn parts on an X server (run it under
// xvfb-run with QV_UI_BACKEND=sdl): one whole frame and twenty 16x16
// rectangles, through each way a frame can take (a memfd handed over, the
// checked SysV segment, plain images), beside SDL_BlitSurface and
// SDL_UpdateWindowSurfaceRects of the same areas from a plain SDL surface.

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/XFrame.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

using qvui::SharedMemoryWays;

// Each round draws the parts (a fill each) and ends a paint pass, which
// hands them to the display. The window's frames take the first of `ways`
// the X server offers.
void Present(benchmark::State& state, const std::vector<RECT>& parts, SharedMemoryWays ways) {
    qvui::XFrame::ForgetTheServerForTest(ways);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = L"PresentBench";
    RegisterClassW(&wc);
    const HWND hwnd = CreateWindowExW(0, L"PresentBench", L"present", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight,
                                      nullptr, nullptr, nullptr, nullptr);
    HBRUSH brush = CreateSolidBrush(RGB(20, 120, 200));
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    for (auto _ : state) {
        HDC hdc = GetDC(hwnd);
        for (const RECT& r : parts) FillRect(hdc, &r, brush);
        ReleaseDC(hwnd, hdc);
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the paint pass ends: the parts go out
    }
    DeleteObject(brush);
    DestroyWindow(hwnd);
}

std::vector<RECT> Small() {
    std::vector<RECT> parts;
    for (int i = 0; i < 20; ++i) parts.push_back(RECT{i * 37, i * 27, i * 37 + 16, i * 27 + 16});
    return parts;
}

void BM_PresentFrame(benchmark::State& state, SharedMemoryWays ways) {
    Present(state, {RECT{0, 0, kWidth, kHeight}}, ways);
}
BENCHMARK_CAPTURE(BM_PresentFrame, memfd, SharedMemoryWays::kAll);
BENCHMARK_CAPTURE(BM_PresentFrame, segment, SharedMemoryWays::kNoMemfd);
BENCHMARK_CAPTURE(BM_PresentFrame, plain, SharedMemoryWays::kNone);

void BM_PresentTwentySmall(benchmark::State& state, SharedMemoryWays ways) { Present(state, Small(), ways); }
BENCHMARK_CAPTURE(BM_PresentTwentySmall, memfd, SharedMemoryWays::kAll);
BENCHMARK_CAPTURE(BM_PresentTwentySmall, segment, SharedMemoryWays::kNoMemfd);
BENCHMARK_CAPTURE(BM_PresentTwentySmall, plain, SharedMemoryWays::kNone);

void Plain(benchmark::State& state, const std::vector<RECT>& parts) {
    // SDL's window surface as the X server's shared-memory image, not its
    // OpenGL path.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Init(SDL_INIT_VIDEO);
    SDL_Window* window = SDL_CreateWindow("plain", 0, 0, kWidth, kHeight, SDL_WINDOW_SHOWN);
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormat(0, kWidth, kHeight, 32, SDL_PIXELFORMAT_ARGB8888);
    std::vector<SDL_Rect> rects;
    for (const RECT& r : parts) rects.push_back(SDL_Rect{r.left, r.top, r.right - r.left, r.bottom - r.top});
    for (auto _ : state) {
        SDL_FillRect(source, nullptr, 0xFF1478C8);
        SDL_Surface* target = SDL_GetWindowSurface(window);
        for (SDL_Rect r : rects) {
            SDL_Rect to = r;
            SDL_BlitSurface(source, &r, target, &to);
        }
        SDL_UpdateWindowSurfaceRects(window, rects.data(), static_cast<int>(rects.size()));
    }
    SDL_FreeSurface(source);
    SDL_DestroyWindow(window);
}

void BM_PlainSdlFrame(benchmark::State& state) { Plain(state, {RECT{0, 0, kWidth, kHeight}}); }
BENCHMARK(BM_PlainSdlFrame);

void BM_PlainSdlTwentySmall(benchmark::State& state) { Plain(state, Small()); }
BENCHMARK(BM_PlainSdlTwentySmall);

}  // namespace
