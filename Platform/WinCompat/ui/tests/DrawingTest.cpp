/*
 * Tests a Win32-style drawing layer by drawing into windows and memory bitmaps and comparing the
 * pixels that come out. A test usually puts a window's colour in g_fill, invalidates it and calls
 * Pump, which lets PaintingProc fill the window and record it in g_painted. Pixel and Column then
 * read the result back through UiReadPixels. Drawing done straight on a DC from GetDC can be read
 * without pumping, but a painted colour shows up after the paint message has run. The two globals
 * are shared by the tests, so the fixture empties them before a test and destroys the windows
 * after it.
 */
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;

// COLORREF keeps red in its lowest byte, while the pixels read back keep blue there, so red and
// blue change places and alpha becomes 0xFF. RGB(200, 100, 50) gives 0xFFC86432.
uint32_t Argb(COLORREF c) {
    return 0xFF000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
           GetBValue(c);
}

// Each painting window fills its client area with its colour on WM_PAINT.
std::map<HWND, COLORREF> g_fill;
// Windows in the order they handled WM_PAINT, including those without a colour in g_fill. A window
// painted twice appears twice, so a test clears this before the paint it wants to look at.
std::vector<HWND> g_painted;

// BeginPaint and EndPaint run even for a window without a colour, because they validate the update
// region. Without them WM_PAINT would keep coming back and Pump would never finish. Such a window
// shows just the white class brush.
LRESULT PaintingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        const auto it = g_fill.find(hwnd);
        if (it != g_fill.end()) {
            HBRUSH brush = CreateSolidBrush(it->second);
            RECT client;
            GetClientRect(hwnd, &client);
            FillRect(hdc, &client, brush);
            DeleteObject(brush);
        }
        g_painted.push_back(hwnd);
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class DrawingTest : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &PaintingProc;
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        wc.lpszClassName = L"Painting";
        // A window class outlives the test that registered it, so later tests in the same process
        // find it and skip the registration.
        if (!GetClassInfoW(nullptr, L"Painting", nullptr)) RegisterClassW(&wc);
        // Entries are keyed by window handle. One left from an earlier test could colour a new
        // window that happens to get the same handle.
        g_fill.clear();
        g_painted.clear();
    }
    void TearDown() override { uitest::DestroyThreadWindows(); }

    // WS_POPUP without border or caption makes the client area exactly width by height. The first
    // paint is pumped before returning, when g_fill has no entry for the window yet, so it starts
    // out white.
    static HWND Top(int width, int height) {
        const HWND hwnd = CreateWindowExW(0, L"Painting", L"picture", WS_POPUP | WS_VISIBLE, 100, 100, width, height,
                                          nullptr, nullptr, nullptr, nullptr);
        Pump();
        return hwnd;
    }
    // Does not pump, so a test can still set the child's colour before its first paint. x and y
    // are relative to the parent's client area.
    static HWND Child(HWND parent, int x, int y, int w, int h, DWORD exStyle = 0) {
        return CreateWindowExW(exStyle, L"Painting", nullptr, WS_CHILD | WS_VISIBLE, x, y, w, h, parent, nullptr,
                               nullptr, nullptr);
    }
    // Dispatches until the queue is empty, which includes pending paints and due timers. Call it
    // between InvalidateRect and reading pixels.
    static void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    // Returns 0 when the read fails. The expected colours all have alpha 0xFF, so a failed read
    // cannot pass for a match.
    static uint32_t Pixel(HWND hwnd, int x, int y) {
        std::vector<uint32_t> pixels;
        if (!UiReadPixels(hwnd, RECT{x, y, x + 1, y + 1}, &pixels)) return 0;
        return pixels[0];
    }
    // Reads rows top up to but not including bottom, so 0 to 6 gives six values.
    static std::vector<uint32_t> Column(HWND hwnd, int x, int top, int bottom) {
        std::vector<uint32_t> column;
        for (int y = top; y < bottom; ++y) column.push_back(Pixel(hwnd, x, y));
        return column;
    }
};

// ---- StretchDIBits -----------------------------------------------------------------

