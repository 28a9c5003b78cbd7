#pragma once
// What the standard controls share: their state in the window's extra
// bytes, the font, the parent's colours and notifications.
//
// A control keeps a pointer to its state at offset 0 of its extra bytes,
// made at WM_NCCREATE and freed at WM_NCDESTROY. It reads its style when it
// paints, so a style changed with SetWindowLongW shows at the next paint.

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace qvui {

struct ControlState {
    virtual ~ControlState() = default;
    HFONT font = nullptr;
};

template <typename State>
State* ControlData(HWND hwnd) {
    return dynamic_cast<State*>(reinterpret_cast<ControlState*>(GetWindowLongPtrW(hwnd, 0)));
}

// Handles the messages every control answers alike (state, font, text,
// enabling); returns true with `result` set when it did.
template <typename State>
bool CommonControlMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_NCCREATE:
        SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(static_cast<ControlState*>(new State)));
        *result = DefWindowProcW(hwnd, message, wParam, lParam);
        return true;
    case WM_NCDESTROY:
        delete reinterpret_cast<ControlState*>(GetWindowLongPtrW(hwnd, 0));
        SetWindowLongPtrW(hwnd, 0, 0);
        *result = 0;
        return true;
    case WM_SETFONT:
        if (State* state = ControlData<State>(hwnd)) state->font = reinterpret_cast<HFONT>(wParam);
        if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
        *result = 0;
        return true;
    case WM_GETFONT: {
        State* state = ControlData<State>(hwnd);
        *result = reinterpret_cast<LRESULT>(state && state->font ? state->font : GetStockObject(DEFAULT_GUI_FONT));
        return true;
    }
    case WM_SETTEXT:
        *result = DefWindowProcW(hwnd, message, wParam, lParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return true;
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, TRUE);
        *result = 0;
        return true;
    case WM_ERASEBKGND:
        *result = 1;  // controls fill their own background when they paint
        return true;
    default: return false;
    }
}

// The font a control draws with.
HFONT ControlFont(HWND hwnd);
// Sends WM_CTLCOLOR... to the parent with the DC; returns the brush to fill
// with (null: leave what lies below), and the parent may set the DC's
// colours and mode. Without an answer: the face brush and text colours.
HBRUSH ParentColours(HWND hwnd, HDC hdc, UINT message);
// WM_COMMAND(MAKEWPARAM(id, code), hwnd) to the parent.
void NotifyParent(HWND hwnd, WORD code);
RECT ClientArea(HWND hwnd);
DWORD StyleOf(HWND hwnd);

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ProgressProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The caret of CreateCaret: its blink timer, handled without the procedure.
bool HandleCaretTimer(const MSG& msg);

// The system menu's modal loop, run inside DefWindowProcW.
void RunSystemMenu(HWND hwnd);

}  // namespace qvui
