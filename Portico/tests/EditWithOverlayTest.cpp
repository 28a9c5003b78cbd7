/*
 * Drives two edit controls with a placeholder text through one long sequence of focus changes,
 * typing and calls. After each action it checks the same three readings: the window text, the
 * password character and what GetText returns. The fixture makes a parent window with three
 * fields, and the steps share them, so each step starts from the state the one before left and
 * their order matters. The third field only takes the focus away and is never checked itself.
 */
#include "Portico/EditWithOverlay.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Platform/WinCompat/ui/WinUser.h"

namespace {

using Casement::CWnd;

// A wrapped parent (so the framework reflects the fields' notifications to
// them), a user-name field, a password field and a third field to move the
// focus to.
class EditWithOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_parent.CreateEx(0, L"Casement Window", L"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 120, nullptr, nullptr);
        // ES_AUTOHSCROLL lets the text run past the field's visible width; without it an edit
        // control stops taking characters once they fill the line. m_other only takes the focus
        // and does without.
        m_user.CreateEx(0, L"Edit", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 200, 24, &m_parent,
                        reinterpret_cast<HMENU>(1001));
        m_password.CreateEx(0, L"Edit", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 40, 200, 24, &m_parent,
                            reinterpret_cast<HMENU>(1002));
        m_other.CreateEx(0, L"Edit", L"", WS_CHILD | WS_VISIBLE, 10, 70, 200, 24, &m_parent,
                         reinterpret_cast<HMENU>(1003));
    }
    // Destroying the parent destroys its child windows too, while the C++ objects that wrap them
    // still exist.
    void TearDown() override { m_parent.Destroy(); }

    static void Type(HWND field, const std::wstring& text) {
        // SendMessageW returns only after the field has handled the character, so the whole text
        // is in when Type returns.
        for (wchar_t c : text) SendMessageW(field, WM_CHAR, c, 0);
    }

    CWnd m_parent;
    EditWithOverlay m_user;
    EditWithOverlay m_password;
    Casement::CEdit m_other;
};

std::wstring WindowTextOf(HWND hwnd) {
    wchar_t text[128] = {};
    GetWindowTextW(hwnd, text, 128);
    return text;
}

TEST_F(EditWithOverlayTest, StepsShowTheOverlayOnlyWhileEmptyAndUnfocused) {
    enum Field { kUser, kPassword };
    struct Step {
        const char* what;
        Field field;
        std::function<void()> action;
        std::wstring windowText;
        // 0 means readable characters, as the overlay needs. In the password field '*' is expected
        // only while it has the focus or holds a text.
        wchar_t passwordChar;
        std::wstring text;  // what GetText reads
    };
    // The returned action outlives this call's parameter, so it holds its own copy of the handle.
    auto focus = [](HWND hwnd) { return [hwnd] { SetFocus(hwnd); }; };
    const HWND user = m_user, password = m_password, other = m_other;
    const Step steps[] = {
        {"overlay on an empty field", kUser, [&] { m_user.SetOverlayText(L"User name"); }, L"User name", 0, L""},
        {"password overlay", kPassword, [&] { m_password.SetOverlayText(L"Password"); }, L"Password", 0, L""},
        {"password mode while the overlay shows", kPassword, [&] { m_password.SetPasswordMode(); }, L"Password", 0,
         L""},
        {"again: nothing changes", kPassword, [&] { m_password.SetPasswordMode(); }, L"Password", 0, L""},
        {"focus clears for typing", kUser, focus(user), L"", 0, L""},
        {"typing", kUser, [&] { Type(user, L"joe"); }, L"joe", 0, L"joe"},
        {"leaving a typed field keeps it", kUser, focus(other), L"joe", 0, L"joe"},
        {"focus on the password field: '*' only now", kPassword, focus(password), L"", L'*', L""},
        {"typing a password", kPassword, [&] { Type(password, L"pw"); }, L"pw", L'*', L"pw"},
        {"password mode once more keeps '*'", kPassword, [&] { m_password.SetPasswordMode(); }, L"pw", L'*', L"pw"},
        {"new overlay while a text is typed", kPassword, [&] { m_password.SetOverlayText(L"Kennwort"); }, L"pw",
         L'*', L"pw"},
        {"empty text with the focus: ready for typing", kPassword, [&] { m_password.SetText(L""); }, L"", L'*', L""},
        {"leaving it empty brings the overlay back", kPassword, focus(other), L"Kennwort", 0, L""},
        {"new overlay while the overlay shows", kPassword, [&] { m_password.SetOverlayText(L"Password"); },
         L"Password", 0, L""},
        {"empty text without the focus", kUser, [&] { m_user.SetText(L""); }, L"User name", 0, L""},
        {"a text set from outside", kUser, [&] { m_user.SetText(L"ann"); }, L"ann", 0, L"ann"},
        {"a password set from outside is hidden", kPassword, [&] { m_password.SetText(L"secret"); }, L"secret",
         L'*', L"secret"},
        {"focus on a set text leaves it", kPassword, focus(password), L"secret", L'*', L"secret"},
        {"a typed text equal to the placeholder", kUser,
         [&] {
             SetFocus(user);
             // Selects the "ann" an earlier step set, so the first typed character replaces it;
             // without this the new text would be added to the old.
             SendMessageW(user, EM_SETSEL, 0, -1);
             Type(user, L"User name");
         },
         L"User name", 0, L""},
        {"leaving it keeps the text", kUser, focus(other), L"User name", 0, L""},
    };
    // An effect can show up rows later: "Kennwort" is set while "pw" is typed, and appears two
    // rows on, when the emptied field loses the focus.
    for (const Step& step : steps) {
        step.action();
        EditWithOverlay& field = step.field == kUser ? m_user : m_password;
        EXPECT_EQ(WindowTextOf(field), step.windowText) << step.what;
        EXPECT_EQ(static_cast<wchar_t>(SendMessageW(field, EM_GETPASSWORDCHAR, 0, 0)), step.passwordChar)
            << step.what;
        // The wrong start value proves that GetText writes its result even when that is empty.
        std::wstring text = L"stale";
        field.GetText(text);
        EXPECT_EQ(text, step.text) << step.what;
    }
}

}  // namespace
