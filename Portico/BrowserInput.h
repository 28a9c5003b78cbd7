#pragma once
// The view's window messages as the engine's input: the flags of a mouse or
// key message, the click a button message stands for, a wheel message's
// scroll and the key event of a key or character message. The browser
// host's Forward operations look the browser up and send what these make.
//
// Functions of the message alone, except that the flags also read the
// keyboard state the calling thread's messages have set (GetKeyState): call
// them on the thread that received the message, the launcher window's.

#include <cstdint>
#include <optional>

#include "Platform/BrowserEngine/CefBase.h"
#include "Platform/WinCompat/WinDef.h"

// The engine's event flags of a mouse message's wParam and of a key
// message, with the keyboard state the calling thread's messages have set.
uint32_t MouseFlagsFromWParam(WPARAM wParam);
uint32_t KeyFlagsFromMessage(WPARAM wParam, LPARAM lParam);

// A mouse event at (x, y) with the flags of a mouse message's key state.
CefMouseEvent MouseEventAt(int x, int y, WPARAM keyState);

// What one button message asks of the engine.
struct MouseClick {
    cef_mouse_button_type_t button = MBT_LEFT;
    bool up = false;
    int count = 1;
};
// The click of a button message (WM_LBUTTONDOWN to WM_MBUTTONDBLCLK): a
// press is down, a release or a double click up; a double click counts 2.
// None for any other message.
std::optional<MouseClick> MouseClickFromMessage(UINT message);

// A wheel message's scroll: the signed high word of wParam, horizontal while
// Shift is down, else vertical.
struct WheelScroll {
    int deltaX = 0;
    int deltaY = 0;
};
WheelScroll WheelScrollFromWParam(WPARAM wParam);

// The key event of WM_KEYDOWN, WM_KEYUP, WM_CHAR and their WM_SYS forms (a
// character message carries its character); none for any other message.
std::optional<CefKeyEvent> KeyEventFromMessage(UINT message, WPARAM wParam, LPARAM lParam);
