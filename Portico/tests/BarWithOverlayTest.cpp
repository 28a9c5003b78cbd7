/*
 * Tests a progress bar with text over it by reading back the pixels of real windows. The fixture
 * makes a parent window, each test puts bars on it, and Pixels and BoxOf turn a bar's picture into
 * the place and number of pixels of one colour. A plain progress bar, or the same bar before it
 * has a text, serves as the reference. When a bar paints matters here, so the tests either force a
 * repaint or deliberately leave it out.
 */
#include "Portico/BarWithOverlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace {

using Casement::CWnd;

// Serves both as the bars' width and as the row length of the pictures read back, so the index
// sums hold only while a bar's client area is exactly this wide.
constexpr int kWidth = 200;

// A COLORREF keeps red in its lowest byte, while the pixels read back keep blue there. RGB(255,
// 234, 0) is 0x0000EAFF and becomes 0xFFFFEA00.
uint32_t Opaque(COLORREF color) {
    return 0xFF000000u | (static_cast<uint32_t>(GetRValue(color)) << 16) |
           (static_cast<uint32_t>(GetGValue(color)) << 8) | GetBValue(color);
}

// Compares blue, green and red one by one, each within the tolerance; the top byte is ignored.
bool Near(uint32_t pixel, uint32_t wanted, int tolerance) {
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((wanted >> shift) & 0xFF)) >
            tolerance)
            return false;
    return true;
}

std::vector<uint32_t> Pixels(HWND hwnd) {
    RECT client{};
    GetClientRect(hwnd, &client);
    std::vector<uint32_t> pixels;
    EXPECT_TRUE(UiReadPixels(hwnd, client, &pixels));
    return pixels;
}

// The box of the pixels of one colour in a picture `width` wide.
struct Box {
    // Starts inside out, so the first pixel found replaces all four edges. With no match the edges
    // stay meaningless and only a count of 0 tells.
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
    int count = 0;
};
Box BoxOf(const std::vector<uint32_t>& pixels, int width, uint32_t color, int tolerance) {
    Box box;
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (!Near(pixels[i], color, tolerance)) continue;
        // Pixels lie row by row: at width 200, index 405 is x 5, y 2.
        const int x = static_cast<int>(i) % width, y = static_cast<int>(i) / width;
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
        ++box.count;
    }
    return box;
}

void Repaint(HWND hwnd) { RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW); }

// Paints over a window's client area, as a stale picture.
void Smear(HWND hwnd, COLORREF color) {
    // Drawing straight to the window's context does not mark the area for repainting, so the
    // colour stays until the control itself paints.
    HDC dc = GetDC(hwnd);
    RECT client{};
    GetClientRect(hwnd, &client);
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    ReleaseDC(hwnd, dc);
}

class BarWithOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Leaves 10 pixels on each side of a bar, which Make places at x 10.
        m_parent.CreateEx(0, L"Casement Window", L"", WS_POPUP | WS_VISIBLE, 0, 0, kWidth + 20, 160, nullptr,
                          nullptr);
    }
    void TearDown() override { m_parent.Destroy(); }

    void Make(CWnd& bar, int y, int height) {
        bar.CreateEx(0, L"msctls_progress32", L"", WS_CHILD | WS_VISIBLE | PBS_SMOOTH, 10, y, kWidth, height,
                     &m_parent, nullptr);
    }

    CWnd m_parent;
};

TEST_F(BarWithOverlayTest, SettingThePositionRepaintsBarAndTextAtOnceAndAnswersThePreviousOne) {
    BarWithOverlay bar;
    Make(bar, 10, 30);
    bar.SetOverlayText(L"Patching");
    bar.SetTextColor(255, 0, 0);
    Casement::CProgressCtrl plain;
    Make(plain, 60, 30);
    const uint32_t red = 0xFFFF0000, stale = 0xFF00FF00, filled = Opaque(GetSysColor(COLOR_HIGHLIGHT)),
                   empty = Opaque(GetSysColor(COLOR_BTNFACE));

    struct Row {
        int position;
        LRESULT previous;
    };
    // Each row expects the position set by the row before it, so the order matters. The last step
    // goes down, which also needs old fill to be cleared.
    for (const Row row : {Row{40, 0}, Row{70, 40}, Row{10, 70}}) {
        // Nothing is pumped between the message and the read-back: only a
        // repaint done at once shows.
        Smear(bar, RGB(0, 255, 0));
        Smear(plain, RGB(0, 255, 0));
        EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(row.position), 0), row.previous);
        EXPECT_EQ(SendMessageW(plain, PBM_SETPOS, static_cast<WPARAM>(row.position), 0), row.previous);
        const std::vector<uint32_t> pixels = Pixels(bar);
        EXPECT_EQ(BoxOf(pixels, kWidth, stale, 0).count, 0) << row.position;
        // The wide tolerance lets in the slightly blended pixels of smoothed letters.
        EXPECT_GT(BoxOf(pixels, kWidth, red, 40).count, 20) << row.position;
        // The fill ends at the position (top row, above the text).
        const int end = 1 + row.position * (kWidth - 2) / 100;
        // Position 40 gives end = 1 + 40 * 198 / 100 = 80. Column 78 must then be filled and
        // column 81 empty, which leaves the pixels at the edge itself unchecked. Adding kWidth
        // once picks the row at y 1.
        EXPECT_EQ(pixels[static_cast<size_t>(kWidth + end - 2)], filled) << row.position;
        EXPECT_EQ(pixels[static_cast<size_t>(kWidth + end + 1)], empty) << row.position;
        // The plain bar only asked to be painted later.
        EXPECT_EQ(BoxOf(Pixels(plain), kWidth, stale, 0).count, kWidth * 30) << row.position;
    }
}

