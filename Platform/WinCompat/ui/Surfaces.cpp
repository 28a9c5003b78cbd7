// Each top-level window's pixels: its surface, the parts drawn in a paint
// pass, handing them to the back end, snapshots and read-back.

#include "Platform/WinCompat/ui/Backend.h"
#include "Platform/WinCompat/ui/GdiInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace qvui {
namespace {

// More parts than this are merged into their bounding rectangle.
constexpr size_t kMaxParts = 32;
// In milliseconds, counted for each window separately.
constexpr DWORD kSnapshotInterval = 1000;

// Returns a new image of `rect` that the caller must destroy. The rectangle isn't checked here: it
// must be non-empty and lie inside the surface, or the loop reads outside the pixel data.
cairo_surface_t* OpaqueCopy(cairo_surface_t* surface, const RECT& rect) {
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo requires a flush before its pixels are read directly, and mark_dirty after they are
    // written directly.
    cairo_surface_flush(surface);
    const unsigned char* in = cairo_image_surface_get_data(surface);
    const int inStride = cairo_image_surface_get_stride(surface);
    unsigned char* out = cairo_image_surface_get_data(copy);
    const int outStride = cairo_image_surface_get_stride(copy);
    for (int y = 0; y < height; ++y) {
        // The stride counts bytes and may exceed width * 4, so the row is found in bytes first and
        // the column is then added in pixels.
        const auto* from = reinterpret_cast<const uint32_t*>(in + (rect.top + y) * inStride) + rect.left;
        auto* to = reinterpret_cast<uint32_t*>(out + y * outStride);
        // Alpha is the top byte: 0x00336699 becomes 0xFF336699, so the PNG writer sees no
        // transparent pixels.
        for (int x = 0; x < width; ++x) to[x] = from[x] | 0xFF000000u;
    }
    cairo_surface_mark_dirty(copy);
    return copy;
}

// Program "demo", process 4711, title "Save/As" and count 3 give "demo-4711-Save_As-0003.png". The
// cast to unsigned char keeps UTF-8 bytes from 0x80 up, which as negative chars would count as
// control characters.
std::string SnapshotName(const Window& w) {
    // The process id keeps apart two processes of one program that share
    // the folder (a launcher and the one it restarts).
    std::string name = program_invocation_short_name ? program_invocation_short_name : "program";
    name += '-' + std::to_string(getpid()) + '-';
    for (char c : Utf8From(w.text.data(), w.text.size())) {
        name += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    }
    char counter[16];
    std::snprintf(counter, sizeof counter, "-%04d.png", w.snapshotCount);
    return name + counter;
}

// Writes a snapshot now when the window's last one is a second old, else
// arms the snapshot timer for the rest of the second (layer lock held).
// Returns the window whose timer is to be set, or null.
void SnapshotLocked(Window* w, const char* folder, DWORD now, std::vector<std::pair<HWND, UINT>>* timers) {
    if (!w->surface || !(w->style & WS_VISIBLE)) return;
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFF00 to 0x00000100 is 512,
    // which leaves 488 ms for the timer.
    const DWORD since = now - w->lastSnapshot;
    if (w->snapshotTaken && since < kSnapshotInterval) {
        // One timer is enough however often the window is drawn meanwhile, because the snapshot
        // reads the surface as it is when the timer fires.
        if (!w->snapshotPending) {
            w->snapshotPending = true;
            timers->emplace_back(w->handle, kSnapshotInterval - since);
        }
        return;
    }
    w->snapshotPending = false;
    w->snapshotTaken = true;
    w->lastSnapshot = now;
    ++w->snapshotCount;
    const RECT all{0, 0, cairo_image_surface_get_width(w->surface), cairo_image_surface_get_height(w->surface)};
    cairo_surface_t* copy = OpaqueCopy(w->surface, all);
    const std::string path = std::string(folder) + "/" + SnapshotName(*w);
    if (cairo_surface_write_to_png(copy, path.c_str()) != CAIRO_STATUS_SUCCESS) {
        Log("Window layer: could not write the snapshot %s", path.c_str());
    }
    cairo_surface_destroy(copy);
}

}  // namespace

Window::~Window() {
    if (surface) cairo_surface_destroy(surface);
}

