// The screen: metrics, the work area and monitors, from the back end.

#include "Platform/WinCompat/ui/Backend.h"
#include "Platform/WinCompat/ui/Internal.h"

namespace qvui {
namespace {

// A monitor handle is its display's index plus one, shifted so that it is
// never a small number.
HMONITOR MonitorHandle(size_t index) { return reinterpret_cast<HMONITOR>((index + 1) << 4); }

// Undoes MonitorHandle: 0x10 gives 0 and 0x20 gives 1. A null handle wraps round to the largest
// size_t, so a caller must check the result against the number of displays.
size_t MonitorIndex(HMONITOR monitor) { return (reinterpret_cast<uintptr_t>(monitor) >> 4) - 1; }

// Horizontal plus vertical distance, not the straight line. The right and bottom edges lie outside
// the rectangle, hence the + 1: with right at 1280, x = 1279 gives 0 and x = 1280 gives 1. So 0
// means exactly "inside".
int DistanceToRect(const RECT& r, POINT p) {
    const int dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
    const int dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
    return dx + dy;
}

}  // namespace
}  // namespace qvui

using namespace qvui;

// The first display counts as the primary one, and the list must not be empty. An index without a
// case gives 0.
int GetSystemMetrics(int index) {
    const std::vector<Display> displays = GetBackend().Displays();
    const Display& primary = displays.front();
    RECT virtualScreen = primary.bounds;
    // Grows from the primary's bounds to the box round every display: one from 0 to 1280 and one
    // from 1280 to 2560 give a width of 2560.
    for (const Display& d : displays) UnionRect(&virtualScreen, &virtualScreen, &d.bounds);
    switch (index) {
    case SM_CXSCREEN: return primary.bounds.right - primary.bounds.left;
    case SM_CYSCREEN: return primary.bounds.bottom - primary.bounds.top;
    case SM_CXFULLSCREEN: return primary.workArea.right - primary.workArea.left;
    case SM_CYFULLSCREEN: return primary.workArea.bottom - primary.workArea.top;
    case SM_CXVIRTUALSCREEN: return virtualScreen.right - virtualScreen.left;
    case SM_CYVIRTUALSCREEN: return virtualScreen.bottom - virtualScreen.top;
    case SM_CMONITORS: return static_cast<int>(displays.size());
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL: return 17;
    case SM_CYVTHUMB:
    case SM_CXHTHUMB: return 17;
    case SM_CYCAPTION: return 23;
    case SM_CYMENU: return 20;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXFRAME:
    case SM_CYFRAME: return 4;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
    default: return 0;
    }
}

// Answers only SPI_GETWORKAREA, with the primary display's work area; any other action fails with
// ERROR_INVALID_PARAMETER.
BOOL SystemParametersInfoW(UINT action, UINT, void* pvParam, UINT) {
    if (action != SPI_GETWORKAREA || !pvParam) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *static_cast<RECT*>(pvParam) = GetBackend().Displays().front().workArea;
    return TRUE;
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
    const std::vector<Display> displays = GetBackend().Displays();
    size_t nearest = 0;
    // -1 marks that no display has been measured yet, so the first one is always taken; on equal
    // distances the earlier display stays.
    int best = -1;
    for (size_t i = 0; i < displays.size(); ++i) {
        const int distance = DistanceToRect(displays[i].bounds, point);
        if (distance == 0) return MonitorHandle(i);
        if (best < 0 || distance < best) {
            best = distance;
            nearest = i;
        }
    }
    if (flags == MONITOR_DEFAULTTONULL) return nullptr;
    // Any flag other than the two tested falls back to the primary display.
    return MonitorHandle(flags == MONITOR_DEFAULTTONEAREST ? nearest : 0);
}

// The window's centre decides: one from 1200 to 1500 has its centre at 1350 and belongs to a
// display that starts at 1280. Without a window rectangle there is no point to measure from, so
// even MONITOR_DEFAULTTONEAREST gives the primary.
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
    RECT rect;
    if (!GetWindowRect(hwnd, &rect)) return flags == MONITOR_DEFAULTTONULL ? nullptr : MonitorHandle(0);
    const POINT centre{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    return MonitorFromPoint(centre, flags);
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
    // The size must match exactly, so a caller sets cbSize first, and a larger structure that
    // begins with MONITORINFO is refused.
    if (!info || info->cbSize != sizeof(MONITORINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::vector<Display> displays = GetBackend().Displays();
    const size_t index = MonitorIndex(monitor);
    // The handle is only an index, so it is checked against the displays of this moment; one kept
    // from a longer list fails here.
    if (!monitor || index >= displays.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->rcMonitor = displays[index].bounds;
    info->rcWork = displays[index].workArea;
    info->dwFlags = index == 0 ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}
