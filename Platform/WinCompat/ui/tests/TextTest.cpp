/*
 * Checks text measuring and drawing against fixed numbers and against results the tests work out
 * themselves. Font() makes a font and selects it into the fixture's memory DC, and Width()
 * measures with whatever font is selected there, so a font has to be chosen before anything is
 * measured. The measuring tests stay on that DC, while the last test draws into popup windows and
 * compares the pixels read back from them.
 */
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class TextTest : public ::testing::Test {
protected:
    void SetUp() override { m_dc = CreateCompatibleDC(nullptr); }
    // The DC goes before the fonts, because GDI does not allow a font to be deleted while it is
    // still selected into a DC.
    void TearDown() override {
        DeleteDC(m_dc);
        for (HFONT font : m_fonts) DeleteObject(font);
        uitest::DestroyThreadWindows();
    }
    HFONT Font(const wchar_t* face, int height, int weight = FW_NORMAL) {
        HFONT font = CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, 0, 0, 0, 0, 0, face);
        m_fonts.push_back(font);
        SelectObject(m_dc, font);
        return font;
    }
    int Width(const std::wstring& text) {
        SIZE size{};
        GetTextExtentPoint32W(m_dc, text.c_str(), static_cast<int>(text.size()), &size);
        return size.cx;
    }

    HDC m_dc = nullptr;
    std::vector<HFONT> m_fonts;
};