TEST_F(DrawingTest, StretchDIBitsRowsAndFlips) {
    // A 4x3 source, each memory row its own colour.
    const uint32_t rowColour[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};  // BGRA bytes: blue, green, red
    std::vector<uint32_t> bits(12);
    for (int r = 0; r < 3; ++r) std::fill(bits.begin() + r * 4, bits.begin() + r * 4 + 4, rowColour[r]);
    // The same colours with alpha 0xFF. The source has 0 in its top byte, so a match also shows
    // that the copy came out opaque.
    const uint32_t R0 = 0xFFFF0000, R1 = 0xFF00FF00, R2 = 0xFF0000FF;

    struct Case {
        const char* name;
        // Goes into biHeight: positive means the first memory row is the bottom of the picture,
        // negative means it is the top.
        LONG sourceHeight;
        // A negative destHeight mirrors the copy and extends it upwards from destY. sourceRows is
        // also the expected return value.
        int destY, destHeight, sourceY, sourceRows;
        std::vector<uint32_t> rows;  // what rows 0 to 5 of column 1 show
    };
    // In the first case destY is 4 and destHeight -3, so rows 2 to 4 are covered. Bottom-up data
    // would put memory row 0 lowest, but the mirroring turns that round and R0 lands on row 2. In
    // the third case source y 2 counts up from memory row 0, which picks R2.
    const Case cases[] = {
        {"bottom-up, flipped: source row r at start + r", 3, 2 + 3 - 1, -3, 0, 3, {kWhite, kWhite, R0, R1, R2, kWhite}},
        {"top-down, flipped again", -3, 2 + 3 - 1, -3, 0, 3, {kWhite, kWhite, R2, R1, R0, kWhite}},
        {"bottom-up source y counts from the bottom row", 3, 1, 1, 2, 1, {kWhite, R2, kWhite, kWhite, kWhite, kWhite}},
        {"bottom-up source y 0 is the bottom row", 3, 1, 1, 0, 1, {kWhite, R0, kWhite, kWhite, kWhite, kWhite}},
        {"top-down, upright", -3, 0, 3, 0, 3, {R0, R1, R2, kWhite, kWhite, kWhite}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new white window per case, so rows left by the previous copy cannot satisfy or spoil
        // the next one.
        const HWND hwnd = Top(8, 6);
        BITMAPINFO info{};
        info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 4, c.sourceHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        HDC hdc = GetDC(hwnd);
        EXPECT_EQ(StretchDIBits(hdc, 0, c.destY, 4, c.destHeight, 0, c.sourceY, 4, c.sourceRows, bits.data(), &info,
                                DIB_RGB_COLORS, SRCCOPY),
                  c.sourceRows);
        ReleaseDC(hwnd, hdc);
        // The copy covers columns 0 to 3, so column 1 lies inside it and column 5, checked next,
        // outside.
        EXPECT_EQ(Column(hwnd, 1, 0, 6), c.rows);
        EXPECT_EQ(Pixel(hwnd, 5, 2), kWhite);  // right of the copy
        DestroyWindow(hwnd);
    }
}

TEST_F(DrawingTest, StretchDIBitsClipsAndRefusesOtherFormats) {
    const HWND top = Top(12, 4);
    // Covers x 4 and 5 of the top window, and its sibling x 6 to 9. A copy four pixels wide would
    // therefore run two pixels into the sibling if it were not clipped.
    const HWND narrow = Child(top, 4, 0, 2, 4);
    const HWND beside = Child(top, 6, 0, 4, 4);
    g_fill[beside] = RGB(0, 0, 0);
    InvalidateRect(top, nullptr, TRUE);
    Pump();
    std::vector<uint32_t> bits(4 * 4, 0x00123456);
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 4, -4, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    HDC hdc = GetDC(narrow);
    EXPECT_EQ(StretchDIBits(hdc, 0, 0, 4, 4, 0, 0, 4, 4, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY), 4);
    // Pixels are read in the top window's coordinates: (4, 1) is the narrow child's own (0, 1).
    EXPECT_EQ(Pixel(top, 4, 1), 0xFF123456u);
    EXPECT_EQ(Pixel(top, 5, 1), 0xFF123456u);
    EXPECT_EQ(Pixel(top, 6, 1), 0xFF000000u);  // the sibling kept its pixels
    EXPECT_EQ(Pixel(top, 3, 1), kWhite);

    // A 24-bit source is refused: the call returns 0, logs one line and leaves the window as it
    // was.
    info.bmiHeader.biBitCount = 24;
    uitest::LogCapture log;
    // A different colour from the first copy, so pixels written by the refused call would show up
    // in the check below.
    bits.assign(16, 0x00ABCDEF);
    EXPECT_EQ(StretchDIBits(hdc, 0, 0, 4, 4, 0, 0, 4, 4, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY), 0);
    EXPECT_EQ(Pixel(top, 4, 1), 0xFF123456u);
    EXPECT_EQ(log.Lines().size(), 1u);
    ReleaseDC(narrow, hdc);
}

// ---- Bitmaps on the caller's memory -------------------------------------------------------

TEST_F(DrawingTest, ABitmapOnMemoryIsThatMemoryAndReadsOpaque) {
    // Alpha 0x40 is a marker: it tells untouched memory from pixels that a copy has made opaque.
    std::vector<uint32_t> bits(6 * 2, 0x40123456);
    std::vector<uint32_t> copied(6 * 2, 0);
    HBITMAP bitmap = UiCreateBitmapOnMemory(6, 2, bits.data());
    HBITMAP target = UiCreateBitmapOnMemory(6, 2, copied.data());
    ASSERT_NE(bitmap, nullptr);
    ASSERT_NE(target, nullptr);
    HDC memory = CreateCompatibleDC(nullptr);
    HDC other = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(memory, bitmap);
    HGDIOBJ otherOld = SelectObject(other, target);

    // Drawing into the bitmap writes the memory itself.
    RECT left{0, 0, 2, 2};
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    FillRect(memory, &left, red);
    // The 2x2 square covers elements 0, 1, 6 and 7 in rows of six, so bits[7] is the second pixel
    // of the second row. Alpha is masked out because the fill's top byte is not under test.
    EXPECT_EQ(bits[0] & 0xFFFFFFu, 0xFF0000u);
    EXPECT_EQ(bits[7] & 0xFFFFFFu, 0xFF0000u);
    // The memory drawn onto itself at its own place is left as it is, alpha
    // included.
    BITMAPINFO info{};
    // Height -2 makes the source top-down, so each source row lies on the very memory it is drawn
    // to.
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 6, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    EXPECT_EQ(StretchDIBits(memory, 0, 0, 6, 2, 0, 0, 6, 2, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY), 2);
    // Element 3 is right of the red square. Alpha 0x40 shows that the copy onto itself did not
    // make it opaque, unlike the BitBlt below.
    EXPECT_EQ(bits[3], 0x40123456u);
    // A copy out of it is opaque, into a memory DC as into a window.
    EXPECT_TRUE(BitBlt(other, 0, 0, 6, 2, memory, 0, 0, SRCCOPY));
    EXPECT_EQ(copied[3], 0xFF123456u);
    const HWND top = Top(6, 2);
    HDC window = GetDC(top);
    EXPECT_TRUE(BitBlt(window, 0, 0, 6, 2, memory, 0, 0, SRCCOPY));
    ReleaseDC(top, window);
    EXPECT_EQ(Pixel(top, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(Pixel(top, 5, 1), 0xFF123456u);

    // The bitmaps have to be deselected before DeleteObject, which fails for a bitmap still
    // selected into a DC.
    SelectObject(memory, old);
    SelectObject(other, otherOld);
    DeleteDC(memory);
    DeleteDC(other);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteObject(target));
    DeleteObject(red);
    EXPECT_EQ(bits[3], 0x40123456u);  // deleting the bitmap leaves the memory alone

    // A width or height of 0 or of 16385 gives no bitmap, whichever side it is on.
    for (SIZE size : {SIZE{0, 2}, SIZE{6, 0}, SIZE{16385, 1}, SIZE{1, 16385}}) {
        EXPECT_EQ(UiCreateBitmapOnMemory(size.cx, size.cy, bits.data()), nullptr) << size.cx << "x" << size.cy;
    }
    EXPECT_EQ(UiCreateBitmapOnMemory(6, 2, nullptr), nullptr);
}

// ---- BitBlt --------------------------------------------------------------------------

TEST_F(DrawingTest, BitBltClipsAtChildAndSurfaceEdges) {
    const HWND top = Top(20, 10);
    // Covers x and y 2 to 6 of the top window. The sibling starts right beside it at x 7.
    const HWND child = Child(top, 2, 2, 5, 5);
    const HWND sibling = Child(top, 7, 2, 5, 5);
    g_fill[sibling] = RGB(0, 0, 0);
    InvalidateRect(top, nullptr, TRUE);
    Pump();

    HDC memory = CreateCompatibleDC(nullptr);
    HDC window = GetDC(child);
    // A memory DC without a bitmap of its own copies nothing.
    EXPECT_TRUE(BitBlt(window, 0, 0, 5, 5, memory, 0, 0, SRCCOPY));
    EXPECT_EQ(Pixel(top, 2, 2), kWhite);

    HBITMAP bitmap = CreateCompatibleBitmap(window, 10, 10);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // Selecting the first bitmap still returns a non-null previous object. It is needed at the end
    // to free the bitmap for deletion.
    ASSERT_NE(old, nullptr);
    RECT all{0, 0, 10, 10};
    HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
    FillRect(memory, &all, green);
    // Ten pixels wide into a child five wide: the sibling keeps its pixels.
    EXPECT_TRUE(BitBlt(window, 0, 0, 10, 10, memory, 0, 0, SRCCOPY));
    EXPECT_EQ(Pixel(top, 2, 2), 0xFF00C800u);
    // The child's last pixel, its own (4, 4), which shows that the clipped copy still reaches the
    // edge. 0xC8 is the green value 200.
    EXPECT_EQ(Pixel(top, 6, 6), 0xFF00C800u);
    EXPECT_EQ(Pixel(top, 7, 2), 0xFF000000u);
    EXPECT_EQ(Pixel(top, 2, 7), kWhite);  // below the child, in the parent
    ReleaseDC(child, window);

    // At the surface's edge, and from a window into a memory DC.
    HDC topDc = GetDC(top);
    // Ten by ten pixels at (17, 7) on a 20x10 surface leave room for x 17 to 19 and y 7 to 9.
    // Being cut off is not a failure, so the call still returns TRUE.
    EXPECT_TRUE(BitBlt(topDc, 17, 7, 10, 10, memory, 0, 0, SRCCOPY));
    EXPECT_EQ(Pixel(top, 19, 9), 0xFF00C800u);
    EXPECT_EQ(Pixel(top, 16, 9), kWhite);
    // Starts at the sibling's corner (7, 2), so the bitmap's first pixel turns from green to
    // black. The rows asked for run past the bottom of the surface, and the call succeeds all the
    // same.
    EXPECT_TRUE(BitBlt(memory, 0, 0, 10, 10, topDc, 7, 2, SRCCOPY));
    HDC check = GetDC(top);
    EXPECT_TRUE(BitBlt(check, 0, 0, 1, 1, memory, 0, 0, SRCCOPY));
    EXPECT_EQ(Pixel(top, 0, 0), 0xFF000000u);  // the sibling's black, copied round
    ReleaseDC(top, check);
    uitest::LogCapture log;
    EXPECT_FALSE(BitBlt(topDc, 0, 0, 1, 1, memory, 0, 0, 0x00EE0086));  // SRCPAINT
    EXPECT_EQ(log.Lines().size(), 1u);
    ReleaseDC(top, topDc);

    EXPECT_FALSE(DeleteObject(bitmap));  // still selected
    SelectObject(memory, old);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH)));  // a stock object stays
    // With a null buffer GetObjectW returns the size it would need, so a nonzero result means the
    // brush still exists after the delete that reported success.
    EXPECT_NE(GetObjectW(GetStockObject(WHITE_BRUSH), 0, nullptr), 0);
    DeleteObject(green);
    DeleteDC(memory);
}

