/*
 * Shows a hint text inside an edit control while it is empty and without focus. No flag records
 * that the hint is showing: the window text is compared with m_overlayText, so text equal to the
 * hint reads as empty. Gaining focus clears the hint, and losing focus with nothing entered
 * restores it. In password mode the mask is lifted for the hint and set again for typing.
 */
#include "Portico/EditWithOverlay.h"

#include <vector>

#include "Platform/WinCompat/ui/WinUser.h"

const Casement::MessageMap* EditWithOverlay::GetThisMessageMap() {
    using Casement::Entry;
    constexpr UINT kReflectedCommand = Casement::MSG_REFLECT_BASE + WM_COMMAND;
    static const Casement::MessageMapEntry entries[] = {
        Entry::Notification<56, &EditWithOverlay::OnSetFocusReflect>(kReflectedCommand, EN_SETFOCUS, 0, 0),
        Entry::Notification<56, &EditWithOverlay::OnKillFocusReflect>(kReflectedCommand, EN_KILLFOCUS, 0, 0),
        Entry::End(),
    };
    static const Casement::MessageMap map{&Casement::CEdit::GetThisMessageMap, entries};
    return &map;
}

std::wstring EditWithOverlay::WindowText() const {
    const int length = GetWindowTextLengthW(GetHwnd());
    if (length <= 0) return {};
    // One element more than the length, for the terminating null; the count actually copied then
    // sets the string's size, as the reported length can exceed it.
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    const int copied = GetWindowTextW(GetHwnd(), buffer.data(), length + 1);
    return std::wstring(buffer.data(), static_cast<size_t>(copied > 0 ? copied : 0));
}

void EditWithOverlay::ShowOverlay() {
    if (m_passwordMode) SendMessageW(GetHwnd(), EM_SETPASSWORDCHAR, 0, 0);
    SetWindowTextW(GetHwnd(), m_overlayText.c_str());
}

void EditWithOverlay::SetOverlayText(const std::wstring& text) {
    // Compared before m_overlayText changes: afterwards a hint still in the window would pass for
    // entered text.
    const bool showsOverlay = WindowText() == m_overlayText;
    m_overlayText = text;
    if (showsOverlay) ShowOverlay();
}

void EditWithOverlay::SetPasswordMode() {
    if (!m_passwordMode && WindowText() != m_overlayText) SendMessageW(GetHwnd(), EM_SETPASSWORDCHAR, L'*', 0);
    m_passwordMode = true;
}

void EditWithOverlay::SetText(const std::wstring& text) {
    if (!text.empty()) {
        // A password given by the program is hidden as a typed one is.
        if (m_passwordMode && text != m_overlayText) SendMessageW(GetHwnd(), EM_SETPASSWORDCHAR, L'*', 0);
        SetWindowTextW(GetHwnd(), text.c_str());
    } else if (GetFocus() == GetHwnd()) {
        // With the focus already here, no EN_SETFOCUS would come to clear a hint, so the field is
        // left blank.
        ClearForTyping();
    } else {
        ShowOverlay();
    }
}

void EditWithOverlay::GetText(std::wstring& text) const {
    text = WindowText();
    if (text == m_overlayText) text.clear();
}

void EditWithOverlay::ClearForTyping() {
    SetWindowTextW(GetHwnd(), L"");
    if (m_passwordMode) SendMessageW(GetHwnd(), EM_SETPASSWORDCHAR, L'*', 0);
    SendMessageW(GetHwnd(), EM_SETSEL, 0, 0);
    SendMessageW(GetHwnd(), EM_SCROLLCARET, 0, 0);
}

void EditWithOverlay::OnSetFocusReflect() {
    if (WindowText() == m_overlayText) ClearForTyping();
}

void EditWithOverlay::OnKillFocusReflect() {
    if (WindowText().empty()) ShowOverlay();
}
