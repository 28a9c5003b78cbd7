/*
 * Checks the launcher's fonts by what they draw: text is put on a window, the pixels are read back
 * and two readings are compared. Pixels are needed because Windows answers a request for an
 * unknown face with a substitute font and a valid handle, so a non-null handle alone proves
 * little. The fixture supplies the window, and Drawn does one whole reading. The last test needs
 * neither and checks the lookup of face names alone.
 */
#include "Portico/LauncherFonts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIRsrcApp.h"

namespace {

HFONT MakeFont(const wchar_t* face, int height, bool bold) {
    LOGFONTW description{};
    description.lfHeight = height;
    description.lfWeight = bold ? 700 : 400;
    // The structure starts zeroed and the last element is left alone, so the name stays terminated
    // even when it is cut.
    wcsncpy(description.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirectW(&description);
}

class LauncherFontsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &DefWindowProcW;
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        wc.lpszClassName = L"FontTarget";
        // The class stays registered after a test's window is gone, so a later test in the same
        // process must not register it again.
        if (!GetClassInfoW(nullptr, wc.lpszClassName, nullptr)) RegisterClassW(&wc);
        m_window = CreateWindowExW(0, wc.lpszClassName, L"fonts", WS_POPUP | WS_VISIBLE, 0, 0, 260, 50, nullptr,
                                   nullptr, nullptr, nullptr);
    }
    void TearDown() override { DestroyWindow(m_window); }

    // "Tamberlyn" drawn in the font, as read back from the window.
    std::vector<uint32_t> Drawn(HFONT font) {
        // Erases to white at once; otherwise the text of an earlier call would still be among the
        // pixels read back.
        RedrawWindow(m_window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        HDC dc = GetDC(m_window);
        HGDIOBJ previous = SelectObject(dc, font);
        SetBkMode(dc, TRANSPARENT);
        TextOutW(dc, 4, 4, L"Tamberlyn", 9);
        // Takes the font out of the device context, since a font must not be deleted while it is
        // selected and the caller may delete it next.
        SelectObject(dc, previous);
        ReleaseDC(m_window, dc);
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(UiReadPixels(m_window, RECT{0, 0, 260, 50}, &pixels));
        return pixels;
    }

    HWND m_window = nullptr;
};

TEST_F(LauncherFontsTest, EmbeddedFacesDrawOtherwiseThanTheDialogFont) {
    LauncherFonts fonts;
    LoadLauncherFonts(fonts, theApp.GetResourceHandle());
    ASSERT_NE(fonts.fancyFace, nullptr);
    ASSERT_NE(fonts.comicFace, nullptr);
    const struct {
        const char* name;
        HFONT font;
        int height;
        bool bold;
    } cases[] = {
        {"title", fonts.title, 32, false},
        {"button", fonts.button, 17, false},
        {"input", fonts.input, 20, true},
        {"label", fonts.label, 18, true},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.font, nullptr) << c.name;
        // The dialog's face at the same height and weight: a face that was
        // not found would fall back to it and draw the same pixels.
        HFONT dialogFace = MakeFont(L"MS Shell Dlg", c.height, c.bold);
        const std::vector<uint32_t> embedded = Drawn(c.font);
        EXPECT_NE(embedded, Drawn(dialogFace)) << c.name;
        // The stock font belongs to the system and isn't deleted, unlike dialogFace.
        EXPECT_NE(embedded, Drawn(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)))) << c.name;
        DeleteObject(dialogFace);
    }
    // Each family draws as the named family made from it directly does.
    HFONT named = MakeFont(L"Leckerli One", 32, false);
    // Height 32 and normal weight repeat the title's row above; another size would change the
    // pixels even with the right face.
    EXPECT_EQ(Drawn(fonts.title), Drawn(named));
    DeleteObject(named);
    EXPECT_NE(Drawn(fonts.title), Drawn(fonts.input));
}

TEST_F(LauncherFontsTest, AMissingResourceLeavesTheFontEmpty) {
    HFONT font = nullptr;
    HANDLE registration = nullptr;
    // No font resource has the id 2999. Both outputs start null and must still be null after the
    // failed load.
    LoadFontResource(font, false, L"Tamber-Fancy", 32, 2999, registration, theApp.GetResourceHandle());
    EXPECT_EQ(font, nullptr);
    EXPECT_EQ(registration, nullptr);

    // A control given the empty font keeps drawing in its own; given a
    // made font it would not.
    LauncherFonts fonts;
    LoadLauncherFonts(fonts, theApp.GetResourceHandle());
    HWND label = CreateWindowExW(0, L"Static", L"Tamberlyn", WS_CHILD | WS_VISIBLE, 0, 0, 260, 50, m_window,
                                 nullptr, nullptr, nullptr);
    auto read = [&] {
        RedrawWindow(label, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(UiReadPixels(label, RECT{0, 0, 260, 50}, &pixels));
        return pixels;
    };
    auto shown = [&](HFONT given) {
        // FALSE asks for no redraw, as read() forces one before it takes the pixels.
        SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(given), FALSE);
        return read();
    };
    const std::vector<uint32_t> own = read();
    EXPECT_EQ(shown(font), own);
    // Shows that the comparison can tell two fonts apart, so the equal results around it mean
    // something. The empty font given next must bring back the control's own font, not keep the
    // title's.
    EXPECT_NE(shown(fonts.title), own);
    EXPECT_EQ(shown(font), own);
    DestroyWindow(label);
}

TEST(EmbeddedFamilyTest, TheWindowsNamesTurnIntoTheEmbeddedFamilies) {
    EXPECT_STREQ(EmbeddedFamilyOf(L"Tamber-Fancy"), L"Leckerli One");
    EXPECT_STREQ(EmbeddedFamilyOf(L"Comic Sans MS"), L"Comic Neue");
    // The lookup is case-sensitive: a name that doesn't match exactly comes back unchanged.
    EXPECT_STREQ(EmbeddedFamilyOf(L"comic sans ms"), L"comic sans ms");
    EXPECT_STREQ(EmbeddedFamilyOf(L"MS Shell Dlg"), L"MS Shell Dlg");
}

}  // namespace
