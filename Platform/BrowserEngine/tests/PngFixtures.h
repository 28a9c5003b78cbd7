#pragma once
// PNG images for decoder tests: written with libpng's simplified writer,
// or put together chunk by chunk where the test needs what no writer makes.

#include <png.h>
#include <zlib.h>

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

// A PNG chunk: length, type, data and checksum.
inline void AppendChunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data) {
    for (int shift : {24, 16, 8, 0}) png->push_back(static_cast<uint8_t>(data.size() >> shift));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    const uLong crc = crc32(0, body.data(), static_cast<uInt>(body.size()));
    png->insert(png->end(), body.begin(), body.end());
    for (int shift : {24, 16, 8, 0}) png->push_back(static_cast<uint8_t>(crc >> shift));
}

// A PNG signature and an IHDR chunk alone (8-bit RGBA unless told).
inline std::vector<uint8_t> PngHeader(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t colour = 6) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> header;
    for (uint32_t v : {width, height}) {
        for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<uint8_t>(v >> shift));
    }
    header.insert(header.end(), {depth, colour, 0, 0, 0});
    AppendChunk(&png, "IHDR", header);
    return png;
}

// A header of that size and five bytes of image data: a few dozen bytes
// that claim a picture they cannot hold.
inline std::vector<uint8_t> PngBomb(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = PngHeader(width, height);
    AppendChunk(&png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00});
    AppendChunk(&png, "IEND", {});
    return png;
}

// The densest PNG there is of that size: one bit of black a pixel, every
// row unfiltered, compressed as far as zlib goes.
inline std::vector<uint8_t> DensestPng(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = PngHeader(width, height, 1, 0);
    const std::vector<uint8_t> raw(static_cast<size_t>(height) * ((width + 7) / 8 + 1), 0);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> data(size);
    if (compress2(data.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return {};
    data.resize(size);
    AppendChunk(&png, "IDAT", data);
    AppendChunk(&png, "IEND", {});
    return png;
}

inline std::string Base64(const std::vector<uint8_t>& bytes) { return Base64Encode(bytes.data(), bytes.size()); }

}  // namespace qvtest
