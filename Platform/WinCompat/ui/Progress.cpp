// The "msctls_progress32" class: a bar filled to its position.

#include "Platform/WinCompat/ui/Controls.h"

#include <algorithm>

namespace qvui {
namespace {

// Implements a progress bar as per-window state plus a window procedure. ProgressProc lets the
// common control handling go first, then reads or changes the ProgressState. Changes to the
// position pass through Move or SetRange, which clamp it to the range and invalidate the window,
// and Paint later draws the bar from the state alone.
struct ProgressState : ControlState {
    int low = 0;
    int high = 100;
    int position = 0;
    int step = 10;
};

// Each limit is cut to 16 bits, the low one in the lower half: 0 to 100 gives 0x00640000.
LRESULT PackedRange(const ProgressState& s) {
    return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(s.low), static_cast<WORD>(s.high)));
}

// The limits may arrive in reverse order, and std::clamp needs the smaller one first.
int Clamp(const ProgressState& s, int position) { return std::clamp(position, std::min(s.low, s.high), std::max(s.low, s.high)); }

// Sets the position and returns the previous one.
LRESULT Move(HWND hwnd, ProgressState& s, int position) {
    const int previous = s.position;
    s.position = Clamp(s, position);
    if (s.position != previous) InvalidateRect(hwnd, nullptr, FALSE);
    return previous;
}

void SetRange(HWND hwnd, ProgressState& s, int low, int high) {
    s.low = low;
    s.high = high;
    // A position outside the new range moves to its nearest end: 80 becomes 50 for 0 to 50. The
    // repaint is unconditional, because the filled share can change while the position does not.
    s.position = Clamp(s, s.position);
    InvalidateRect(hwnd, nullptr, FALSE);
}

void Paint(HWND hwnd, const ProgressState& s) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT r = ClientArea(hwnd);
    FillRect(hdc, &r, GetSysColorBrush(COLOR_BTNFACE));
    FrameRect(hdc, &r, GetSysColorBrush(COLOR_BTNSHADOW));
    RECT inner = r;
    InflateRect(&inner, -1, -1);
    const int span = s.high - s.low;
    const int width = inner.right - inner.left;
    // The product is formed in 64 bits, as position times width can exceed an int. Position 30 of
    // 0 to 100 on 198 pixels fills 59; an empty or reversed range fills nothing.
    const int filled = span > 0 ? static_cast<int>(static_cast<int64_t>(s.position - s.low) * width / span) : 0;
    HBRUSH bar = GetSysColorBrush(COLOR_HIGHLIGHT);
    if (StyleOf(hwnd) & PBS_SMOOTH) {
        RECT part{inner.left, inner.top, inner.left + filled, inner.bottom};
        FillRect(hdc, &part, bar);
    } else {
        // Blocks two thirds as wide as the bar is high, two pixels apart.
        const int block = std::max(2, (inner.bottom - inner.top) * 2 / 3);
        // The last block is cut at the filled edge: with an inner height of 18, blocks are 12 wide
        // and start every 14 pixels, so for 59 pixels the fifth runs from 56 to 59.
        for (int x = inner.left; x < inner.left + filled; x += block + 2) {
            RECT part{x, inner.top, std::min(x + block, static_cast<int>(inner.left + filled)), inner.bottom};
            FillRect(hdc, &part, bar);
        }
    }
    EndPaint(hwnd, &ps);
}

}  // namespace

LRESULT ProgressProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result;
    if (CommonControlMessage<ProgressState>(hwnd, message, wParam, lParam, &result)) return result;
    ProgressState* s = ControlData<ProgressState>(hwnd);
    if (!s) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_PAINT: Paint(hwnd, *s); return 0;
    case PBM_SETRANGE: {
        const LRESULT previous = PackedRange(*s);
        // The halves are signed, so 0xFFFF means -1. The previous range is packed beforehand
        // because SetRange overwrites it.
        SetRange(hwnd, *s, static_cast<SHORT>(LOWORD(lParam)), static_cast<SHORT>(HIWORD(lParam)));
        return previous;
    }
    case PBM_SETRANGE32: {
        const LRESULT previous = PackedRange(*s);
        SetRange(hwnd, *s, static_cast<int>(wParam), static_cast<int>(lParam));
        return previous;
    }
    case PBM_GETRANGE: {
        if (auto* range = reinterpret_cast<PBRANGE*>(lParam)) *range = PBRANGE{s->low, s->high};
        return wParam ? s->low : s->high;
    }
    case PBM_SETPOS: return Move(hwnd, *s, static_cast<int>(wParam));
    // Unlike PBM_STEPIT this does not wrap around: Move stops it at the end of the range.
    case PBM_DELTAPOS: return Move(hwnd, *s, s->position + static_cast<int>(wParam));
    case PBM_GETPOS: return s->position;
    case PBM_SETSTEP: {
        const int previous = s->step;
        s->step = static_cast<int>(wParam);
        return previous;
    }
    case PBM_STEPIT: {
        // Past the maximum the bar starts over from the minimum.
        int next = s->position + s->step;
        // With a range of 0 to 100, position 95 and step 10 give 105, which becomes 5; position 5
        // and step -10 give -5, which becomes 95. A step longer than the range may still land
        // outside, and Move then clamps it.
        if (next > s->high) next = s->low + (next - s->high);
        if (next < s->low) next = s->high - (s->low - next);
        return Move(hwnd, *s, next);
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace qvui
