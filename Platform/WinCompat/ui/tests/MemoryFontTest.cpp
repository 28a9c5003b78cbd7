// Runs with FONTCONFIG_FILE naming an empty configuration: no installed font
// is found, so whatever draws comes from the face added from memory.

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// A font file the tests read as resource bytes (fonts-dejavu-core).
constexpr char kMonoFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Registers the font's bytes, measures with it on a memory DC, then draws on a window and counts
// the pixels that changed. The byte buffer stays alive until the registration is removed at the
// end.
TEST(MemoryFontTest, AFaceFromMemoryDrawsAndMeasuresWithItsOwnAdvances) {
    std::ifstream file(kMonoFont, std::ios::binary);
    ASSERT_TRUE(file) << kMonoFont;
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    DWORD faces = 0;
    HANDLE registration = AddFontMemResourceEx(bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &faces);
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(faces, 1u);
    char junk[64] = {};
    // Bytes that are no font must give a null handle, not a registration without faces.
    EXPECT_EQ(AddFontMemResourceEx(junk, sizeof junk, nullptr, &faces), nullptr);

    // A negative height asks for an em of 20 pixels; at about 0.6 em a glyph, four take roughly 48
    // pixels.
    HFONT font = CreateFontW(-20, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, L"DejaVu Sans Mono");
    HDC measure = CreateCompatibleDC(nullptr);
    SelectObject(measure, font);
    SIZE narrow{}, wide{};
    ASSERT_TRUE(GetTextExtentPoint32W(measure, L"iiii", 4, &narrow));
    ASSERT_TRUE(GetTextExtentPoint32W(measure, L"MMMM", 4, &wide));
    // Without this floor, two widths of zero would pass the equality check below.
    EXPECT_GT(narrow.cx, 30);
    EXPECT_EQ(narrow.cx, wide.cx);  // a monospaced face's own advances

    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = L"Plain";
    RegisterClassW(&wc);
    const HWND hwnd = CreateWindowExW(0, L"Plain", nullptr, WS_POPUP, 0, 0, 80, 30, nullptr, nullptr, nullptr, nullptr);
    HDC hdc = GetDC(hwnd);
    RECT all{0, 0, 80, 30};
    // Paints everything opaque white first, so that each pixel other than 0xFFFFFFFF counted below
    // is ink.
    FillRect(hdc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SelectObject(hdc, font);
    SetBkMode(hdc, TRANSPARENT);
    TextOutW(hdc, 2, 2, L"Mx", 2);
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(UiReadPixels(hwnd, all, &pixels));
    size_t inked = 0;
    for (uint32_t p : pixels) inked += p != 0xFFFFFFFFu;
    EXPECT_GT(inked, 30u);
    ReleaseDC(hwnd, hdc);
    DeleteDC(measure);
    DestroyWindow(hwnd);
    EXPECT_TRUE(RemoveFontMemResourceEx(registration));
}

}  // namespace
