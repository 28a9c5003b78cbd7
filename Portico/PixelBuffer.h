#pragma once
// A rectangle of pixels, and compositing one into another.
//
// A PixelBuffer holds width x height pixels in one of three formats, rows
// from top to bottom with no padding: BGRA (4 bytes: blue, green, red,
// alpha), RGB (3 bytes, in BGRA's order) and A8 (alpha only). It either
// owns its data or borrows it (the engine's frame, which a page may keep
// until the engine lets it go): borrowed data is never written or freed;
// anything that would write it copies it first. An empty buffer has size
// and format 0, no data and owns nothing.
//
// Sizes are checked: a negative size, or more than kMaxSide in either
// direction, is refused by Resize, and Assign of a borrowed buffer of such a
// size ends empty, so no byte count can overflow.
//
// Threads: a buffer belongs to one thread at a time.

#include <cstddef>
#include <cstdint>

#include "Platform/WinCompat/WinDef.h"

struct PixelBuffer {
    enum Format : int { kBGRA = 0, kRGB = 1, kA8 = 2 };
    static constexpr int kMaxSide = 16384;

    PixelBuffer() = default;
    ~PixelBuffer() { Empty(); }
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    // Bytes a pixel of the format takes; 0 for a format that does not exist.
    static int PixelSize(int format);
    // The bytes of the data, or 0 when the size or format is out of range.
    size_t ByteCount() const;

    // Frees owned data; every field as for an empty buffer.
    void Empty();
    // Empties this buffer, then takes other's borrowed flag, size and
    // format; borrowed data is shared, owned data copied (nothing is
    // allocated when the size is 0). Ends empty when the copy cannot be had
    // or other's size is out of range.
    void Assign(const PixelBuffer& other);
    // Copies borrowed data into memory of its own; false when the memory
    // cannot be had (the buffer stays as it was).
    bool MakeOwn();
    // The same size keeps the content (true). Otherwise a size of 0 or out
    // of range is refused (false, nothing changes); else the buffer owns new
    // memory of the size, all transparent black (false when it cannot be
    // had, the buffer unchanged).
    bool Resize(int newWidth, int newHeight);
    // Makes the data its own, then sets every byte to 0.
    void Clear();
    // Exchanges every field with `other`'s.
    void Swap(PixelBuffer& other) noexcept;

    bool borrowed = false;
    int width = 0;
    int height = 0;
    int format = kBGRA;
    uint8_t* data = nullptr;
};

// Composites the source's rectangle (x, y, w, h) onto the same rectangle of
// `dest`, clipped to both buffers; a borrowed destination is copied first.
// Supported pairs (destination, source): BGRA over BGRA (source-over), RGB
// into BGRA (copied opaque), A8 into BGRA (white at that alpha, over),
// BGRA over RGB, RGB into RGB (copied), A8 over A8. Alpha enters as the
// byte / 255 in single precision and each result is truncated to a byte.
// False for another pair, an empty clipped rectangle or a failed copy.
bool BlendIntoPixelBuffer(PixelBuffer& dest, const PixelBuffer& source, int x, int y, int w, int h);

// Draws the part of a BGRA buffer placed with its top-left pixel at
// (x0, y0) that lies inside the clip rectangle (left, top, right, bottom)
// into the device context, unscaled, row 0 at the top. Nothing is drawn
// without a device context, for another format or an empty part.
void DrawPixelBuffer(HDC hdc, const PixelBuffer& buffer, int x0, int y0, int left, int top, int right, int bottom);
