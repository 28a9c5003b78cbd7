// GDI objects and device contexts: the table, stock objects, selection,
// the system colours, and where a DC draws.

#include "Platform/WinCompat/ui/GdiInternal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

namespace qvui {
namespace {

// Owns the live GDI objects and device contexts, each keyed by the handle value its caller holds.
// Handles are table keys rather than addresses, so a stale or made-up one is looked up and not
// found instead of being dereferenced.
struct GdiTable {
    std::unordered_map<uintptr_t, std::unique_ptr<GdiObject>> objects;
    // The reverse of objects, used by HandleOf. An entry has to go together with its object, since
    // a later object could be allocated at the same address.
    std::unordered_map<const GdiObject*, uintptr_t> handles;
    std::unordered_map<uintptr_t, std::unique_ptr<DeviceContext>> dcs;
    // Shared by objects and DCs, so one value never names both. The first handle is (0x1000 + 1)
    // << 4 = 0x10010.
    uintptr_t next = 1;
};

// Never destroyed: objects may be released by other static destructors
// at exit, after this table would be gone.
GdiTable& Table() {
    static GdiTable* table = new GdiTable;
    return *table;
}

// Handles count up from 0x10000 in steps of 16, so that no handle is a
// colour index + 1 (the FillRect convention) nor a small placement value.
uintptr_t NextHandle() { return (0x1000 + Table().next++) << 4; }

// The light palette of every system colour index.
constexpr COLORREF kSysColors[] = {
    RGB(200, 200, 200),  // 0 scroll bar
    RGB(0, 0, 0),        // 1 background
    RGB(153, 180, 209),  // 2 active caption
    RGB(191, 205, 219),  // 3 inactive caption
    RGB(240, 240, 240),  // 4 menu
    RGB(255, 255, 255),  // 5 window
    RGB(100, 100, 100),  // 6 window frame
    RGB(0, 0, 0),        // 7 menu text
    RGB(0, 0, 0),        // 8 window text
    RGB(0, 0, 0),        // 9 caption text
    RGB(180, 180, 180),  // 10 active border
    RGB(244, 247, 252),  // 11 inactive border
    RGB(171, 171, 171),  // 12 app workspace
    RGB(0, 120, 215),    // 13 highlight
    RGB(255, 255, 255),  // 14 highlight text
    RGB(240, 240, 240),  // 15 button face
    RGB(160, 160, 160),  // 16 button shadow
    RGB(109, 109, 109),  // 17 grey text
    RGB(0, 0, 0),        // 18 button text
    RGB(0, 0, 0),        // 19 inactive caption text
    RGB(255, 255, 255),  // 20 button highlight
    RGB(105, 105, 105),  // 21 dark shadow
    RGB(227, 227, 227),  // 22 light
    RGB(0, 0, 0),        // 23 info text
    RGB(255, 255, 225),  // 24 info background
    RGB(0, 0, 0),        // 25
    RGB(0, 102, 204),    // 26 hot light
    RGB(185, 209, 234),  // 27 gradient active caption
    RGB(215, 228, 242),  // 28 gradient inactive caption
    RGB(0, 120, 215),    // 29 menu highlight
    RGB(240, 240, 240),  // 30 menu bar
};
// Comes to 31, for indices 0 to 30. The brush values that stand for a colour are one higher, 1 to
// 31.
constexpr int kSysColorCount = static_cast<int>(sizeof kSysColors / sizeof kSysColors[0]);

// A null brush still carries a colour, but BrushColor reports it as having none, so the flag
// decides and not the colour.
std::unique_ptr<GdiObject> MakeBrush(COLORREF color, bool null) {
    auto brush = std::make_unique<GdiObject>(GdiKind::Brush);
    brush->color = color;
    brush->null = null;
    return brush;
}

// Returns null when Cairo cannot make the surface, and AddObject turns that into a null handle.
// The fill below uses the sizes as given, so callers pass positive ones.
std::unique_ptr<GdiObject> MakeBitmap(int width, int height) {
    auto bitmap = std::make_unique<GdiObject>(GdiKind::Bitmap);
    bitmap->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1));
    if (cairo_surface_status(bitmap->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
    // A new bitmap is opaque black, as a new compatible bitmap is.
    cairo_surface_flush(bitmap->surface);
    unsigned char* data = cairo_image_surface_get_data(bitmap->surface);
    const int stride = cairo_image_surface_get_stride(bitmap->surface);
    // Rows are stepped by the stride Cairo reports, not by width. An ARGB32 pixel is one native
    // 32-bit word with alpha on top, so 0xFF000000 is full alpha and zero colour.
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
        std::fill(row, row + width, 0xFF000000u);
    }
    // Cairo has to be told that the pixels were changed behind its back, or it may go on using
    // what it knew of the surface before.
    cairo_surface_mark_dirty(bitmap->surface);
    return bitmap;
}

std::unique_ptr<GdiObject> MakeFont(const wchar_t* face, LONG height, LONG weight) {
    auto font = std::make_unique<GdiObject>(GdiKind::Font);
    font->logFont.lfHeight = height;
    font->logFont.lfWeight = weight;
    font->logFont.lfCharSet = DEFAULT_CHARSET;
    std::wcsncpy(font->logFont.lfFaceName, face, LF_FACESIZE - 1);
    return font;
}

// The pointers here do not own anything: the table does. They stay valid because RemoveObject
// passes over objects marked as stock.
struct StockSet {
    std::vector<GdiObject*> byIndex;
    std::vector<GdiObject*> sysBrushes;
    GdiObject* defaultBitmap = nullptr;
};

// The raw pointer is taken before the move, which leaves the unique_ptr empty. The object must not
// be null, as it is marked before AddObject could check it.
GdiObject* AddStock(std::unique_ptr<GdiObject> object) {
    object->stock = true;
    GdiObject* raw = object.get();
    AddObject(std::move(object));
    return raw;
}

// Built on first use. The initialiser must not reach Stock() again, directly or through AddDc or
// StockObject, because re-entering a static's initialisation is undefined; AddStock only touches
// the table.
StockSet& Stock() {
    static StockSet* stock = [] {
        auto* set = new StockSet;
        // Slots that get no object below stay null, and StockObject hands that null on.
        set->byIndex.assign(20, nullptr);
        set->byIndex[WHITE_BRUSH] = AddStock(MakeBrush(RGB(255, 255, 255), false));
        set->byIndex[LTGRAY_BRUSH] = AddStock(MakeBrush(RGB(192, 192, 192), false));
        set->byIndex[GRAY_BRUSH] = AddStock(MakeBrush(RGB(128, 128, 128), false));
        set->byIndex[DKGRAY_BRUSH] = AddStock(MakeBrush(RGB(64, 64, 64), false));
        set->byIndex[BLACK_BRUSH] = AddStock(MakeBrush(RGB(0, 0, 0), false));
        set->byIndex[NULL_BRUSH] = AddStock(MakeBrush(0, true));
        for (int pen : {WHITE_PEN, BLACK_PEN, NULL_PEN}) {
            auto object = std::make_unique<GdiObject>(GdiKind::Pen);
            object->color = pen == WHITE_PEN ? RGB(255, 255, 255) : 0;
            object->null = pen == NULL_PEN;
            set->byIndex[pen] = AddStock(std::move(object));
        }
        // The dialog font: "MS Shell Dlg" at 8 points, 11 pixels at 96 dpi.
        GdiObject* gui = AddStock(MakeFont(L"MS Shell Dlg", -11, FW_NORMAL));
        // Indices that share a font share one object, so GetStockObject returns the same handle
        // for both.
        set->byIndex[DEFAULT_GUI_FONT] = gui;
        set->byIndex[ANSI_VAR_FONT] = gui;
        set->byIndex[SYSTEM_FONT] = AddStock(MakeFont(L"MS Shell Dlg", -13, FW_BOLD));
        set->byIndex[DEVICE_DEFAULT_FONT] = set->byIndex[SYSTEM_FONT];
        GdiObject* fixed = AddStock(MakeFont(L"DejaVu Sans Mono", -13, FW_NORMAL));
        set->byIndex[OEM_FIXED_FONT] = fixed;
        set->byIndex[ANSI_FIXED_FONT] = fixed;
        set->byIndex[SYSTEM_FIXED_FONT] = fixed;
        // Pushed in palette order, so a colour index is also the index of its brush.
        for (int i = 0; i < kSysColorCount; ++i) set->sysBrushes.push_back(AddStock(MakeBrush(kSysColors[i], false)));
        // The placeholder each new memory DC starts with. Being stock, it may lie in several DCs
        // at once, which SelectObject refuses for other bitmaps.
        set->defaultBitmap = AddStock(MakeBitmap(1, 1));
        return set;
    }();
    return *stock;
}

// Keeps the count of DC states that hold an object, which DeleteObject checks. Nothing is freed
// when the count reaches zero, so selecting the object already in the slot merely goes down one
// and up one.
void Select(GdiObject*& slot, GdiObject* object) {
    if (slot) --slot->selections;
    slot = object;
    if (slot) ++slot->selections;
}

// Clears the pointers as well as lowering the counts, so a second call on the same state changes
// nothing.
void ReleaseState(DcState& state) {
    Select(state.bitmap, nullptr);
    Select(state.brush, nullptr);
    Select(state.pen, nullptr);
    Select(state.font, nullptr);
}

// Copying a DcState copies the pointers but not their counts. This adds the missing ones, so that
// the copy can later be released on its own.
void Retain(DcState& state) {
    for (GdiObject* object : {state.bitmap, state.brush, state.pen, state.font}) {
        if (object) ++object->selections;
    }
}

// Gives the DC its handle and default selections, then moves it into the table. Going through
// Select counts the defaults too, so a later ReleaseState balances. A window DC keeps an empty
// bitmap slot, because Resolve finds its surface through the window.
HDC AddDc(std::unique_ptr<DeviceContext> dc) {
    const uintptr_t value = NextHandle();
    dc->handle = reinterpret_cast<HDC>(value);
    StockSet& stock = Stock();
    Select(dc->state.brush, stock.byIndex[WHITE_BRUSH]);
    Select(dc->state.pen, stock.byIndex[BLACK_PEN]);
    Select(dc->state.font, stock.byIndex[SYSTEM_FONT]);
    if (dc->memory) Select(dc->state.bitmap, stock.defaultBitmap);
    // Read out before the move, after which dc is empty.
    const HDC handle = dc->handle;
    Table().dcs.emplace(value, std::move(dc));
    return handle;
}

bool DestroyDc(HDC hdc) {
    auto& dcs = Table().dcs;
    const auto it = dcs.find(reinterpret_cast<uintptr_t>(hdc));
    if (it == dcs.end()) return false;
    // Each saved state holds counts of its own. Without this loop an object selected at the time
    // of a SaveDC would count as in use for good, and DeleteObject would keep refusing it.
    for (DcState& saved : it->second->saved) ReleaseState(saved);
    ReleaseState(it->second->state);
    dcs.erase(it);
    return true;
}

// Rectangles that do not meet give all zeros, which stays empty through any further intersection,
// so Resolve can chain calls and test once at the end.
RECT Intersect(RECT a, const RECT& b) {
    RECT out;
    if (!IntersectRect(&out, &a, &b)) return RECT{0, 0, 0, 0};
    return out;
}

}  // namespace