// ---- Painting ------------------------------------------------------------------------

TEST_F(DrawingTest, PaintOrderPutsChildrenAndTransparentControlsOnTop) {
    const HWND top = Top(60, 30);
    // A template's first item (the page view) is the top sibling; a later
    // transparent label over it must still end on top.
    const HWND view = Child(top, 0, 0, 40, 30);
    // Spans x 10 to 49 and y 10 to 19, so it overlaps the view up to x 39 and the bare top window
    // beyond that.
    const HWND label = Child(top, 10, 10, 40, 10, WS_EX_TRANSPARENT);
    const HWND inner = Child(view, 2, 2, 5, 5);
    g_fill[top] = RGB(0, 0, 255);
    g_fill[view] = RGB(0, 255, 0);
    g_fill[label] = RGB(255, 255, 0);
    g_fill[inner] = RGB(255, 0, 0);
    // Top has already painted the window once, and that entry would otherwise count as the front
    // of the order.
    g_painted.clear();
    InvalidateRect(top, nullptr, TRUE);
    Pump();
    // The parent has to paint before its children, or its fill would cover them. The transparent
    // label comes after its sibling and the sibling's child.
    EXPECT_EQ(g_painted.front(), top);
    EXPECT_EQ(g_painted.back(), label);
    EXPECT_EQ(Pixel(top, 3, 3), 0xFFFF0000u);   // the child over its parent
    EXPECT_EQ(Pixel(top, 20, 15), 0xFFFFFF00u); // the label over the view
    EXPECT_EQ(Pixel(top, 20, 5), 0xFF00FF00u);
    EXPECT_EQ(Pixel(top, 55, 25), 0xFF0000FFu);

    // Repainting the view alone repaints the label lying over it.
    g_painted.clear();
    // The view's green fill covers (20, 15) as well, so yellow there means the label was painted
    // again after it.
    InvalidateRect(view, nullptr, TRUE);
    Pump();
    EXPECT_EQ(Pixel(top, 20, 15), 0xFFFFFF00u);
}

