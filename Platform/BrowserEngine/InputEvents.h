#pragma once
// The engine's input and error values in DevTools terms: the parameters of
// Input.dispatchMouseEvent and Input.dispatchKeyEvent for the host's events,
// and the error codes of Chromium's net error names.
//
// Pure functions, callable from any thread.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/BrowserEngine/CefBase.h"

namespace qvbrowser {

// DevTools modifiers: alt 1, control 2, shift 8.
int DevToolsModifiers(uint32_t flags);
// DevTools pressed buttons: left 1, right 2, middle 4.
int DevToolsButtons(uint32_t flags);

nlohmann::json MouseMoveParams(const CefMouseEvent& event, bool mouseLeave);
nlohmann::json MouseClickParams(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                                int clickCount);
// Positive deltas are up and left here, down and right in DevTools.
nlohmann::json MouseWheelParams(const CefMouseEvent& event, int deltaX, int deltaY);
// Nothing for a type DevTools has no counterpart of.
std::optional<nlohmann::json> KeyParams(const CefKeyEvent& event);

// "net::ERR_CONNECTION_REFUSED" or "ERR_CONNECTION_REFUSED" to its code;
// names not in the table give ERR_FAILED.
cef_errorcode_t NetErrorCode(std::string_view errorText);

}  // namespace qvbrowser
