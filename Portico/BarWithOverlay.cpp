/*
 * Subclasses a progress bar to draw text on top of the bar's own painting. A position change goes
 * to the original window procedure with redrawing off, then one RedrawWindow sends WM_PAINT at
 * once, so OnPaint draws bar and text together.
 */
#include "Portico/BarWithOverlay.h"

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace {

constexpr int kTextIndent = 5;

}  // namespace

const Casement::MessageMap* BarWithOverlay::GetThisMessageMap() {
    using Casement::Entry;
    static const Casement::MessageMapEntry entries[] = {
        Entry::Message<19, &BarWithOverlay::OnPaint>(WM_PAINT),
        Entry::Message<14, &BarWithOverlay::OnSetPos>(PBM_SETPOS),
        Entry::End(),
    };
    static const Casement::MessageMap map{&Casement::CProgressCtrl::GetThisMessageMap, entries};
    return &map;
}

void BarWithOverlay::SetTextColor(BYTE red, BYTE green, BYTE blue) {
    m_red = red;
    m_green = green;
    m_blue = blue;
}

COLORREF BarWithOverlay::GetTextColor() const { return RGB(m_red, m_green, m_blue); }

LRESULT BarWithOverlay::CallBar(UINT message, WPARAM wParam, LPARAM lParam) {
    if (GetPrevWindowProc()) return CallWindowProcW(GetPrevWindowProc(), GetHwnd(), message, wParam, lParam);
    return DefWindowProc(message, wParam, lParam);
}

void BarWithOverlay::OnPaint() {
    Default();
    if (m_overlayText.empty()) return;

    // The bar's own painting has validated the window, which would leave this second paint DC with
    // an empty clip; invalidating again, without erasing, lets the text be drawn over the bar.
    InvalidateRect(GetHwnd(), nullptr, /*erase=*/FALSE);
    Casement::CPaintDC dc(this);
    const HDC hdc = dc.GetHDC();
    if (!hdc) return;
    HGDIOBJ oldFont = nullptr;
    if (const auto font = reinterpret_cast<HFONT>(SendMessageW(GetHwnd(), WM_GETFONT, 0, 0)))
        oldFont = SelectObject(hdc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(hdc, &metrics);
    RECT client{};
    GetClientRect(GetHwnd(), &client);
    RECT text = client;
    text.left += kTextIndent;
    // With a client height of 20 and a font height of 16 the text runs from 2 to 18.
    text.top = client.top + (client.bottom - client.top - metrics.tmHeight) / 2;
    text.bottom = text.top + metrics.tmHeight;
    SetBkMode(hdc, TRANSPARENT);
    ::SetTextColor(hdc, GetTextColor());
    DrawTextW(hdc, m_overlayText.c_str(), -1, &text, DT_SINGLELINE);
    if (oldFont) SelectObject(hdc, oldFont);
}

LRESULT BarWithOverlay::OnSetPos(WPARAM wParam, LPARAM lParam) {
    SendMessageW(GetHwnd(), WM_SETREDRAW, FALSE, 0);
    // Goes round the message map, since sending PBM_SETPOS to the window would enter this handler
    // again.
    const LRESULT previous = CallBar(PBM_SETPOS, wParam, lParam);
    SendMessageW(GetHwnd(), WM_SETREDRAW, TRUE, 0);
    RedrawWindow(GetHwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    return previous;
}