TEST_F(DrawingTest, RedrawSwitchedOffThenRedrawWindowPaintsAtOnce) {
    const HWND top = Top(30, 10);
    const HWND bar = Child(top, 0, 0, 30, 10);
    g_fill[bar] = RGB(10, 20, 30);
    // Paints the first colour and uses up the pending update, so the check for an empty update
    // region below starts from nothing.
    Pump();
    g_fill[bar] = RGB(200, 100, 50);
    SendMessageW(bar, WM_SETREDRAW, FALSE, 0);
    InvalidateRect(bar, nullptr, TRUE);
    RECT update;
    // With redraw off, the InvalidateRect above leaves no update region behind.
    EXPECT_FALSE(GetUpdateRect(bar, &update, FALSE));
    SendMessageW(bar, WM_SETREDRAW, TRUE, 0);
    // Has to invalidate again, because the earlier request left nothing to paint. RDW_UPDATENOW
    // makes the paint happen inside this call.
    RedrawWindow(bar, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    EXPECT_EQ(Pixel(top, 5, 5), Argb(RGB(200, 100, 50)));  // without pumping
}

TEST_F(DrawingTest, EraseUsesTheClassBrushAndPaintRectIsClientCoordinates) {
    const HWND top = Top(40, 40);
    const HWND child = Child(top, 10, 10, 20, 20);
    // Static because a window procedure is a plain function and cannot capture locals. The local
    // struct's Proc may use the enclosing function's static variables.
    static RECT s_paint;
    static bool s_erase;
    struct Local {
        static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == WM_PAINT) {
                PAINTSTRUCT ps;
                BeginPaint(hwnd, &ps);
                s_paint = ps.rcPaint;
                s_erase = ps.fErase;
                EndPaint(hwnd, &ps);
                return 0;
            }
            return DefWindowProcW(hwnd, message, wParam, lParam);
        }
    };
    // Finishes the child's first paint under PaintingProc, so Proc records just the partial paint
    // that follows.
    Pump();
    SetWindowLongW(child, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&Local::Proc));
    HDC hdc = GetDC(child);
    RECT all{0, 0, 20, 20};
    // FillRect accepts a system colour index plus one in place of a brush handle. The highlight
    // colour marks the pixels that have not been erased since.
    FillRect(hdc, &all, reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_HIGHLIGHT + 1)));
    ReleaseDC(child, hdc);
    EXPECT_EQ(Pixel(top, 15, 15), Argb(GetSysColor(COLOR_HIGHLIGHT)));
    RECT part{2, 3, 6, 7};
    InvalidateRect(child, &part, TRUE);
    Pump();
    EXPECT_EQ(s_paint.left, 2);
    EXPECT_EQ(s_paint.bottom, 7);
    EXPECT_FALSE(s_erase);  // the class brush erased it
    // The part covers x 12 to 15 and y 13 to 16 in the top window's coordinates, so (13, 14) is
    // inside it. Proc draws nothing, so the white comes from the class brush.
    EXPECT_EQ(Pixel(top, 13, 14), kWhite);
    EXPECT_EQ(Pixel(top, 17, 18), Argb(GetSysColor(COLOR_HIGHLIGHT)));  // outside the part
}

