/*
 * Implements pixel storage with an ownership flag, source-over compositing, and drawing to a
 * device context. Blending clips one rectangle against both buffers, picks a row function for the
 * pair of formats, and runs it once for each remaining row. The borrowed flag decides who frees
 * the data, so the code that writes pixels goes through MakeOwn first, and the fields must change
 * together with the pointer. Rows are packed without padding, so a stride is simply width times
 * pixel size.
 */
#include "Portico/PixelBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Platform/WinCompat/ui/WinGdi.h"

namespace {

constexpr float kByte = 255.0f;

// Zero passes here, so code that needs actual pixels must test for it separately, as Resize does.
bool SizeInRange(int width, int height) {
    return width >= 0 && height >= 0 && width <= PixelBuffer::kMaxSide && height <= PixelBuffer::kMaxSide;
}

// Truncation toward zero, as a store into a byte does; every value reaching
// here lies in 0 ... 255 give or take a rounding step.
inline uint8_t ToByte(float value) { return static_cast<uint8_t>(static_cast<int>(value)); }

// Source-over of one 32-bit pixel (blue in the low byte: x86-64 is
// little-endian), source colours as bytes and its alpha as a fraction.
// Each pixel is loaded whole and split into its channels by shifts, so that
// the vectoriser keeps one pixel per lane. When the result's alpha is 0 so
// are both alphas and every product, so dividing by 1 there gives the 0
// colours the rule asks for without a branch.
inline uint32_t OverPixel(uint32_t dest, float sb, float sg, float sr, float as) {
    const float ad = static_cast<float>(dest >> 24) / kByte;
    // The source covers its own share, and the destination's alpha counts only in what the source
    // leaves uncovered.
    const float ao = as + (1.0f - as) * ad;
    const float divisor = ao > 0.0f ? ao : 1.0f;
    const float keep = 1.0f - as;
    // Colours are weighted by their alphas, then divided by the combined alpha because they are
    // stored unpremultiplied. For example, 200 at alpha 0.2 over an opaque 101 gives 0.8 * 101 +
    // 200 * 0.2 = 120.8, stored as 120.
    const auto channel = [&](float d, float s) {
        return static_cast<uint32_t>(static_cast<int>((keep * (d * ad) + s * as) / divisor));
    };
    const uint32_t b = channel(static_cast<float>(dest & 0xFF), sb);
    const uint32_t g = channel(static_cast<float>((dest >> 8) & 0xFF), sg);
    const uint32_t r = channel(static_cast<float>((dest >> 16) & 0xFF), sr);
    const auto a = static_cast<uint32_t>(static_cast<int>(ao * kByte));
    // The masks hold each value to eight bits, so none can spill into the neighbouring channel.
    return (b & 0xFF) | ((g & 0xFF) << 8) | ((r & 0xFF) << 16) | ((a & 0xFF) << 24);
}

void RowBgraOverBgra(uint8_t* __restrict d, const uint8_t* __restrict s, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t source;
        uint32_t dest;
        // Copying through memcpy reads a whole pixel without demanding an aligned address or
        // breaking the aliasing rules.
        std::memcpy(&source, s + i * 4, 4);
        std::memcpy(&dest, d + i * 4, 4);
        dest = OverPixel(dest, static_cast<float>(source & 0xFF), static_cast<float>((source >> 8) & 0xFF),
                         static_cast<float>((source >> 16) & 0xFF), static_cast<float>(source >> 24) / kByte);
        std::memcpy(d + i * 4, &dest, 4);
    }
}

void RowRgbIntoBgra(uint8_t* __restrict d, const uint8_t* __restrict s, int count) {
    for (int i = 0; i < count; ++i, d += 4, s += 3) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
    }
}

void RowA8IntoBgra(uint8_t* __restrict d, const uint8_t* __restrict s, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t dest;
        std::memcpy(&dest, d + i * 4, 4);
        dest = OverPixel(dest, kByte, kByte, kByte, static_cast<float>(s[i]) / kByte);
        std::memcpy(d + i * 4, &dest, 4);
    }
}

// The destination has no alpha and counts as opaque, so the combined alpha is 1 and no division is
// needed. For example, 200 at alpha 51 over 51 gives 40 + 40.8, stored as 80.
void RowBgraOverRgb(uint8_t* __restrict d, const uint8_t* __restrict s, int count) {
    for (int i = 0; i < count; ++i, d += 3, s += 4) {
        const float a = static_cast<float>(s[3]) / kByte;
        for (int c = 0; c < 3; ++c) {
            d[c] = ToByte(static_cast<float>(s[c]) * a + static_cast<float>(d[c]) * (1.0f - a));
        }
    }
}

