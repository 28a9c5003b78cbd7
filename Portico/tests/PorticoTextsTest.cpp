// The launcher window's built-in texts and the shipped language files, seen
// as the player sees them: in a message box, and each in the control that
// shows it.

#include <gtest/gtest.h>

#include <string>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "DialogFramework/Wnd.h"
#include "Portico/AboutDlg.h"
#include "Portico/PatchClientUIDlg.h"
#include "Portico/PatchClientUIRsrcApp.h"
#include "Portico/tests/LauncherDialogRig.h"

namespace {

std::wstring g_caption;
std::wstring g_text;
int g_boxes = 0;

void Observe(HWND box) {
    ++g_boxes;
    wchar_t buffer[1024] = {};
    GetWindowTextW(box, buffer, 1024);
    g_caption = buffer;
    buffer[0] = 0;
    GetDlgItemTextW(box, 0xFFFF, buffer, 1024);  // the box's text control
    g_text = buffer;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
}

class ShowMessageByIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = UiSetMessageBoxObserver(&Observe);
        g_boxes = 0;
    }
    void TearDown() override { UiSetMessageBoxObserver(m_previous); }

    // Shows the box and returns its text.
    std::wstring Show(UINT id) {
        const int boxesBefore = g_boxes;
        g_text = L"(not shown)";
        EXPECT_EQ(theApp.ShowMessageById(id), IDOK);
        EXPECT_EQ(g_boxes, boxesBefore + 1);
        EXPECT_EQ(g_caption, L"Error");  // the system's caption: none of its own
        return g_text;
    }

    UiMessageBoxObserver m_previous = nullptr;
};

TEST_F(ShowMessageByIdTest, ShowsTheStringTableThenTheLoadedFile) {
    EXPECT_EQ(Show(103),
              L"Tamberlyn is already running on your computer.\r\n\nPress the OK button below to play now.\r\n"
              L"If you do not see Tamberlyn after pressing OK, you may need to\r\nrestart your computer to play.");
    theApp.LoadLanguageFile("Gatehouse", QV_PORTICO_DATA_DIR "/de");
    EXPECT_EQ(Show(103),
              L"Tamberlyn l\u00E4uft bereits auf Ihrem Computer.\r\n\nDr\u00FCcken Sie unten auf OK, um jetzt zu "
              L"spielen.\r\nWenn Tamberlyn nach OK nicht erscheint, m\u00FCssen Sie\r\nIhren Computer eventuell neu "
              L"starten.");
    EXPECT_EQ(Show(4242), L"");
}

TEST(PorticoAppTest, TheShippedGermanFileCoversEveryBuiltInText) {
    LanguageTexts::TextTable german;
    LanguageTexts::LoadLanguageFile(german, "Gatehouse", QV_PORTICO_DATA_DIR "/de");
    const UINT ids[] = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
                        112, 113, 114, 115, 116, 119, 120, 121, 122, 123, 127, 129, 130};
    EXPECT_EQ(german.size(), std::size(ids));
    for (UINT id : ids) {
        std::wstring builtIn;
        EXPECT_TRUE(LanguageTexts::GetLocalizedString({}, theApp.GetResourceHandle(), id, builtIn)) << id;
        ASSERT_TRUE(german.count(id)) << id;
        EXPECT_FALSE(german[id].empty()) << id;
    }
    EXPECT_EQ(german[101], L"\u00DC&ber Tamberlyn...");
    EXPECT_EQ(german[120], L"Quorvane Entertainment\r\nhttps://www.quorvane.example");
}

// The table is loaded over the old texts: a change back to English after
// German shows English only when the English file holds every text the
// German one does. Each English code the language change writes has such a
// file, with the built-in texts.
TEST(PorticoAppTest, TheShippedEnglishFilesTakeEveryGermanTextBack) {
    LanguageTexts::TextTable german;
    LanguageTexts::LoadLanguageFile(german, "Gatehouse", QV_PORTICO_DATA_DIR "/de");
    ASSERT_FALSE(german.empty());
    for (const char* code : {"en-US", "en-GB"}) {
        SCOPED_TRACE(code);
        LanguageTexts::TextTable table = german;
        LanguageTexts::LoadLanguageFile(table, "Gatehouse", (std::string(QV_PORTICO_DATA_DIR) + "/" + code).c_str());
        EXPECT_EQ(table.size(), german.size());
        for (const auto& [id, text] : table) {
            std::wstring builtIn;
            EXPECT_TRUE(LanguageTexts::GetLocalizedString({}, theApp.GetResourceHandle(), id, builtIn)) << id;
            EXPECT_EQ(text, builtIn) << id;
        }
    }
}

