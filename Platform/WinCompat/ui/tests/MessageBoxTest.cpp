/*
 * Opens message boxes and answers them from inside. MessageBoxW runs its own loop and returns only
 * once the box is closed, so a test first stores its input and checks in g_onBox; the observer
 * calls that with the box's window, and the result is compared after the call returns. g_box keeps
 * the handle, to check that the window is gone. One test removes the observer and checks the
 * default answers and the lines written to standard error instead.
 */
#include "Platform/WinCompat/ui/AskUserWithMessageBox.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// A global because Observe is a plain function without captures. The lambdas stored here refer to
// a test's locals, so SetUp empties it before the next test.
std::function<void(HWND)> g_onBox;
HWND g_box = nullptr;

void Observe(HWND box) {
    g_box = box;
    if (g_onBox) g_onBox(box);
}

void Key(UINT vk) {
    UiInjectKey(vk, true);
    UiInjectKey(vk, false);
}

std::wstring Caption(HWND box) {
    wchar_t text[64];
    GetWindowTextW(box, text, 64);
    return text;
}

// A second step, run by the box's own loop a little later.
std::function<void()> g_later;
void RunLater(HWND, UINT, UINT_PTR id, DWORD) {
    // A timer repeats until it is killed; stopping it first makes the step run once.
    KillTimer(nullptr, id);
    if (g_later) g_later();
}

class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = UiSetMessageBoxObserver(&Observe);
        g_box = nullptr;
        g_onBox = nullptr;
        g_later = nullptr;
        WNDCLASSW wc{};
        wc.lpfnWndProc = &DefWindowProcW;
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = L"BoxOwner";
        // The class outlives the windows destroyed between tests, so only the first test registers
        // it.
        if (!GetClassInfoW(nullptr, L"BoxOwner", nullptr)) RegisterClassW(&wc);
        m_owner = CreateWindowExW(0, L"BoxOwner", L"owner", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                                  nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        UiSetMessageBoxObserver(m_previous);
        uitest::DestroyThreadWindows();
    }
    UiMessageBoxObserver m_previous = nullptr;
    HWND m_owner = nullptr;
};

TEST_F(MessageBoxTest, AnswersFromTheKeysAndTheCloseBox) {
    struct Case {
        const char* name;
        UINT type;
        std::function<void(HWND)> input;
        int answer;
    };
    const std::vector<Case> cases = {
        {"MB_OK with Enter", MB_OK, [](HWND) { Key(VK_RETURN); }, IDOK},
        {"MB_YESNO with N", MB_YESNO, [](HWND) { UiInjectText(L"n"); }, IDNO},
        {"MB_YESNO with Escape: no answer, still open", MB_YESNO,
         [](HWND box) {
             Key(VK_ESCAPE);
             // Escape is handled by the box's loop after the observer returns, so a check made
             // right here would come too early. The timer looks once the loop has run, then
             // answers with Y to let the call end. The handle is captured by value because this
             // lambda's parameter is gone by then.
             g_later = [box] {
                 EXPECT_TRUE(IsWindowVisible(box));
                 UiInjectText(L"y");
             };
             SetTimer(nullptr, 0, 10, &RunLater);
         },
         IDYES},
        {"MB_OKCANCEL closed", MB_OKCANCEL, [](HWND box) { PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0); }, IDCANCEL},
        {"MB_DEFBUTTON2 with Enter", MB_YESNOCANCEL | MB_DEFBUTTON2, [](HWND) { Key(VK_RETURN); }, IDNO},
        {"MB_ABORTRETRYIGNORE with Alt+R", MB_ABORTRETRYIGNORE,
         [](HWND) {
             // Alt stays down around the whole press of R, which makes it the button's mnemonic.
             UiInjectKey(VK_LMENU, true);
             Key('R');
             UiInjectKey(VK_LMENU, false);
         },
         IDRETRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ownerDisabled = false;
        // Capturing locals by reference works because the box opens and closes within this round.
        // If the observer never ran, ownerDisabled would stay false and the check below would
        // fail.
        g_onBox = [&](HWND box) {
            ownerDisabled = !IsWindowEnabled(m_owner);
            c.input(box);
        };
        EXPECT_EQ(MessageBoxW(m_owner, L"Question?", L"Box", c.type), c.answer);
        EXPECT_TRUE(ownerDisabled);
        EXPECT_TRUE(IsWindowEnabled(m_owner));
        EXPECT_FALSE(IsWindow(g_box));
    }
}

TEST_F(MessageBoxTest, NullCaptionAndQuit) {
    std::wstring caption;
    g_onBox = [&](HWND box) {
        caption = Caption(box);
        // Quitting ends the box without a button, hence the answer 0. The box must leave WM_QUIT
        // with its code 0x21 in the queue, or the program's own loop would never end.
        PostQuitMessage(0x21);
    };
    EXPECT_EQ(MessageBoxW(nullptr, L"text", nullptr, MB_OK), 0);
    EXPECT_EQ(caption, L"Error");
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // still there for the loop outside
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 0x21u);
}