// Values of Cairo 1.16, FreeType 2.12 and fonts-dejavu-core 2.37 at the
// layer's font options (grey antialiasing, slight hinting, whole-pixel
// advances).
TEST_F(TextTest, MetricsOfTheDialogFaces) {
    struct Case {
        const wchar_t* face;
        int height;
        int weight;
        LONG ascent, descent, tmHeight;
        int letters;
        SIZE baseUnits;
    };
    // The base width is the mean letter width rounded to a whole pixel: 359 / 52 is 6.9, so 7; 420
    // / 52 is 8.1, so 8; 398 / 52 is 7.7, so 8. The last row expects the dialog face name to
    // measure exactly like the first row's face.
    const Case cases[] = {
        {L"DejaVu Sans", -11, FW_NORMAL, 11, 3, 14, 359, {7, 14}},
        {L"DejaVu Sans", -13, FW_NORMAL, 13, 4, 17, 420, {8, 17}},
        {L"DejaVu Sans", -11, FW_BOLD, 11, 3, 14, 398, {8, 14}},
        {L"MS Shell Dlg", -11, FW_NORMAL, 11, 3, 14, 359, {7, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " " << c.weight);
        HFONT font = Font(c.face, c.height, c.weight);
        TEXTMETRICW tm{};
        ASSERT_TRUE(GetTextMetricsW(m_dc, &tm));
        EXPECT_EQ(tm.tmAscent, c.ascent);
        EXPECT_EQ(tm.tmDescent, c.descent);
        EXPECT_EQ(tm.tmHeight, c.tmHeight);
        EXPECT_EQ(tm.tmAveCharWidth, Width(L"x"));
        EXPECT_EQ(Width(kLetters), c.letters);
        const SIZE units = UiDialogBaseUnits(font);
        EXPECT_EQ(units.cx, c.baseUnits.cx);
        EXPECT_EQ(units.cy, c.baseUnits.cy);
    }
    // The report dialog's 412 x 228 units in the 8-point dialog font.
    const SIZE units = UiDialogBaseUnits(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    // Horizontal dialog units are quarters of the base width and vertical ones eighths of the base
    // height. With base units of 7 x 14 this is 412 * 7 / 4 = 721 and 228 * 14 / 8 = 399.
    EXPECT_EQ(412 * units.cx / 4, 721);
    EXPECT_EQ(228 * units.cy / 8, 399);
}

TEST_F(TextTest, BoldMeasuresWider) {
    // Both fonts share face and height, so only the weight can make the difference.
    Font(L"DejaVu Sans", -11, FW_NORMAL);
    const int regular = Width(L"Tamberlyn");
    Font(L"DejaVu Sans", -11, FW_BOLD);
    EXPECT_GT(Width(L"Tamberlyn"), regular);
}

TEST_F(TextTest, DrawTextMeasuresAndWraps) {
    Font(L"DejaVu Sans", -11);
    const int lineHeight = 14;
    // DT_CALCRECT draws nothing and overwrites the rectangle's right edge with the measured width,
    // so the rectangle is set afresh before each call.
    RECT rect{0, 0, 1000, 100};
    EXPECT_EQ(DrawTextW(m_dc, L"&About", -1, &rect, DT_CALCRECT | DT_SINGLELINE), lineHeight);
    const LONG withPrefix = rect.right;
    rect = RECT{0, 0, 1000, 100};
    DrawTextW(m_dc, L"&About", -1, &rect, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    // Without DT_NOPREFIX the ampersand only marks the next letter and takes no room; with it the
    // ampersand is measured too, and the difference is that one character.
    EXPECT_EQ(rect.right - withPrefix, Width(L"&About") - Width(L"About"));
    EXPECT_EQ(withPrefix, Width(L"About"));
    rect = RECT{0, 0, 1000, 100};
    DrawTextW(m_dc, L"R&&D", -1, &rect, DT_CALCRECT | DT_SINGLELINE);
    EXPECT_EQ(rect.right, Width(L"R&D"));

    // Word wrapping at 100 pixels, against lines made here word by word.
    const std::wstring text =
        L"Describe what happened before the problem, what you expected and what the launcher did instead";
    std::vector<std::wstring> words;
    for (size_t start = 0; start < text.size();) {
        // For the last word find() returns npos, which is clamped to the text's length; start then
        // becomes size + 1 and the loop ends.
        const size_t end = std::min(text.find(L' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    int lines = 0;
    std::wstring line;
    for (const std::wstring& word : words) {
        // Greedy filling: a word joins the line while the result, space included, is at most 100
        // pixels wide. An empty line takes its word whatever the width, so no empty line is
        // counted.
        const std::wstring longer = line.empty() ? word : line + L" " + word;
        if (!line.empty() && Width(longer) > 100) {
            ++lines;
            line = word;
        } else {
            line = longer;
        }
    }
    // The loop counts a line only when the next one starts, so the last line is added here.
    ++lines;
    ASSERT_GT(lines, 3);
    rect = RECT{0, 0, 100, 0};
    EXPECT_EQ(DrawTextW(m_dc, text.c_str(), -1, &rect, DT_CALCRECT | DT_WORDBREAK), lines * lineHeight);
    EXPECT_LE(rect.right, 100);
    rect = RECT{0, 0, 100, 0};
    // A CR LF pair counts as one break and a lone LF as another, which gives three lines, 42
    // pixels, even without DT_WORDBREAK.
    EXPECT_EQ(DrawTextW(m_dc, L"one\r\ntwo\nthree", -1, &rect, DT_CALCRECT), 3 * lineHeight);
}

TEST_F(TextTest, DrawTextPlacesAndCutsItsLines) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"TextPlain";
    // A class outlives the test that registers it, so it is registered only when the look-up
    // fails.
    if (!GetClassInfoW(nullptr, L"TextPlain", nullptr)) RegisterClassW(&wc);
    const auto window = [](int width, int height) {
        return CreateWindowExW(0, L"TextPlain", nullptr, WS_POPUP, 0, 0, width, height, nullptr, nullptr, nullptr,
                               nullptr);
    };
    // Returns the first and last row holding a pixel that is not plain white, or -1 and -1 when
    // there is none. It depends on the class's white background brush, since an unpainted
    // background would count as ink.
    const auto inkRows = [](HWND hwnd, int width, int height) {
        std::vector<uint32_t> pixels;
        UiReadPixels(hwnd, RECT{0, 0, width, height}, &pixels);
        int first = -1, last = -1;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (pixels[static_cast<size_t>(y) * width + x] != 0xFFFFFFFFu) {
                    if (first < 0) first = y;
                    last = y;
                }
            }
        }
        return std::make_pair(first, last);
    };
    // Centred vertically: the text box (14 high) starts at (60 - 14) / 2.
    const HWND centred = window(100, 60);
    HDC hdc = GetDC(centred);
    SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
    RECT rect{0, 0, 100, 60};
    DrawTextW(hdc, L"Hg", -1, &rect, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    const auto [first, last] = inkRows(centred, 100, 60);
    // The box covers rows 23 to 36, so all ink must lie within them. The span check that follows
    // also fails for a blank window, where last - first is 0.
    EXPECT_GE(first, 23);
    EXPECT_LT(last, 23 + 14);
    EXPECT_GT(last - first, 6);
    ReleaseDC(centred, hdc);

    // An ellipsis ends a line that does not fit: the same pixels as the cut
    // text with "..." drawn plainly.
    const std::wstring text = L"Tamberlyn launcher";
    const HWND cut = window(60, 20);
    const HWND plain = window(60, 20);
    HDC a = GetDC(cut);
    HDC b = GetDC(plain);
    SelectObject(a, GetStockObject(DEFAULT_GUI_FONT));
    SelectObject(b, GetStockObject(DEFAULT_GUI_FONT));
    // Width() has to measure in the font that both windows draw with, or the expected cut would
    // fall at another letter.
    SelectObject(m_dc, GetStockObject(DEFAULT_GUI_FONT));
    std::wstring expected = text;
    while (!expected.empty() && Width(expected + L"...") > 60) expected.pop_back();
    expected += L"...";
    // Makes sure that the text really was too wide: at least four letters must have gone for the
    // string to be shorter with its three dots.
    ASSERT_LT(expected.size(), text.size());
    rect = RECT{0, 0, 60, 20};
    // With no alignment flags the text starts at the rectangle's top left corner, which is where
    // TextOutW puts the plain copy, so the two windows can be compared pixel for pixel.
    DrawTextW(a, text.c_str(), -1, &rect, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    TextOutW(b, 0, 0, expected.c_str(), static_cast<int>(expected.size()));
    std::vector<uint32_t> pa, pb;
    UiReadPixels(cut, RECT{0, 0, 60, 20}, &pa);
    UiReadPixels(plain, RECT{0, 0, 60, 20}, &pb);
    EXPECT_EQ(pa, pb);
    ReleaseDC(cut, a);
    ReleaseDC(plain, b);
}

}  // namespace
