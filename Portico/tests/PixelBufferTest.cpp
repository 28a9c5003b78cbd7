/*
 * Checks how a pixel buffer holds, shares and blends its bytes, and how it is drawn into a window.
 * The blending and storage tests build buffers with Fill, which owns its pixels, or Borrow, which
 * points at the test's own bytes, then compare the raw contents afterwards. The window tests share
 * a fixture that makes a small white window and a numbered buffer; each draw repaints the
 * background, draws through a device context and reads the window back. That picture is compared
 * with one worked out pixel by pixel from the placement and the clip.
 */
#include "Portico/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An owned buffer of the format holding `pixels` (row by row).
void Fill(PixelBuffer& buffer, int format, int width, int height, const Bytes& pixels) {
    // Empty also puts the format back to 0, so the format has to be set after it. It must be set
    // before Resize, because the byte count depends on it: 1x2 pixels take 6 bytes as kRGB but 8
    // as kBGRA. A failed ASSERT here leaves only Fill, and the calling test goes on.
    buffer.Empty();
    buffer.format = format;
    ASSERT_TRUE(buffer.Resize(width, height));
    ASSERT_EQ(pixels.size(), buffer.ByteCount());
    std::memcpy(buffer.data, pixels.data(), pixels.size());
}

// A buffer lending `data`, as a paint callback hands the engine's frame.
void Borrow(PixelBuffer& buffer, uint8_t* data, int width, int height) {
    // Nothing is copied, so the lent bytes must outlive the buffer's use of them. The format keeps
    // its default of four bytes a pixel; a 2x1 picture therefore needs 8 bytes behind the pointer.
    buffer.borrowed = true;
    buffer.width = width;
    buffer.height = height;
    buffer.data = data;
}

Bytes Contents(const PixelBuffer& buffer) { return Bytes(buffer.data, buffer.data + buffer.ByteCount()); }

// Goes through to_string because a uint8_t added to a string directly would be taken as a
// character, not a number.
std::string Show(const Bytes& bytes) {
    std::string text;
    for (uint8_t b : bytes) text += std::to_string(b) + " ";
    return text;
}

