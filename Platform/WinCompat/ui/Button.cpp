// The "Button" class: push buttons, check boxes (push-like too) and
// owner-drawn buttons.

#include "Platform/WinCompat/ui/Controls.h"

#include <string>

namespace qvui {
namespace {

// What one button remembers between messages. The mouse (tracking) and the Space key (spaceDown)
// each run a press of their own, and both show it through pushed, which painting reads.
struct ButtonState : ControlState {
    WPARAM check = BST_UNCHECKED;
    bool pushed = false;
    bool focused = false;
    bool tracking = false;    // a press with capture
    bool spaceDown = false;   // Space pressed, not yet released
};

// The type is a number in the low bits, not a set of flags, so it must be masked and compared
// whole: BS_AUTOCHECKBOX (3) contains the bit of BS_DEFPUSHBUTTON (1).
DWORD Type(DWORD style) { return style & BS_TYPEMASK; }
bool IsCheckBox(DWORD style) { return Type(style) == BS_CHECKBOX || Type(style) == BS_AUTOCHECKBOX; }
// Only check boxes and radio buttons hold a check state; others ignore BM_SETCHECK.
bool HoldsCheck(DWORD style) { return IsCheckBox(style) || Type(style) == BS_RADIOBUTTON; }

// Draws a one-pixel edge inside r; sunken swaps the lit and shaded sides. The top and left bars
// stop one pixel short, so the shared corners belong to the right and bottom bars. The system
// brushes are shared and must not be deleted.
void Frame3d(HDC hdc, RECT r, bool sunken) {
    HBRUSH light = GetSysColorBrush(sunken ? COLOR_BTNSHADOW : COLOR_BTNHIGHLIGHT);
    HBRUSH dark = GetSysColorBrush(sunken ? COLOR_BTNHIGHLIGHT : COLOR_3DDKSHADOW);
    RECT top{r.left, r.top, r.right - 1, r.top + 1};
    RECT left{r.left, r.top, r.left + 1, r.bottom - 1};
    RECT bottom{r.left, r.bottom - 1, r.right, r.bottom};
    RECT right{r.right - 1, r.top, r.right, r.bottom};
    FillRect(hdc, &top, light);
    FillRect(hdc, &left, light);
    FillRect(hdc, &bottom, dark);
    FillRect(hdc, &right, dark);
}

// The buffer has room for the terminator that GetWindowTextW writes; the final resize cuts it off
// again.
std::wstring TextOf(HWND hwnd) {
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(hwnd, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

// A null face means the standard button colour. Text colour and background mode are changed
// without being put back, which relies on the SaveDC and RestoreDC pair in Paint.
void PaintPush(HWND hwnd, HDC hdc, const ButtonState& state, DWORD style, bool pressed, HBRUSH face) {
    RECT r = ClientArea(hwnd);
    FillRect(hdc, &r, face ? face : GetSysColorBrush(COLOR_BTNFACE));
    if (Type(style) == BS_DEFPUSHBUTTON) {
        // The default button's thicker frame.
        FrameRect(hdc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
        InflateRect(&r, -1, -1);
    }
    Frame3d(hdc, r, pressed);
    // Starts again from the whole client area, so the default button's thicker frame does not
    // shift the caption.
    RECT text = ClientArea(hwnd);
    if (pressed) OffsetRect(&text, 1, 1);
    SetBkMode(hdc, TRANSPARENT);
    if (!IsWindowEnabled(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
    const std::wstring caption = TextOf(hwnd);
    DrawTextW(hdc, caption.c_str(), -1, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (state.focused) {
        RECT focus = ClientArea(hwnd);
        InflateRect(&focus, -4, -4);
        DrawFocusRect(hdc, &focus);
    }
}

// With a null background the area around the box is not filled.
void PaintCheckBox(HWND hwnd, HDC hdc, const ButtonState& state, HBRUSH background) {
    RECT r = ClientArea(hwnd);
    if (background) FillRect(hdc, &r, background);
    constexpr int kBox = 13;
    // Centres the box vertically: a client height of 21 gives (21 - 13) / 2 = 4.
    const int top = (r.bottom - kBox) / 2;
    RECT box{0, top, kBox, top + kBox};
    FillRect(hdc, &box, GetSysColorBrush(state.pushed || !IsWindowEnabled(hwnd) ? COLOR_BTNFACE : COLOR_WINDOW));
    FrameRect(hdc, &box, GetSysColorBrush(COLOR_BTNSHADOW));
    if (state.check == BST_CHECKED) {
        // A tick of short bars, three pixels thick.
        HBRUSH ink = GetSysColorBrush(IsWindowEnabled(hwnd) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT);
        // Going right, the bars start 5, 6, 7, 8, 7, 6, 5 pixels below the box's top: three steps
        // down to the corner at i = 3, then three up.
        for (int i = 0; i < 7; ++i) {
            const int x = 3 + i;
            const int y = top + (i < 3 ? 5 + i : 9 - (i - 2));
            RECT bar{x, y, x + 1, y + 3};
            FillRect(hdc, &bar, ink);
        }
    }
    RECT text{kBox + 4, 0, r.right, r.bottom};
    SetBkMode(hdc, TRANSPARENT);
    if (!IsWindowEnabled(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
    const std::wstring caption = TextOf(hwnd);
    DrawTextW(hdc, caption.c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    if (state.focused) {
        // DT_CALCRECT draws nothing and fits the rectangle to the text, so the focus frame hugs
        // the caption. With a client height of 20 and text 16 high it runs from 1 to 19.
        RECT measured = text;
        DrawTextW(hdc, caption.c_str(), -1, &measured, DT_LEFT | DT_SINGLELINE | DT_CALCRECT);
        const int height = measured.bottom - measured.top;
        RECT focus{text.left - 1, (r.bottom - height) / 2 - 1, measured.right + 1, (r.bottom + height) / 2 + 1};
        DrawFocusRect(hdc, &focus);
    }
}

void Paint(HWND hwnd, ButtonState& state) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    const DWORD style = StyleOf(hwnd);
    // Fonts, colours and modes set from here on, also by a parent that draws the item, are undone
    // by RestoreDC before EndPaint.
    SaveDC(hdc);
    SelectObject(hdc, ControlFont(hwnd));
    if (Type(style) == BS_OWNERDRAW) {
        UINT itemState = 0;
        if (state.pushed) itemState |= ODS_SELECTED;
        if (state.focused) itemState |= ODS_FOCUS;
        if (!IsWindowEnabled(hwnd)) itemState |= ODS_DISABLED;
        DRAWITEMSTRUCT item{ODT_BUTTON,
                            static_cast<UINT>(GetWindowLongPtrW(hwnd, GWLP_ID)),
                            0,
                            ODA_DRAWENTIRE,
                            itemState,
                            hwnd,
                            hdc,
                            ClientArea(hwnd),
                            0};
        // The item lives on this stack frame, which is enough because SendMessageW returns only
        // after the parent has handled it. Without a parent nothing is drawn.
        if (HWND parent = GetParent(hwnd)) SendMessageW(parent, WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
    } else {
        // Only a plain check box is filled with this brush; the push look passes null and keeps
        // the button face.
        HBRUSH brush = ParentColours(hwnd, hdc, WM_CTLCOLORBTN);
        if (IsCheckBox(style) && !(style & BS_PUSHLIKE)) {
            PaintCheckBox(hwnd, hdc, state, brush);
        } else {
            // A push-like check box is drawn pressed while checked.
            const bool pressed = state.pushed || (IsCheckBox(style) && state.check == BST_CHECKED);
            PaintPush(hwnd, hdc, state, style, pressed, nullptr);
        }
    }
    RestoreDC(hdc, -1);
    EndPaint(hwnd, &ps);
}

void SetPushed(HWND hwnd, ButtonState& state, bool pushed) {
    // Mouse moves during a press call this repeatedly, so only a real change asks for a repaint.
    if (state.pushed == pushed) return;
    state.pushed = pushed;
    InvalidateRect(hwnd, nullptr, FALSE);
}

// A completed click: an auto check box toggles first, then BN_CLICKED.
void Click(HWND hwnd, ButtonState& state) {
    if (Type(StyleOf(hwnd)) == BS_AUTOCHECKBOX) {
        // Toggling before the notification lets the parent read the new state in its BN_CLICKED
        // handler. A plain BS_CHECKBOX is left for the program to set.
        state.check = state.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        InvalidateRect(hwnd, nullptr, FALSE);
    }
    // Nothing touches state after this, here or in the callers. Keep it so, as the parent may
    // destroy the button in response.
    NotifyParent(hwnd, BN_CLICKED);
}

bool Inside(HWND hwnd, LPARAM lParam) {
    const RECT r = ClientArea(hwnd);
    // Under capture the pointer can be left of or above the button, so the coordinates must be
    // read as signed values.
    const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    return PtInRect(&r, p) != 0;
}

}  // namespace

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // The shared control handling goes first and may answer a message completely, in which case
    // the switch below never sees it.
    if (CommonControlMessage<ButtonState>(hwnd, message, wParam, lParam, &result)) return result;
    ButtonState* state = ControlData<ButtonState>(hwnd);
    if (!state) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_PAINT: Paint(hwnd, *state); return 0;
    case WM_GETDLGCODE: {
        const DWORD type = Type(StyleOf(hwnd));
        if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON || type == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        return DLGC_BUTTON;
    }
    case WM_LBUTTONDOWN:
    // The second press of a double click counts as a press of its own, so quick clicking loses
    // none.
    case WM_LBUTTONDBLCLK:
        SetFocus(hwnd);
        SetCapture(hwnd);
        state->tracking = true;
        SetPushed(hwnd, *state, true);
        return 0;
    case WM_MOUSEMOVE:
        // Dragging off the button raises it and dragging back presses it again, while the press
        // itself goes on.
        if (state->tracking) SetPushed(hwnd, *state, Inside(hwnd, lParam));
        return 0;
    case WM_LBUTTONUP: {
        if (!state->tracking) return 0;
        // Cleared before ReleaseCapture, so that the resulting WM_CAPTURECHANGED does not treat
        // this finished press as a cancelled one.
        state->tracking = false;
        // Has to be worked out before SetPushed clears the flag it reads.
        const bool clicked = state->pushed && Inside(hwnd, lParam);
        SetPushed(hwnd, *state, false);
        ReleaseCapture();
        if (clicked) Click(hwnd, *state);
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Capture lost in the middle of a press cancels it without a click.
        if (state->tracking) {
            state->tracking = false;
            SetPushed(hwnd, *state, false);
        }
        return 0;
    case WM_KEYDOWN:
        // A held key repeats WM_KEYDOWN; spaceDown lets only the first one start the press.
        if (wParam == VK_SPACE && !state->spaceDown) {
            state->spaceDown = true;
            SetPushed(hwnd, *state, true);
        }
        return 0;
    case WM_KEYUP:
        if (wParam == VK_SPACE && state->spaceDown) {
            state->spaceDown = false;
            SetPushed(hwnd, *state, false);
            Click(hwnd, *state);
        }
        return 0;
    case WM_SETFOCUS:
        state->focused = true;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_KILLFOCUS:
        state->focused = false;
        // Abandons a Space press, so a key-up that arrives later does not click.
        state->spaceDown = false;
        state->pushed = false;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case BM_GETCHECK: return static_cast<LRESULT>(state->check);
    case BM_SETCHECK:
        if (!HoldsCheck(StyleOf(hwnd))) return 0;
        // Keeps the two bits of the check state, so 5 is stored as 1 (BST_CHECKED). Setting the
        // state sends no BN_CLICKED.
        state->check = wParam & 3;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case BM_GETSTATE:
        // Joins separate bits: checked (1), pushed (4) and focused (8) together give 13.
        return static_cast<LRESULT>(state->check | (state->pushed ? BST_PUSHED : 0) | (state->focused ? BST_FOCUS : 0));
    case BM_SETSTATE: SetPushed(hwnd, *state, wParam != 0); return 0;
    case BM_SETSTYLE: {
        // Replaces only the low 16 bits, which belong to the button class; the general window
        // styles above them, such as WS_VISIBLE, stay.
        const DWORD style = (StyleOf(hwnd) & ~0xFFFFu) | (static_cast<DWORD>(wParam) & 0xFFFF);
        SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(style));
        if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    case BM_CLICK:
        if (IsWindowEnabled(hwnd)) Click(hwnd, *state);
        return 0;
    case WM_COMMAND:
        // The dialog keys (Enter, Escape) press a button by sending it a
        // command that names the button itself: a click, told to the parent.
        if (reinterpret_cast<HWND>(lParam) == hwnd && IsWindowEnabled(hwnd)) Click(hwnd, *state);
        return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace qvui
