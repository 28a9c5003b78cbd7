// The "Static" class: texts, icons and bitmaps.

#include "Platform/WinCompat/ui/Controls.h"

#include <string>

namespace qvui {
namespace {

// Shows a caption, an icon or a bitmap as a child window. StaticProc first hands every message to
// the shared control handler and acts on the rest itself, reading its state through ControlData.
// The image messages only swap a handle in that state and invalidate the window; the new image
// appears when the next WM_PAINT reaches Paint. The code here never destroys a handle it stores:
// setting an image returns the previous one to the caller.
struct StaticState : ControlState {
    HICON icon = nullptr;
    HBITMAP bitmap = nullptr;
};

// The type is one number in the low bits, not a set of flags, so it must be compared whole:
// SS_ICON is 3, and a bit test would also find SS_CENTER (1) and SS_RIGHT (2) in it.
DWORD Type(DWORD style) { return style & SS_TYPEMASK; }

void DrawImage(HWND hwnd, HDC hdc, const StaticState& state, DWORD style) {
    const RECT r = ClientArea(hwnd);
    const bool centre = (style & SS_CENTERIMAGE) != 0;
    if (Type(style) == SS_ICON && state.icon) {
        const int size = GetSystemMetrics(SM_CXICON);
        // In a client area 100 wide a 32 pixel icon starts at 34; in one 20 wide it starts at -6,
        // so both sides are cut evenly.
        const int x = centre ? (r.right - size) / 2 : 0;
        const int y = centre ? (r.bottom - size) / 2 : 0;
        DrawIconEx(hdc, x, y, state.icon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
    } else if (Type(style) == SS_BITMAP && state.bitmap) {
        BITMAP info{};
        GetObjectW(state.bitmap, sizeof info, &info);
        HDC memory = CreateCompatibleDC(hdc);
        HGDIOBJ previous = SelectObject(memory, state.bitmap);
        const int x = centre ? (r.right - info.bmWidth) / 2 : 0;
        const int y = centre ? (r.bottom - info.bmHeight) / 2 : 0;
        BitBlt(hdc, x, y, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
        // The bitmap has to leave the memory DC before that is deleted, as it belongs to the
        // caller and can be selected into only one DC at a time.
        SelectObject(memory, previous);
        DeleteDC(memory);
    }
}

void Paint(HWND hwnd, const StaticState& state) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    SaveDC(hdc);
    const DWORD style = StyleOf(hwnd);
    SelectObject(hdc, ControlFont(hwnd));
    // A parent answering WM_CTLCOLORSTATIC may set the DC's text colour, so this must come before
    // the grey of a disabled control is set below.
    HBRUSH brush = ParentColours(hwnd, hdc, WM_CTLCOLORSTATIC);
    RECT r = ClientArea(hwnd);
    FillRect(hdc, &r, brush);
    const DWORD type = Type(style);
    if (type == SS_ICON || type == SS_BITMAP) {
        DrawImage(hwnd, hdc, state, style);
    } else {
        UINT format = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
        // Without word wrap a line is clipped at the right edge, but a line
        // break in the text still starts a new line.
        if (type != SS_LEFTNOWORDWRAP) format |= DT_WORDBREAK;
        if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
        // DT_VCENTER works only together with DT_SINGLELINE, so a centred text stays on one line
        // even if it contains line breaks.
        if (style & SS_CENTERIMAGE) format |= DT_SINGLELINE | DT_VCENTER;
        if (!IsWindowEnabled(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
        SetBkMode(hdc, TRANSPARENT);
        const int length = GetWindowTextLengthW(hwnd);
        // One character more for the terminating null: "OK" needs a buffer of 3 and is then cut
        // back to 2.
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        GetWindowTextW(hwnd, text.data(), length + 1);
        text.resize(static_cast<size_t>(length));
        DrawTextW(hdc, text.c_str(), -1, &r, format);
    }
    RestoreDC(hdc, -1);
    EndPaint(hwnd, &ps);
}

}  // namespace

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (CommonControlMessage<StaticState>(hwnd, message, wParam, lParam, &result)) {
        if (message == WM_NCCREATE) {
            // An icon named by the title: a resource id of the module, or a
            // system icon.
            const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            StaticState* state = ControlData<StaticState>(hwnd);
            if (state && cs && Type(static_cast<DWORD>(cs->style)) == SS_ICON && cs->lpszName &&
                IS_INTRESOURCE(cs->lpszName)) {
                state->icon = LoadIconW(cs->hInstance, cs->lpszName);
                if (!state->icon) state->icon = LoadIconW(nullptr, cs->lpszName);
            }
        }
        return result;
    }
    StaticState* state = ControlData<StaticState>(hwnd);
    if (!state) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_PAINT: Paint(hwnd, *state); return 0;
    // Without SS_NOTIFY the mouse falls through to the window beneath, so a label doesn't swallow
    // clicks; with it, WM_LBUTTONDOWN arrives here and becomes STN_CLICKED.
    case WM_NCHITTEST: return (StyleOf(hwnd) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_LBUTTONDOWN:
        if (StyleOf(hwnd) & SS_NOTIFY) NotifyParent(hwnd, STN_CLICKED);
        return 0;
    case STM_SETICON: {
        HICON previous = state->icon;
        state->icon = reinterpret_cast<HICON>(wParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETICON: return reinterpret_cast<LRESULT>(state->icon);
    case STM_SETIMAGE: {
        LRESULT previous = 0;
        if (wParam == IMAGE_BITMAP) {
            previous = reinterpret_cast<LRESULT>(state->bitmap);
            state->bitmap = reinterpret_cast<HBITMAP>(lParam);
        } else if (wParam == IMAGE_ICON) {
            previous = reinterpret_cast<LRESULT>(state->icon);
            state->icon = reinterpret_cast<HICON>(lParam);
        } else {
            return 0;
        }
        InvalidateRect(hwnd, nullptr, TRUE);
        return previous;
    }
    case STM_GETIMAGE:
        if (wParam == IMAGE_BITMAP) return reinterpret_cast<LRESULT>(state->bitmap);
        if (wParam == IMAGE_ICON) return reinterpret_cast<LRESULT>(state->icon);
        return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace qvui