// Drops the object's reference on its surface and on each image; Cairo frees a surface when its
// last reference goes. Fonts also have the data kept for them destroyed here.
GdiObject::~GdiObject() {
    if (surface) cairo_surface_destroy(surface);
    for (cairo_surface_t* image : images) cairo_surface_destroy(image);
    if (kind == GdiKind::Font) DestroyFontData(this);
}

// The pointer holds until RemoveObject: the map may rehash as it grows, but the object itself sits
// behind a unique_ptr and does not move.
GdiObject* FindObject(HGDIOBJ handle) {
    auto& objects = Table().objects;
    const auto it = objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects.end() ? nullptr : it->second.get();
}

// A handle of another kind is treated just like an unknown one, so callers need a single null
// check.
GdiObject* FindObject(HGDIOBJ handle, GdiKind kind) {
    GdiObject* object = FindObject(handle);
    return object && object->kind == kind ? object : nullptr;
}

DeviceContext* FindDc(HDC handle) {
    auto& dcs = Table().dcs;
    const auto it = dcs.find(reinterpret_cast<uintptr_t>(handle));
    return it == dcs.end() ? nullptr : it->second.get();
}

// Takes ownership and returns the new handle. Null passes through as a null handle, which lets
// creators hand over a failed MakeBitmap unchecked.
HGDIOBJ AddObject(std::unique_ptr<GdiObject> object) {
    if (!object) return nullptr;
    const uintptr_t value = NextHandle();
    // Must come before the move below, while object still holds the address.
    Table().handles[object.get()] = value;
    Table().objects.emplace(value, std::move(object));
    return reinterpret_cast<HGDIOBJ>(value);
}

