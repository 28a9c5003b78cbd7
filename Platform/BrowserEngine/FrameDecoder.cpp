#include "Platform/BrowserEngine/FrameDecoder.h"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace qvbrowser {
namespace {

// Deflate spends at least two bits on each 258 bytes it repeats, so no
// compressed stream is more than 1032 times smaller than what it gives.
constexpr uint64_t kDeflateMostRatio = 1032;

// The fewest bytes the image data of a width x height PNG decompresses to:
// one bit a pixel and one filter byte a row (interlacing only adds bytes).
uint64_t LeastImageBytes(uint64_t width, uint64_t height) { return height * ((width + 7) / 8 + 1); }

enum class SizeRule { kAtMost, kExactly };

// Decodes a picture of at most, or of exactly, width x height; the header
// alone decides before the pixels are allocated.
bool Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, SizeRule rule, Frame* out) {
    *out = Frame{};
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        return false;
    }
    const bool allowed = image.width > 0 && image.height > 0 &&
                         (rule == SizeRule::kExactly ? image.width == width && image.height == height
                                                     : image.width <= width && image.height <= height);
    if (!allowed || static_cast<uint64_t>(size) * kDeflateMostRatio < LeastImageBytes(image.width, image.height)) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out->width = static_cast<int>(image.width);
    out->height = static_cast<int>(image.height);
    out->pixels = std::move(pixels);
    return true;
}

}  // namespace

bool DecodePng(const uint8_t* data, size_t size, Frame* out) {
    return Decode(data, size, kMaxFrameSide, kMaxFrameSide, SizeRule::kAtMost, out);
}

bool DecodePngOfSize(const uint8_t* data, size_t size, int width, int height, Frame* out) {
    if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
        *out = Frame{};
        return false;
    }
    return Decode(data, size, static_cast<uint32_t>(width), static_cast<uint32_t>(height), SizeRule::kExactly, out);
}

CefRect ChangedArea(const Frame* previous, const Frame& current) {
    if (previous == nullptr || previous->width != current.width || previous->height != current.height ||
        previous->pixels.size() != current.pixels.size()) {
        return CefRect(0, 0, current.width, current.height);
    }
    const size_t rowBytes = static_cast<size_t>(current.width) * 4;
    int top = -1;
    int bottom = -1;
    int left = current.width;
    int right = -1;
    for (int y = 0; y < current.height; ++y) {
        const uint8_t* a = previous->pixels.data() + rowBytes * static_cast<size_t>(y);
        const uint8_t* b = current.pixels.data() + rowBytes * static_cast<size_t>(y);
        if (std::memcmp(a, b, rowBytes) == 0) continue;
        if (top < 0) top = y;
        bottom = y;
        int first = 0;
        while (first < left && std::memcmp(a + first * 4, b + first * 4, 4) == 0) ++first;
        left = std::min(left, first);
        int last = current.width - 1;
        while (last > right && std::memcmp(a + last * 4, b + last * 4, 4) == 0) --last;
        right = std::max(right, last);
    }
    if (top < 0) return CefRect();
    return CefRect(left, top, right - left + 1, bottom - top + 1);
}

}  // namespace qvbrowser