// How a control lays out its text: on one line (buttons, bars, fields),
// whose width must fit between the control's insets, or wrapped at blanks
// (labels), where every word must fit the width and every line the height.
struct TextRoom {
    bool wrapped;
    int left, right;  // pixels of the control's width its text leaves free
};
constexpr TextRoom kButtonRoom{false, 4, 4};  // inside the focus rectangle
constexpr TextRoom kBarRoom{false, 5, 1};     // after the bar's indent, inside its frame
constexpr TextRoom kFieldRoom{false, 3, 3};   // inside the field's frame and margins
constexpr TextRoom kLabelRoom{true, 0, 0};

// Where each text of the language files is shown, but 101 and 103: the
// system menu's list and the message box size themselves to their texts.
enum class TextWindow { kLauncher, kAbout };
struct TextPlace {
    UINT id;
    TextWindow window;
    int control;
    TextRoom room;
};
constexpr TextPlace kShownTexts[] = {
    {102, TextWindow::kLauncher, CPatchClientUIDlg::kLoginButton, kButtonRoom},
    {104, TextWindow::kLauncher, CPatchClientUIDlg::kFileBar, kBarRoom},
    {105, TextWindow::kLauncher, CPatchClientUIDlg::kFileBar, kBarRoom},
    {106, TextWindow::kLauncher, CPatchClientUIDlg::kFileBar, kBarRoom},
    {107, TextWindow::kLauncher, CPatchClientUIDlg::kFileBar, kBarRoom},
    {108, TextWindow::kLauncher, CPatchClientUIDlg::kTotalBar, kBarRoom},
    {109, TextWindow::kLauncher, CPatchClientUIDlg::kFileBar, kBarRoom},
    {110, TextWindow::kLauncher, CPatchClientUIDlg::kLoginButton, kButtonRoom},
    {111, TextWindow::kLauncher, CPatchClientUIDlg::kSettingsButton, kButtonRoom},
    {112, TextWindow::kLauncher, CPatchClientUIDlg::kUserNameField, kFieldRoom},
    {113, TextWindow::kLauncher, CPatchClientUIDlg::kPasswordField, kFieldRoom},
    {114, TextWindow::kLauncher, CPatchClientUIDlg::kLoadingLabel, kLabelRoom},
    {115, TextWindow::kLauncher, CPatchClientUIDlg::kRememberLabel, kLabelRoom},
    {116, TextWindow::kLauncher, CPatchClientUIDlg::kTotalBar, kBarRoom},
    {119, TextWindow::kAbout, CAboutDlg::kProductText, kLabelRoom},
    {120, TextWindow::kAbout, CAboutDlg::kMakerText, kLabelRoom},
    {121, TextWindow::kLauncher, CPatchClientUIDlg::kLoginButton, kButtonRoom},
    {122, TextWindow::kLauncher, CPatchClientUIDlg::kSettingsButton, kButtonRoom},
    {123, TextWindow::kLauncher, CPatchClientUIDlg::kErrorText, kLabelRoom},
    {127, TextWindow::kLauncher, CPatchClientUIDlg::kNewsLink, kLabelRoom},
    {129, TextWindow::kLauncher, CPatchClientUIDlg::kTotalBar, kBarRoom},
    {130, TextWindow::kLauncher, CPatchClientUIDlg::kLoadingLabel, kLabelRoom},
};

