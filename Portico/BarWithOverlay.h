#pragma once
// A progress bar that draws a text over itself. The bar paints itself
// first; a non-empty overlay text is then drawn on top, 5 pixels from the
// left, centred by the font's height, transparent, in the text colour (black
// at construction). Setting the position repaints the bar and its text at
// once and answers the previous position, as the bar does.
//
// Threads: the thread owning the window.

#include <string>

#include "DialogFramework/Controls.h"

class BarWithOverlay : public Casement::CProgressCtrl {
public:
    static const Casement::MessageMap* GetThisMessageMap();
    const Casement::MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

    // Takes effect at the next painting.
    void SetOverlayText(const std::wstring& text) { m_overlayText = text; }
    const std::wstring& GetOverlayText() const { return m_overlayText; }
    void SetTextColor(BYTE red, BYTE green, BYTE blue);
    COLORREF GetTextColor() const;

private:
    // The message to the bar's own procedure.
    LRESULT CallBar(UINT message, WPARAM wParam, LPARAM lParam);
    void OnPaint();
    LRESULT OnSetPos(WPARAM wParam, LPARAM lParam);

    BYTE m_red = 0;
    BYTE m_green = 0;
    BYTE m_blue = 0;
    std::wstring m_overlayText;
};
