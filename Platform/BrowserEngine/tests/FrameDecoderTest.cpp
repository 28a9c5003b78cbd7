/*
 * Encodes known pixels as PNG, decodes them and compares the result byte by byte with the expected
 * 8-bit BGRA. Damaged, oversized or unexpectedly sized pictures must be refused, and a refusal
 * must also leave the frame without pixels. The last test needs no PNG: it compares two frames in
 * memory and expects the smallest rectangle that holds their differences.
 */
#include "Platform/BrowserEngine/FrameDecoder.h"

#include <gtest/gtest.h>

#include "Platform/BrowserEngine/tests/PngFixtures.h"

namespace qvbrowser {
namespace {

// Each channel follows its own pattern, so swapped channels or shifted rows show up: the pixel at
// x 3, y 5 is 3, 5, 6, 247. Alpha varies too, which would expose colours multiplied by it. Values
// wrap at 256 in wider pictures.
std::vector<uint8_t> Gradient(int width, int height) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = static_cast<uint8_t>(255 - (x + y) % 256);
        }
    }
    return rgba;
}

TEST(FrameDecoderTest, DecodesToStraightBgra) {
    struct Case {
        const char* name;
        int width;
        int height;
    };
    for (const Case& c : {Case{"1x1", 1, 1}, Case{"800x536", 800, 536}}) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> rgba = Gradient(c.width, c.height);
        const std::vector<uint8_t> png = qvtest::RgbaPng(c.width, c.height, rgba);
        ASSERT_FALSE(png.empty());
        Frame frame;
        ASSERT_TRUE(DecodePng(png.data(), png.size(), &frame));
        ASSERT_EQ(frame.width, c.width);
        ASSERT_EQ(frame.height, c.height);
        ASSERT_EQ(frame.pixels.size(), rgba.size());
        // Mismatches are counted and checked once, as a check per pixel could print 428,800
        // failures for the 800x536 picture.
        size_t wrong = 0;
        for (size_t i = 0; i < rgba.size(); i += 4) {
            const bool same = frame.pixels[i] == rgba[i + 2] && frame.pixels[i + 1] == rgba[i + 1] &&
                              frame.pixels[i + 2] == rgba[i] && frame.pixels[i + 3] == rgba[i + 3];
            wrong += same ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(FrameDecoderTest, ConvertsSixteenBitAndPaletteImages) {
    // Linear 16-bit, opaque: full and zero channels stay full and zero.
    const uint16_t wide[] = {65535, 0, 0, 65535, 0, 65535, 0, 65535};
    const std::vector<uint8_t> deep = qvtest::WritePng(2, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, wide);
    // Two palette entries, RGBA each; one index byte per pixel.
    const uint8_t colormap[] = {10, 20, 30, 255, 200, 100, 50, 128};
    // The indexes are reversed to prove the lookup. Pixel 0 takes entry 1 (200, 100, 50, 128) and
    // is expected as 50, 100, 200, 128; pixel 1 takes entry 0.
    const uint8_t indexes[] = {1, 0};
    const std::vector<uint8_t> palette =
        qvtest::WritePng(2, 1, PNG_FORMAT_RGBA | PNG_FORMAT_FLAG_COLORMAP, indexes, colormap, 2);
    struct Case {
        const char* name;
        // Only a reference, so `deep` and `palette` must outlive the rows.
        const std::vector<uint8_t>& png;
        std::vector<uint8_t> bgra;
    };
    for (const Case& c : {Case{"16-bit", deep, {0, 0, 255, 255, 0, 255, 0, 255}},
                          Case{"palette", palette, {50, 100, 200, 128, 30, 20, 10, 255}}}) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.png.empty());
        Frame frame;
        ASSERT_TRUE(DecodePng(c.png.data(), c.png.size(), &frame));
        EXPECT_EQ(frame.pixels, c.bgra);
    }
}

// The bound on how small a picture's data can be is never reached by a
// real picture, however well it compresses.
TEST(FrameDecoderTest, TheDensestPictureStillDecodes) {
    const std::vector<uint8_t> png = qvtest::DensestPng(2048, 2048);
    ASSERT_FALSE(png.empty());
    Frame frame;
    ASSERT_TRUE(DecodePng(png.data(), png.size(), &frame)) << png.size() << " bytes";
    ASSERT_EQ(frame.pixels.size(), size_t{2048} * 2048 * 4);
    EXPECT_EQ(frame.pixels[0], 0);
    EXPECT_EQ(frame.pixels[3], 0xFF);
    // The same header with the data cut to a tenth cannot hold the picture.
    std::vector<uint8_t> cut(png.begin(), png.begin() + 33);
    // The 33 bytes kept above are the 8-byte signature and the 25-byte IHDR chunk. The picture
    // data starts at 41, after the length and type of IDAT. The 57 bytes taken off are those 41,
    // the 4-byte IDAT checksum and the 12-byte IEND chunk, so a file of 4057 bytes keeps 400 bytes
    // of data.
    qvtest::AppendChunk(&cut, "IDAT", std::vector<uint8_t>(png.begin() + 41, png.begin() + 41 + (png.size() - 57) / 10));
    qvtest::AppendChunk(&cut, "IEND", {});
    EXPECT_FALSE(DecodePng(cut.data(), cut.size(), &frame));
    // The frame still held the picture decoded above, so the refusal has to clear it.
    EXPECT_TRUE(frame.pixels.empty());
}

