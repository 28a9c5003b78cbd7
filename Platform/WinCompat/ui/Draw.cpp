// Filling, framing, copying pixels and drawing icons.

#include "Platform/WinCompat/ui/GdiInternal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qvui {
namespace {

// The rows of an image surface, looked up once for a loop over them.
struct Rows {
    // The pixel pointer is fetched here, so code that reads or writes through Rows calls
    // cairo_surface_flush on the surface first.
    explicit Rows(cairo_surface_t* surface)
        : data(cairo_image_surface_get_data(surface)), stride(cairo_image_surface_get_stride(surface)) {}
    uint32_t* operator()(int y) const {
        // The stride counts bytes, so the offset is added to the byte pointer before the cast to
        // pixels. The product is taken in ptrdiff_t, which keeps a large surface from overflowing
        // an int.
        return reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    }
    unsigned char* data;
    ptrdiff_t stride;
};

uint32_t* Row(cairo_surface_t* surface, int y) { return Rows(surface)(y); }

// Copies a row of pixels that do not overlap, setting the bits of `opaque`
// in each, a vector of pixels at a time. The page view's frames reach the
// window through here, so processors that have them get 64-byte vectors.
template <typename Vector>
inline void CopyRowIn(uint32_t* __restrict out, const uint32_t* __restrict in, int count, uint32_t opaque) {
    constexpr int kLanes = static_cast<int>(sizeof(Vector) / 4);
    // A scalar minus a zero vector spreads the scalar over all lanes, which gives the mask for
    // either vector width.
    const Vector mask = opaque - Vector{};
    int i = 0;
    // Stores that each fill part of one cache line, never two.
    for (; i < count && reinterpret_cast<uintptr_t>(out + i) % sizeof(Vector) != 0; ++i) out[i] = in[i] | opaque;
    // Here `out` is aligned to the vector, but `in` may not be; memcpy allows the load at any
    // address. With Lanes4, an aligned `out` and a count of 21, this loop copies 20 pixels and the
    // one below copies the last.
    for (; i + kLanes <= count; i += kLanes) {
        Vector lanes;
        std::memcpy(&lanes, in + i, sizeof lanes);
        lanes |= mask;
        std::memcpy(out + i, &lanes, sizeof lanes);
    }
    for (; i < count; ++i) out[i] = in[i] | opaque;
}

using Lanes4 = uint32_t __attribute__((vector_size(16)));
using Lanes16 = uint32_t __attribute__((vector_size(64)));

// Only this function is built for AVX-512, so the rest of the program still runs on processors
// without it. It may be called only after the check in CopyRow, or it ends in an illegal
// instruction.
__attribute__((target("avx512f"))) void CopyRowWide(uint32_t* __restrict out, const uint32_t* __restrict in,
                                                    int count, uint32_t opaque) {
    CopyRowIn<Lanes16>(out, in, count, opaque);
}

void CopyRow(uint32_t* __restrict out, const uint32_t* __restrict in, int count, uint32_t opaque) {
    // The processor is asked once, on the first call; later rows only test the stored answer.
    static const bool wide = __builtin_cpu_supports("avx512f");
    if (wide) {
        CopyRowWide(out, in, count, opaque);
    } else {
        CopyRowIn<Lanes4>(out, in, count, opaque);
    }
}

// Sets a row of pixels to one value, four at a time.
void FillRow(uint32_t* out, int count, uint32_t pixel) {
    // The value is stored with memcpy, so `out` needs no 16-byte alignment. A count of 10 takes
    // two blocks of four and then two single pixels.
    const Lanes4 quad = {pixel, pixel, pixel, pixel};
    int i = 0;
    for (; i + 4 <= count; i += 4) std::memcpy(out + i, &quad, sizeof quad);
    for (; i < count; ++i) out[i] = pixel;
}

// A surface whose fourth byte means nothing (a bitmap on the caller's
// memory): what is read from it is opaque.
bool IgnoresAlpha(cairo_surface_t* surface) { return cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24; }

// Moves a rectangle from the DC's coordinates to surface pixels and cuts it to the clip. With the
// origin at (10, 20) and a clip of {0, 0, 40, 40}, {0, 0, 50, 30} becomes {10, 20, 40, 40}. The
// loops that write pixels rely on this cut, as they check no bounds themselves. Nothing left gives
// the zero rectangle, which callers test with IsRectEmpty.
RECT DeviceRect(const Target& target, const RECT& rect) {
    RECT device = rect;
    OffsetRect(&device, target.originX, target.originY);
    RECT out;
    if (!IntersectRect(&out, &device, &target.clip)) return RECT{0, 0, 0, 0};
    return out;
}

// `device` must already be clipped, as DeviceRect returns it: the rows are written without any
// further check.
void FillDevice(const Target& target, const RECT& device, COLORREF color) {
    if (IsRectEmpty(&device)) return;
    // A COLORREF has red in its lowest byte, while the pixel has blue there, so the channels
    // change places. RGB(0x11, 0x22, 0x33), stored as 0x00332211, becomes 0xFF112233, with the
    // alpha set to opaque.
    const uint32_t pixel = 0xFF000000u | (static_cast<uint32_t>(GetRValue(color)) << 16) |
                           (static_cast<uint32_t>(GetGValue(color)) << 8) | GetBValue(color);
    // Cairo must finish its pending drawing before the pixels are touched directly, and must be
    // told afterwards which part changed. Without this pair it could work from stale contents.
    cairo_surface_flush(target.surface);
    for (int y = device.top; y < device.bottom; ++y) {
        FillRow(Row(target.surface, y) + device.left, device.right - device.left, pixel);
    }
    cairo_surface_mark_dirty_rectangle(target.surface, device.left, device.top, device.right - device.left,
                                       device.bottom - device.top);
    Drawn(target, device);
}

// Looks up a DC and its target under the layer's lock, which is held until the object goes out of
// scope. `lock` is the first member, so it is taken before FindDc runs and released last. A null
// `dc` means an unknown handle, which callers report as failure. A `dc` with `ok` false has no
// target to draw on, which they report as success without drawing.
struct Locked {
    LayerLock lock = Lock();
    DeviceContext* dc = nullptr;
    Target target;
    bool ok = false;
    explicit Locked(HDC hdc) {
        dc = FindDc(hdc);
        ok = dc && Resolve(*dc, &target);
    }
};

}  // namespace
}  // namespace qvui