TEST_F(BarWithOverlayTest, AnEmptyOverlayLeavesTheBarsOwnPainting) {
    struct Row {
        const wchar_t* overlay;
        bool sameAsPlainBar;
    };
    for (const Row row : {Row{L"", true}, Row{L"Total", false}}) {
        BarWithOverlay bar;
        Casement::CProgressCtrl plain;
        Make(bar, 10, 24);
        Make(plain, 60, 24);
        bar.SetOverlayText(row.overlay);
        SendMessageW(bar, PBM_SETPOS, 55, 0);
        SendMessageW(plain, PBM_SETPOS, 55, 0);
        // Both bars are painted in full before the comparison, because the plain one does not
        // repaint at once when its position is set.
        Repaint(bar);
        Repaint(plain);
        EXPECT_EQ(Pixels(bar) == Pixels(plain), row.sameAsPlainBar) << static_cast<int>(row.sameAsPlainBar);
        // The next round puts its bars at the same places on the same parent.
        bar.Destroy();
        plain.Destroy();
    }
}

TEST_F(BarWithOverlayTest, TheTextStartsFivePixelsInCentredByTheFontsHeightInItsColour) {
    LOGFONTW description{};
    description.lfHeight = 24;
    description.lfWeight = 700;
    wcsncpy(description.lfFaceName, L"DejaVu Sans", LF_FACESIZE - 1);
    const HFONT large = CreateFontIndirectW(&description);
    struct Row {
        int height;
        HFONT font;
        BYTE red, green, blue;
    };
    for (const Row row : {Row{30, nullptr, 255, 0, 0}, Row{60, nullptr, 255, 234, 0}, Row{40, large, 0, 0, 0},
                          Row{90, large, 200, 0, 200}}) {
        BarWithOverlay bar;
        Make(bar, 0, row.height);
        // FALSE asks for no redraw; the Repaint below brings the font into the picture.
        if (row.font) SendMessageW(bar, WM_SETFONT, reinterpret_cast<WPARAM>(row.font), FALSE);
        Repaint(bar);
        // Taken before the text is set, so that later differences come from the text alone.
        const std::vector<uint32_t> own = Pixels(bar);
        bar.SetOverlayText(L"HHH");
        bar.SetTextColor(row.red, row.green, row.blue);
        Repaint(bar);
        const std::vector<uint32_t> drawn = Pixels(bar);
        ASSERT_EQ(own.size(), drawn.size());

        HDC dc = GetDC(bar);
        // The metrics must be those of the font the bar draws with. Without a font of its own, the
        // context's default is measured.
        HGDIOBJ previous = row.font ? SelectObject(dc, row.font) : nullptr;
        TEXTMETRICW metrics{};
        GetTextMetricsW(dc, &metrics);
        if (previous) SelectObject(dc, previous);
        ReleaseDC(bar, dc);

        // The text is where the picture differs from the bar's own.
        std::vector<uint32_t> text(drawn.size(), 0);
        for (size_t i = 0; i < drawn.size(); ++i)
            if (drawn[i] != own[i]) text[i] = 1;
        // The mask holds only 0 and 1, so a tolerance of 0 finds exactly the changed pixels; 1
        // would match both.
        const Box box = BoxOf(text, kWidth, 1, 0);
        // Half of the space left over: a font 28 high in a bar of 40 would start at 6.
        const int top = (row.height - metrics.tmHeight) / 2;
        SCOPED_TRACE(row.height);
        ASSERT_GT(box.count, 20);
        EXPECT_GE(box.left, 5);
        // An H has a little empty space before its first stroke, hence a few pixels beyond 5.
        EXPECT_LE(box.left, 8);
        // Capitals stand on the baseline and stay below the text's top.
        EXPECT_GE(box.top, top);
        // The baseline lies tmAscent below the text's top, so the last row of a capital is one
        // less; rounding may shift it by a pixel.
        EXPECT_NEAR(box.bottom, top + metrics.tmAscent - 1, 1);
        // The strokes' cores are in the text colour.
        EXPECT_GT(BoxOf(drawn, kWidth, Opaque(RGB(row.red, row.green, row.blue)), 40).count, 0);
        bar.Destroy();
    }
    // Deleted only after the loop, when the bars that were given this font are gone.
    DeleteObject(large);
}

}  // namespace
