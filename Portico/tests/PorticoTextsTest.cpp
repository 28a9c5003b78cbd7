// The launcher window's built-in texts and the shipped German file, seen as
// the player sees them: in a message box.

#include <gtest/gtest.h>

#include <string>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "DialogFramework/Wnd.h"
#include "Portico/PatchClientUIRsrcApp.h"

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