// Does not look at the selection count; DeleteObject does that first. A caller that comes here
// directly must know that no DC state still points at the object.
void RemoveObject(HGDIOBJ handle) {
    GdiObject* object = FindObject(handle);
    if (!object || object->stock) return;
    // Uses the address as key, so it goes before the erase that destroys the object.
    Table().handles.erase(object);
    Table().objects.erase(reinterpret_cast<uintptr_t>(handle));
}

// Looks the address up without dereferencing it, so a pointer that is not in the table gives null.
HGDIOBJ HandleOf(const GdiObject* object) {
    if (!object) return nullptr;
    const auto it = Table().handles.find(object);
    return it == Table().handles.end() ? nullptr : reinterpret_cast<HGDIOBJ>(it->second);
}

GdiObject* StockObject(int index) {
    StockSet& stock = Stock();
    if (index < 0 || index >= static_cast<int>(stock.byIndex.size())) return nullptr;
    return stock.byIndex[static_cast<size_t>(index)];
}

// Accepts both a brush handle and a colour index + 1. For example, value 6 is index 5, the window
// colour, white. A null handle, an unknown one and a null brush return false and leave *color as
// it was.
bool BrushColor(HBRUSH brush, COLORREF* color) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(brush);
    if (value > 0 && value <= static_cast<uintptr_t>(kSysColorCount)) {
        *color = kSysColors[value - 1];
        return true;
    }
    const GdiObject* object = FindObject(brush, GdiKind::Brush);
    if (!object || object->null) return false;
    *color = object->color;
    return true;
}