void RowRgbIntoRgb(uint8_t* __restrict d, const uint8_t* __restrict s, int count) {
    std::memcpy(d, s, static_cast<size_t>(count) * 3);
}

// Coverage accumulates: 51 over 102 is 0.2 + 0.4 * 0.8 = 0.52, stored as 132.
void RowA8OverA8(uint8_t* __restrict d, const uint8_t* __restrict s, int count) {
    for (int i = 0; i < count; ++i) {
        const float a = static_cast<float>(s[i]) / kByte;
        const float b = static_cast<float>(d[i]) / kByte;
        d[i] = ToByte((a + b * (1.0f - a)) * kByte);
    }
}

using RowFunction = void (*)(uint8_t*, const uint8_t*, int);

RowFunction RowFor(int destFormat, int sourceFormat) {
    // With formats from 0 to 2 this works as a two-digit base-3 key, so each pair has its own
    // number. RGB with an A8 source gives 5, which has no case and so yields null.
    switch (destFormat * 3 + sourceFormat) {
        case PixelBuffer::kBGRA * 3 + PixelBuffer::kBGRA: return &RowBgraOverBgra;
        case PixelBuffer::kBGRA * 3 + PixelBuffer::kRGB: return &RowRgbIntoBgra;
        case PixelBuffer::kBGRA * 3 + PixelBuffer::kA8: return &RowA8IntoBgra;
        case PixelBuffer::kRGB * 3 + PixelBuffer::kBGRA: return &RowBgraOverRgb;
        case PixelBuffer::kRGB * 3 + PixelBuffer::kRGB: return &RowRgbIntoRgb;
        case PixelBuffer::kA8 * 3 + PixelBuffer::kA8: return &RowA8OverA8;
        default: return nullptr;
    }
}

}  // namespace

int PixelBuffer::PixelSize(int format) {
    switch (format) {
        case kBGRA: return 4;
        case kRGB: return 3;
        case kA8: return 1;
        default: return 0;
    }
}

size_t PixelBuffer::ByteCount() const {
    // Checked before multiplying: the largest accepted buffer is 16384 * 16384 * 4 bytes, or 2^30.
    if (!SizeInRange(width, height)) return 0;
    return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(PixelSize(format));
}

void PixelBuffer::Empty() {
    // The flag must be tested before it is reset below, since borrowed memory belongs to the
    // lender.
    if (!borrowed) std::free(data);
    borrowed = false;
    width = 0;
    height = 0;
    format = kBGRA;
    data = nullptr;
}

void PixelBuffer::Assign(const PixelBuffer& other) {
    // Without this test, Empty would discard the very pixels about to be copied.
    if (&other == this) return;
    Empty();
    if (!SizeInRange(other.width, other.height) || PixelSize(other.format) == 0) return;
    if (other.borrowed) {
        borrowed = true;
        // Only the pointer is shared, so the lender's memory must outlive this buffer's use of it
        // too.
        data = other.data;
    } else {
        const size_t bytes = other.ByteCount();
        if (bytes > 0 && other.data) {
            data = static_cast<uint8_t*>(std::malloc(bytes));
            // The size is still 0 at this point, so a failed allocation leaves a consistent empty
            // buffer.
            if (!data) return;
            std::memcpy(data, other.data, bytes);
        }
    }
    width = other.width;
    height = other.height;
    format = other.format;
}

bool PixelBuffer::MakeOwn() {
    if (!borrowed) return true;
    const size_t bytes = ByteCount();
    uint8_t* own = nullptr;
    if (bytes > 0 && data) {
        own = static_cast<uint8_t*>(std::malloc(bytes));
        if (!own) return false;
        std::memcpy(own, data, bytes);
    }
    // The old pointer is dropped, not freed, because it was the lender's. With no bytes to copy,
    // the buffer becomes an owner of null data.
    data = own;
    borrowed = false;
    return true;
}

bool PixelBuffer::Resize(int newWidth, int newHeight) {
    // This comes before the other checks, so an empty buffer accepts 0 x 0 and a borrowed one
    // stays borrowed.
    if (newWidth == width && newHeight == height) return true;
    if (newWidth == 0 || newHeight == 0 || !SizeInRange(newWidth, newHeight) || PixelSize(format) == 0) return false;
    // After this the data is the buffer's own, which makes the free below legitimate.
    if (!MakeOwn()) return false;
    const size_t bytes =
        static_cast<size_t>(newWidth) * static_cast<size_t>(newHeight) * static_cast<size_t>(PixelSize(format));
    auto* fresh = static_cast<uint8_t*>(std::malloc(bytes));
    if (!fresh) return false;
    // The old pixels go only once the new memory is in hand, so a failed allocation loses nothing.
    std::free(data);
    data = fresh;
    width = newWidth;
    height = newHeight;
    // Must follow the new size, because Clear takes its byte count from the fields; malloc's
    // memory is uninitialised.
    Clear();
    return true;
}

