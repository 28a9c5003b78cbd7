// Icons: square premultiplied ARGB images at 16 and 32 pixels. The system
// icons are drawn here with Cairo paths.

#include "Platform/WinCompat/ui/GdiInternal.h"

#include <cmath>
#include <cstdlib>

namespace qvui {
namespace {

// Draws the built-in system icons with Cairo and gives out icon handles. LoadIconW passes module
// icons on to LoadImageW; a null module with an id from 32512 to 32516 gets a stock icon, which
// MakeSystemIcon draws at both sizes on the first request and LoadIconW then keeps. The shapes use
// one 32-unit square, so the same coordinates serve both sizes. IconImage picks the image nearest
// to a wanted size.
void Circle(cairo_t* cr, double r, double g, double b) {
    cairo_arc(cr, 16, 16, 14.5, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// Draws system icon `id` on a 32-unit square.
void DrawSystemIcon(cairo_t* cr, int id) {
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    switch (id) {
    case 32513:  // error: a red disc with a white cross
        Circle(cr, 0.85, 0.12, 0.12);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 3.5);
        cairo_move_to(cr, 10.5, 10.5);
        cairo_line_to(cr, 21.5, 21.5);
        cairo_move_to(cr, 21.5, 10.5);
        cairo_line_to(cr, 10.5, 21.5);
        cairo_stroke(cr);
        break;
    case 32514:  // question: a blue disc with a white question mark
        Circle(cr, 0.16, 0.42, 0.84);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 3.2);
        // With y pointing down, the arc runs clockwise from the left over the top and ends at the
        // lower right, near (19.2, 15.7); the line to (16, 19) joins on from there.
        cairo_arc(cr, 16, 12.5, 4.5, M_PI, 2.25 * M_PI);
        cairo_line_to(cr, 16, 19);
        cairo_stroke(cr);
        cairo_arc(cr, 16, 24, 2, 0, 2 * M_PI);
        cairo_fill(cr);
        break;
    case 32515:  // warning: a yellow triangle with a black exclamation mark
        cairo_move_to(cr, 16, 2.5);
        cairo_line_to(cr, 30, 28.5);
        cairo_line_to(cr, 2, 28.5);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.98, 0.80, 0.10);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 3.2);
        cairo_move_to(cr, 16, 10);
        cairo_line_to(cr, 16, 19);
        cairo_stroke(cr);
        cairo_arc(cr, 16, 24, 2, 0, 2 * M_PI);
        cairo_fill(cr);
        break;
    case 32516:  // information: a blue disc with a white "i"
        Circle(cr, 0.16, 0.42, 0.84);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_arc(cr, 16, 9.5, 2.2, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_line_width(cr, 3.6);
        // Round caps would lengthen the stem by half the line width, 1.8 units, at each end.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_move_to(cr, 16, 14);
        cairo_line_to(cr, 16, 25);
        cairo_stroke(cr);
        break;
    default:  // application: a window with a blue title bar
        // The half-unit offsets put the 1-unit outline on whole pixels at size 32: the left edge
        // at 3.5 covers 3 to 4.
        cairo_rectangle(cr, 3.5, 5.5, 25, 21);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        cairo_rectangle(cr, 4, 6, 24, 5);
        cairo_set_source_rgb(cr, 0.16, 0.42, 0.84);
        cairo_fill(cr);
        break;
    }
}

GdiObject* MakeSystemIcon(int id) {
    auto icon = std::make_unique<GdiObject>(GdiKind::Icon);
    icon->stock = true;
    for (int size : {16, 32}) {
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(image);
        // At size 16 the scale is 0.5, so a disc of radius 14.5 units becomes 7.25 pixels.
        cairo_scale(cr, size / 32.0, size / 32.0);
        DrawSystemIcon(cr, id);
        cairo_destroy(cr);
        icon->images.push_back(image);
    }
    // Taken before the move, which hands ownership to the table; LoadIconW keeps this pointer for
    // good, hence the stock mark.
    GdiObject* raw = icon.get();
    AddObject(std::move(icon));
    return raw;
}

}  // namespace

cairo_surface_t* IconImage(GdiObject* icon, int size) {
    cairo_surface_t* best = nullptr;
    int bestDistance = 0;
    for (cairo_surface_t* image : icon->images) {
        // A size of 0 or less counts as 32. The comparison below is strict, so a tie keeps the
        // earlier image: 24 is 8 away from both sizes of a system icon and gives the 16-pixel one.
        const int distance = std::abs(cairo_image_surface_get_width(image) - (size > 0 ? size : 32));
        if (!best || distance < bestDistance) {
            best = image;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace qvui

using namespace qvui;

HICON LoadIconW(HINSTANCE module, LPCWSTR name) {
    if (module) return static_cast<HICON>(LoadImageW(module, name, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // IS_INTRESOURCE has passed, so the pointer is itself the small integer id and is not read as
    // a string.
    const int id = static_cast<int>(reinterpret_cast<uintptr_t>(name));
    if (id < 32512 || id > 32516) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LayerLock lock = Lock();
    // Filled on demand under the layer lock, so two threads cannot both make the same icon.
    static GdiObject* icons[5] = {};
    GdiObject*& icon = icons[id - 32512];
    if (!icon) icon = MakeSystemIcon(id);
    return static_cast<HICON>(HandleOf(icon));
}

BOOL DestroyIcon(HICON icon) {
    LayerLock lock = Lock();
    GdiObject* object = FindObject(reinterpret_cast<HGDIOBJ>(icon), GdiKind::Icon);
    if (!object) return FALSE;
    RemoveObject(reinterpret_cast<HGDIOBJ>(icon));
    return TRUE;
}