// A caller that knows the picture's size has it checked from the header.
TEST(FrameDecoderTest, APictureOfAGivenSizeIsThatSizeOrRefused) {
    const std::vector<uint8_t> png = qvtest::RgbaPng(16, 8, Gradient(16, 8));
    Frame frame;
    ASSERT_TRUE(DecodePngOfSize(png.data(), png.size(), 16, 8, &frame));
    EXPECT_EQ(frame.pixels.size(), 16u * 8 * 4);
    // {8, 16} has the same number of pixels as the real 16x8, so comparing areas would not be
    // enough. Zero and negative sizes must be refused as well.
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{15, 8}, {16, 9}, {8, 16}, {0, 8}, {-16, 8},
                                                                        {8193, 8}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        EXPECT_FALSE(DecodePngOfSize(png.data(), png.size(), width, height, &frame));
        EXPECT_TRUE(frame.pixels.empty());
    }
}

TEST(FrameDecoderTest, RefusesDamagedAndOversizedImages) {
    const std::vector<uint8_t> good = qvtest::RgbaPng(16, 16, Gradient(16, 16));
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    std::vector<uint8_t> flipped = good;
    // The file ends with 12 bytes of IEND, preceded by the 4-byte IDAT checksum, so this position
    // falls in the last four bytes of the data.
    flipped[good.size() - 20] ^= 0xFF;  // inside the image data: its checksum fails
    const std::vector<uint8_t> notPng = {'h', 'e', 'l', 'l', 'o'};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The rows made by PngHeader claim a size without bringing any picture data. 8192x8192 would
    // take 268,435,456 bytes as BGRA.
    for (const Case& c : {Case{"cut", cut}, Case{"flipped", flipped}, Case{"not a PNG", notPng}, Case{"empty", {}},
                          Case{"70000 wide", qvtest::PngHeader(70000, 1)}, Case{"70000 tall", qvtest::PngHeader(1, 70000)},
                          Case{"8193 wide", qvtest::PngHeader(8193, 8)}, Case{"8192x8192, no data", qvtest::PngHeader(8192, 8192)}}) {
        SCOPED_TRACE(c.name);
        Frame frame;
        EXPECT_FALSE(DecodePng(c.bytes.data(), c.bytes.size(), &frame));
        EXPECT_TRUE(frame.pixels.empty());
    }
}

TEST(FrameDecoderTest, ChangedAreaIsTheBoundingBoxOfChanges) {
    Frame before;
    before.width = 10;
    before.height = 8;
    before.pixels.assign(10 * 8 * 4, 7);
    // Copies `before` and flips the lowest alpha bit at each point, so a comparison of colours
    // alone would miss the change. For (3, 4) that is byte (4 * 10 + 3) * 4 + 3 = 175.
    auto with = [&](std::vector<std::pair<int, int>> points) {
        Frame after = before;
        for (auto [x, y] : points) after.pixels[(static_cast<size_t>(y) * 10 + x) * 4 + 3] ^= 1;
        return after;
    };
    // Keeps the same 320 bytes and only turns 10x8 into 8x10. The pixels compare equal, yet the
    // whole new frame must count as changed.
    Frame resized = before;
    resized.width = 8;
    resized.height = 10;
    struct Case {
        const char* name;
        const Frame* previous;
        Frame current;
        CefRect expected;
    };
    // Without an earlier frame everything is changed, and equal frames give an empty rectangle.
    // For "two places", x runs from 1 to 8 and y from 2 to 6, which makes 8 wide and 5 high from
    // (1, 2).
    for (const Case& c : {Case{"first frame", nullptr, before, CefRect(0, 0, 10, 8)},
                          Case{"same", &before, before, CefRect()},
                          Case{"one pixel", &before, with({{3, 4}}), CefRect(3, 4, 1, 1)},
                          Case{"two places", &before, with({{1, 6}, {8, 2}}), CefRect(1, 2, 8, 5)},
                          Case{"corners", &before, with({{0, 0}, {9, 7}}), CefRect(0, 0, 10, 8)},
                          Case{"other size", &before, resized, CefRect(0, 0, 8, 10)}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChangedArea(c.previous, c.current), c.expected);
    }
}

}  // namespace
}  // namespace qvbrowser