void SetSourceColor(cairo_t* cr, COLORREF color) {
    cairo_set_source_rgb(cr, GetRValue(color) / 255.0, GetGValue(color) / 255.0, GetBValue(color) / 255.0);
}

// Works out which surface a DC draws on, where its origin lies there and which part may be
// touched. False means there is nothing to draw on or the clip is empty; the target may be partly
// filled by then and must not be used.
bool Resolve(DeviceContext& dc, Target* target) {
    if (dc.memory) {
        if (!dc.state.bitmap || !dc.state.bitmap->surface) return false;
        target->surface = dc.state.bitmap->surface;
        target->originX = target->originY = 0;
        target->clip = RECT{0, 0, cairo_image_surface_get_width(target->surface),
                            cairo_image_surface_get_height(target->surface)};
        // Without a top-level window, Drawn has nothing to mark for this target.
        target->top = nullptr;
        return true;
    }
    Window* w = Find(dc.hwnd);
    // GetDC(nullptr) gives a DC on the desktop window, so such a DC exists and has attributes, but
    // drawing through it ends here.
    if (!w || IsDesktop(w)) return false;
    Window* top = TopLevel(w);
    cairo_surface_t* surface = EnsureSurface(top);
    if (!surface) return false;
    const POINT origin = ScreenOrigin(w);
    const POINT topOrigin = ScreenOrigin(top);
    target->surface = surface;
    target->top = top;
    // Child windows draw on the surface of their top-level window, so the origin is the offset
    // between the two. A child at screen (130, 90) in a window at (100, 50) gets origin (30, 40).
    target->originX = origin.x - topOrigin.x;
    target->originY = origin.y - topOrigin.y;
    RECT clip{target->originX, target->originY, target->originX + (w->rect.right - w->rect.left),
              target->originY + (w->rect.bottom - w->rect.top)};
    // Climbs to the top-level window and cuts the clip to each ancestor in turn. A child spanning
    // x 30 to 230 in a parent spanning 0 to 100 keeps 30 to 100. One hidden window on the way, the
    // DC's own included, stops the drawing; the visibility of the top-level window is not tested
    // here.
    for (Window* a = w; a != top; a = a->parent) {
        if (!(a->style & WS_VISIBLE)) return false;
        const POINT ao = ScreenOrigin(a->parent);
        const RECT parentClient{ao.x - topOrigin.x, ao.y - topOrigin.y,
                                ao.x - topOrigin.x + (a->parent->rect.right - a->parent->rect.left),
                                ao.y - topOrigin.y + (a->parent->rect.bottom - a->parent->rect.top)};
        clip = Intersect(clip, parentClient);
    }
    // The paint clip is in the window's own coordinates, while clip is in those of the surface. A
    // copy is shifted, so the DC's rectangle stays good for the next call.
    if (dc.hasPaintClip) {
        RECT paint = dc.paintClip;
        OffsetRect(&paint, target->originX, target->originY);
        clip = Intersect(clip, paint);
    }
    // The windows may be larger than the surface, so the result is finally held within its pixels.
    clip = Intersect(clip, RECT{0, 0, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)});
    target->clip = clip;
    return !IsRectEmpty(&clip);
}

