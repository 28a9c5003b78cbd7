#pragma once
// An edit field that shows a placeholder (the overlay text) while it is
// empty and unfocused. The field "shows the overlay" when its window text
// equals the overlay text; focusing it then clears it for typing, and
// leaving it empty puts the overlay back. In password mode the password
// character is on only while the field holds something other than the
// overlay, so a password field's placeholder stays readable.
//
// Read the field only through GetText: a window text equal to the overlay
// reads as empty. Focus changes arrive as EN_SETFOCUS and EN_KILLFOCUS
// reflected from the parent through the framework's routing.
//
// Threads: the thread owning the window.

#include <string>

#include "DialogFramework/Controls.h"

class EditWithOverlay : public Casement::CEdit {
public:
    static const Casement::MessageMap* GetThisMessageMap();
    const Casement::MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

    void SetOverlayText(const std::wstring& text);
    void SetPasswordMode();
    // An empty text shows the overlay, or clears the field for typing when
    // it has the keyboard focus. In password mode any other text is hidden.
    void SetText(const std::wstring& text);
    void GetText(std::wstring& text) const;
    void ClearForTyping();

    bool IsPasswordMode() const { return m_passwordMode; }
    const std::wstring& GetOverlayText() const { return m_overlayText; }

private:
    std::wstring WindowText() const;
    // Puts the overlay in the field, its password character off.
    void ShowOverlay();
    void OnSetFocusReflect();
    void OnKillFocusReflect();

    bool m_passwordMode = false;
    std::wstring m_overlayText;
};
