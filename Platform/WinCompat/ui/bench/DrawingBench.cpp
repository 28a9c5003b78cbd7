// The browser view's path: a BGRA frame through StretchDIBits into a memory
// DC and BitBlt to a window, beside memcpy of the same bytes and a bare
// Cairo blit; and a small dirty rectangle of the same frame.

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <vector>

namespace {

// Measures drawing an 800x536 32-bit frame the way a browser view does it: pixels go from a plain
// buffer into a memory DC, then from there to the window. The view benchmarks share one set of
// drawing objects, built before their timed loops start. The memcpy and Cairo benchmarks move the
// same number of bytes without the GDI layer, so their figures are the floor to compare against.
constexpr int kWidth = 800;
constexpr int kHeight = 536;

// Construction order matters: the class is registered before its window, and the DCs come from
// that window. The positive height in the header makes the bitmap bottom-up.
struct Frame {
    Frame() : bits(static_cast<size_t>(kWidth) * kHeight, 0x00336699) {
        info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), kWidth, kHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        WNDCLASSW wc{};
        wc.lpfnWndProc = &DefWindowProcW;
        wc.lpszClassName = L"BenchView";
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(0, L"BenchView", nullptr, WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr,
                               nullptr);
        window = GetDC(hwnd);
        memory = CreateCompatibleDC(window);
        // A new memory DC has only a 1x1 bitmap in the Windows API, so a frame-sized one is
        // selected before drawing.
        SelectObject(memory, CreateCompatibleBitmap(window, kWidth, kHeight));
    }
    std::vector<uint32_t> bits;
    BITMAPINFO info{};
    HWND hwnd;
    HDC window;
    HDC memory;
};

Frame& TheFrame() {
    // Built on the first call and kept until the process exits.
    static Frame frame;
    return frame;
}

void BM_ViewFrame(benchmark::State& state) {
    Frame& f = TheFrame();
    for (auto _ : state) {
        // The negative height mirrors the bottom-up source, covering rows 535 down to 0.
        StretchDIBits(f.memory, 0, kHeight - 1, kWidth, -kHeight, 0, 0, kWidth, kHeight, f.bits.data(), &f.info,
                      DIB_RGB_COLORS, SRCCOPY);
        BitBlt(f.window, 0, 0, kWidth, kHeight, f.memory, 0, 0, SRCCOPY);
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 4);
}
BENCHMARK(BM_ViewFrame);

void BM_ViewDirty16(benchmark::State& state) {
    Frame& f = TheFrame();
    for (auto _ : state) {
        // Source y counts from the bottom: top rows 200 to 215 start at 536 - 200 - 16 = 320.
        StretchDIBits(f.memory, 100, 200, 16, 16, 100, kHeight - 216, 16, 16, f.bits.data(), &f.info, DIB_RGB_COLORS,
                      SRCCOPY);
        BitBlt(f.window, 100, 200, 16, 16, f.memory, 100, 200, SRCCOPY);
    }
}
BENCHMARK(BM_ViewDirty16);

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint32_t> in(static_cast<size_t>(kWidth) * kHeight, 1), out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 4);
}
BENCHMARK(BM_Memcpy);

void BM_CairoBlit(benchmark::State& state) {
    cairo_surface_t* from = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_surface_t* to = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    // An opaque source, so the blit is a copy of every pixel.
    cairo_t* fill = cairo_create(from);
    cairo_set_source_rgb(fill, 0.2, 0.4, 0.6);
    cairo_paint(fill);
    cairo_destroy(fill);
    for (auto _ : state) {
        // The context is made anew each round, so its cost is part of the figure.
        cairo_t* cr = cairo_create(to);
        cairo_set_source_surface(cr, from, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    cairo_surface_destroy(from);
    cairo_surface_destroy(to);
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 4);
}
BENCHMARK(BM_CairoBlit);

}  // namespace
