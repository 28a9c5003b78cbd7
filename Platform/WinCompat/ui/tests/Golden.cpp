#include "Platform/WinCompat/ui/tests/Golden.h"

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <cairo.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace uitest {
namespace {

cairo_surface_t* SurfaceFrom(const std::vector<uint32_t>& pixels, int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    for (int y = 0; y < height; ++y) {
        std::memcpy(cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface),
                    &pixels[static_cast<size_t>(y) * width], static_cast<size_t>(width) * 4);
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

int Channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

}  // namespace

::testing::AssertionResult MatchesGolden(HWND hwnd, const std::string& goldenFolder, const std::string& name,
                                         Tolerance tolerance) {
    RECT client;
    if (!GetClientRect(hwnd, &client)) return ::testing::AssertionFailure() << "no window";
    std::vector<uint32_t> actual;
    if (!UiReadPixels(hwnd, client, &actual)) return ::testing::AssertionFailure() << "no pixels";
    const int width = client.right;
    const int height = client.bottom;
    const std::string goldenPath = goldenFolder + "/" + name + ".png";
    const char* update = std::getenv("QV_UI_UPDATE_GOLDEN");
    if (update && std::strcmp(update, "1") == 0) {
        cairo_surface_t* surface = SurfaceFrom(actual, width, height);
        const cairo_status_t status = cairo_surface_write_to_png(surface, goldenPath.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) return ::testing::AssertionFailure() << "could not write " << goldenPath;
        return ::testing::AssertionSuccess() << "golden rewritten";
    }
    cairo_surface_t* golden = cairo_image_surface_create_from_png(goldenPath.c_str());
    if (cairo_surface_status(golden) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(golden);
        return ::testing::AssertionFailure() << "no golden " << goldenPath << " (QV_UI_UPDATE_GOLDEN=1 writes it)";
    }
    cairo_surface_t* expected = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(golden),
                                                           cairo_image_surface_get_height(golden));
    cairo_t* cr = cairo_create(expected);
    cairo_set_source_surface(cr, golden, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(golden);
    cairo_surface_flush(expected);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (cairo_image_surface_get_width(expected) != width || cairo_image_surface_get_height(expected) != height) {
        result = ::testing::AssertionFailure() << "size " << width << "x" << height << ", golden "
                                               << cairo_image_surface_get_width(expected) << "x"
                                               << cairo_image_surface_get_height(expected);
    } else {
        std::vector<uint32_t> diff(actual.size(), 0xFFFFFFFFu);
        size_t differing = 0;
        int worst = 0;
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(expected) +
                                                                y * cairo_image_surface_get_stride(expected));
            for (int x = 0; x < width; ++x) {
                const uint32_t a = actual[static_cast<size_t>(y) * width + x];
                const uint32_t b = row[x] | 0xFF000000u;
                int most = 0;
                for (int shift : {0, 8, 16}) most = std::max(most, std::abs(Channel(a, shift) - Channel(b, shift)));
                worst = std::max(worst, most);
                if (most > tolerance.channel) {
                    ++differing;
                    diff[static_cast<size_t>(y) * width + x] = 0xFFFF0000u;
                }
            }
        }
        const double share = static_cast<double>(differing) / static_cast<double>(actual.size());
        if (share > tolerance.share) {
            result = ::testing::AssertionFailure()
                     << differing << " pixels (" << share * 100 << " %) differ by more than " << tolerance.channel
                     << "; largest difference " << worst << "; see " << name << ".actual.png and " << name
                     << ".diff.png";
            cairo_surface_t* d = SurfaceFrom(diff, width, height);
            cairo_surface_write_to_png(d, (name + ".diff.png").c_str());
            cairo_surface_destroy(d);
        }
    }
    if (!result) {
        cairo_surface_t* a = SurfaceFrom(actual, width, height);
        cairo_surface_write_to_png(a, (name + ".actual.png").c_str());
        cairo_surface_destroy(a);
    }
    cairo_surface_destroy(expected);
    return result;
}

}  // namespace uitest
