// The "Edit" class: single-line, password and multi-line fields.
//
// Text is kept as UTF-16 units with a selection (anchor and caret), a first
// visible character (single-line) or line (multi-line) and a limit that
// binds typing and pasting only. Widths come from a per-character advance
// cache of the field's font (the layer's text has whole-pixel advances and
// no kerning), so wrapping a long text costs additions, not measurements.

#include "Platform/WinCompat/ui/Controls.h"
#include "Platform/WinCompat/ui/Internal.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvui {
namespace {

// The timer of a field's own caret. Its number differs from kSharedCaretTimer, so HandleCaretTimer
// lets it pass and it reaches EditProc.
constexpr UINT_PTR kCaretTimer = 0x5A5A0002;
// The time between two toggles of the caret, so a full blink takes two of them.
constexpr UINT kBlink = 530;
constexpr int kMargin = 2;
// Serves as the bar's width and also as the height of each arrow button.
constexpr int kScrollBar = 17;

// A half-open range of the text. The gap up to the next line's start is 0 where the text was
// wrapped, 1 after a lone CR or LF, and 2 after CR LF.
struct Line {
    size_t start;
    size_t end;  // before the line's break, if any
};

// The state of one field. `lines` is derived from the text, the font and the width, so a change to
// any of them must be followed by Wrap, which leaves at least one line. A notification can destroy
// the field, so a pointer or reference to this state must be fetched again after one before it is
// used.
struct EditState : ControlState {
    std::wstring text;
    // The end of the selection that stays put while the caret moves. It may lie on either side of
    // the caret, and equal positions mean no selection.
    size_t anchor = 0;
    size_t caret = 0;
    size_t firstChar = 0;
    int firstLine = 0;
    // Counted in UTF-16 units, so a surrogate pair takes two.
    size_t limit = 32767;
    wchar_t password = L'*';
    bool focused = false;
    bool caretOn = false;
    bool selecting = false;
    bool thumbDragging = false;
    // How far below the thumb's top it was pressed; keeping this distance stops the thumb from
    // jumping to the pointer.
    int thumbGrab = 0;
    int updating = 0;  // nesting of EN_UPDATE handlers
    std::vector<Line> lines;
    // The font that `advances` and `lineHeight` were measured with; they are worthless for any
    // other.
    HFONT measuredFont = nullptr;
    std::unordered_map<uint32_t, int> advances;
    int lineHeight = 14;
};

bool IsHigh(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
DWORD Style(HWND hwnd) { return StyleOf(hwnd); }
bool Multi(HWND hwnd) { return (Style(hwnd) & ES_MULTILINE) != 0; }
bool Password(HWND hwnd) { return (Style(hwnd) & ES_PASSWORD) && !Multi(hwnd); }

// A position never stands inside a surrogate pair.
size_t Snap(const std::wstring& text, size_t at) {
    // Positions past the end become the end. With "a" followed by a pair, position 2 lies between
    // the halves and becomes 1.
    at = std::min(at, text.size());
    if (at > 0 && at < text.size() && IsLow(text[at]) && IsHigh(text[at - 1])) --at;
    return at;
}

size_t Before(const std::wstring& text, size_t at) {
    if (at == 0) return 0;
    // A whole pair is stepped over as one character, while a lone low surrogate counts as a
    // character of its own.
    return (at >= 2 && IsLow(text[at - 1]) && IsHigh(text[at - 2])) ? at - 2 : at - 1;
}

// Moves forward by at least one unit until the end is reached, which is what lets the loops built
// on it finish.
size_t After(const std::wstring& text, size_t at) {
    if (at >= text.size()) return text.size();
    return (at + 1 < text.size() && IsHigh(text[at]) && IsLow(text[at + 1])) ? at + 2 : at + 1;
}

void EnsureMetrics(HWND hwnd, EditState& s) {
    HFONT font = ControlFont(hwnd);
    // The font's handle decides whether the cache is still good. This must run before Advance,
    // which measures with `measuredFont`.
    if (font == s.measuredFont) return;
    s.measuredFont = font;
    s.advances.clear();
    HDC hdc = CreateCompatibleDC(nullptr);
    SelectObject(hdc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(hdc, &tm);
    // VisibleLines and PositionAt divide by the line height, so it must not be 0.
    s.lineHeight = std::max<int>(1, tm.tmHeight);
    DeleteDC(hdc);
}

int Advance(EditState& s, const wchar_t* c, size_t count) {
    // A pair is keyed by its code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    // Pairs start at 0x10000, so they never meet the key of a single UTF-16 unit.
    const uint32_t key = count == 2 ? 0x10000u + ((static_cast<uint32_t>(c[0]) - 0xD800) << 10) + (c[1] - 0xDC00) : c[0];
    const auto it = s.advances.find(key);
    if (it != s.advances.end()) return it->second;
    HDC hdc = CreateCompatibleDC(nullptr);
    SelectObject(hdc, s.measuredFont);
    SIZE size{};
    GetTextExtentPoint32W(hdc, c, static_cast<int>(count), &size);
    DeleteDC(hdc);
    // Each character is measured once per font; later calls end at the lookup above.
    s.advances[key] = size.cx;
    return size.cx;
}

// What the field shows for [from, to): the text, or the password character
// once per character.
std::wstring Shown(HWND hwnd, const EditState& s, size_t from, size_t to) {
    if (!Password(hwnd)) return s.text.substr(from, to - from);
    size_t characters = 0;
    for (size_t i = from; i < to; i = After(s.text, i)) ++characters;
    return std::wstring(characters, s.password);
}

int Width(HWND hwnd, EditState& s, size_t from, size_t to) {
    int width = 0;
    if (Password(hwnd)) {
        const std::wstring shown = Shown(hwnd, s, from, to);
        // All shown characters are the same one, so one advance times their number is enough. A
        // surrogate pair counts once, as Shown made it one character.
        return static_cast<int>(shown.size()) * Advance(s, &s.password, 1);
    }
    for (size_t i = from; i < to;) {
        const size_t next = After(s.text, i);
        width += Advance(s, s.text.data() + i, next - i);
        i = next;
    }
    return width;
}

RECT TextArea(HWND hwnd) {
    RECT r = ClientArea(hwnd);
    const bool frame = (Style(hwnd) & WS_BORDER) || (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
    InflateRect(&r, -(kMargin + (frame ? 1 : 0)), frame ? -1 : 0);
    // The right edge moves to the bar's left edge, the same place BarArea computes, so that
    // wrapped text never runs beneath the bar.
    if (Multi(hwnd) && (Style(hwnd) & WS_VSCROLL)) r.right = ClientArea(hwnd).right - (frame ? 1 : 0) - kScrollBar;
    return r;
}

// Lines of a multi-line field: hard breaks, then words wrapped to the width.
void Wrap(HWND hwnd, EditState& s) {
    EnsureMetrics(hwnd, s);
    s.lines.clear();
    if (!Multi(hwnd)) {
        // A single-line field gets one line over the whole text, so LineOf and Paint can handle
        // both kinds alike.
        s.lines.push_back(Line{0, s.text.size()});
        return;
    }
    const RECT area = TextArea(hwnd);
    const int width = std::max<int>(1, area.right - area.left);
    size_t start = 0;
    const std::wstring& t = s.text;
    while (true) {
        size_t stop = start;
        int x = 0;
        size_t lastBlank = std::wstring::npos;
        while (stop < t.size() && t[stop] != L'\r' && t[stop] != L'\n') {
            const size_t next = After(t, stop);
            const int advance = Advance(s, t.data() + stop, next - stop);
            // The first character of a line is taken even if it is wider than the area. Without
            // the `stop > start` test a very narrow field would add empty lines for ever.
            if (x + advance > width && stop > start) break;
            if (t[stop] == L' ') lastBlank = stop;
            x += advance;
            stop = next;
        }
        if (stop < t.size() && t[stop] != L'\r' && t[stop] != L'\n') {
            // Wrapped: at the last blank when there is one, keeping it on this line.
            size_t end = lastBlank != std::wstring::npos ? lastBlank + 1 : stop;
            // With room for four equal characters, "ab cd" stops at the "d" with the last blank at
            // 2. This line becomes [0, 3) and the next starts at the "c". A word too long for a
            // line has no blank and is cut where the room ends.
            s.lines.push_back(Line{start, end});
            start = end;
            continue;
        }
        s.lines.push_back(Line{start, stop});
        if (stop >= t.size()) break;
        // CR LF is one break, a lone CR or LF is one as well: in "a\r\nb" the stop is 1 and the
        // next line starts at 3.
        start = stop + ((t[stop] == L'\r' && stop + 1 < t.size() && t[stop + 1] == L'\n') ? 2 : 1);
        // Text that ends in a break gets an empty last line, so the caret has a place after it.
        if (start >= t.size()) {
            s.lines.push_back(Line{start, start});
            break;
        }
    }
}

// Searches from the end for the last line that starts at or before the position. A position at a
// wrap therefore belongs to the following line, and one inside a break to the line before it.
int LineOf(const EditState& s, size_t at) {
    for (size_t i = s.lines.size(); i-- > 0;) {
        if (at >= s.lines[i].start) return static_cast<int>(i);
    }
    return 0;
}

int VisibleLines(HWND hwnd, const EditState& s) {
    const RECT area = TextArea(hwnd);
    // Counts whole lines only: 100 pixels at a line height of 14 give 7. The result is at least 1,
    // so paging moves even in a very low field.
    return std::max(1, static_cast<int>(area.bottom - area.top) / s.lineHeight);
}

int MaxFirstLine(HWND hwnd, const EditState& s) {
    return std::max(0, static_cast<int>(s.lines.size()) - VisibleLines(hwnd, s));
}

void ScrollToCaret(HWND hwnd, EditState& s) {
    const RECT area = TextArea(hwnd);
    if (Multi(hwnd)) {
        const int line = LineOf(s, s.caret);
        const int visible = VisibleLines(hwnd, s);
        if (line < s.firstLine) s.firstLine = line;
        if ((Style(hwnd) & ES_AUTOVSCROLL) && line >= s.firstLine + visible) s.firstLine = line - visible + 1;
        // The text may have become shorter, so the first line is brought back into range even if
        // the caret did not need it.
        s.firstLine = std::clamp(s.firstLine, 0, MaxFirstLine(hwnd, s));
        return;
    }
    if (s.caret < s.firstChar) s.firstChar = s.caret;
    if (Style(hwnd) & ES_AUTOHSCROLL) {
        // Characters are dropped on the left until the text up to the caret fits into one pixel
        // less than the width. That last pixel is for the caret itself.
        const int width = area.right - area.left;
        while (s.firstChar < s.caret && Width(hwnd, s, s.firstChar, s.caret) > width - 1) s.firstChar = After(s.text, s.firstChar);
    }
}

// No erasing is asked for, because Paint fills the whole client area itself.
void Redraw(HWND hwnd) { InvalidateRect(hwnd, nullptr, FALSE); }

void Notify(HWND hwnd, WORD code) { NotifyParent(hwnd, code); }

// After EN_UPDATE's handler may have replaced the text under us.
void Clamp(EditState& s) {
    s.anchor = Snap(s.text, s.anchor);
    s.caret = Snap(s.text, s.caret);
    s.firstChar = Snap(s.text, s.firstChar);
}

// The common end of an edit: wrap, scroll, EN_UPDATE, redraw, EN_CHANGE. Either handler may
// destroy the field, so callers must not use `s` once this returns.
void Changed(HWND hwnd, EditState& s, bool notify) {
    Wrap(hwnd, s);
    ScrollToCaret(hwnd, s);
    if (notify) {
        ++s.updating;
        Notify(hwnd, EN_UPDATE);
        --s.updating;
        // The state is looked up afresh, since `s` may no longer exist. If it does, the handler
        // may have set a shorter text, which Clamp allows for.
        EditState* again = ControlData<EditState>(hwnd);
        if (!again) return;  // the handler destroyed the field
        Clamp(*again);
    }
    Redraw(hwnd);
    if (notify) Notify(hwnd, EN_CHANGE);
}

// A user's edit: the selection replaced by `insert`, within the limit.
void Replace(HWND hwnd, EditState& s, std::wstring insert) {
    const size_t from = std::min(s.anchor, s.caret);
    const size_t to = std::max(s.anchor, s.caret);
    if (!Multi(hwnd)) {
        const size_t br = insert.find_first_of(L"\r\n");
        if (br != std::wstring::npos) insert.resize(br);  // a single line keeps what comes before the break
    }
    // The selected text makes room for the new: a limit of 10 with 8 units, 3 of them selected,
    // leaves room for 5. WM_SETTEXT may have stored more than the limit, so the comparison comes
    // first; the unsigned subtraction would wrap around.
    const size_t room = s.limit > s.text.size() - (to - from) ? s.limit - (s.text.size() - (to - from)) : 0;
    if (insert.size() > room) {
        // Snap keeps the cut from leaving half a surrogate pair at the end. If nothing is left to
        // insert but text is selected, the edit goes on and removes the selection.
        insert.resize(Snap(insert, room));
        if (insert.empty() && from == to) {
            Notify(hwnd, EN_MAXTEXT);
            return;
        }
    }
    std::wstring next = s.text.substr(0, from) + insert + s.text.substr(to);
    if (!Multi(hwnd) && !(Style(hwnd) & ES_AUTOHSCROLL)) {
        // Without scrolling, text past the right edge is refused.
        const std::wstring saved = s.text;
        // Width measures `s.text`, so the new text is put there for the measurement and the old
        // one restored, whatever the outcome.
        s.text = next;
        const int width = Width(hwnd, s, 0, s.text.size());
        s.text = saved;
        const RECT area = TextArea(hwnd);
        if (width > area.right - area.left) {
            Notify(hwnd, EN_MAXTEXT);
            return;
        }
    }
    s.text = std::move(next);
    // The caret goes behind the inserted text and the selection is gone. This must precede
    // Changed, which scrolls to the caret and clamps both positions.
    s.anchor = s.caret = from + insert.size();
    Changed(hwnd, s, true);
}

void SetSelection(HWND hwnd, EditState& s, size_t anchor, size_t caret) {
    // Callers may pass any positions: Snap brings them into the text and off the middle of a pair.
    s.anchor = Snap(s.text, anchor);
    s.caret = Snap(s.text, caret);
    ScrollToCaret(hwnd, s);
    Redraw(hwnd);
}

// Skips blanks first and then the word, so in "one two" position 7 leads to 4, and 4 leads to 0.
size_t WordLeft(const std::wstring& t, size_t at) {
    while (at > 0 && std::iswspace(static_cast<wint_t>(t[at - 1]))) --at;
    while (at > 0 && !std::iswspace(static_cast<wint_t>(t[at - 1]))) --at;
    return at;
}

// Skips the rest of the word and then the blanks, so it stops at the start of the next word: in
// "one two" position 0 leads to 4.
size_t WordRight(const std::wstring& t, size_t at) {
    while (at < t.size() && !std::iswspace(static_cast<wint_t>(t[at]))) ++at;
    while (at < t.size() && std::iswspace(static_cast<wint_t>(t[at]))) ++at;
    return at;
}

// The text position at a client point.
size_t PositionAt(HWND hwnd, EditState& s, int x, int y) {
    const RECT area = TextArea(hwnd);
    size_t from = s.firstChar, to = s.text.size();
    if (Multi(hwnd)) {
        // Points above or below the text are clamped to the first or last line, so a drag outside
        // the field still selects. This needs `lines` to hold at least one entry.
        const int line = std::clamp(s.firstLine + (y - static_cast<int>(area.top)) / s.lineHeight, 0,
                                    static_cast<int>(s.lines.size()) - 1);
        from = s.lines[static_cast<size_t>(line)].start;
        to = s.lines[static_cast<size_t>(line)].end;
    }
    int position = area.left;
    for (size_t i = from; i < to;) {
        const size_t next = After(s.text, i);
        const int advance = Width(hwnd, s, i, next);
        // The left half of a character means the position before it, the right half the one after.
        // For a character 10 wide that starts at 2, x = 6 gives the position before and x = 7 the
        // one after.
        if (x < position + advance / 2) return i;
        position += advance;
        i = next;
    }
    return to;
}

// ---- The scroll bar of a multi-line field -------------------------------------------------

bool HasBar(HWND hwnd) { return Multi(hwnd) && (Style(hwnd) & WS_VSCROLL); }

RECT BarArea(HWND hwnd) {
    const RECT client = ClientArea(hwnd);
    const bool frame = (Style(hwnd) & WS_BORDER) || (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
    const int inset = frame ? 1 : 0;
    return RECT{client.right - inset - kScrollBar, client.top + inset, client.right - inset, client.bottom - inset};
}

RECT Thumb(HWND hwnd, const EditState& s) {
    const RECT bar = BarArea(hwnd);
    const int track = std::max(1, static_cast<int>(bar.bottom - bar.top) - 2 * kScrollBar);
    const int total = std::max(1, static_cast<int>(s.lines.size()));
    const int visible = VisibleLines(hwnd, s);
    // The thumb covers the same share of the track as the visible lines do of the text: a track of
    // 100 with 10 of 40 lines visible gives 25. It has at least 8 pixels, so there is something to
    // grab in a long text.
    const int length = std::max(8, std::min(track, track * visible / total));
    const int range = MaxFirstLine(hwnd, s);
    const int top = bar.top + kScrollBar + (range > 0 ? (track - length) * s.firstLine / range : 0);
    return RECT{bar.left, top, bar.right, top + length};
}

void ScrollTo(HWND hwnd, EditState& s, int line) {
    const int target = std::clamp(line, 0, MaxFirstLine(hwnd, s));
    // An unchanged position causes neither a redraw nor EN_VSCROLL. The notification comes last,
    // because its handler may destroy the field.
    if (target == s.firstLine) return;
    s.firstLine = target;
    Redraw(hwnd);
    Notify(hwnd, EN_VSCROLL);
}

void DrawBar(HWND hwnd, HDC hdc, const EditState& s) {
    const RECT bar = BarArea(hwnd);
    FillRect(hdc, &bar, GetSysColorBrush(COLOR_SCROLLBAR));
    const RECT up{bar.left, bar.top, bar.right, bar.top + kScrollBar};
    const RECT down{bar.left, bar.bottom - kScrollBar, bar.right, bar.bottom};
    for (const RECT& arrow : {up, down}) {
        FillRect(hdc, &arrow, GetSysColorBrush(COLOR_BTNFACE));
        FrameRect(hdc, &arrow, GetSysColorBrush(COLOR_BTNSHADOW));
    }
    // The arrows: small triangles of bars.
    HBRUSH ink = GetSysColorBrush(COLOR_BTNTEXT);
    const int cx = (bar.left + bar.right) / 2;
    // Bar `i` is 2 * i + 1 pixels wide, from 1 to 7. The upper triangle grows downwards and the
    // lower one upwards, so each points away from the middle.
    for (int i = 0; i < 4; ++i) {
        RECT a{cx - i, up.top + 6 + i, cx + i + 1, up.top + 7 + i};
        RECT b{cx - i, down.bottom - 7 - i, cx + i + 1, down.bottom - 6 - i};
        FillRect(hdc, &a, ink);
        FillRect(hdc, &b, ink);
    }
    RECT thumb = Thumb(hwnd, s);
    FillRect(hdc, &thumb, GetSysColorBrush(COLOR_BTNFACE));
    FrameRect(hdc, &thumb, GetSysColorBrush(COLOR_BTNSHADOW));
}

// A press on the bar: arrows, paging, or the thumb to drag. True when it
// was on the bar.
bool PressBar(HWND hwnd, EditState& s, POINT p) {
    if (!HasBar(hwnd)) return false;
    const RECT bar = BarArea(hwnd);
    if (!PtInRect(&bar, p)) return false;
    const RECT thumb = Thumb(hwnd, s);
    const int page = VisibleLines(hwnd, s);
    // The arrows are tested before the track, so what is left between them is above, below or on
    // the thumb.
    if (p.y < bar.top + kScrollBar) {
        ScrollTo(hwnd, s, s.firstLine - 1);
    } else if (p.y >= bar.bottom - kScrollBar) {
        ScrollTo(hwnd, s, s.firstLine + 1);
    } else if (p.y < thumb.top) {
        ScrollTo(hwnd, s, s.firstLine - page);
    } else if (p.y >= thumb.bottom) {
        ScrollTo(hwnd, s, s.firstLine + page);
    } else {
        s.thumbDragging = true;
        s.thumbGrab = p.y - thumb.top;
        // The capture keeps the mouse messages coming while the pointer is dragged outside the
        // field.
        SetCapture(hwnd);
    }
    return true;
}

void DragThumb(HWND hwnd, EditState& s, int y) {
    const RECT bar = BarArea(hwnd);
    const RECT thumb = Thumb(hwnd, s);
    const int track = static_cast<int>(bar.bottom - bar.top) - 2 * kScrollBar - (thumb.bottom - thumb.top);
    const int range = MaxFirstLine(hwnd, s);
    // With no free track or nothing to scroll there is no position to compute, and the division
    // below would be by zero.
    if (track <= 0 || range <= 0) return;
    const int offset = y - s.thumbGrab - (bar.top + kScrollBar);
    // The reverse of Thumb's formula, rounded to the nearest line: with 75 free pixels and a range
    // of 30, offset 37 gives (1110 + 37) / 75 = 15. Offsets beyond the track are clamped by
    // ScrollTo.
    ScrollTo(hwnd, s, (offset * range + track / 2) / track);
}

// ---- Painting -----------------------------------------------------------------------

void PaintRun(HDC hdc, int x, int y, const std::wstring& text, const RECT& clip) {
    ExtTextOutW(hdc, x, y, ETO_CLIPPED, &clip, text.c_str(), static_cast<UINT>(text.size()), nullptr);
}

void Paint(HWND hwnd, EditState& s) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    EnsureMetrics(hwnd, s);
    // The parent gets this DC in the colour message below and may change its settings; RestoreDC
    // at the end undoes those and the ones made here.
    SaveDC(hdc);
    SelectObject(hdc, s.measuredFont);
    const bool grey = (Style(hwnd) & ES_READONLY) || !IsWindowEnabled(hwnd);
    // The default colours are set before the parent is asked, so that its handler can replace
    // them.
    SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(hdc, GetSysColor(grey ? COLOR_BTNFACE : COLOR_WINDOW));
    HWND parent = GetParent(hwnd);
    LRESULT answer = parent ? SendMessageW(parent, grey ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT,
                                           reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(hwnd))
                            : 0;
    HBRUSH brush = answer ? reinterpret_cast<HBRUSH>(answer) : GetSysColorBrush(grey ? COLOR_BTNFACE : COLOR_WINDOW);
    // A disabled field is grey whatever text colour the parent chose, so this comes after its
    // answer.
    if (!IsWindowEnabled(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
    // Read back from the DC, because it may now be the parent's choice. Each run outside the
    // highlight needs it again after a selected run changed the colour.
    const COLORREF textColour = GetTextColor(hdc);
    RECT client = ClientArea(hwnd);
    FillRect(hdc, &client, brush);
    if ((Style(hwnd) & WS_BORDER) || (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_CLIENTEDGE)) {
        FrameRect(hdc, &client, GetSysColorBrush(COLOR_BTNSHADOW));
    }
    const RECT area = TextArea(hwnd);
    SetBkMode(hdc, TRANSPARENT);
    const size_t selFrom = std::min(s.anchor, s.caret);
    const size_t selTo = std::max(s.anchor, s.caret);
    const bool showSelection = s.focused || (Style(hwnd) & ES_NOHIDESEL);
    const int first = Multi(hwnd) ? s.firstLine : 0;
    // One more than the whole lines, for a line that is only partly visible at the bottom.
    const int count = Multi(hwnd) ? VisibleLines(hwnd, s) + 1 : 1;
    int caretX = -1, caretY = 0;
    for (int i = first; i < first + count && i < static_cast<int>(s.lines.size()); ++i) {
        const Line line = s.lines[static_cast<size_t>(i)];
        const size_t start = Multi(hwnd) ? line.start : s.firstChar;
        const int y = area.top + (i - first) * s.lineHeight;
        int x = area.left;
        // Three runs: before, inside and after the selection.
        const size_t cuts[4] = {start, std::clamp(selFrom, start, line.end), std::clamp(selTo, start, line.end), line.end};
        for (int run = 0; run < 3; ++run) {
            // Runs may be empty: line [10, 20) with a selection from 15 to 30 is cut at 10, 15, 20
            // and 20, so the third run is skipped.
            if (cuts[run + 1] <= cuts[run]) continue;
            const std::wstring shown = Shown(hwnd, s, cuts[run], cuts[run + 1]);
            const int width = Width(hwnd, s, cuts[run], cuts[run + 1]);
            if (run == 1 && showSelection) {
                RECT box{x, y, x + width, y + s.lineHeight};
                // FillRect knows nothing of the text area, so the highlight is cut here to keep it
                // out of the margins and the scroll bar. The text gets its clip in PaintRun.
                IntersectRect(&box, &box, &area);
                FillRect(hdc, &box, GetSysColorBrush(COLOR_HIGHLIGHT));
                SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
            } else {
                SetTextColor(hdc, textColour);
            }
            PaintRun(hdc, x, y, shown, area);
            x += width;
        }
        // At a wrap the caret's position is both the end of one line and the start of the next.
        // LineOf decides for the next one, so the caret is not placed twice.
        if (s.caret >= start && s.caret <= line.end && (LineOf(s, s.caret) == i || !Multi(hwnd))) {
            caretX = area.left + Width(hwnd, s, start, s.caret);
            caretY = y;
        }
    }
    // A negative caretX means that the caret is on none of the painted lines.
    if (s.focused && s.caretOn && caretX >= 0) {
        RECT caret{caretX, caretY, caretX + 1, caretY + s.lineHeight};
        IntersectRect(&caret, &caret, &area);
        FillRect(hdc, &caret, GetSysColorBrush(COLOR_WINDOWTEXT));
    }
    if (HasBar(hwnd)) DrawBar(hwnd, hdc, s);
    RestoreDC(hdc, -1);
    EndPaint(hwnd, &ps);
}

// ---- Keys -----------------------------------------------------------------------------

void Move(HWND hwnd, EditState& s, size_t to, bool extend) { SetSelection(hwnd, s, extend ? s.anchor : to, to); }

void KeyDown(HWND hwnd, EditState& s, WPARAM key) {
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    const std::wstring& t = s.text;
    const int line = LineOf(s, s.caret);
    switch (key) {
    case VK_LEFT:
        // Without Shift, an arrow key only drops the selection and puts the caret at the end that
        // the key points to.
        if (!shift && s.anchor != s.caret) return Move(hwnd, s, std::min(s.anchor, s.caret), false);
        return Move(hwnd, s, ctrl ? WordLeft(t, s.caret) : Before(t, s.caret), shift);
    case VK_RIGHT:
        if (!shift && s.anchor != s.caret) return Move(hwnd, s, std::max(s.anchor, s.caret), false);
        return Move(hwnd, s, ctrl ? WordRight(t, s.caret) : After(t, s.caret), shift);
    case VK_HOME:
        return Move(hwnd, s, ctrl || !Multi(hwnd) ? 0 : s.lines[static_cast<size_t>(line)].start, shift);
    case VK_END:
        return Move(hwnd, s, ctrl || !Multi(hwnd) ? t.size() : s.lines[static_cast<size_t>(line)].end, shift);
    case VK_UP:
    case VK_DOWN:
    case VK_PRIOR:
    case VK_NEXT: {
        if (!Multi(hwnd)) return;
        const int step = (key == VK_UP || key == VK_DOWN) ? 1 : VisibleLines(hwnd, s);
        const int target = std::clamp(line + ((key == VK_UP || key == VK_PRIOR) ? -step : step), 0,
                                      static_cast<int>(s.lines.size()) - 1);
        // The caret keeps its pixel distance from the line's start, not its character count, as
        // characters differ in width.
        const int x = Width(hwnd, s, s.lines[static_cast<size_t>(line)].start, s.caret);
        const Line& to = s.lines[static_cast<size_t>(target)];
        size_t at = to.start;
        for (int w = 0; at < to.end;) {
            const size_t next = After(t, at);
            const int advance = Width(hwnd, s, at, next);
            // Stops at the character boundary nearest to `x`, or at the line's end when the target
            // line is shorter.
            if (w + advance / 2 > x) break;
            w += advance;
            at = next;
        }
        return Move(hwnd, s, at, shift);
    }
    case VK_DELETE:
        if (Style(hwnd) & ES_READONLY) return;
        // With nothing selected, the next character is selected first, so that Replace can remove
        // it as it removes any selection. Backspace does the same in the other direction.
        if (s.anchor == s.caret) s.anchor = After(t, s.caret);
        Replace(hwnd, s, L"");
        return;
    default: return;
    }
}

void Copy(HWND hwnd, EditState& s, bool cut) {
    if (Password(hwnd) || s.anchor == s.caret) return;  // a password never leaves the field
    const size_t from = std::min(s.anchor, s.caret);
    UiSetClipboardText(s.text.substr(from, std::max(s.anchor, s.caret) - from));
    // The text is on the clipboard before it is removed. In a read-only field a cut is only a
    // copy.
    if (cut && !(Style(hwnd) & ES_READONLY)) Replace(hwnd, s, L"");
}

void Char(HWND hwnd, EditState& s, wchar_t c) {
    const bool readOnly = (Style(hwnd) & ES_READONLY) != 0;
    switch (c) {
    case 1: SetSelection(hwnd, s, 0, s.text.size()); return;  // Ctrl+A
    case 3: Copy(hwnd, s, false); return;                      // Ctrl+C
    case 24: Copy(hwnd, s, true); return;                      // Ctrl+X
    case 22:                                                   // Ctrl+V
        if (!readOnly) Replace(hwnd, s, UiGetClipboardText());
        return;
    case 8:  // Backspace: a surrogate pair goes as one
        if (readOnly) return;
        if (s.anchor == s.caret) s.anchor = Before(s.text, s.caret);
        Replace(hwnd, s, L"");
        return;
    case L'\r':
        if (Multi(hwnd) && !readOnly) Replace(hwnd, s, L"\r\n");
        return;
    case L'\t':
        if (Multi(hwnd) && !readOnly) Replace(hwnd, s, L"\t");
        return;
    default:
        // Control characters without a case of their own are dropped here.
        if (c >= 0x20 && !readOnly) Replace(hwnd, s, std::wstring(1, c));
        return;
    }
}

void StartBlink(HWND hwnd, EditState& s) {
    // The caret shows at once after a click or a change of focus, without waiting for the first
    // tick.
    s.caretOn = true;
    SetSystemTimer(hwnd, kCaretTimer, kBlink);
    Redraw(hwnd);
}

}  // namespace

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result;
    // WM_SETTEXT bypasses the common handling because the field stores its own text, which must be
    // wrapped and announced. For WM_NCCREATE and WM_SETFONT the common handling runs first and the
    // field adds its own part.
    if (message != WM_SETTEXT && CommonControlMessage<EditState>(hwnd, message, wParam, lParam, &result)) {
        if (message == WM_NCCREATE) {
            const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            if (EditState* s = ControlData<EditState>(hwnd)) {
                // The name can be a resource number in place of a pointer, and reading that as a
                // string would fault.
                if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) s->text = cs->lpszName;
                // Wrapping at creation gives `lines` its first entry, which PositionAt and KeyDown
                // index without checking for an empty list.
                Wrap(hwnd, *s);
            }
        }
        if (message == WM_SETFONT) {
            if (EditState* s = ControlData<EditState>(hwnd)) Wrap(hwnd, *s);
        }
        return result;
    }
    EditState* s = ControlData<EditState>(hwnd);
    if (!s) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_PAINT: Paint(hwnd, *s); return 0;
    case WM_SIZE: Wrap(hwnd, *s); return 0;
    case WM_SETTEXT: {
        // The limit binds typing only; a single line notifies, a multi-line
        // field only before it is drawn.
        s->text = WideFrom(reinterpret_cast<LPCWSTR>(lParam));
        s->anchor = s->caret = 0;
        s->firstChar = 0;
        s->firstLine = 0;
        Wrap(hwnd, *s);
        ++s->updating;
        Notify(hwnd, EN_UPDATE);
        --s->updating;
        // The EN_UPDATE handler may have destroyed the field or changed its text, so the state is
        // fetched again and its positions clamped before further use.
        s = ControlData<EditState>(hwnd);
        if (!s) return TRUE;
        Clamp(*s);
        Redraw(hwnd);
        if (!Multi(hwnd)) Notify(hwnd, EN_CHANGE);
        return TRUE;
    }
    case WM_GETTEXT: return CopyText(s->text, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(std::min<WPARAM>(wParam, 0x7FFFFFFF)));
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(s->text.size());
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        // Return is claimed only with ES_WANTRETURN; otherwise the dialog keeps it for its default
        // button.
        if (Multi(hwnd) && (Style(hwnd) & ES_WANTRETURN) && wParam == VK_RETURN) code |= DLGC_WANTALLKEYS;
        return code;
    }
    case WM_SETFOCUS:
        s->focused = true;
        StartBlink(hwnd, *s);
        Notify(hwnd, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        s->focused = false;
        s->caretOn = false;
        KillSystemTimer(hwnd, kCaretTimer);
        Redraw(hwnd);
        Notify(hwnd, EN_KILLFOCUS);
        return 0;
    case WM_SYSTIMER:
        if (wParam == kCaretTimer) {
            s->caretOn = !s->caretOn;
            Redraw(hwnd);
        }
        return 0;
    case WM_CHAR: Char(hwnd, *s, static_cast<wchar_t>(wParam)); return 0;
    case WM_KEYDOWN: KeyDown(hwnd, *s, wParam); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (GetFocus() != hwnd) SetFocus(hwnd);
        // SetFocus sends messages whose handlers may destroy the field, so the old pointer cannot
        // be used after it.
        s = ControlData<EditState>(hwnd);
        if (!s || PressBar(hwnd, *s, p)) return 0;
        const size_t at = PositionAt(hwnd, *s, p.x, p.y);
        if (message == WM_LBUTTONDBLCLK) {
            // A double click selects the word.
            size_t from = at, to = at;
            while (from > 0 && !std::iswspace(static_cast<wint_t>(s->text[from - 1]))) --from;
            while (to < s->text.size() && !std::iswspace(static_cast<wint_t>(s->text[to]))) ++to;
            SetSelection(hwnd, *s, from, to);
            return 0;
        }
        // With Shift the old anchor stays and the selection extends to the click.
        SetSelection(hwnd, *s, (wParam & MK_SHIFT) ? s->anchor : at, at);
        s->selecting = true;
        SetCapture(hwnd);
        StartBlink(hwnd, *s);
        return 0;
    }
    case WM_MOUSEMOVE:
        if (s->thumbDragging) {
            DragThumb(hwnd, *s, GET_Y_LPARAM(lParam));
        } else if (s->selecting) {
            SetSelection(hwnd, *s, s->anchor, PositionAt(hwnd, *s, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
        }
        return 0;
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
        // Releasing the capture brings WM_CAPTURECHANGED here too. The flags are cleared before
        // that, so the second message finds nothing to do.
        if (s->selecting || s->thumbDragging) {
            s->selecting = false;
            s->thumbDragging = false;
            if (message == WM_LBUTTONUP) ReleaseCapture();
        }
        return 0;
    case WM_MOUSEWHEEL:
        if (Multi(hwnd)) {
            // One notch of the wheel moves three lines. Turning it away from the user gives a
            // positive delta, which lowers the first line.
            ScrollTo(hwnd, *s, s->firstLine - 3 * GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    case EM_GETSEL: {
        const DWORD from = static_cast<DWORD>(std::min(s->anchor, s->caret));
        const DWORD to = static_cast<DWORD>(std::max(s->anchor, s->caret));
        if (wParam) *reinterpret_cast<DWORD*>(wParam) = from;
        if (lParam) *reinterpret_cast<DWORD*>(lParam) = to;
        // The returned value has 16 bits for each end, so larger positions are capped at 0xFFFF;
        // the pointers receive them in full.
        return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(std::min<DWORD>(from, 0xFFFF)), static_cast<WORD>(std::min<DWORD>(to, 0xFFFF))));
    }
    case EM_SETSEL: {
        const auto start = static_cast<intptr_t>(wParam);
        const auto end = lParam;
        // Only the low 32 bits are compared, so a -1 counts whether or not the caller extended it
        // to 64 bits.
        if (static_cast<int32_t>(start) == -1) {
            SetSelection(hwnd, *s, s->caret, s->caret);  // no selection; the caret stays
        } else {
            // An end of -1 means the end of the text, so 0 and -1 select everything. Other
            // negative values become 0 before the cast, which would turn them into huge positions.
            const size_t to = static_cast<int32_t>(end) == -1 ? s->text.size() : static_cast<size_t>(std::max<LPARAM>(end, 0));
            SetSelection(hwnd, *s, static_cast<size_t>(std::max<intptr_t>(start, 0)), to);
        }
        return 0;
    }
    case EM_REPLACESEL: Replace(hwnd, *s, WideFrom(reinterpret_cast<LPCWSTR>(lParam))); return 0;
    case EM_SCROLLCARET: ScrollToCaret(hwnd, *s); Redraw(hwnd); return TRUE;
    case EM_SETPASSWORDCHAR: {
        s->password = static_cast<wchar_t>(wParam);
        const DWORD style = Style(hwnd);
        // The style bit is what Password() tests, so setting the character alone would not hide
        // the text.
        SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(wParam ? style | ES_PASSWORD : style & ~ES_PASSWORD));
        if (!wParam) s->password = L'*';
        Redraw(hwnd);
        return 0;
    }
    case EM_GETPASSWORDCHAR: return Password(hwnd) ? static_cast<LRESULT>(s->password) : 0;
    case EM_SETREADONLY: {
        const DWORD style = Style(hwnd);
        SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(wParam ? style | ES_READONLY : style & ~ES_READONLY));
        Redraw(hwnd);
        return TRUE;
    }
    case EM_SETLIMITTEXT:
        // Zero asks for the largest limit, not for a field that takes nothing.
        s->limit = wParam ? wParam : 0x7FFFFFFE;
        return 0;
    case EM_GETLIMITTEXT: return static_cast<LRESULT>(s->limit);
    case EM_GETLINECOUNT: return static_cast<LRESULT>(std::max<size_t>(1, s->lines.size()));
    case EM_GETFIRSTVISIBLELINE: return Multi(hwnd) ? s->firstLine : static_cast<LRESULT>(s->firstChar);
    case EM_LINEFROMCHAR: return LineOf(*s, static_cast<intptr_t>(wParam) < 0 ? s->caret : static_cast<size_t>(wParam));
    case EM_LINEINDEX: {
        const intptr_t line = static_cast<intptr_t>(wParam) < 0 ? LineOf(*s, s->caret) : static_cast<intptr_t>(wParam);
        // A line number past the last one gives -1; a negative one was replaced by the caret's
        // line above.
        return line < static_cast<intptr_t>(s->lines.size()) ? static_cast<LRESULT>(s->lines[static_cast<size_t>(line)].start) : -1;
    }
    case EM_LINESCROLL: ScrollTo(hwnd, *s, s->firstLine + static_cast<int>(lParam)); return TRUE;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// ---- The caret of other windows -----------------------------------------------------------

namespace {

constexpr UINT_PTR kSharedCaretTimer = 0x5A5A0003;

// The one caret a thread can have in windows that draw their own text. Edit fields do not use it;
// they paint theirs in Paint.
struct SharedCaret {
    HWND hwnd = nullptr;
    int width = 1;
    int height = 1;
    POINT pos{0, 0};
    // A counter, not a flag: the caret blinks only at 0, so two HideCaret calls need two ShowCaret
    // calls to undo them.
    int hidden = 1;  // a new caret is hidden
    bool drawn = false;
};

thread_local SharedCaret t_caret;

// The caret is a block in the text colour; taking it away repaints what
// lies below it.
void Toggle() {
    if (!t_caret.hwnd || !IsWindow(t_caret.hwnd)) return;
    // The block is computed from the current position and size, so a drawn caret must be taken
    // away before either changes.
    RECT r{t_caret.pos.x, t_caret.pos.y, t_caret.pos.x + t_caret.width, t_caret.pos.y + t_caret.height};
    if (t_caret.drawn) {
        InvalidateRect(t_caret.hwnd, &r, TRUE);
    } else {
        HDC hdc = GetDC(t_caret.hwnd);
        FillRect(hdc, &r, GetSysColorBrush(COLOR_WINDOWTEXT));
        ReleaseDC(t_caret.hwnd, hdc);
    }
    t_caret.drawn = !t_caret.drawn;
}

void Hide() {
    if (t_caret.drawn) Toggle();
}

}  // namespace

bool HandleCaretTimer(const MSG& msg) {
    if (msg.message != WM_SYSTIMER || msg.wParam != kSharedCaretTimer) return false;
    if (t_caret.hidden == 0) Toggle();
    // Each tick of this timer is used up here, even while the caret is hidden.
    return true;
}

}  // namespace qvui

using namespace qvui;

BOOL CreateCaret(HWND hwnd, HBITMAP, int width, int height) {
    if (!IsWindow(hwnd)) return FALSE;
    // A thread has one caret, so the old one is wiped off its window and its timer stopped before
    // the new one takes its place.
    DestroyCaret();
    t_caret = SharedCaret{hwnd, std::max(width, 1), std::max(height, 1), {0, 0}, 1, false};
    SetSystemTimer(hwnd, kSharedCaretTimer, kBlink);
    return TRUE;
}

BOOL DestroyCaret() {
    if (!t_caret.hwnd) return FALSE;
    // This comes before the reset below, since Toggle needs the old window and position to repaint
    // what the caret covered.
    Hide();
    if (IsWindow(t_caret.hwnd)) KillSystemTimer(t_caret.hwnd, kSharedCaretTimer);
    t_caret = SharedCaret{};
    return TRUE;
}

BOOL ShowCaret(HWND hwnd) {
    // A null window stands for whichever window has the caret; any other must match it.
    if (!t_caret.hwnd || (hwnd && hwnd != t_caret.hwnd)) return FALSE;
    // The caret is drawn at once when the count reaches 0. A call on a visible caret leaves the
    // count at 0, so extra calls are not saved up.
    if (t_caret.hidden > 0 && --t_caret.hidden == 0) Toggle();
    return TRUE;
}

BOOL HideCaret(HWND hwnd) {
    if (!t_caret.hwnd || (hwnd && hwnd != t_caret.hwnd)) return FALSE;
    if (t_caret.hidden++ == 0) Hide();
    return TRUE;
}

BOOL SetCaretPos(int x, int y) {
    if (!t_caret.hwnd) return FALSE;
    const bool wasDrawn = t_caret.drawn;
    // Hiding must come before the new position is stored, or the old block would stay on the
    // window. A caret that was not drawn just moves and appears at a later tick.
    Hide();
    t_caret.pos = POINT{x, y};
    if (wasDrawn) Toggle();
    return TRUE;
}

BOOL GetCaretPos(POINT* point) {
    if (!point || !t_caret.hwnd) return FALSE;
    *point = t_caret.pos;
    return TRUE;
}

UINT GetCaretBlinkTime() { return kBlink; }