using namespace qvui;

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
    if (!rect) return 0;
    Locked l(hdc);
    if (!l.dc) return 0;
    COLORREF color;
    // No target, or a brush that yields no colour, still counts as success; only a null rectangle
    // or an unknown DC returns 0.
    if (!l.ok || !BrushColor(brush, &color)) return 1;
    FillDevice(l.target, DeviceRect(l.target, *rect), color);
    return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush) {
    if (!rect) return 0;
    Locked l(hdc);
    if (!l.dc) return 0;
    COLORREF color;
    // An empty rectangle has to stop here. The strips below are one pixel thick whatever the size,
    // so a rectangle of no width would still get its left and right sides drawn.
    if (!l.ok || !BrushColor(brush, &color) || IsRectEmpty(rect)) return 1;
    const RECT& r = *rect;
    // The frame lies inside the rectangle: {0, 0, 10, 5} gets its top in row 0 and its bottom in
    // row 4. The corners are filled twice, which does not matter for a solid colour.
    const RECT sides[] = {{r.left, r.top, r.right, r.top + 1},
                          {r.left, r.bottom - 1, r.right, r.bottom},
                          {r.left, r.top, r.left + 1, r.bottom},
                          {r.right - 1, r.top, r.right, r.bottom}};
    for (const RECT& side : sides) FillDevice(l.target, DeviceRect(l.target, side), color);
    return 1;
}