// The caller owns the returned context and has to destroy it.
cairo_t* MakeCairo(const Target& target) {
    cairo_t* cr = cairo_create(target.surface);
    cairo_rectangle(cr, target.clip.left, target.clip.top, target.clip.right - target.clip.left,
                    target.clip.bottom - target.clip.top);
    cairo_clip(cr);
    // Comes after the clip, which is already in surface coordinates; translating first would move
    // it by the origin a second time. From here on, (0, 0) is the DC's own corner.
    cairo_translate(cr, target.originX, target.originY);
    return cr;
}

// Expects area in surface coordinates, like target.clip, not in those of the DC. Only the part
// inside the clip is marked, as nothing outside it can have changed.
void Drawn(const Target& target, RECT area) {
    if (!target.top) return;
    area = Intersect(area, target.clip);
    if (IsRectEmpty(&area)) return;
    MarkDrawn(target.top, area);
}

}  // namespace qvui

using namespace qvui;

// ---- Objects ------------------------------------------------------------------------

HGDIOBJ GetStockObject(int index) {
    LayerLock lock = Lock();
    return HandleOf(StockObject(index));
}

// Needs no lock, since the palette is constant. An index out of range gives 0, which is also a
// valid black.
DWORD GetSysColor(int index) { return index >= 0 && index < kSysColorCount ? kSysColors[index] : 0; }

// Hands out the shared stock brush, the same handle on each call. DeleteObject on it reports
// success and leaves it in place.
HBRUSH GetSysColorBrush(int index) {
    LayerLock lock = Lock();
    if (index < 0 || index >= kSysColorCount) return nullptr;
    return static_cast<HBRUSH>(HandleOf(Stock().sysBrushes[static_cast<size_t>(index)]));
}