TEST(BlendIntoPixelBufferTest, GoldenValuesOfEachSupportedPair) {
    constexpr int B = PixelBuffer::kBGRA, R = PixelBuffer::kRGB, A = PixelBuffer::kA8;
    // Pixel bytes run blue, green, red, alpha, and colours are not premultiplied. Blue at alpha
    // 128 under red at alpha 64 gives alpha 64 + 128 * 191 / 255 = 159.9, kept as 159; blue is
    // then 255 * 95.9 / 159.9, or 152, and red 102. Results are cut, not rounded, and steps in
    // between lose a little too: white at alpha 128 over nothing gives 254, not 255. An A8 source
    // acts as white with that alpha.
    const struct {
        int destFormat;
        Bytes dest;
        int sourceFormat;
        Bytes source;
        Bytes result;
    } cases[] = {
        // An opaque source over anything is itself.
        {B, {0, 0, 0, 0}, B, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {B, {200, 100, 50, 128}, B, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {B, {255, 255, 255, 255}, B, {10, 20, 30, 255}, {10, 20, 30, 255}},
        // Nothing over nothing is 0 in all four bytes.
        {B, {0, 0, 0, 0}, B, {9, 9, 9, 0}, {0, 0, 0, 0}},
        // A transparent source leaves the destination.
        {B, {10, 20, 30, 40}, B, {99, 99, 99, 0}, {10, 20, 30, 40}},
        {B, {0, 0, 0, 255}, B, {255, 255, 255, 128}, {128, 128, 128, 255}},
        {B, {0, 0, 0, 0}, B, {255, 255, 255, 128}, {254, 254, 254, 128}},
        {B, {255, 0, 0, 128}, B, {0, 0, 255, 64}, {152, 0, 102, 159}},
        {B, {255, 0, 0, 255}, A, {128}, {255, 128, 128, 255}},
        {B, {9, 9, 9, 9}, R, {1, 2, 3}, {1, 2, 3, 255}},
        {R, {255, 255, 255}, B, {0, 0, 0, 128}, {126, 126, 126}},
        {R, {9, 9, 9}, R, {1, 2, 3}, {1, 2, 3}},
        {A, {128}, A, {128}, {191}},
        {A, {0}, A, {0}, {0}},
    };
    for (const auto& c : cases) {
        PixelBuffer dest;
        PixelBuffer source;
        Fill(dest, c.destFormat, 1, 1, c.dest);
        Fill(source, c.sourceFormat, 1, 1, c.source);
        EXPECT_TRUE(BlendIntoPixelBuffer(dest, source, 0, 0, 1, 1)) << Show(c.source) << "over " << Show(c.dest);
        EXPECT_EQ(Contents(dest), c.result) << Show(c.source) << "over " << Show(c.dest);
    }
}

TEST(BlendIntoPixelBufferTest, OtherPairsCompositeNothing) {
    const struct {
        int destFormat;
        int sourceFormat;
    } pairs[] = {{PixelBuffer::kA8, PixelBuffer::kBGRA},
                 {PixelBuffer::kA8, PixelBuffer::kRGB},
                 {PixelBuffer::kRGB, PixelBuffer::kA8}};
    for (const auto& p : pairs) {
        PixelBuffer dest;
        PixelBuffer source;
        // The destination is filled with 7 and the source with 200, so a single byte written by a
        // refused pair would show up in the comparison below.
        Fill(dest, p.destFormat, 2, 1, Bytes(2 * PixelBuffer::PixelSize(p.destFormat), 7));
        Fill(source, p.sourceFormat, 2, 1, Bytes(2 * PixelBuffer::PixelSize(p.sourceFormat), 200));
        EXPECT_FALSE(BlendIntoPixelBuffer(dest, source, 0, 0, 2, 1)) << p.destFormat << " " << p.sourceFormat;
        EXPECT_EQ(Contents(dest), Bytes(2 * PixelBuffer::PixelSize(p.destFormat), 7));
    }
}

TEST(BlendIntoPixelBufferTest, RectanglesAreClippedToBothBuffers) {
    // A 3x3 source of opaque pixels numbered 1 to 9 over a 4x2 transparent
    // destination: which destination pixels change, by their number.
    Bytes sourcePixels;
    for (uint8_t n = 1; n <= 9; ++n) sourcePixels.insert(sourcePixels.end(), {n, n, n, 255});
    // The rectangle's corner applies to both buffers at once, so a pixel keeps its position:
    // source pixel 5, at column 1 of row 1, lands at index 1 * 4 + 1 = 5. The corner -1,-1 with
    // size 3x3 ends before column 2 and row 2, which leaves pixels 1, 2, 4 and 5. The result is
    // false when the clipped rectangle holds no pixel.
    const struct {
        const char* name;
        int x, y, w, h;
        bool drawn;
        std::vector<int> numbers;  // destination pixels row by row, 0 where untouched
    } cases[] = {
        {"whole", 0, 0, 3, 3, true, {1, 2, 3, 0, 4, 5, 6, 0}},
        {"inner", 1, 1, 1, 1, true, {0, 0, 0, 0, 0, 5, 0, 0}},
        {"past the source", 1, 0, 10, 10, true, {0, 2, 3, 0, 0, 5, 6, 0}},
        {"negative corner", -1, -1, 3, 3, true, {1, 2, 0, 0, 4, 5, 0, 0}},
        {"right of the source", 3, 0, 2, 2, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"below the destination", 0, 2, 3, 1, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"left of both", -5, 0, 5, 2, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty", 1, 1, 0, 1, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative size", 2, 1, -1, -1, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"huge size", 0, 0, 2147483647, 2147483647, true, {1, 2, 3, 0, 4, 5, 6, 0}},
    };
    for (const auto& c : cases) {
        PixelBuffer source;
        PixelBuffer dest;
        Fill(source, PixelBuffer::kBGRA, 3, 3, sourcePixels);
        // Resizing a new buffer gives zeroed pixels, which is what lets 0 stand for "untouched" in
        // the expected numbers.
        dest.Resize(4, 2);
        EXPECT_EQ(BlendIntoPixelBuffer(dest, source, c.x, c.y, c.w, c.h), c.drawn) << c.name;
        std::vector<int> numbers;
        // Reads the first byte of each four-byte pixel. The source pixels are opaque, so a drawn
        // pixel carries its number there unchanged.
        for (int i = 0; i < 8; ++i) numbers.push_back(dest.data[i * 4]);
        EXPECT_EQ(numbers, c.numbers) << c.name;
    }
}

TEST(BlendIntoPixelBufferTest, ABorrowedDestinationIsCopiedFirst) {
    Bytes owner = {0, 0, 0, 255, 50, 50, 50, 255};
    const Bytes ownerBefore = owner;
    PixelBuffer dest;
    Borrow(dest, owner.data(), 2, 1);
    PixelBuffer source;
    // The second source pixel is transparent, so its destination pixel must still read 50
    // afterwards. That shows the borrowed pixels were copied into the new block, not just replaced
    // by a cleared one.
    Fill(source, PixelBuffer::kBGRA, 2, 1, {9, 8, 7, 255, 1, 2, 3, 0});
    ASSERT_TRUE(BlendIntoPixelBuffer(dest, source, 0, 0, 2, 1));
    EXPECT_FALSE(dest.borrowed);
    EXPECT_NE(dest.data, owner.data());
    EXPECT_EQ(Contents(dest), (Bytes{9, 8, 7, 255, 50, 50, 50, 255}));
    EXPECT_EQ(owner, ownerBefore);

    // Even a rectangle that draws nothing leaves the owner's bytes alone.
    PixelBuffer other;
    Borrow(other, owner.data(), 2, 1);
    EXPECT_FALSE(BlendIntoPixelBuffer(other, source, 5, 5, 1, 1));
    // The buffer gets its own copy even though the rectangle at 5,5 lies outside both pictures and
    // the call returns false.
    EXPECT_FALSE(other.borrowed);
    EXPECT_EQ(owner, ownerBefore);
}

TEST(PixelBufferTest, ResizeKeepsTheSameSizeAndClearsAnother) {
    PixelBuffer buffer;
    Fill(buffer, PixelBuffer::kBGRA, 2, 2, Bytes(16, 77));
    // Kept to show that a Resize to the current size leaves the same block in place, with its
    // pixels. Going to 3x1 then gives 3 * 1 * 4 = 12 zero bytes, with nothing of the old picture
    // left.
    uint8_t* const before = buffer.data;
    EXPECT_TRUE(buffer.Resize(2, 2));
    EXPECT_EQ(buffer.data, before);
    EXPECT_EQ(Contents(buffer), Bytes(16, 77));
    EXPECT_TRUE(buffer.Resize(3, 1));
    EXPECT_EQ(buffer.width, 3);
    EXPECT_EQ(buffer.height, 1);
    EXPECT_EQ(Contents(buffer), Bytes(12, 0));
}

// Each side may be 1 to 16384. The sides have to be checked one by one, as a product can mislead:
// -2 * -2 is a plausible 4, and 65536 * 65536 wraps to 0 in 32 bits.
TEST(PixelBufferTest, SizesOutOfRangeAreRefused) {
    const struct {
        int width, height;
    } refused[] = {{0, 5}, {5, 0}, {-1, 5}, {5, -1}, {-2, -2}, {16385, 1}, {1, 16385},
                   {65536, 65536}, {2147483647, 2}};
    for (const auto& size : refused) {
        PixelBuffer buffer;
        Fill(buffer, PixelBuffer::kRGB, 1, 2, {1, 2, 3, 4, 5, 6});
        // A refused Resize changes nothing: the old size and all six bytes are still there.
        EXPECT_FALSE(buffer.Resize(size.width, size.height)) << size.width << "x" << size.height;
        EXPECT_EQ(buffer.width, 1);
        EXPECT_EQ(buffer.height, 2);
        EXPECT_EQ(Contents(buffer), (Bytes{1, 2, 3, 4, 5, 6}));

        // A borrowed buffer of such a size cannot be taken over.
        uint8_t owner[4] = {};
        PixelBuffer borrowed;
        // Only four bytes stand behind these claimed sizes, so a refusal must come before any
        // pixel is read.
        Borrow(borrowed, owner, size.width, size.height);
        // Unlike a refused Resize, a refused Assign does not keep the old picture: the buffer ends
        // up empty, with no data and a size of 0x0.
        buffer.Assign(borrowed);
        if (size.width == 0 || size.height == 0) continue;  // a 0 size is a valid empty picture
        EXPECT_EQ(buffer.data, nullptr) << size.width << "x" << size.height;
        EXPECT_EQ(buffer.width, 0);
        EXPECT_EQ(buffer.height, 0);
        EXPECT_FALSE(buffer.borrowed);
    }
    // The largest side allowed, one below the refused 16385.
    PixelBuffer widest;
    EXPECT_TRUE(widest.Resize(16384, 1));
    EXPECT_EQ(widest.ByteCount(), 16384u * 4);
}

TEST(PixelBufferTest, AssignSharesBorrowedDataAndCopiesOwnedData) {
    Bytes owner = {1, 2, 3, 4};
    PixelBuffer borrowed;
    Borrow(borrowed, owner.data(), 1, 1);

    // Assigning from a borrowed buffer passes the pointer on, so both now look at the owner's
    // bytes. The first change has to part them, or Clear would wipe the owner's picture.
    PixelBuffer shared;
    shared.Assign(borrowed);
    EXPECT_TRUE(shared.borrowed);
    EXPECT_EQ(shared.data, owner.data());
    shared.Clear();  // makes it its own first
    EXPECT_FALSE(shared.borrowed);
    EXPECT_EQ(Contents(shared), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(owner, (Bytes{1, 2, 3, 4}));

    PixelBuffer owned;
    Fill(owned, PixelBuffer::kA8, 3, 1, {5, 6, 7});
    PixelBuffer copy;
    copy.Assign(owned);
    EXPECT_FALSE(copy.borrowed);
    // Owned pixels are duplicated instead, since two buffers holding one owned block would both
    // count it as theirs. The format travels with the pixels.
    EXPECT_NE(copy.data, owned.data);
    EXPECT_EQ(copy.format, PixelBuffer::kA8);
    EXPECT_EQ(Contents(copy), (Bytes{5, 6, 7}));

    copy.Empty();
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.width + copy.height + copy.format, 0);
    PixelBuffer empty;
    copy.Assign(empty);
    EXPECT_EQ(copy.data, nullptr);
}

// ---- Drawing into a window ---------------------------------------------------------

constexpr int kWindowWidth = 12;
// The window is larger than the 4x3 buffer both ways, so a picture can lie wholly inside it, with
// background showing on all sides.
constexpr int kWindowHeight = 10;
// The top byte is 0 to match the pixels read back, which are masked the same way.
constexpr uint32_t kBackground = 0x00FFFFFF;  // the white class brush

// Gives each test a fresh window and buffer. DrawAndRead yields what the window really shows and
// Expected what it should show, both as rows of 0x00RRGGBB values from the top, so the two can be
// compared directly.
class DrawPixelBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &DefWindowProcW;
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        wc.lpszClassName = L"PixelBufferTarget";
        // A window class stays registered after its windows are destroyed, so a later test in the
        // same process finds it already there.
        if (!GetClassInfoW(nullptr, wc.lpszClassName, nullptr)) RegisterClassW(&wc);
        // A popup without a border has no frame, so its client area is the full 12x10 and buffer
        // coordinates match window pixels.
        m_window = CreateWindowExW(0, wc.lpszClassName, L"view", WS_POPUP | WS_VISIBLE, 0, 0, kWindowWidth,
                                   kWindowHeight, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_window, nullptr);
        // A 4x3 buffer of distinct opaque pixels.
        ASSERT_TRUE(m_buffer.Resize(4, 3));
        for (int i = 0; i < 12; ++i) {
            // Every pixel gets its own colour, so a shifted or swapped pixel can't pass for the
            // right one.
            const uint8_t pixel[4] = {static_cast<uint8_t>(10 + i), static_cast<uint8_t>(100 + i),
                                      static_cast<uint8_t>(200 + i), 255};
            std::memcpy(m_buffer.data + i * 4, pixel, 4);
        }
    }
    void TearDown() override { DestroyWindow(m_window); }

    // Paints the background, draws, and reads the window back (RGB only).
    std::vector<uint32_t> DrawAndRead(bool withDc, int x0, int y0, RECT clip) {
        // Erases what the previous case drew. RDW_UPDATENOW makes the repaint happen before the
        // drawing below, which a later paint would otherwise cover.
        RedrawWindow(m_window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        HDC dc = GetDC(m_window);
        DrawPixelBuffer(withDc ? dc : nullptr, m_buffer, x0, y0, clip.left, clip.top, clip.right, clip.bottom);
        ReleaseDC(m_window, dc);
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(UiReadPixels(m_window, RECT{0, 0, kWindowWidth, kWindowHeight}, &pixels));
        // Only colours are compared, so the top byte is dropped.
        for (uint32_t& p : pixels) p &= 0x00FFFFFF;
        return pixels;
    }

    // Where each buffer pixel should land: inside both the placement and
    // the clip.
    std::vector<uint32_t> Expected(int x0, int y0, RECT clip) const {
        std::vector<uint32_t> pixels(kWindowWidth * kWindowHeight, kBackground);
        for (int r = 0; r < m_buffer.height; ++r) {
            for (int c = 0; c < m_buffer.width; ++c) {
                const int x = x0 + c;
                const int y = y0 + r;
                // The right and bottom edges of the clip are exclusive. With the buffer at 5,5 and
                // the clip 6,6 to 8,7, only x 6 and 7 of row 6 pass, which are buffer pixels 5 and
                // 6.
                if (x < clip.left || x >= clip.right || y < clip.top || y >= clip.bottom) continue;
                // Also keeps the index below inside the vector when the placement or the clip
                // reaches beyond the window, as with a picture placed at -2,1.
                if (x < 0 || x >= kWindowWidth || y < 0 || y >= kWindowHeight) continue;
                const uint8_t* p = m_buffer.data + (r * m_buffer.width + c) * 4;
                pixels[y * kWindowWidth + x] = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
            }
        }
        return pixels;
    }

    HWND m_window = nullptr;
    PixelBuffer m_buffer;
};

TEST_F(DrawPixelBufferTest, PutsThePartInsideTheClipAtItsPlace) {
    const RECT all = {0, 0, kWindowWidth, kWindowHeight};
    const struct {
        int x0, y0;
        RECT clip;
    } cases[] = {
        {0, 0, all},
        {-2, 1, all},
        {5, 5, all},
        {0, 0, {1, 0, kWindowWidth, kWindowHeight}},  // left edge cut
        {0, 0, {0, 1, kWindowWidth, kWindowHeight}},  // top edge cut
        {0, 0, {0, 0, 3, kWindowHeight}},             // right edge cut
        {0, 0, {0, 0, kWindowWidth, 2}},              // bottom edge cut
        {5, 5, {6, 6, 8, 7}},                         // all four cut
        {-2, 1, {-5, -5, 1, 3}},                      // clip beyond the window
        {10, 8, all},                                 // past the window's corner
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DrawAndRead(true, c.x0, c.y0, c.clip), Expected(c.x0, c.y0, c.clip))
            << c.x0 << "," << c.y0 << " clip " << c.clip.left << "," << c.clip.top << "," << c.clip.right << ","
            << c.clip.bottom;
    }
    // Row 0 at the top: the first pixel of the buffer is the window's first.
    EXPECT_EQ(DrawAndRead(true, 0, 0, all)[0], 0x00C8640Au);
}

