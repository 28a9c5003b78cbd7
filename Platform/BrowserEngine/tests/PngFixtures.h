#pragma once
// PNG images written with libpng's simplified writer, for decoder tests.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Common/Utility/Hash.h"

namespace qvtest {

// `pixels` in the image format's own layout; empty on failure.
inline std::vector<uint8_t> WritePng(int width, int height, uint32_t format, const void* pixels,
                                     const void* colormap = nullptr, int colormapEntries = 0) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormapEntries);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, colormap)) return {};
    std::vector<uint8_t> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels, 0, colormap)) return {};
    png.resize(size);
    return png;
}

// RGBA pixels, 8 bits each, to PNG.
inline std::vector<uint8_t> RgbaPng(int width, int height, const std::vector<uint8_t>& rgba) {
    return WritePng(width, height, PNG_FORMAT_RGBA, rgba.data());
}

inline std::string Base64(const std::vector<uint8_t>& bytes) { return Base64Encode(bytes.data(), bytes.size()); }

}  // namespace qvtest