HBRUSH CreateSolidBrush(COLORREF color) {
    LayerLock lock = Lock();
    // Keeps the three colour bytes and drops the top one: 0x02FF8040 is stored as 0x00FF8040.
    return static_cast<HBRUSH>(AddObject(MakeBrush(color & 0xFFFFFF, false)));
}

// The DC is not consulted, as bitmaps made here are 32-bit whatever it is.
HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LayerLock lock = Lock();
    return static_cast<HBITMAP>(AddObject(MakeBitmap(width, height)));
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    if (planes != 1 || bitsPerPixel != 32 || width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        Log("CreateBitmap: only 32-bit bitmaps of one plane are made (%d x %d, %u planes, %u bits)", width, height,
            planes, bitsPerPixel);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LayerLock lock = Lock();
    std::unique_ptr<GdiObject> bitmap = MakeBitmap(width, height);
    if (!bitmap) return nullptr;
    // Without bits the bitmap stays opaque black from MakeBitmap.
    if (bits) {
        unsigned char* data = cairo_image_surface_get_data(bitmap->surface);
        const int stride = cairo_image_surface_get_stride(bitmap->surface);
        for (int y = 0; y < height; ++y) {
            // The source rows are packed at width * 4 bytes, while the surface has its own stride,
            // hence a copy row by row. All four bytes are taken over, so the caller's fourth byte
            // becomes the alpha.
            std::memcpy(data + y * stride, static_cast<const unsigned char*>(bits) + static_cast<size_t>(y) * width * 4,
                        static_cast<size_t>(width) * 4);
        }
        cairo_surface_mark_dirty(bitmap->surface);
    }
    return static_cast<HBITMAP>(AddObject(std::move(bitmap)));
}