TEST_F(DrawPixelBufferTest, DrawsNothingForAnEmptyClipOrWithoutADeviceContext) {
    const std::vector<uint32_t> blank(kWindowWidth * kWindowHeight, kBackground);
    EXPECT_EQ(DrawAndRead(true, 0, 0, RECT{2, 0, 2, kWindowHeight}), blank);
    // The top edge, 2, lies below the bottom edge, 1: a reversed clip counts as empty.
    EXPECT_EQ(DrawAndRead(true, 0, 0, RECT{0, 2, kWindowWidth, 1}), blank);
    // The clip itself is not empty here, but it ends at x 4, exactly where the picture begins.
    EXPECT_EQ(DrawAndRead(true, 4, 0, RECT{0, 0, 4, kWindowHeight}), blank);
    EXPECT_EQ(DrawAndRead(false, 0, 0, RECT{0, 0, kWindowWidth, kWindowHeight}), blank);
    // Only the label changes; the pixels stay as they are. Their 48 bytes are more than the 36
    // that 4x3 RGB pixels take, so the buffer still covers its stated size.
    m_buffer.format = PixelBuffer::kRGB;  // only BGRA buffers are drawn
    EXPECT_EQ(DrawAndRead(true, 0, 0, RECT{0, 0, 3, 3}), blank);
    m_buffer.format = PixelBuffer::kBGRA;
}

}  // namespace