TEST_F(DrawingTest, RestoreDcBringsBackFontColoursAndMode) {
    HDC hdc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontW(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, L"DejaVu Sans");
    HGDIOBJ gui = GetStockObject(DEFAULT_GUI_FONT);
    // Selects a known font before saving, so the handle that comes back after the restore can be
    // compared.
    SelectObject(hdc, gui);
    SetTextColor(hdc, RGB(1, 2, 3));
    SetBkColor(hdc, RGB(4, 5, 6));
    SetBkMode(hdc, OPAQUE);
    // SaveDC returns the depth of the saved states, which is 1 for the first.
    ASSERT_EQ(SaveDC(hdc), 1);
    EXPECT_EQ(SelectObject(hdc, font), gui);
    SetTextColor(hdc, RGB(9, 9, 9));
    SetBkColor(hdc, RGB(8, 8, 8));
    SetBkMode(hdc, TRANSPARENT);
    EXPECT_FALSE(DeleteObject(font));  // selected
    // -1 restores the latest saved state and removes it, which is why a second call fails below.
    ASSERT_TRUE(RestoreDC(hdc, -1));
    EXPECT_EQ(GetTextColor(hdc), RGB(1, 2, 3));
    EXPECT_EQ(GetBkColor(hdc), RGB(4, 5, 6));
    EXPECT_EQ(GetBkMode(hdc), OPAQUE);
    // Selecting the same font again changes nothing, and its return value reveals which font was
    // current.
    EXPECT_EQ(SelectObject(hdc, gui), gui);  // the restored font was the dialog font
    EXPECT_TRUE(DeleteObject(font));          // no longer selected
    EXPECT_FALSE(RestoreDC(hdc, -1));         // nothing saved any more
    EXPECT_EQ(GetDeviceCaps(hdc, LOGPIXELSY), 96);
    DeleteDC(hdc);
}

