/*
 * Compares pictures, taken from a window or a PNG file, with stored PNG files under a tolerance.
 * The golden checks turn their input into a vector of 32-bit pixels and pass it to one shared
 * routine, which reads the golden, compares and, on a mismatch, saves pictures to look at. Setting
 * QV_UI_UPDATE_GOLDEN to 1 makes that routine rewrite the golden instead of comparing.
 * LooksLikeGolden takes the same path without writing files, and PixelsMatchPng compares directly
 * with a given PNG, ignoring the variable.
 */
#include "Platform/WinCompat/ui/tests/Golden.h"

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace uitest {
namespace {

// Needs at least width * height pixels, stored row after row without gaps. The caller owns the
// surface returned and must destroy it.
cairo_surface_t* SurfaceFrom(const std::vector<uint32_t>& pixels, int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    for (int y = 0; y < height; ++y) {
        // Copies row by row because Cairo chooses the stride, which may be larger than width * 4.
        std::memcpy(cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface),
                    &pixels[static_cast<size_t>(y) * width], static_cast<size_t>(width) * 4);
    }
    // Cairo must be told that its memory was written to directly before it uses the surface again.
    cairo_surface_mark_dirty(surface);
    return surface;
}

// Shift 0 is blue, 8 green and 16 red. The result is signed so that two channels can be subtracted
// either way round.
int Channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

// The pixels of a PNG file, opaque ARGB; false when it cannot be read.
bool ReadPng(const std::string& path, std::vector<uint32_t>* pixels, int* width, int* height) {
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    // On failure Cairo returns an error surface, not null, so the status has to be asked, and the
    // surface is still destroyed.
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return false;
    }
    *width = cairo_image_surface_get_width(png);
    *height = cairo_image_surface_get_height(png);
    // A PNG may load in another pixel format, such as one without alpha. Painting it onto an
    // ARGB32 surface gives the row loop below one 32-bit layout to read.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, *width, *height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_surface(cr, png, 0, 0);
    // SOURCE copies colour and alpha as they are instead of blending them with the target.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(png);
    // Finishes pending drawing before the memory is read directly.
    cairo_surface_flush(image);
    pixels->resize(static_cast<size_t>(*width) * static_cast<size_t>(*height));
    for (int y = 0; y < *height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(image) +
                                                            y * cairo_image_surface_get_stride(image));
        // Only the alpha byte is replaced. Cairo's colours are premultiplied, so half-transparent
        // white, 0x80808080, becomes the opaque grey 0xFF808080.
        for (int x = 0; x < *width; ++x) (*pixels)[static_cast<size_t>(y) * *width + x] = row[x] | 0xFF000000u;
    }
    cairo_surface_destroy(image);
    return true;
}

// The share of the pixels of two pictures of one size that differ by more
// than the tolerance's channel: `diff` red where they do, white elsewhere;
// with the count and the largest difference.
double Compare(const std::vector<uint32_t>& actual, const std::vector<uint32_t>& expected, Tolerance tolerance,
               std::vector<uint32_t>* diff, size_t* differing, int* worst) {
    // Both pictures must have the same number of pixels, as one index runs over both; the callers
    // compare the sizes first.
    diff->assign(actual.size(), 0xFFFFFFFFu);
    *differing = 0;
    *worst = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        int most = 0;
        // Alpha is left out, and the channel that differs most decides for the pixel. For
        // 0xFF102030 and 0xFF142031 the differences are 1, 0 and 4, so `most` is 4.
        for (int shift : {0, 8, 16}) {
            most = std::max(most, std::abs(Channel(actual[i], shift) - Channel(expected[i], shift)));
        }
        *worst = std::max(*worst, most);
        // A difference equal to the tolerance still passes: 4 counts with a tolerance of 3 but not
        // with 4. `worst` also includes differences that are tolerated.
        if (most > tolerance.channel) {
            ++*differing;
            (*diff)[i] = 0xFFFF0000u;
        }
    }
    // The share is a fraction from 0 to 1, and an empty picture gives 0 instead of dividing by
    // zero.
    return actual.empty() ? 0 : static_cast<double>(*differing) / static_cast<double>(actual.size());
}

// What a comparison leaves behind: the pictures and the rewritten golden,
// or nothing (a wait that looks again and again).
enum class Writes { kPictures, kNothing };

