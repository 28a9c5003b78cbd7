/*
 * Translates mouse, wheel and keyboard window messages into the values the engine's input calls
 * take. On the mouse side, MouseEventAt joins a position with the flags MouseFlagsFromWParam
 * builds; on the key side, KeyEventFromMessage picks the event type and then takes its flags from
 * KeyFlagsFromMessage. Both flag builders add the lock state from LockFlags. Nothing is stored
 * between calls.
 */
#include "Portico/BrowserInput.h"

#include "Platform/WinCompat/ui/WinUser.h"

namespace {

// Keys the window layer names no constant for.
constexpr int kVkClear = 0x0C;
constexpr int kVkLWin = 0x5B;
constexpr int kVkRWin = 0x5C;
constexpr int kVkNumpad9 = 0x69;

// GetKeyState returns a signed short: the high bit means held, so a held key reads as negative,
// and the low bit means toggled on. 0x8001 is both.
bool KeyDown(int key) { return GetKeyState(key) < 0; }
bool KeyToggled(int key) { return (GetKeyState(key) & 1) != 0; }

uint32_t LockFlags() {
    uint32_t flags = 0;
    if (KeyToggled(VK_NUMLOCK)) flags |= EVENTFLAG_NUM_LOCK_ON;
    if (KeyToggled(VK_CAPITAL)) flags |= EVENTFLAG_CAPS_LOCK_ON;
    return flags;
}

// Bit 24 of a key message's lParam tells apart keys that share a virtual key code.
constexpr LPARAM kExtendedKeyBit = LPARAM{1} << 24;

}  // namespace

// The MK_ tests touch only the low word, so a wheel message's wParam, with its delta in the high
// word, can be passed whole.
uint32_t MouseFlagsFromWParam(WPARAM wParam) {
    uint32_t flags = 0;
    if (wParam & MK_SHIFT) flags |= EVENTFLAG_SHIFT_DOWN;
    if (wParam & MK_CONTROL) flags |= EVENTFLAG_CONTROL_DOWN;
    if (wParam & MK_LBUTTON) flags |= EVENTFLAG_LEFT_MOUSE_BUTTON;
    if (wParam & MK_MBUTTON) flags |= EVENTFLAG_MIDDLE_MOUSE_BUTTON;
    if (wParam & MK_RBUTTON) flags |= EVENTFLAG_RIGHT_MOUSE_BUTTON;
    // The MK_ flags have none for Alt, so it comes from the keyboard state.
    if (KeyDown(VK_MENU)) flags |= EVENTFLAG_ALT_DOWN;
    return flags | LockFlags();
}

uint32_t KeyFlagsFromMessage(WPARAM wParam, LPARAM lParam) {
    uint32_t flags = 0;
    if (KeyDown(VK_SHIFT)) flags |= EVENTFLAG_SHIFT_DOWN;
    if (KeyDown(VK_CONTROL)) flags |= EVENTFLAG_CONTROL_DOWN;
    if (KeyDown(VK_MENU)) flags |= EVENTFLAG_ALT_DOWN;
    flags |= LockFlags();

    const bool extended = (lParam & kExtendedKeyBit) != 0;
    const int key = static_cast<int>(wParam);
    // With both sides held the left one wins; with neither held no side flag is set.
    auto leftOrRight = [&](int left, int right) {
        if (KeyDown(left)) {
            flags |= EVENTFLAG_IS_LEFT;
        } else if (KeyDown(right)) {
            flags |= EVENTFLAG_IS_RIGHT;
        }
    };
    switch (key) {
    case VK_RETURN:
        // The numeric pad's Enter is the extended one; the main Enter lacks the bit.
        if (extended) flags |= EVENTFLAG_IS_KEY_PAD;
        break;
    case VK_INSERT:
    case VK_DELETE:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_UP:
    case VK_DOWN:
    case VK_LEFT:
    case VK_RIGHT:
        // Here the test is reversed: the separate arrow and editing keys are extended, and the
        // pad's own, with Num Lock off, are not.
        if (!extended) flags |= EVENTFLAG_IS_KEY_PAD;
        break;
    case VK_NUMLOCK:
    case VK_MULTIPLY:
    case VK_ADD:
    case VK_SUBTRACT:
    case VK_DECIMAL:
    case VK_DIVIDE:
    case kVkClear:
        flags |= EVENTFLAG_IS_KEY_PAD;
        break;
    case VK_SHIFT:
        leftOrRight(VK_LSHIFT, VK_RSHIFT);
        break;
    case VK_CONTROL:
        leftOrRight(VK_LCONTROL, VK_RCONTROL);
        break;
    case VK_MENU:
        leftOrRight(VK_LMENU, VK_RMENU);
        break;
    case kVkLWin:
        flags |= EVENTFLAG_IS_LEFT;
        break;
    case kVkRWin:
        flags |= EVENTFLAG_IS_RIGHT;
        break;
    default:
        // Pad digits run from VK_NUMPAD0 (0x60) to 0x69.
        if (key >= VK_NUMPAD0 && key <= kVkNumpad9) flags |= EVENTFLAG_IS_KEY_PAD;
        break;
    }
    return flags;
}