// Nothing is copied: the surface draws straight into the caller's memory. That memory must outlive
// the bitmap, and deleting the bitmap does not free it.
HBITMAP UiCreateBitmapOnMemory(int width, int height, void* bits) {
    if (!bits || width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // RGB24 rows are four bytes a pixel with the fourth one unused, so the
    // caller's BGRA rows are the surface as they stand.
    auto bitmap = std::make_unique<GdiObject>(GdiKind::Bitmap);
    bitmap->surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(bits), CAIRO_FORMAT_RGB24, width,
                                                          height, width * 4);
    if (cairo_surface_status(bitmap->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
    LayerLock lock = Lock();
    return static_cast<HBITMAP>(AddObject(std::move(bitmap)));
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LayerLock lock = Lock();
    auto object = std::make_unique<GdiObject>(GdiKind::Font);
    object->logFont = *font;
    // The caller's array may be full to its last element, so the terminator is forced.
    object->logFont.lfFaceName[LF_FACESIZE - 1] = 0;
    return static_cast<HFONT>(AddObject(std::move(object)));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCWSTR faceName) {
    LOGFONTW font{height,
                  width,
                  escapement,
                  orientation,
                  weight,
                  static_cast<BYTE>(italic),
                  static_cast<BYTE>(underline),
                  static_cast<BYTE>(strikeOut),
                  static_cast<BYTE>(charSet),
                  static_cast<BYTE>(outPrecision),
                  static_cast<BYTE>(clipPrecision),
                  static_cast<BYTE>(quality),
                  static_cast<BYTE>(pitchAndFamily),
                  {}};
    // The face name starts as all zeros and at most LF_FACESIZE - 1 characters are copied, so it
    // stays terminated even when a longer name is cut. A null name leaves it empty.
    if (faceName) std::wcsncpy(font.lfFaceName, faceName, LF_FACESIZE - 1);
    return CreateFontIndirectW(&font);
}

// Puts the object in the slot for its kind and returns the handle that was there, which the caller
// needs to put the old object back before deleting its own.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ handle) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    GdiObject* object = FindObject(handle);
    if (!dc || !object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiObject** slot = nullptr;
    switch (object->kind) {
    case GdiKind::Bitmap:
        // Only a memory DC takes a bitmap, and a bitmap lies in one DC at a time.
        if (!dc->memory || (object->selections > 0 && dc->state.bitmap != object && !object->stock)) return nullptr;
        slot = &dc->state.bitmap;
        break;
    // Brushes, pens and fonts may be selected into several DCs at once; each adds one to the
    // count.
    case GdiKind::Brush: slot = &dc->state.brush; break;
    case GdiKind::Pen: slot = &dc->state.pen; break;
    case GdiKind::Font: slot = &dc->state.font; break;
    case GdiKind::Icon: return nullptr;
    }
    GdiObject* previous = *slot;
    Select(*slot, object);
    return HandleOf(previous);
}

// Stock objects report success but stay. An object still selected is refused, even if only a saved
// state holds it: after SaveDC and selecting another brush, the first brush still counts 1 until
// that state is restored or dropped.
BOOL DeleteObject(HGDIOBJ handle) {
    LayerLock lock = Lock();
    GdiObject* object = FindObject(handle);
    if (!object || object->kind == GdiKind::Icon) return FALSE;
    if (object->stock) return TRUE;
    if (object->selections > 0) return FALSE;
    RemoveObject(handle);
    return TRUE;
}

// With no buffer the result is the size needed, and a buffer that is too small gets nothing and
// returns 0. Pens and icons have no description here and give 0.
int GetObjectW(HGDIOBJ handle, int size, LPVOID buffer) {
    LayerLock lock = Lock();
    GdiObject* object = FindObject(handle);
    if (!object) return 0;
    switch (object->kind) {
    case GdiKind::Bitmap: {
        if (!buffer) return sizeof(BITMAP);
        if (size < static_cast<int>(sizeof(BITMAP))) return 0;
        // Fields not set below stay zero, so the pixel pointer is null and callers cannot reach
        // the pixels through it.
        BITMAP info{};
        info.bmWidth = cairo_image_surface_get_width(object->surface);
        info.bmHeight = cairo_image_surface_get_height(object->surface);
        info.bmWidthBytes = info.bmWidth * 4;
        info.bmPlanes = 1;
        info.bmBitsPixel = 32;
        std::memcpy(buffer, &info, sizeof info);
        return sizeof info;
    }
    case GdiKind::Brush: {
        if (!buffer) return sizeof(LOGBRUSH);
        if (size < static_cast<int>(sizeof(LOGBRUSH))) return 0;
        const LOGBRUSH info{object->null ? 1u : 0u, object->color, 0};
        std::memcpy(buffer, &info, sizeof info);
        return sizeof info;
    }
    case GdiKind::Font:
        if (!buffer) return sizeof(LOGFONTW);
        if (size < static_cast<int>(sizeof(LOGFONTW))) return 0;
        std::memcpy(buffer, &object->logFont, sizeof(LOGFONTW));
        return sizeof(LOGFONTW);
    default: return 0;
    }
}

// ---- Device contexts ---------------------------------------------------------------

HDC GetDC(HWND hwnd) {
    LayerLock lock = Lock();
    if (hwnd && !FindOwn(hwnd, "GetDC")) return nullptr;
    auto dc = std::make_unique<DeviceContext>();
    dc->hwnd = hwnd ? hwnd : Desktop()->handle;
    return AddDc(std::move(dc));
}

// Resolve already lets a DC draw over the window's whole rectangle, so there is no separate window
// DC.
HDC GetWindowDC(HWND hwnd) { return GetDC(hwnd); }

// The window is ignored, as the DC alone identifies what to release. Memory DCs are refused and
// end through DeleteDC.
int ReleaseDC(HWND, HDC hdc) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    if (!dc || dc->memory) return 0;
    return DestroyDc(hdc) ? 1 : 0;
}

// The new DC draws on the 1 x 1 stock bitmap until the caller selects one of its own.
HDC CreateCompatibleDC(HDC) {
    LayerLock lock = Lock();
    auto dc = std::make_unique<DeviceContext>();
    dc->memory = true;
    return AddDc(std::move(dc));
}

BOOL DeleteDC(HDC hdc) {
    LayerLock lock = Lock();
    return DestroyDc(hdc) ? TRUE : FALSE;
}

// The returned level is the new depth of the stack, counted from 1, and is what RestoreDC accepts.
int SaveDC(HDC hdc) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    if (!dc) return 0;
    dc->saved.push_back(dc->state);
    // The saved copy needs counts of its own, because the current state gives up its own when
    // other objects are selected.
    Retain(dc->saved.back());
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int savedDc) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    if (!dc) return FALSE;
    const int levels = static_cast<int>(dc->saved.size());
    // Negative values count back from the newest. With three saved states, -1 gives 3 + -1 + 1 = 3
    // and -3 gives 1, while 0 and -4 fall below 1 and fail.
    const int level = savedDc < 0 ? levels + savedDc + 1 : savedDc;
    if (level < 1 || level > levels) return FALSE;
    // States above the wanted level are dropped with their counts. Restoring level 1 of 3 discards
    // 3 and 2, and the stack ends up empty.
    while (static_cast<int>(dc->saved.size()) > level) {
        ReleaseState(dc->saved.back());
        dc->saved.pop_back();
    }
    // Has to come before the assignment, which overwrites the only pointers to these selections.
    ReleaseState(dc->state);
    dc->state = dc->saved.back();  // takes over the saved state's selections
    // Popped without ReleaseState, since its counts now belong to the current state.
    dc->saved.pop_back();
    return TRUE;
}