BOOL DrawFocusRect(HDC hdc, const RECT* rect) {
    if (!rect) return FALSE;
    Locked l(hdc);
    if (!l.dc) return FALSE;
    if (!l.ok || IsRectEmpty(rect)) return TRUE;
    // A dotted frame that inverts every other pixel, so drawing it twice
    // takes it away.
    RECT device = *rect;
    // The rectangle is moved but not clipped, so that the frame's sides stay where they belong;
    // `invert` checks each pixel against the clip instead.
    OffsetRect(&device, l.target.originX, l.target.originY);
    cairo_surface_flush(l.target.surface);
    const auto invert = [&](int x, int y) {
        const POINT p{x, y};
        // The dots follow the parity of the surface coordinates, not of the rectangle, so a second
        // call with the same origin meets exactly the same pixels.
        if (!PtInRect(&l.target.clip, p) || ((x + y) & 1)) return;
        uint32_t& pixel = Row(l.target.surface, y)[x];
        // Only the colour bits flip and the alpha stays: 0xFF102030 becomes 0xFFEFDFCF, and the
        // next call turns it back.
        pixel = (pixel & 0xFF000000u) | (~pixel & 0x00FFFFFFu);
    };
    for (int x = device.left; x < device.right; ++x) {
        invert(x, device.top);
        // In a rectangle one pixel high the bottom row is the top row, and inverting it again
        // would wipe the dots out. The check on the right column below does the same for a width
        // of one.
        if (device.bottom - 1 > device.top) invert(x, device.bottom - 1);
    }
    // The corner rows are left out because the loop above has already inverted them.
    for (int y = device.top + 1; y < device.bottom - 1; ++y) {
        invert(device.left, y);
        if (device.right - 1 > device.left) invert(device.right - 1, y);
    }
    cairo_surface_mark_dirty(l.target.surface);
    Drawn(l.target, device);
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
    if (rop != SRCCOPY) {
        Log("BitBlt: only SRCCOPY is offered (raster operation %#x)", rop);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both handles are looked up under a single lock, which also covers the copy, so neither DC
    // can change between the two lookups.
    LayerLock lock = Lock();
    DeviceContext* to = FindDc(dest);
    DeviceContext* from = FindDc(source);
    if (!to || !from) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A memory DC without a bitmap of its own (the 1x1 stock one) has
    // nothing to copy.
    if (from->memory && from->state.bitmap && from->state.bitmap->stock) return TRUE;
    Target t, s;
    if (!Resolve(*to, &t) || !Resolve(*from, &s) || width <= 0 || height <= 0) return TRUE;
    // The part of the rectangle that lies inside both clips.
    int dx0 = std::max(t.originX + x, static_cast<int>(t.clip.left));
    int dy0 = std::max(t.originY + y, static_cast<int>(t.clip.top));
    int dx1 = std::min(t.originX + x + width, static_cast<int>(t.clip.right));
    int dy1 = std::min(t.originY + y + height, static_cast<int>(t.clip.bottom));
    // The shift leads from a target pixel to its source pixel. With both origins at 0, x = 10 and
    // sourceX = 4, shiftX is -6, so target column 10 reads source column 4.
    const int shiftX = (s.originX + sourceX) - (t.originX + x);
    const int shiftY = (s.originY + sourceY) - (t.originY + y);
    // The source clip is moved into target coordinates and cut away as well. After this each
    // remaining pixel lies inside both clips, and the row loops need no checks.
    dx0 = std::max(dx0, static_cast<int>(s.clip.left) - shiftX);
    dy0 = std::max(dy0, static_cast<int>(s.clip.top) - shiftY);
    dx1 = std::min(dx1, static_cast<int>(s.clip.right) - shiftX);
    dy1 = std::min(dy1, static_cast<int>(s.clip.bottom) - shiftY);
    if (dx1 <= dx0 || dy1 <= dy0) return TRUE;
    cairo_surface_flush(s.surface);
    cairo_surface_flush(t.surface);
    const int count = dx1 - dx0;
    // The alpha is forced to opaque when the target is marked `top` or when the source's fourth
    // byte means nothing. Otherwise the source's alpha is copied as it is.
    const uint32_t opaque = t.top || IgnoresAlpha(s.surface) ? 0xFF000000u : 0u;
    const Rows targetRows(t.surface);
    const Rows sourceRows(s.surface);
    const auto copyRow = [&](int row, const uint32_t* in) { CopyRow(targetRows(row) + dx0, in, count, opaque); };
    if (s.surface != t.surface) {
        for (int row = dy0; row < dy1; ++row) copyRow(row, sourceRows(row + shiftY) + dx0 + shiftX);
    } else {
        // Within one surface the rows go through a buffer, so an overlapping
        // copy reads nothing it already wrote.
        std::vector<uint32_t> buffer(static_cast<size_t>(count) * static_cast<size_t>(dy1 - dy0));
        // All rows are read before the first one is written. Moving an area down by one row
        // directly would write row 1 from row 0 and then read that new row 1 for row 2.
        for (int row = dy0; row < dy1; ++row) {
            std::memcpy(&buffer[static_cast<size_t>(row - dy0) * count], sourceRows(row + shiftY) + dx0 + shiftX,
                        static_cast<size_t>(count) * 4);
        }
        // Reading from the buffer also keeps the promise of CopyRow's __restrict pointers, which a
        // sideways shift within one row would break.
        for (int row = dy0; row < dy1; ++row) copyRow(row, &buffer[static_cast<size_t>(row - dy0) * count]);
    }
    cairo_surface_mark_dirty_rectangle(t.surface, dx0, dy0, dx1 - dx0, dy1 - dy0);
    Drawn(t, RECT{dx0, dy0, dx1, dy1});
    return TRUE;
}

int StretchDIBits(HDC hdc, int destX, int destY, int destWidth, int destHeight, int sourceX, int sourceY,
                  int sourceWidth, int sourceHeight, const void* bits, const BITMAPINFO* info, UINT usage,
                  DWORD rop) {
    if (rop != SRCCOPY || usage != DIB_RGB_COLORS || !bits || !info) {
        Log("StretchDIBits: only SRCCOPY of RGB colours is offered");
        return 0;
    }
    const BITMAPINFOHEADER& header = info->bmiHeader;
    if (header.biBitCount != 32 || header.biCompression != BI_RGB || header.biPlanes != 1 || header.biWidth <= 0 ||
        header.biHeight == 0) {
        Log("StretchDIBits: only uncompressed 32-bit sources are offered (%u bits, compression %u)",
            header.biBitCount, header.biCompression);
        return 0;
    }
    if (destWidth == 0 || destHeight == 0 || sourceWidth <= 0 || sourceHeight <= 0) return 0;
    Locked l(hdc);
    if (!l.dc) return 0;
    // From here on the result is the source height, even when nothing is visible; 0 is kept for
    // refused arguments and unknown DCs.
    if (!l.ok) return sourceHeight;
    const int width = header.biWidth;
    const bool topDown = header.biHeight < 0;
    const int height = topDown ? -header.biHeight : header.biHeight;
    const bool flipX = destWidth < 0;
    const bool flipY = destHeight < 0;
    const int w = flipX ? -destWidth : destWidth;
    const int h = flipY ? -destHeight : destHeight;
    // A negative extent runs back from the given point, which it includes: destX = 9 with
    // destWidth = -10 gives w = 10 and left = 0, so columns 0 to 9. The contents are mirrored
    // later, when the source row and column are picked.
    const int left = flipX ? destX + destWidth + 1 : destX;
    const int top = flipY ? destY + destHeight + 1 : destY;
    // The source rectangle's top as an image row counted from the top: a
    // bottom-up source counts its y from the bottom row.
    const int sourceTop = topDown ? sourceY : height - sourceY - sourceHeight;
    // In a bottom-up image of 100 rows, sourceY = 10 with sourceHeight = 20 has given a sourceTop
    // of 70, so image rows 70 to 89 are shown.
    const RECT device = DeviceRect(l.target, RECT{left, top, left + w, top + h});
    if (IsRectEmpty(&device)) return sourceHeight;
    const auto* pixels = static_cast<const uint32_t*>(bits);
    cairo_surface_flush(l.target.surface);
    // A vertical flip may still use the plain row copy, as it only changes which row is read. A
    // horizontal flip may not, since CopyRow runs from left to right.
    const bool sameSize = w == sourceWidth && h == sourceHeight && !flipX;
    const bool alphaUnused = IgnoresAlpha(l.target.surface);
    const Rows targetRows(l.target.surface);
    for (int dy = device.top; dy < device.bottom; ++dy) {
        // `j` counts from the rectangle's unclipped top, so clipping cuts the picture off and does
        // not shift or rescale it.
        int j = dy - (l.target.originY + top);
        if (flipY) j = h - 1 - j;
        // Unscaled rows need no division.
        const int scaled = h == sourceHeight ? j : static_cast<int>(static_cast<int64_t>(j) * sourceHeight / h);
        const int imageRow = sourceTop + scaled;
        // Rows outside the image leave the target's pixels as they were.
        if (imageRow < 0 || imageRow >= height) continue;
        const int memoryRow = topDown ? imageRow : height - 1 - imageRow;
        // Rows of 32-bit pixels need no padding, so the image's width serves as the stride.
        const uint32_t* in = pixels + static_cast<size_t>(memoryRow) * width;
        uint32_t* out = targetRows(dy);
        const int firstX = device.left - (l.target.originX + left);
        if (sameSize) {
            // The common case, a plain copy of each row.
            const int from = sourceX + firstX;
            // `lo` and `hi` bound the columns that the image really has. With from = -3, an image
            // 10 wide and 20 target columns, lo is 3 and hi is 13, so ten pixels are copied and
            // the rest stays untouched.
            const int lo = std::max(0, -from);
            const int hi = std::min(device.right - device.left, width - from);
            if (hi <= lo) continue;
            uint32_t* to = out + device.left + lo;
            const uint32_t* at = in + from + lo;
            if (to != at) {
                CopyRow(to, at, hi - lo, 0xFF000000u);
            } else if (!alphaUnused) {
                // The source is this row of the target itself: only the
                // alpha changes.
                for (int i = 0; i < hi - lo; ++i) to[i] |= 0xFF000000u;
            }
            continue;
        }
        for (int dx = device.left; dx < device.right; ++dx) {
            int i = dx - (l.target.originX + left);
            if (flipX) i = w - 1 - i;
            // Each target pixel takes one source pixel without blending. With sourceWidth = 4 and
            // w = 10, i = 5 reads column 2. The product is 64-bit so that large sizes cannot
            // overflow.
            const int column = sourceX + static_cast<int>(static_cast<int64_t>(i) * sourceWidth / w);
            if (column < 0 || column >= width) continue;
            out[dx] = in[column] | 0xFF000000u;
        }
    }
    cairo_surface_mark_dirty_rectangle(l.target.surface, device.left, device.top, device.right - device.left,
                                       device.bottom - device.top);
    Drawn(l.target, device);
    return sourceHeight;
}

BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int width, int height, UINT, HBRUSH, UINT flags) {
    Locked l(hdc);
    GdiObject* object = FindObject(reinterpret_cast<HGDIOBJ>(icon), GdiKind::Icon);
    if (!l.dc || !object) return FALSE;
    if (!l.ok) return TRUE;
    // A size of 0 means the system's icon size with DI_DEFAULTSIZE. Without it, -1 stands for the
    // image's own size, which is filled in once the image is known.
    if (width == 0) width = (flags & DI_DEFAULTSIZE) ? GetSystemMetrics(SM_CXICON) : -1;
    if (height == 0) height = (flags & DI_DEFAULTSIZE) ? GetSystemMetrics(SM_CYICON) : -1;
    cairo_surface_t* image = IconImage(object, std::max(width, height));
    if (!image) return FALSE;
    const int size = cairo_image_surface_get_width(image);
    if (width < 0) width = size;
    if (height < 0) height = size;
    cairo_t* cr = MakeCairo(l.target);
    // The translation comes before the scaling, so x and y stay in unscaled pixels. A 32-pixel
    // image drawn 16 wide gets a factor of 0.5.
    cairo_translate(cr, x, y);
    cairo_scale(cr, static_cast<double>(width) / size, static_cast<double>(height) / size);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    RECT area{x, y, x + width, y + height};
    OffsetRect(&area, l.target.originX, l.target.originY);
    Drawn(l.target, area);
    return TRUE;
}

BOOL DrawIcon(HDC hdc, int x, int y, HICON icon) { return DrawIconEx(hdc, x, y, icon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE); }