CefMouseEvent MouseEventAt(int x, int y, WPARAM keyState) {
    CefMouseEvent event;
    event.x = x;
    event.y = y;
    event.modifiers = MouseFlagsFromWParam(keyState);
    return event;
}

std::optional<MouseClick> MouseClickFromMessage(UINT message) {
    struct Click {
        UINT message;
        MouseClick click;
    };
    static constexpr Click kClicks[] = {
        {WM_LBUTTONDOWN, {MBT_LEFT, false, 1}},   {WM_LBUTTONUP, {MBT_LEFT, true, 1}},
        {WM_LBUTTONDBLCLK, {MBT_LEFT, true, 2}},  {WM_RBUTTONDOWN, {MBT_RIGHT, false, 1}},
        {WM_RBUTTONUP, {MBT_RIGHT, true, 1}},     {WM_RBUTTONDBLCLK, {MBT_RIGHT, true, 2}},
        {WM_MBUTTONDOWN, {MBT_MIDDLE, false, 1}}, {WM_MBUTTONUP, {MBT_MIDDLE, true, 1}},
        {WM_MBUTTONDBLCLK, {MBT_MIDDLE, true, 2}},
    };
    for (const Click& click : kClicks) {
        if (click.message == message) return click.click;
    }
    return std::nullopt;
}

WheelScroll WheelScrollFromWParam(WPARAM wParam) {
    // The high word is signed: a wParam of 0xFF880000 gives -120, returned as {0, -120}, or {-120,
    // 0} with Shift held.
    const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
    if (KeyDown(VK_SHIFT)) return WheelScroll{delta, 0};
    return WheelScroll{0, delta};
}

std::optional<CefKeyEvent> KeyEventFromMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    CefKeyEvent event;
    switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        event.type = KEYEVENT_RAWKEYDOWN;
        break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
        event.type = KEYEVENT_KEYUP;
        break;
    case WM_CHAR:
    case WM_SYSCHAR:
        event.type = KEYEVENT_CHAR;
        break;
    default:
        return std::nullopt;
    }
    event.windows_key_code = static_cast<int>(wParam);
    // A character message's wParam is the character: the engine types the
    // event's character.
    if (event.type == KEYEVENT_CHAR) event.character = event.unmodified_character = static_cast<char16_t>(wParam);
    // Keeps the low 32 bits, which hold the repeat count, scan code and key state bits.
    event.native_key_code = static_cast<int>(lParam);
    event.is_system_key = message == WM_SYSKEYDOWN || message == WM_SYSKEYUP || message == WM_SYSCHAR;
    event.modifiers = KeyFlagsFromMessage(wParam, lParam);
    return event;
}
