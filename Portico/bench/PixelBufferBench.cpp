// Compositing and drawing one whole page frame (800x536 BGRA), beside the
// anchors of the same run: a memcpy of the same bytes (and two in a row, as
// the page view's path needs), Cairo's OVER of an ARGB32 surface of that
// size, and one cairo_paint of it.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <vector>

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PixelBuffer.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 536;

// A frame with every alpha from 0 to 255 and colours below it (premultiplied
// forms stay valid for Cairo).
void FillFrame(uint8_t* data, int stride) {
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = data + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int x = 0; x < kWidth; ++x) {
            const auto a = static_cast<uint8_t>((x + y) & 0xFF);
            row[x * 4 + 0] = static_cast<uint8_t>(a / 2);
            row[x * 4 + 1] = static_cast<uint8_t>(a / 3);
            row[x * 4 + 2] = static_cast<uint8_t>(a / 4);
            row[x * 4 + 3] = a;
        }
    }
}

void BM_BlendIntoPixelBuffer(benchmark::State& state) {
    PixelBuffer source;
    PixelBuffer dest;
    source.Resize(kWidth, kHeight);
    dest.Resize(kWidth, kHeight);
    FillFrame(source.data, kWidth * 4);
    FillFrame(dest.data, kWidth * 4);
    for (auto _ : state) {
        BlendIntoPixelBuffer(dest, source, 0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(dest.data);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BlendIntoPixelBuffer);

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> source(static_cast<size_t>(kWidth) * kHeight * 4, 1);
    std::vector<uint8_t> dest(source.size());
    for (auto _ : state) {
        std::memcpy(dest.data(), source.data(), source.size());
        benchmark::DoNotOptimize(dest.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyFrame);

// What the view's path can't go below: a frame from the engine (two in
// turn, as in BM_FrameToWindow) copied into the page, kept for later
// redraws, and the page copied to the window.
void BM_MemcpyFrameTwice(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 4;
    std::vector<uint8_t> frames[2] = {std::vector<uint8_t>(bytes, 0x40), std::vector<uint8_t>(bytes, 0xC0)};
    std::vector<uint8_t> page(bytes);
    std::vector<uint8_t> window(bytes);
    size_t turn = 0;
    for (auto _ : state) {
        std::memcpy(page.data(), frames[turn++ & 1].data(), bytes);
        std::memcpy(window.data(), page.data(), bytes);
        benchmark::DoNotOptimize(window.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyFrameTwice);

// Paints a frame onto another with one of Cairo's operators.
void CairoPaint(benchmark::State& state, cairo_operator_t op) {
    cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_surface_t* dest = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    FillFrame(cairo_image_surface_get_data(source), cairo_image_surface_get_stride(source));
    FillFrame(cairo_image_surface_get_data(dest), cairo_image_surface_get_stride(dest));
    cairo_surface_mark_dirty(source);
    cairo_surface_mark_dirty(dest);
    cairo_t* cr = cairo_create(dest);
    cairo_set_operator(cr, op);
    cairo_set_source_surface(cr, source, 0, 0);
    for (auto _ : state) {
        cairo_paint(cr);
        cairo_surface_flush(dest);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(dest);
    cairo_surface_destroy(source);
}

void BM_CairoOver(benchmark::State& state) { CairoPaint(state, CAIRO_OPERATOR_OVER); }
BENCHMARK(BM_CairoOver);

void BM_DrawPixelBuffer(benchmark::State& state) {
    PixelBuffer frame;
    frame.Resize(kWidth, kHeight);
    FillFrame(frame.data, kWidth * 4);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, kWidth, kHeight);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    for (auto _ : state) DrawPixelBuffer(memory, frame, 0, 0, 0, 0, kWidth, kHeight);
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}
BENCHMARK(BM_DrawPixelBuffer);

// One copy of the frame onto a surface of its size (SOURCE: what a device
// context's copy does).
void BM_CairoPaint(benchmark::State& state) { CairoPaint(state, CAIRO_OPERATOR_SOURCE); }
BENCHMARK(BM_CairoPaint);

}  // namespace