void PixelBuffer::Clear() {
    // If no copy can be made, nothing is written, since the data is still the lender's.
    if (!MakeOwn()) return;
    if (data) std::memset(data, 0, ByteCount());
}

void PixelBuffer::Swap(PixelBuffer& other) noexcept {
    // The flag travels with its pointer, so each block keeps exactly one owner and no pixels are
    // copied.
    std::swap(borrowed, other.borrowed);
    std::swap(width, other.width);
    std::swap(height, other.height);
    std::swap(format, other.format);
    std::swap(data, other.data);
}

bool BlendIntoPixelBuffer(PixelBuffer& dest, const PixelBuffer& source, int x, int y, int w, int h) {
    if (dest.borrowed && !dest.MakeOwn()) return false;
    // Clipped to the source first, then to the destination; 64 bits so that
    // no sum of the caller's values can wrap.
    int64_t width = w;
    int64_t height = h;
    // A negative x widens the room: x = -10, w = 50 and a source 30 wide give width 40, so the
    // right edge lands at 30.
    if (int64_t{x} + width > source.width) width = int64_t{source.width} - x;
    if (int64_t{y} + height > source.height) height = int64_t{source.height} - y;
    const int64_t right = std::min<int64_t>(dest.width, int64_t{x} + width);
    const int64_t bottom = std::min<int64_t>(dest.height, int64_t{y} + height);
    // Raised to 0 only after the right edge was computed from the original x; clamping earlier
    // would shift that edge.
    const int64_t left = std::max(x, 0);
    const int64_t top = std::max(y, 0);
    // Also catches negative sizes and rectangles starting beyond either buffer, whose edges come
    // out crossed.
    if (right <= left || bottom <= top || !dest.data || !source.data) return false;

    const RowFunction row = RowFor(dest.format, source.format);
    if (!row) return false;
    const size_t destPixel = static_cast<size_t>(PixelBuffer::PixelSize(dest.format));
    const size_t sourcePixel = static_cast<size_t>(PixelBuffer::PixelSize(source.format));
    const size_t destStride = static_cast<size_t>(dest.width) * destPixel;
    const size_t sourceStride = static_cast<size_t>(source.width) * sourcePixel;
    const int count = static_cast<int>(right - left);
    for (int64_t r = top; r < bottom; ++r) {
        row(dest.data + static_cast<size_t>(r) * destStride + static_cast<size_t>(left) * destPixel,
            source.data + static_cast<size_t>(r) * sourceStride + static_cast<size_t>(left) * sourcePixel, count);
    }
    return true;
}

void DrawPixelBuffer(HDC hdc, const PixelBuffer& buffer, int x0, int y0, int left, int top, int right, int bottom) {
    if (!hdc || buffer.format != PixelBuffer::kBGRA || !buffer.data) return;
    // Where the drawing starts, which source column (row) lands there, and
    // how many fit both the clip and the buffer.
    const auto span = [](int origin, int low, int high, int size, int64_t* start, int64_t* first) {
        *start = low < origin ? origin : low;
        *first = low < origin ? 0 : int64_t{low} - origin;
        // For origin 10, clip 25 to 100 and size 50, drawing starts at 25 from source column 15
        // and spans min(75, 35) = 35.
        return std::min<int64_t>(int64_t{high} - *start, int64_t{size} - *first);
    };
    int64_t startX = 0, sourceX = 0, startY = 0, sourceY = 0;
    const int64_t width = span(x0, left, right, buffer.width, &startX, &sourceX);
    if (width <= 0) return;
    const int64_t height = span(y0, top, bottom, buffer.height, &startY, &sourceY);
    if (height <= 0) return;

    // The whole buffer described bottom-up, so its memory row r is source
    // row r counted from the bottom; the negative destination height turns
    // it over, putting row 0 at the top.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = buffer.width;
    info.bmiHeader.biHeight = buffer.height;
    info.bmiHeader.biPlanes = 1;
    // Four-byte pixels make every row a multiple of four bytes, the alignment a DIB requires, so
    // the packed rows fit as they are.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // The start is the last destination row because the height is negative: startY 20 and height 5
    // pass 24, covering rows 20 to 24.
    StretchDIBits(hdc, static_cast<int>(startX), static_cast<int>(startY + height - 1), static_cast<int>(width),
                  -static_cast<int>(height), static_cast<int>(sourceX), static_cast<int>(sourceY),
                  static_cast<int>(width), static_cast<int>(height), buffer.data, &info, DIB_RGB_COLORS, SRCCOPY);
}