// ---- A picture ------------------------------------------------------------------------

TEST_F(DrawingTest, PictureMatchesItsGolden) {
    const HWND top = Top(240, 120);
    const HWND blue = Child(top, 150, 20, 60, 40);
    g_fill[blue] = RGB(30, 80, 200);
    InvalidateRect(top, nullptr, TRUE);
    // The paint must be over before the direct drawing starts, since a later one would erase it.
    // For the same reason nothing is pumped between here and the comparison.
    Pump();
    HDC hdc = GetDC(top);
    HFONT font = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, L"DejaVu Sans");
    HGDIOBJ old = SelectObject(hdc, font);
    SetBkMode(hdc, TRANSPARENT);
    TextOutW(hdc, 10, 10, L"Tamberlyn", 9);
    DrawIcon(hdc, 10, 40, LoadIconW(nullptr, IDI_ERROR));
    HDC memory = CreateCompatibleDC(hdc);
    HBITMAP bitmap = CreateCompatibleBitmap(hdc, 24, 24);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    RECT all{0, 0, 24, 24};
    FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    // Leaves a grey frame six pixels wide round an orange square of 12 by 12.
    RECT inner{6, 6, 18, 18};
    HBRUSH orange = CreateSolidBrush(RGB(240, 140, 20));
    FillRect(memory, &inner, orange);
    BitBlt(hdc, 60, 45, 24, 24, memory, 0, 0, SRCCOPY);
    // Putting the old bitmap back releases the new one, so it can be deleted.
    SelectObject(memory, previous);
    DeleteDC(memory);
    DeleteObject(bitmap);
    DeleteObject(orange);
    SelectObject(hdc, old);
    DeleteObject(font);
    ReleaseDC(top, hdc);
    EXPECT_TRUE(uitest::MatchesGolden(top, QV_UI_GOLDEN_DIR, "drawing"));
}