TEST_F(MessageBoxTest, NarrowTextShowsTheSamePixels) {
    std::vector<uint32_t> wide, narrow;
    g_onBox = [&](HWND box) {
        wide = uitest::ClientPixels(box);
        Key(VK_RETURN);
    };
    MessageBoxW(nullptr, L"Gr\u00f6\u00dfe", L"Box", MB_OK | MB_ICONINFORMATION);
    g_onBox = [&](HWND box) {
        narrow = uitest::ClientPixels(box);
        Key(VK_RETURN);
    };
    // The same text in UTF-8. The literal is split before the "e" because a hex escape would
    // otherwise take that letter as another digit.
    MessageBoxA(nullptr, "Gr\xc3\xb6\xc3\x9f" "e", "Box", MB_OK | MB_ICONINFORMATION);
    // Two empty pictures would be equal too, so a capture that gave nothing has to fail here.
    ASSERT_FALSE(wide.empty());
    EXPECT_EQ(wide, narrow);
}

TEST_F(MessageBoxTest, WithoutAnObserverTheDefaultAnswerAndALine) {
    UiSetMessageBoxObserver(nullptr);
    char path[] = "/tmp/qv_ui_box_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    const int saved = dup(2);
    // Redirects the descriptor itself, so the lines are caught whichever stream or call writes
    // them.
    dup2(file, 2);
    const int answer = MessageBoxA(nullptr, "Initialize: Dll libPortico.so was not found", "ERROR", MB_OK);
    const AskAnswer asked = AskUserWithMessageBox("Continue?", "Question", AskButtons::kYesNo);
    // Restored before the checks, so that later output does not go to the temporary file.
    dup2(saved, 2);
    close(saved);
    char text[256] = {};
    // Writing moved the file offset to the end, so the read names offset 0. The last byte of the
    // zeroed buffer stays free as the terminator.
    pread(file, text, sizeof text - 1, 0);
    close(file);
    unlink(path);
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(asked, AskAnswer::kYes);
    EXPECT_EQ(std::string(text), "ERROR: Initialize: Dll libPortico.so was not found\nQuestion: Continue?\n");
}

TEST_F(MessageBoxTest, AskUserMapsItsButtons) {
    struct Case {
        AskButtons buttons;
        UINT key;
        AskAnswer answer;
        DWORD topmost;
    };
    const Case cases[] = {
        {AskButtons::kOk, VK_RETURN, AskAnswer::kOk, 0},
        {AskButtons::kYesNo, 'N', AskAnswer::kNo, WS_EX_TOPMOST},
        {AskButtons::kAbortRetryIgnore, 'I', AskAnswer::kIgnore, WS_EX_TOPMOST},
    };
    for (const Case& c : cases) {
        DWORD exStyle = 0;
        int buttons = 0;
        g_onBox = [&](HWND box) {
            exStyle = static_cast<DWORD>(GetWindowLongW(box, GWL_EXSTYLE));
            // Counts the box's direct children of class Button, leaving out controls of other
            // classes.
            for (HWND h = GetWindow(box, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
                wchar_t cls[16];
                GetClassNameW(h, cls, 16);
                buttons += std::wstring(cls) == L"Button";
            }
            if (c.key == VK_RETURN) {
                Key(VK_RETURN);
            } else {
                // Adding 32 makes the capital lower case: 'N' (0x4E) becomes 'n' (0x6E). The plain
                // letter answers the box without Alt.
                const wchar_t letter[2] = {static_cast<wchar_t>(c.key + 32), 0};
                UiInjectText(letter);
            }
        };
        EXPECT_EQ(AskUserWithMessageBox("text", "caption", c.buttons), c.answer);
        EXPECT_EQ(exStyle & WS_EX_TOPMOST, c.topmost);
        EXPECT_EQ(buttons, c.buttons == AskButtons::kOk ? 1 : c.buttons == AskButtons::kYesNo ? 2 : 3);
    }
}

TEST_F(MessageBoxTest, PicturesMatchTheirGoldens) {
    struct Case {
        const char* golden;
        const char* text;
        const char* caption;
        UINT type;
    };
    const Case cases[] = {
        {"error-box", "Initialize: Dll libPortico.so was not found", "ERROR", MB_OK},
        {"warning-box", "Unable to launch game. Please download and run \nthe Tamberlyn installer again.",
         "Quorvane Entertainment", MB_ICONWARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        g_onBox = [&](HWND box) {
            // Compared while the box is still open. EXPECT lets a mismatch go on to the Enter
            // below; leaving early would keep the box waiting for an answer.
            EXPECT_TRUE(uitest::MatchesGolden(box, QV_UI_GOLDEN_DIR, c.golden));
            Key(VK_RETURN);
        };
        EXPECT_EQ(MessageBoxA(nullptr, c.text, c.caption, c.type), IDOK);
    }
}

}  // namespace