HWND WindowFromDC(HDC hdc) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    return dc && !dc->memory ? dc->hwnd : nullptr;
}

// Does not look the DC up, so the answers are the same for memory and window DCs and even for an
// unknown handle. The fixed 96 dpi is also what the stock font heights assume.
int GetDeviceCaps(HDC, int index) {
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case HORZRES: return GetSystemMetrics(SM_CXSCREEN);
    case VERTRES: return GetSystemMetrics(SM_CYSCREEN);
    default: return 0;
    }
}

// ---- DC attributes -------------------------------------------------------------------

namespace {

// Swaps one DcState field under the lock and returns the old value. As the attributes live in
// DcState, SaveDC and RestoreDC cover them without further code.
template <typename T>
T Exchange(HDC hdc, T DcState::*field, T value, T failure) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    if (!dc) return failure;
    const T previous = dc->state.*field;
    dc->state.*field = value;
    return previous;
}

template <typename T>
T Read(HDC hdc, T DcState::*field, T failure) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    return dc ? dc->state.*field : failure;
}

// RGB() leaves the top byte zero, so no colour made with it can be mistaken for this failure
// value.
constexpr COLORREF kInvalidColor = 0xFFFFFFFF;

}  // namespace

COLORREF SetTextColor(HDC hdc, COLORREF color) { return Exchange(hdc, &DcState::textColor, color, kInvalidColor); }
COLORREF GetTextColor(HDC hdc) { return Read(hdc, &DcState::textColor, kInvalidColor); }
COLORREF SetBkColor(HDC hdc, COLORREF color) { return Exchange(hdc, &DcState::bkColor, color, kInvalidColor); }
COLORREF GetBkColor(HDC hdc) { return Read(hdc, &DcState::bkColor, kInvalidColor); }
int SetBkMode(HDC hdc, int mode) {
    // Checked before the DC is touched, so a bad mode changes nothing. Neither valid mode is 0, so
    // 0 is free to mean failure.
    if (mode != OPAQUE && mode != TRANSPARENT) return 0;
    return Exchange(hdc, &DcState::bkMode, mode, 0);
}
int GetBkMode(HDC hdc) { return Read(hdc, &DcState::bkMode, 0); }
