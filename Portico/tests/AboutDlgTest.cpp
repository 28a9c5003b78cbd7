/*
 * Tests the About box while its modal loop is running. RunAboutBox stores a callback and starts a
 * timer before DoModal blocks; OnShown then runs the callback on the visible window, which reads
 * the texts and posts the click on OK that lets DoModal return. Both share g_whileShown, which is
 * set only for the time of one run.
 */
#include "Portico/AboutDlg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Portico/PatchClientUIRsrcApp.h"
#include "Portico/SkinKit.h"
#include "Testing/Support/TempDir.h"

namespace {

// Runs once the modal loop is running, with the About window.
std::function<void(HWND)> g_whileShown;

void OnShown(HWND, UINT, UINT_PTR id, DWORD) {
    // The timer may come due while the box is still being made: then it is
    // looked at on the next round.
    HWND box = GetActiveWindow();
    if (!box || !IsWindowVisible(box)) return;
    // Stopped before the callback runs, since the timer repeats and would otherwise bring a second
    // look.
    KillTimer(nullptr, id);
    if (g_whileShown) g_whileShown(box);
}

std::wstring ItemText(HWND dialog, int id) {
    wchar_t text[256] = {};
    GetDlgItemTextW(dialog, id, text, 256);
    return text;
}

struct Seen {
    std::wstring caption, product, maker;
};

// Shows the box modally, looks at it, and presses OK.
Seen RunAboutBox(SkinKit* kit, const char* golden) {
    Seen seen;
    g_whileShown = [&](HWND box) {
        wchar_t caption[64] = {};
        GetWindowTextW(box, caption, 64);
        seen = {caption, ItemText(box, CAboutDlg::kProductText), ItemText(box, CAboutDlg::kMakerText)};
        if (golden) {
            // Painted now, whether or not the loop has painted it yet.
            RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            EXPECT_TRUE(uitest::MatchesGolden(box, QV_PORTICO_GOLDEN_DIR, golden));
        }
        // Posted, so the click is handled by the modal loop after this callback has returned.
        PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    };
    SetTimer(nullptr, 0, 0, &OnShown);
    CAboutDlg dialog(kit);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // The callback refers to this function's locals, so it is dropped before they go.
    g_whileShown = nullptr;
    return seen;
}

TEST(AboutDlgTest, ShowsTheProductAndMakerTextsAndEndsWithOk) {
    Seen seen = RunAboutBox(nullptr, "about-box");
    EXPECT_EQ(seen.caption, L"About Tamberlyn");
    EXPECT_EQ(seen.product, L"Tamberlyn\r\nhttps://www.tamberlyn.example");
    EXPECT_EQ(seen.maker, L"Quorvane Entertainment\r\nhttps://www.quorvane.example");

    qvtest::TempDir dir;
    ::mkdir(dir.File("xx").c_str(), 0700);
    // After the line "h" come groups of three lines: the text's number, "x" and the text, in which
    // a backslash and n stand for a line break.
    dir.Write("xx/Gatehouse.lang", "h\n119\nx\nProdukt\\nAdresse\n120\nx\nHersteller\n");
    // theApp is global and can keep these texts after the test, so the texts without a language
    // file are checked before this point.
    theApp.LoadLanguageFile("Gatehouse", dir.File("xx").c_str());
    ::unlink(dir.File("xx/Gatehouse.lang").c_str());
    ::rmdir(dir.File("xx").c_str());
    seen = RunAboutBox(nullptr, nullptr);
    EXPECT_EQ(seen.product, L"Produkt\nAdresse");
    EXPECT_EQ(seen.maker, L"Hersteller");
}

TEST(AboutDlgTest, AsksTheSkinningKitToLeaveItUndecorated) {
    qvtest::TempDir dir;
    ::setenv("QV_SKINKIT_RECORD", dir.File("record.txt").c_str(), 1);
    SkinKit kit;
    ASSERT_EQ(kit.LoadSkinKit(), 1);
    EXPECT_EQ(RunAboutBox(&kit, nullptr).caption, L"About Tamberlyn");
    const std::string record = dir.Read("record.txt");
    ::unsetenv("QV_SKINKIT_RECORD");
    // The leading line break means that some other line was recorded before this one.
    EXPECT_NE(record.find("\nExcludeWnd "), std::string::npos) << record;
    EXPECT_NE(record.find(" 1\n", record.find("ExcludeWnd")), std::string::npos) << record;
}

}  // namespace
