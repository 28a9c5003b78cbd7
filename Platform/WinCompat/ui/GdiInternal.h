#pragma once
// GDI objects and device contexts: one process-wide table of both, under
// the layer lock. Handles are never reused.

#include "Platform/WinCompat/ui/Internal.h"
#include "Platform/WinCompat/ui/WinGdi.h"

#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

namespace qvui {

enum class GdiKind { Bitmap, Brush, Pen, Font, Icon };

struct FontFace;

struct GdiObject {
    GdiKind kind;
    bool stock = false;
    int selections = 0;  // DCs holding it
    // Bitmap: a 32-bit image surface.
    cairo_surface_t* surface = nullptr;
    // Brush and pen.
    COLORREF color = 0;
    bool null = false;
    // Font.
    LOGFONTW logFont{};
    cairo_scaled_font_t* scaledFont = nullptr;  // made at first use
    // Icon: square images, premultiplied ARGB, one per size.
    std::vector<cairo_surface_t*> images;

    explicit GdiObject(GdiKind k) : kind(k) {}
    ~GdiObject();
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
};

struct DcState {
    GdiObject* bitmap = nullptr;
    GdiObject* brush = nullptr;
    GdiObject* pen = nullptr;
    GdiObject* font = nullptr;
    COLORREF textColor = 0;
    COLORREF bkColor = 0xFFFFFF;
    int bkMode = OPAQUE;
};

struct DeviceContext {
    HDC handle = nullptr;
    bool memory = false;
    HWND hwnd = nullptr;  // a window DC's window
    bool hasPaintClip = false;
    RECT paintClip{};  // client coordinates (BeginPaint)
    DcState state;
    std::vector<DcState> saved;
};

// Where a DC draws: a surface, the DC's origin on it and the clip (both in
// surface pixels), and the top-level window whose surface it is.
struct Target {
    cairo_surface_t* surface = nullptr;
    int originX = 0;
    int originY = 0;
    RECT clip{};
    Window* top = nullptr;
};

// Table look-ups (layer lock held); null for a handle that names nothing of
// the kind.
GdiObject* FindObject(HGDIOBJ handle);
GdiObject* FindObject(HGDIOBJ handle, GdiKind kind);
DeviceContext* FindDc(HDC handle);
HGDIOBJ AddObject(std::unique_ptr<GdiObject> object);
// Deletes an object from the table whatever its kind (not a stock one).
void RemoveObject(HGDIOBJ handle);
HGDIOBJ HandleOf(const GdiObject* object);
GdiObject* StockObject(int index);

// Resolves a DC's target; false when it draws nowhere (layer lock held).
bool Resolve(DeviceContext& dc, Target* target);
// A Cairo context on the target, clipped, with the DC's origin applied.
cairo_t* MakeCairo(const Target& target);
// Records what was drawn on a window's surface (device pixels).
void Drawn(const Target& target, RECT area);

// The colour a FillRect brush argument stands for; false for a null brush.
bool BrushColor(HBRUSH brush, COLORREF* color);
void SetSourceColor(cairo_t* cr, COLORREF color);

// Fonts (Text.cpp).
cairo_scaled_font_t* ScaledFont(GdiObject* font);
void DestroyFontData(GdiObject* font);

// Icons (Icons.cpp): the image of an icon closest to `size`.
cairo_surface_t* IconImage(GdiObject* icon, int size);

}  // namespace qvui
