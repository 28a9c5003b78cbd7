// What the standard controls share.

#include "Platform/WinCompat/ui/Controls.h"

namespace qvui {

// Small helpers the control procedures use to pick a font, ask the parent for colours, report
// events to it and read their own style and size, all through ordinary window messages and calls.
HFONT ControlFont(HWND hwnd) {
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    return font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

HBRUSH ParentColours(HWND hwnd, HDC hdc, UINT message) {
    // Defaults go into the DC before the parent is asked, so whatever its handler sets there
    // survives.
    SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
    SetBkColor(hdc, GetSysColor(COLOR_BTNFACE));
    HWND parent = GetParent(hwnd);
    LRESULT brush = 0;
    if (parent) brush = SendMessageW(parent, message, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(hwnd));
    // No parent or a zero answer, which is what DefDlgProcW gives by default, ends here.
    if (!brush) return GetSysColorBrush(message == WM_CTLCOLOREDIT ? COLOR_WINDOW : COLOR_BTNFACE);
    return reinterpret_cast<HBRUSH>(brush);
}

void NotifyParent(HWND hwnd, WORD code) {
    HWND parent = GetParent(hwnd);
    if (!parent) return;
    // WM_COMMAND has only its low word for the id.
    const WORD id = LOWORD(static_cast<uintptr_t>(GetWindowLongPtrW(hwnd, GWLP_ID)));
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(hwnd));
}

RECT ClientArea(HWND hwnd) {
    RECT rect{};
    GetClientRect(hwnd, &rect);
    return rect;
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

}  // namespace qvui