::testing::AssertionResult PixelsMatchGolden(const std::vector<uint32_t>& actual, int width, int height,
                                             const std::string& goldenFolder, const std::string& name,
                                             Tolerance tolerance, Writes writes = Writes::kPictures) {
    const std::string goldenPath = goldenFolder + "/" + name + ".png";
    const char* update = std::getenv("QV_UI_UPDATE_GOLDEN");
    // Only the exact value "1" switches to rewriting; with anything else the comparison runs.
    if (update && std::strcmp(update, "1") == 0) {
        // A waiting caller must not write the golden, and has nothing valid to wait for while it
        // is being replaced, so it succeeds at once.
        if (writes == Writes::kNothing) return ::testing::AssertionSuccess() << "golden to be rewritten";
        cairo_surface_t* surface = SurfaceFrom(actual, width, height);
        const cairo_status_t status = cairo_surface_write_to_png(surface, goldenPath.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) return ::testing::AssertionFailure() << "could not write " << goldenPath;
        return ::testing::AssertionSuccess() << "golden rewritten";
    }
    std::vector<uint32_t> expected;
    int goldenWidth = 0;
    int goldenHeight = 0;
    if (!ReadPng(goldenPath, &expected, &goldenWidth, &goldenHeight)) {
        return ::testing::AssertionFailure() << "no golden " << goldenPath << " (QV_UI_UPDATE_GOLDEN=1 writes it)";
    }
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // Pictures of different sizes cannot be compared pixel by pixel, so only the sizes are
    // reported and no diff picture is made.
    if (goldenWidth != width || goldenHeight != height) {
        result = ::testing::AssertionFailure() << "size " << width << "x" << height << ", golden " << goldenWidth
                                               << "x" << goldenHeight;
    } else {
        std::vector<uint32_t> diff;
        size_t differing = 0;
        int worst = 0;
        const double share = Compare(actual, expected, tolerance, &diff, &differing, &worst);
        // Two limits work together: the channel tolerance decides whether a pixel counts, the
        // share how many may. With 10 of 5000 pixels counted the share is 0.002, printed as 0.2 %.
        if (share > tolerance.share) {
            result = ::testing::AssertionFailure()
                     << differing << " pixels (" << share * 100 << " %) differ by more than " << tolerance.channel
                     << "; largest difference " << worst << "; see " << name << ".actual.png and " << name
                     << ".diff.png";
            // Leaves before the diff is written, so repeated looks leave no files behind.
            if (writes == Writes::kNothing) return result;
            cairo_surface_t* d = SurfaceFrom(diff, width, height);
            cairo_surface_write_to_png(d, (name + ".diff.png").c_str());
            cairo_surface_destroy(d);
        }
    }
    // Reached after a size mismatch as well as after differing pixels, so both leave the actual
    // picture. The name has no folder in front, so it is written relative to the working
    // directory.
    if (!result && writes == Writes::kPictures) {
        cairo_surface_t* a = SurfaceFrom(actual, width, height);
        cairo_surface_write_to_png(a, (name + ".actual.png").c_str());
        cairo_surface_destroy(a);
    }
    return result;
}

::testing::AssertionResult WindowMatchesGolden(HWND hwnd, const std::string& goldenFolder, const std::string& name,
                                               Tolerance tolerance, Writes writes) {
    // A client rectangle starts at 0, 0, so its right and bottom are the width and height passed
    // on below.
    RECT client;
    if (!GetClientRect(hwnd, &client)) return ::testing::AssertionFailure() << "no window";
    std::vector<uint32_t> actual;
    if (!UiReadPixels(hwnd, client, &actual)) return ::testing::AssertionFailure() << "no pixels";
    return PixelsMatchGolden(actual, client.right, client.bottom, goldenFolder, name, tolerance, writes);
}

}  // namespace

::testing::AssertionResult MatchesGolden(HWND hwnd, const std::string& goldenFolder, const std::string& name,
                                         Tolerance tolerance) {
    return WindowMatchesGolden(hwnd, goldenFolder, name, tolerance, Writes::kPictures);
}

// The result is reduced to true or false and its message is dropped. A window that cannot be read,
// or a missing golden, gives false just like a differing picture.
bool LooksLikeGolden(HWND hwnd, const std::string& goldenFolder, const std::string& name, Tolerance tolerance) {
    return WindowMatchesGolden(hwnd, goldenFolder, name, tolerance, Writes::kNothing);
}

::testing::AssertionResult PngMatchesGolden(const std::string& pngPath, const std::string& goldenFolder,
                                            const std::string& name, Tolerance tolerance) {
    std::vector<uint32_t> actual;
    int width = 0;
    int height = 0;
    if (!ReadPng(pngPath, &actual, &width, &height)) return ::testing::AssertionFailure() << "cannot read " << pngPath;
    return PixelsMatchGolden(actual, width, height, goldenFolder, name, tolerance);
}

::testing::AssertionResult PixelsMatchPng(const std::vector<uint32_t>& pixels, int width, int height,
                                          const std::string& pngPath, Tolerance tolerance) {
    std::vector<uint32_t> expected;
    int pngWidth = 0;
    int pngHeight = 0;
    if (!ReadPng(pngPath, &expected, &pngWidth, &pngHeight)) {
        return ::testing::AssertionFailure() << "cannot read " << pngPath;
    }
    // Checked first because the comparison needs equal sizes.
    if (pngWidth != width || pngHeight != height) {
        return ::testing::AssertionFailure() << "size " << width << "x" << height << ", " << pngPath << " "
                                             << pngWidth << "x" << pngHeight;
    }
    // Compare fills a diff picture in any case; here it is dropped, and only the numbers go into
    // the message.
    std::vector<uint32_t> diff;
    size_t differing = 0;
    int worst = 0;
    const double share = Compare(pixels, expected, tolerance, &diff, &differing, &worst);
    if (share > tolerance.share) {
        return ::testing::AssertionFailure() << differing << " pixels (" << share * 100 << " %) differ from "
                                             << pngPath << " by more than " << tolerance.channel
                                             << "; largest difference " << worst;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace uitest
