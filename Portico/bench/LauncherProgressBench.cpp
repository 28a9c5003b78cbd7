// The file bar's progress report on the launcher window (headless back end):
// one ReportFileProgress with its two repaints of the bar and its text, beside
// the anchor of the same run: the same text drawn by Cairo on a surface of
// the bar's size over a bar of the same fill.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIDlg.h"

namespace {

constexpr int kBarWidth = 216;
constexpr int kBarHeight = 37;

// A file name of the kind the patcher reports, different at each call.
std::string FileName(int64_t call) {
    char name[64];
    std::snprintf(name, sizeof name, "Data/Regions/Zone%05lld/Terrain.wad", static_cast<long long>(call % 100000));
    return name;
}

// The registry folder of the run, removed after the window (made later,
// so gone earlier) has saved its user name there.
struct RegistryFolder {
    RegistryFolder() {
        char made[] = "/tmp/qv-launcher-bench-XXXXXX";
        if (::mkdtemp(made)) path = made;
        if (!path.empty()) ::setenv("QV_REGISTRY_DIR", path.c_str(), 1);
    }
    ~RegistryFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The launcher window in its progress state, made once for the run.
CPatchClientUIDlg& LauncherWindow() {
    static RegistryFolder registry;
    static std::unique_ptr<CPatchClientUIDlg> dialog = [] {
        ::setenv("QV_UI_BACKEND", "headless", 0);
        auto made = std::make_unique<CPatchClientUIDlg>("", 0, true, "Software\\Quorvane\\Bench", "", "", false);
        made->DoModeless();
        ::ShowWindow(made->GetHwnd(), SW_SHOW);
        made->ShowProgressControls();
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        return made;
    }();
    return *dialog;
}

void BM_ReportFileProgress(benchmark::State& state) {
    CPatchClientUIDlg& dialog = LauncherWindow();
    int64_t call = 0;
    for (auto _ : state) {
        const std::string name = FileName(call);
        dialog.ReportFileProgress(name.c_str(), static_cast<unsigned>(call % 101), false);
        ++call;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportFileProgress)->Iterations(10000);

// The same text at the same place (5 pixels in, centred) over a bar filled
// to the same share, in the dialog font's face and size.
void BM_CairoBarText(benchmark::State& state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kBarWidth, kBarHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 13.0);
    int64_t call = 0;
    for (auto _ : state) {
        const std::string text = "Patching : ..." + FileName(call).substr(9);
        const double filled = kBarWidth * static_cast<double>(call % 101) / 100.0;
        cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0.0, 0.47, 0.84);
        cairo_rectangle(cr, 0, 0, filled, kBarHeight);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_move_to(cr, 5, (kBarHeight + 13) / 2.0);
        cairo_show_text(cr, text.c_str());
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
        ++call;
    }
    state.SetItemsProcessed(state.iterations());
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_CairoBarText)->Iterations(10000);

}  // namespace