// The size `text` takes in `control` as the control draws it, measured by
// the window layer in the control's own font: on one line, or wrapped to
// `width` (a word wider than that widens the result).
SIZE MeasuredIn(HWND control, const std::wstring& text, bool wrapped, int width) {
    const HDC dc = ::GetDC(control);
    ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
    UINT format = DT_CALCRECT | (wrapped ? DT_WORDBREAK : DT_SINGLELINE);
    if (::GetWindowLongW(control, GWL_STYLE) & SS_NOPREFIX) format |= DT_NOPREFIX;
    RECT rect{0, 0, width, 0};
    ::DrawTextW(dc, text.c_str(), -1, &rect, format);
    ::ReleaseDC(control, dc);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// Every text of the built-in table and of each shipped language file fits
// the control that shows it in the window: no word is cut at the control's
// right edge, no line falls below its bottom. (A file bar's name after its
// prefix is the player's, and is cut to its last characters on its own.)
TEST(PorticoAppTest, EveryShippedTextFitsTheControlThatShowsIt) {
    struct Language {
        const char* name;
        const char* folder;  // null for the built-in texts
    };
    const Language languages[] = {{"built-in", nullptr}, {"en-US", "en-US"}, {"de", "de"}};
    portico_test::LauncherDialogRig rig;
    CPatchClientUIDlg dialog("skin.skf", 0, true, "Software\\Quorvane\\Tamberlyn", "", "", false);
    const HWND about = ::CreateDialogParamW(theApp.GetResourceHandle(), MAKEINTRESOURCEW(CAboutDlg::kTemplate),
                                            nullptr, nullptr, 0);
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(rig.Run(dialog, {[&](CPatchClientUIDlg& d) {
        for (const Language& language : languages) {
            LanguageTexts::TextTable table;
            if (language.folder != nullptr) {
                LanguageTexts::LoadLanguageFile(table, "Gatehouse",
                                                (std::string(QV_PORTICO_DATA_DIR "/") + language.folder).c_str());
                EXPECT_FALSE(table.empty()) << language.name;
            }
            for (const TextPlace& place : kShownTexts) {
                std::wstring text;
                ASSERT_TRUE(LanguageTexts::GetLocalizedString(table, theApp.GetResourceHandle(), place.id, text))
                    << language.name << " " << place.id;
                const HWND window = place.window == TextWindow::kAbout ? about : d.GetHwnd();
                const HWND control = ::GetDlgItem(window, place.control);
                ASSERT_NE(control, nullptr) << place.id;
                RECT client{};
                ::GetClientRect(control, &client);
                const int width = client.right - place.room.left - place.room.right;
                const SIZE size = MeasuredIn(control, text, place.room.wrapped, width);
                EXPECT_LE(size.cx, width) << language.name << " text " << place.id << " is wider than control "
                                          << place.control;
                if (place.room.wrapped) {
                    EXPECT_LE(size.cy, client.bottom) << language.name << " text " << place.id
                                                      << " is taller than control " << place.control;
                }
            }
        }
    }}));
    ::DestroyWindow(about);
}

TEST(PorticoAppTest, TheTableGrowsAndFallsBackToTheStringTable) {
    std::wstring text;
    EXPECT_TRUE(theApp.GetLocalizedString(102, text));
    EXPECT_EQ(text, L"Login");
    EXPECT_FALSE(theApp.GetLocalizedString(117, text));  // not in the string table
    EXPECT_EQ(text, L"");
    theApp.LoadLanguageFile("Gatehouse", QV_PORTICO_DATA_DIR "/de");
    EXPECT_TRUE(theApp.GetLocalizedString(102, text));
    EXPECT_EQ(text, L"Anmelden");
    EXPECT_FALSE(theApp.GetLocalizedString(124, text));
    EXPECT_EQ(text, L"");
    theApp.LoadLanguageFile("Gatehouse", "xx-XX");  // missing: the table stays
    EXPECT_EQ(theApp.Texts().size(), 24u);
}

TEST(PorticoAppTest, ExitInstanceGivesTheLoopsCodeAndForgetsTheMainWindow) {
    EXPECT_TRUE(theApp.InitInstance());
    Casement::CWnd window;
    theApp.m_pMainWnd = &window;
    theApp.m_exitCode = 7;
    EXPECT_EQ(theApp.ExitInstance(), 7);
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
    EXPECT_EQ(Casement::GetApp(), &theApp);
}

}  // namespace