// ---- Snapshots ---------------------------------------------------------------------------

TEST_F(DrawingTest, SnapshotsAtMostOncePerSecondMatchTheWindow) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char folder[] = "/tmp/qv_ui_snapshots_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Set before the window exists, because its first paint inside Top already writes a snapshot.
    setenv("QV_UI_SNAPSHOT_DIR", folder, 1);
    uitest::ManualClock clock;
    // Lists the folder afresh on each call. The names are sorted because readdir promises no order
    // and the test takes files()[1] as the later snapshot.
    const auto files = [&] {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder)) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const HWND top = Top(30, 20);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_NE(files()[0].find("-picture-0001.png"), std::string::npos) << files()[0];
    g_fill[top] = RGB(250, 10, 10);
    InvalidateRect(top, nullptr, TRUE);
    Pump();
    EXPECT_EQ(files().size(), 1u);  // within the second: held back
    clock.Advance(1000);
    Pump();  // the held-back snapshot comes with the timer
    ASSERT_EQ(files().size(), 2u);

    const std::string latest = std::string(folder) + "/" + files()[1];
    cairo_surface_t* png = cairo_image_surface_create_from_png(latest.c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(UiReadPixels(top, RECT{0, 0, 30, 20}, &pixels));
    // Cairo requires a flush before the surface's pixel memory is read directly.
    cairo_surface_flush(png);
    // The size is checked first, and a mismatch skips the loop, so no rows outside the image are
    // read.
    bool same = cairo_image_surface_get_width(png) == 30 && cairo_image_surface_get_height(png) == 20;
    for (int y = 0; same && y < 20; ++y) {
        // The stride is in bytes and may be larger than the 30 pixels need, so each row is found
        // through it. The window's pixels are packed, with (x, y) at y * 30 + x.
        const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(png) +
                                                            y * cairo_image_surface_get_stride(png));
        for (int x = 0; x < 30; ++x) same = same && row[x] == pixels[static_cast<size_t>(y) * 30 + x];
    }
    EXPECT_TRUE(same);
    // RGB(250, 10, 10) as a pixel: the snapshot matches the new colour, not the white first paint.
    EXPECT_EQ(pixels[0], 0xFFFA0A0Au);
    cairo_surface_destroy(png);

    // A snapshot held back is written when the window is hidden, before
    // its timer: a window that goes within its second still leaves it.
    g_fill[top] = RGB(10, 250, 10);
    InvalidateRect(top, nullptr, TRUE);
    Pump();
    EXPECT_EQ(files().size(), 2u);
    // Neither the clock nor the message queue moves before the next check, so the file must be
    // written within this call.
    ShowWindow(top, SW_HIDE);
    EXPECT_EQ(files().size(), 3u);
    // So does a window hidden by its placement (as a modal dialog ends).
    clock.Advance(1000);
    ShowWindow(top, SW_SHOWNA);
    Pump();
    // Taken as the baseline, so the check does not depend on how many snapshots showing the window
    // wrote.
    const size_t shown = files().size();
    g_fill[top] = RGB(10, 10, 250);
    InvalidateRect(top, nullptr, TRUE);
    Pump();
    EXPECT_EQ(files().size(), shown);
    // The flags leave position, size, order and activation alone, so the zeros are ignored and
    // hiding is the one change.
    SetWindowPos(top, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(files().size(), shown + 1);
    // The environment belongs to the whole process, so tests that run later would otherwise still
    // see this folder.
    unsetenv("QV_UI_SNAPSHOT_DIR");
    DestroyWindow(top);
    // rmdir removes only an empty folder, so the snapshots go first.
    for (const std::string& name : files()) unlink((std::string(folder) + "/" + name).c_str());
    rmdir(folder);
}

}  // namespace
