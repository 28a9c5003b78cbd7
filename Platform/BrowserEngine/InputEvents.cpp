/*
 * Translates the host's mouse and key events into the JSON objects that DevTools input commands
 * take, and net error names into codes. The parameter builders share the flag translations, so
 * modifiers and pressed buttons are read the same way in each event. Nothing is kept between
 * calls: a result depends on its arguments alone, so held buttons and modifiers are known only
 * from the event's own flags.
 */
#include "Platform/BrowserEngine/InputEvents.h"

#include <string>

namespace qvbrowser {
namespace {

const char* ButtonName(cef_mouse_button_type_t type) {
    switch (type) {
        case MBT_LEFT: return "left";
        case MBT_MIDDLE: return "middle";
        case MBT_RIGHT: return "right";
    }
    return "none";
}

// Encodes a single UTF-16 unit, so at most three bytes come out: 0x20AC gives E2 82 AC. A zero
// unit gives an empty string rather than a NUL character. Each unit is encoded by itself, so the
// two halves of a surrogate pair, passed one after the other, both give empty text.
std::string Utf16UnitToUtf8(char16_t unit) {
    std::string text;
    const uint32_t c = unit;
    if (c == 0) return text;
    if (c < 0x80) {
        text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0xD800 || c > 0xDFFF) {
        text.push_back(static_cast<char>(0xE0 | (c >> 12)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    // A lone surrogate unit has no UTF-8 form and is sent as no text.
    return text;
}

}  // namespace

// Flags without a counterpart here, such as the mouse button bits in the same word, are ignored.
// Control with shift gives 2 | 8 = 10.
int DevToolsModifiers(uint32_t flags) {
    int modifiers = 0;
    if (flags & EVENTFLAG_ALT_DOWN) modifiers |= 1;
    if (flags & EVENTFLAG_CONTROL_DOWN) modifiers |= 2;
    if (flags & EVENTFLAG_SHIFT_DOWN) modifiers |= 8;
    return modifiers;
}

int DevToolsButtons(uint32_t flags) {
    int buttons = 0;
    if (flags & EVENTFLAG_LEFT_MOUSE_BUTTON) buttons |= 1;
    if (flags & EVENTFLAG_RIGHT_MOUSE_BUTTON) buttons |= 2;
    if (flags & EVENTFLAG_MIDDLE_MOUSE_BUTTON) buttons |= 4;
    return buttons;
}

nlohmann::json MouseMoveParams(const CefMouseEvent& event, bool mouseLeave) {
    // Moving outside the view is what makes the page see the mouse leave.
    const int x = mouseLeave ? -1 : event.x;
    const int y = mouseLeave ? -1 : event.y;
    const int buttons = DevToolsButtons(event.modifiers);
    // A move has no button of its own, so one is picked from the held ones, left before right
    // before middle: left and right together give "left" with a mask of 3.
    const char* button = (buttons & 1) ? "left" : (buttons & 2) ? "right" : (buttons & 4) ? "middle" : "none";
    return {{"type", "mouseMoved"}, {"x", x},          {"y", y}, {"modifiers", DevToolsModifiers(event.modifiers)},
            {"button", button},     {"buttons", buttons}};
}

// The button that changed comes from `type`, while the held buttons come from the event's flags
// alone; the two are not reconciled here.
nlohmann::json MouseClickParams(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                                int clickCount) {
    return {{"type", mouseUp ? "mouseReleased" : "mousePressed"},
            {"x", event.x},
            {"y", event.y},
            {"modifiers", DevToolsModifiers(event.modifiers)},
            {"button", ButtonName(type)},
            {"buttons", DevToolsButtons(event.modifiers)},
            {"clickCount", clickCount}};
}

nlohmann::json MouseWheelParams(const CefMouseEvent& event, int deltaX, int deltaY) {
    return {{"type", "mouseWheel"},
            {"x", event.x},
            {"y", event.y},
            {"modifiers", DevToolsModifiers(event.modifiers)},
            {"button", "none"},
            {"buttons", DevToolsButtons(event.modifiers)},
            {"deltaX", -deltaX},
            {"deltaY", -deltaY}};
}

std::optional<nlohmann::json> KeyParams(const CefKeyEvent& event) {
    const char* type = nullptr;
    switch (event.type) {
        case KEYEVENT_RAWKEYDOWN: type = "rawKeyDown"; break;
        case KEYEVENT_KEYDOWN: type = "keyDown"; break;
        case KEYEVENT_KEYUP: type = "keyUp"; break;
        case KEYEVENT_CHAR: type = "char"; break;
    }
    // An unlisted type leaves the pointer null, and it must not reach the JSON below, which would
    // build a string from it.
    if (type == nullptr) return std::nullopt;
    nlohmann::json params = {{"type", type},
                             {"modifiers", DevToolsModifiers(event.modifiers)},
                             {"windowsVirtualKeyCode", event.windows_key_code},
                             {"nativeVirtualKeyCode", event.native_key_code},
                             {"isSystemKey", event.is_system_key},
                             {"isKeypad", (event.modifiers & EVENTFLAG_IS_KEY_PAD) != 0}};
    // Left wins if both flags are set; with neither, the key is left out.
    if (event.modifiers & EVENTFLAG_IS_LEFT) {
        params["location"] = 1;
    } else if (event.modifiers & EVENTFLAG_IS_RIGHT) {
        params["location"] = 2;
    }
    if (event.type == KEYEVENT_CHAR) {
        params["text"] = Utf16UnitToUtf8(event.character);
        // Without an unmodified character, the typed one stands in for it.
        params["unmodifiedText"] = Utf16UnitToUtf8(event.unmodified_character != 0 ? event.unmodified_character
                                                                                  : event.character);
    }
    return params;
}

cef_errorcode_t NetErrorCode(std::string_view errorText) {
    // Asking for five characters of a shorter text is fine, since substr cuts the count to what is
    // there; an empty text falls through to ERR_FAILED.
    if (errorText.substr(0, 5) == "net::") errorText.remove_prefix(5);
    struct Entry {
        std::string_view name;
        cef_errorcode_t code;
    };
    static constexpr Entry kTable[] = {
        {"ERR_FAILED", ERR_FAILED},
        {"ERR_ABORTED", ERR_ABORTED},
        {"ERR_FILE_NOT_FOUND", ERR_FILE_NOT_FOUND},
        {"ERR_CONNECTION_REFUSED", ERR_CONNECTION_REFUSED},
        {"ERR_NAME_NOT_RESOLVED", ERR_NAME_NOT_RESOLVED},
    };
    for (const Entry& entry : kTable) {
        if (entry.name == errorText) return entry.code;
    }
    return ERR_FAILED;
}

}  // namespace qvbrowser