// Returns the surface at the window's current size, at least 1 by 1, or null when cairo can't
// create it. The window keeps ownership. A change of size drops the old pixels, so everything has
// to be drawn again.
cairo_surface_t* EnsureSurface(Window* top) {
    const int width = std::max<int>(top->rect.right - top->rect.left, 1);
    const int height = std::max<int>(top->rect.bottom - top->rect.top, 1);
    if (top->surface && cairo_image_surface_get_width(top->surface) == width &&
        cairo_image_surface_get_height(top->surface) == height) {
        return top->surface;
    }
    if (top->surface) cairo_surface_destroy(top->surface);
    top->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(top->surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(top->surface);
        top->surface = nullptr;
        return nullptr;
    }
    // A new surface starts as the window colour, opaque.
    cairo_t* cr = cairo_create(top->surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    // The whole surface counts as drawn, so the next FinishPaintPass presents it even if nothing
    // else is painted.
    top->dirty.assign(1, RECT{0, 0, width, height});
    top->queue->drawn = true;
    return top->surface;
}

void MarkDrawn(Window* top, const RECT& area) {
    top->queue->drawn = true;
    for (RECT& part : top->dirty) {
        RECT overlap;
        // The overlap equals `area` only when `area` lies wholly inside the part: 10,10,20,20
        // within 0,0,100,50 adds nothing.
        if (IntersectRect(&overlap, &part, &area) && EqualRect(&overlap, &area)) return;  // already covered
    }
    top->dirty.push_back(area);
    // The 33rd part collapses the list to one rectangle. It may take in pixels that weren't
    // redrawn, but the surface holds their current content too.
    if (top->dirty.size() > kMaxParts) {
        RECT bounds = top->dirty.front();
        for (const RECT& part : top->dirty) UnionRect(&bounds, &bounds, &part);
        top->dirty.assign(1, bounds);
    }
}

// Collects the calling thread's changed windows under the layer lock, then sets timers and
// presents the frames after releasing it.
void FinishPaintPass() {
    Queue& queue = CurrentQueue();
    if (!queue.drawn) return;
    struct Frame {
        HWND hwnd;
        cairo_surface_t* surface;
        std::vector<RECT> parts;
    };
    std::vector<Frame> frames;
    std::vector<std::pair<HWND, UINT>> timers;
    {
        LayerLock lock = Lock();
        queue.drawn = false;
        const char* folder = std::getenv("QV_UI_SNAPSHOT_DIR");
        const DWORD now = UiNow();
        for (Window* top : Desktop()->children) {
            if (top->thread != queue.thread || top->dirty.empty() || !top->surface) continue;
            // The extra reference keeps the pixels alive through Present, even if the window is
            // destroyed or its surface replaced once the lock is gone.
            frames.push_back(Frame{top->handle, cairo_surface_reference(top->surface), std::move(top->dirty)});
            top->dirty.clear();
            if (folder && *folder) SnapshotLocked(top, folder, now, &timers);
        }
    }
    for (const auto& [hwnd, elapse] : timers) SetSystemTimer(hwnd, kSnapshotTimer, elapse);
    for (Frame& frame : frames) {
        cairo_surface_flush(frame.surface);
        GetBackend().Present(frame.hwnd, cairo_image_surface_get_data(frame.surface),
                             cairo_image_surface_get_width(frame.surface), cairo_image_surface_get_height(frame.surface),
                             cairo_image_surface_get_stride(frame.surface), frame.parts);
        cairo_surface_destroy(frame.surface);
    }
}

void FlushSnapshotLocked(Window* w) {
    const char* folder = std::getenv("QV_UI_SNAPSHOT_DIR");
    if (!w->snapshotPending || !folder || !*folder) return;
    std::vector<std::pair<HWND, UINT>> timers;
    // With the flag cleared the interval test is skipped, so the image is written at once and
    // `timers` stays empty.
    w->snapshotTaken = false;  // due now
    SnapshotLocked(w, folder, UiNow(), &timers);
}

void WritePendingSnapshot(HWND hwnd) {
    // Stopping the timer first makes it fire once per request. The window is looked up afterwards
    // and may be gone, or a later paint pass may already have written the snapshot and cleared the
    // pending flag.
    KillSystemTimer(hwnd, kSnapshotTimer);
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    const char* folder = std::getenv("QV_UI_SNAPSHOT_DIR");
    if (!w || !w->snapshotPending || !folder || !*folder) return;
    std::vector<std::pair<HWND, UINT>> timers;
    w->snapshotTaken = false;  // due now
    SnapshotLocked(w, folder, UiNow(), &timers);
}

}  // namespace qvui

using namespace qvui;

bool UiReadPixels(HWND hwnd, const RECT& rect, std::vector<uint32_t>* pixels) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w || IsDesktop(w) || !pixels) return false;
    Window* top = TopLevel(w);
    cairo_surface_t* surface = EnsureSurface(top);
    if (!surface) return false;
    const POINT origin = ScreenOrigin(w);
    const POINT topOrigin = ScreenOrigin(top);
    RECT area = rect;
    // From the window's coordinates to the surface's: with the window at 110,140 and its top-level
    // window at 100,100, the rectangle 0,0,20,20 becomes 10,40,30,60.
    OffsetRect(&area, origin.x - topOrigin.x, origin.y - topOrigin.y);
    const RECT bounds{0, 0, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)};
    RECT inside;
    // A rectangle that is empty or reaches past the surface fails as a whole instead of being
    // clipped, which also meets OpaqueCopy's precondition.
    if (IsRectEmpty(&area) || !IntersectRect(&inside, &area, &bounds) || !EqualRect(&inside, &area)) return false;
    cairo_surface_t* copy = OpaqueCopy(surface, area);
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    pixels->resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        std::memcpy(&(*pixels)[static_cast<size_t>(y) * width],
                    cairo_image_surface_get_data(copy) + y * cairo_image_surface_get_stride(copy),
                    static_cast<size_t>(width) * 4);
    }
    cairo_surface_destroy(copy);
    return true;
}

// Writes the whole top-level window even when `hwnd` is a child. A window not drawn yet gets its
// white surface here.
bool UiWritePng(HWND hwnd, const char* path) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w || IsDesktop(w) || !path) return false;
    Window* top = TopLevel(w);
    cairo_surface_t* surface = EnsureSurface(top);
    if (!surface) return false;
    const RECT all{0, 0, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)};
    cairo_surface_t* copy = OpaqueCopy(surface, all);
    const bool written = cairo_surface_write_to_png(copy, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(copy);
    return written;
}
