// Message boxes: a dialog from a template built in memory, run by a loop of
// its own.

#include "Platform/WinCompat/ui/Backend.h"
#include "Platform/WinCompat/ui/Controls.h"
#include "Platform/WinCompat/ui/Internal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace qvui {
namespace {

// Builds and runs a modal message box. MessageBoxW turns the type flags into a Box, writes a
// dialog template into memory, creates the dialog from it and pumps messages until the dialog has
// ended. BoxProc gets the Box through the creation parameter, has Layout place the controls in
// pixels and ends the dialog with the id of the chosen button. The Box lives on MessageBoxW's
// stack, so the dialog is destroyed before that call returns. If the box cannot be shown, its text
// goes to standard error and the default button is the answer.
std::atomic<UiMessageBoxObserver> g_observer{nullptr};

constexpr int kMargin = 12;
constexpr int kDisplayWait = 2000;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 6;
constexpr int kIconSize = 32;
constexpr WORD kTextId = 0xFFFF;
constexpr WORD kIconId = 20;

struct Button {
    int id;
    const wchar_t* text;
};

// The low four bits choose the set; a value without a case gets a single OK button, so the list is
// never empty. The order is both the order on screen from left to right and the one the default
// index counts in.
std::vector<Button> ButtonsOf(UINT type) {
    switch (type & 0xF) {
    case MB_OKCANCEL: return {{IDOK, L"OK"}, {IDCANCEL, L"Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, L"&Abort"}, {IDRETRY, L"&Retry"}, {IDIGNORE, L"&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, L"&Yes"}, {IDNO, L"&No"}, {IDCANCEL, L"Cancel"}};
    case MB_YESNO: return {{IDYES, L"&Yes"}, {IDNO, L"&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, L"&Retry"}, {IDCANCEL, L"Cancel"}};
    default: return {{IDOK, L"OK"}};
    }
}

// Bits 4 to 7 choose the icon's ordinal, so 0x30 gives 32515. Zero means no icon: the template
// then leaves out the item and Layout starts the text at the margin.
WORD IconOf(UINT type) {
    switch (type & 0xF0) {
    case 0x10: return 32513;
    case 0x20: return 32514;
    case 0x30: return 32515;
    case 0x40: return 32516;
    default: return 0;
    }
}

// A DLGTEMPLATEEX written out field by field.
class TemplateWriter {
public:
    // Writes the low 16 bits, low byte first, and drops the rest: 0x1234 becomes 34 12.
    void Word(uint32_t v) {
        m_bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        m_bytes.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    void Dword(uint32_t v) {
        Word(v & 0xFFFF);
        Word(v >> 16);
    }
    void Text(const std::wstring& text) {
        for (wchar_t c : text) Word(static_cast<uint32_t>(c) & 0xFFFF);
        Word(0);
    }
    // Each item record has to start on a 4-byte boundary: after 30 bytes two zeros are added.
    void Align() {
        while (m_bytes.size() % 4) m_bytes.push_back(0);
    }
    // The order of the fields is fixed by the template format: help id, extended style, style,
    // position and size, id, class, title, length of extra data. A title is either a string or
    // 0xFFFF followed by an ordinal, which is how the icon is named.
    void Item(DWORD style, DWORD id, WORD classOrdinal, const std::wstring* title, WORD titleOrdinal) {
        Align();
        Dword(0);
        Dword(0);
        Dword(style);
        for (int i = 0; i < 4; ++i) Word(0);  // placed in pixels when the box starts
        Dword(id);
        Word(0xFFFF);
        Word(classOrdinal);
        if (title) {
            Text(*title);
        } else {
            Word(0xFFFF);
            Word(titleOrdinal);
        }
        Word(0);
    }
    std::vector<unsigned char>& Bytes() { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

struct Box {
    UINT type;
    std::wstring text;
    std::vector<Button> buttons;
    int defaultIndex;
    HWND owner;
};

// The index is not checked here; it relies on MessageBoxW having limited it to the button list.
int Answer(const Box& box) { return box.buttons[static_cast<size_t>(box.defaultIndex)].id; }

bool HasButton(const Box& box, int id) {
    return std::any_of(box.buttons.begin(), box.buttons.end(), [id](const Button& b) { return b.id == id; });
}

// Worked example, with an icon, two buttons and a text measuring 200 by 16: the text starts at x
// 56 and the buttons need 156, so the width is max(268, 180) = 268. The text is centred beside the
// icon at y 20, the body ends at 44 and the height is 44 + 12 + 23 + 12 = 91.
void Layout(HWND dialog, const Box& box) {
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const bool icon = IconOf(box.type) != 0;
    const int textLeft = icon ? kMargin + kIconSize + kMargin : kMargin;
    HWND textControl = GetDlgItem(dialog, kTextId);
    HDC hdc = CreateCompatibleDC(nullptr);
    // Measured in the control's own font, otherwise the wrapping would differ from what the
    // control draws.
    SelectObject(hdc, ControlFont(textControl));
    // Lines wrap at two thirds of the work area less the margins, but at no less than 100 pixels.
    // DT_CALCRECT then replaces this limit with the size the text really takes.
    RECT measure{0, 0, std::max<LONG>(100, (work.right - work.left) * 2 / 3 - textLeft - kMargin), 0};
    DrawTextW(hdc, box.text.c_str(), -1, &measure, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    DeleteDC(hdc);
    const int textWidth = measure.right - measure.left;
    const int textHeight = measure.bottom - measure.top;
    const int count = static_cast<int>(box.buttons.size());
    const int buttonsWidth = count * kButtonWidth + (count - 1) * kButtonGap;
    const int width = std::max(textLeft + textWidth + kMargin, buttonsWidth + 2 * kMargin);
    // A text taller than the icon would get a negative offset here; the maximum keeps it at the
    // margin.
    const int top = icon ? std::max(kMargin, kMargin + (kIconSize - textHeight) / 2) : kMargin;
    const int bodyBottom = std::max(top + textHeight, icon ? kMargin + kIconSize : 0);
    const int height = bodyBottom + kMargin + kButtonHeight + kMargin;
    MoveWindow(textControl, textLeft, top, textWidth + 1, textHeight, FALSE);
    if (icon) MoveWindow(GetDlgItem(dialog, kIconId), kMargin, kMargin, kIconSize, kIconSize, FALSE);
    // The row of buttons ends at the right margin: in the example above it starts at 268 - 12 -
    // 156 = 100, and the second button at 181.
    int x = width - kMargin - buttonsWidth;
    for (const Button& b : box.buttons) {
        MoveWindow(GetDlgItem(dialog, b.id), x, bodyBottom + kMargin, kButtonWidth, kButtonHeight, FALSE);
        x += kButtonWidth + kButtonGap;
    }
    // Centred on the owner, else on the work area.
    RECT area = work;
    if (box.owner) GetWindowRect(box.owner, &area);
    const int left = area.left + (area.right - area.left - width) / 2;
    const int topEdge = area.top + (area.bottom - area.top - height) / 2;
    SetWindowPos(dialog, nullptr, left, topEdge, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer, hence the test in WM_COMMAND.
    auto* box = reinterpret_cast<Box*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        box = reinterpret_cast<Box*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        Layout(dialog, *box);
        SetFocus(GetDlgItem(dialog, Answer(*box)));
        return FALSE;  // the focus is set
    }
    case WM_COMMAND: {
        if (!box || HIWORD(wParam) != BN_CLICKED) return FALSE;
        const int id = LOWORD(wParam);
        if (id == IDCANCEL && !HasButton(*box, IDCANCEL)) {
            // Escape and the close box: OK for a box of one OK button, else nothing.
            if ((box->type & 0xF) == MB_OK) EndDialog(dialog, IDOK);
            return TRUE;
        }
        // This only records the result; the loop in MessageBoxW notices it through UiDialogEnded
        // and destroys the window.
        if (HasButton(*box, id)) EndDialog(dialog, id);
        return TRUE;
    }
    default: return FALSE;
    }
}

std::string Utf8(const std::wstring& text) { return Utf8From(text.data(), text.size()); }

}  // namespace
}  // namespace qvui

using namespace qvui;

// Hands back the previous observer, so a caller can restore it later.
UiMessageBoxObserver UiSetMessageBoxObserver(UiMessageBoxObserver observer) { return g_observer.exchange(observer); }

// Returns the id of the chosen button, or 0 when the dialog could not be created or a quit message
// ended the loop.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    Box box{type, WideFrom(text), ButtonsOf(type), 0, owner && IsWindow(owner) ? owner : nullptr};
    // Bits 8 to 11 hold the default button's index, limited to the last button: 0x300 on a Yes/No
    // box gives min(3, 1) = 1, which is No.
    box.defaultIndex = std::min(static_cast<int>((type & 0xF00) >> 8), static_cast<int>(box.buttons.size()) - 1);
    const std::wstring title = caption ? std::wstring(caption) : std::wstring(L"Error");
    // Read once, so the decision below and the later call use the same observer. With an observer
    // set, the headless backend creates the dialog too, so that there is one to pass on.
    const UiMessageBoxObserver observer = g_observer.load();
    // A display another thread holds for good (a crash while it drew) cannot
    // show the box: it answers as one nobody sees.
    if ((!observer && std::strcmp(UiBackendName(), "headless") == 0) || !GetBackend().Usable(kDisplayWait)) {
        // Nobody can see it: the same line as the runtime's own question.
        const std::string line = Utf8(title) + ": " + Utf8(box.text) + "\n";
        ssize_t written = write(2, line.data(), line.size());
        (void)written;
        return Answer(box);
    }
    TemplateWriter t;
    t.Word(1);
    t.Word(0xFFFF);
    t.Dword(0);
    t.Dword((type & MB_SYSTEMMODAL) ? WS_EX_TOPMOST : 0);
    t.Dword(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT);
    const WORD icon = IconOf(type);
    // Has to equal the number of Item calls below: a Yes/No box with an icon has 2 + 1 + 1 = 4.
    t.Word(static_cast<uint32_t>(box.buttons.size() + 1 + (icon ? 1 : 0)));
    for (int i = 0; i < 4; ++i) t.Word(0);
    t.Word(0);  // no menu
    t.Word(0);  // the dialog class
    t.Text(title);
    // DS_SETFONT in the style makes the font fields from here to the face name part of the
    // template.
    t.Word(8);
    t.Word(FW_NORMAL);
    t.Word(0x0100);  // not italic, charset 1
    t.Text(L"MS Shell Dlg");
    if (icon) t.Item(WS_CHILD | WS_VISIBLE | SS_ICON, kIconId, 0x82, nullptr, icon);
    t.Item(WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, kTextId, 0x82, &box.text, 0);
    for (size_t i = 0; i < box.buttons.size(); ++i) {
        const std::wstring label = box.buttons[i].text;
        const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP |
                            (static_cast<int>(i) == box.defaultIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        t.Item(style, static_cast<DWORD>(box.buttons[i].id), 0x80, &label, 0);
    }
    // WM_INITDIALOG runs inside this call, so the box already has its layout when ShowWindow makes
    // it visible.
    const HWND dialog = CreateDialogIndirectParamW(nullptr, reinterpret_cast<const DLGTEMPLATE*>(t.Bytes().data()),
                                                   box.owner, &BoxProc, reinterpret_cast<LPARAM>(&box));
    if (!dialog) return 0;
    // Remembered so that an owner which was disabled beforehand stays disabled afterwards.
    const bool disabledOwner = box.owner && IsWindowEnabled(box.owner);
    if (disabledOwner) EnableWindow(box.owner, FALSE);
    ShowWindow(dialog, SW_SHOW);
    SetFocus(GetDlgItem(dialog, Answer(box)));
    INT_PTR result = 0;
    bool quit = false;
    int quitCode = 0;
    bool observed = false;
    while (!UiDialogEnded(dialog, &result) && IsWindow(dialog)) {
        MSG msg;
        // Peeks without removing, so the message is still there for GetMessageW. After the
        // observer has run, the loop condition is tested again, because the observer may have
        // ended the dialog.
        if (!observed && !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            observed = true;
            if (observer) observer(dialog);  // the box's first idle moment
            continue;
        }
        // Zero means WM_QUIT, which has now been taken from the queue; its code is kept so it can
        // be posted again after the cleanup.
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            quit = true;
            quitCode = static_cast<int>(msg.wParam);
            result = 0;
            break;
        }
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The owner is enabled before the dialog goes away, since a disabled window could not take the
    // activation back.
    if (disabledOwner && IsWindow(box.owner)) EnableWindow(box.owner, TRUE);
    if (IsWindow(dialog)) DestroyWindow(dialog);
    if (box.owner && IsWindow(box.owner)) SetActiveWindow(box.owner);
    if (quit) PostQuitMessage(quitCode);  // the loop outside sees it too
    return static_cast<int>(result);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    const std::wstring wideText = WideFromUtf8(text);
    const std::wstring wideCaption = WideFromUtf8(caption);
    // A null caption is passed on as null, so that MessageBoxW puts in its own title.
    return MessageBoxW(owner, wideText.c_str(), caption ? wideCaption.c_str() : nullptr, type);
}
