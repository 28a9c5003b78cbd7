/*
 * Checks how CEF input events and flags become the JSON parameters of DevTools input commands, and
 * how Chromium's error texts become CEF error codes. The functions are called directly on
 * hand-made events, with no browser or connection. The mouse and key tables compare complete
 * objects, so an extra or missing field fails just like a wrong value.
 */
#include "Platform/BrowserEngine/InputEvents.h"

#include <gtest/gtest.h>

namespace qvbrowser {
namespace {

using Json = nlohmann::json;

TEST(InputEventsTest, ModifiersAndButtons) {
    struct Case {
        uint32_t flags;
        int modifiers;
        int buttons;
    };
    // Flags turn into sums of bits: Alt 1, Control 2 and Shift 8 make 11 together, and left 1,
    // right 2 and middle 4 make 7. The lock keys have no bit on the DevTools side and must drop
    // out, and buttons must not leak into the modifiers or the other way round.
    for (const Case& c : {Case{EVENTFLAG_NONE, 0, 0}, Case{EVENTFLAG_SHIFT_DOWN, 8, 0},
                          Case{EVENTFLAG_CONTROL_DOWN, 2, 0}, Case{EVENTFLAG_ALT_DOWN, 1, 0},
                          Case{EVENTFLAG_SHIFT_DOWN | EVENTFLAG_CONTROL_DOWN | EVENTFLAG_ALT_DOWN, 11, 0},
                          Case{EVENTFLAG_CAPS_LOCK_ON | EVENTFLAG_NUM_LOCK_ON, 0, 0},
                          Case{EVENTFLAG_LEFT_MOUSE_BUTTON, 0, 1}, Case{EVENTFLAG_RIGHT_MOUSE_BUTTON, 0, 2},
                          Case{EVENTFLAG_MIDDLE_MOUSE_BUTTON, 0, 4},
                          Case{EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_MIDDLE_MOUSE_BUTTON |
                                   EVENTFLAG_RIGHT_MOUSE_BUTTON | EVENTFLAG_SHIFT_DOWN,
                               8, 7}}) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(DevToolsModifiers(c.flags), c.modifiers);
        EXPECT_EQ(DevToolsButtons(c.flags), c.buttons);
    }
}

TEST(InputEventsTest, MouseEvents) {
    const CefMouseEvent at{12, 34, EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_CONTROL_DOWN};
    struct Case {
        const char* name;
        // Filled while the table is built, so every conversion has run before the loop reaches its
        // first row.
        Json params;
        Json expected;
    };
    // `modifiers` and `buttons` come from the event's flags alone, not from the button clicked.
    // The middle press therefore reports buttons 0, and the right release still reports 2 because
    // its flag is set. `button` names the clicked button, or for a move the one held down, or
    // "none". A leave replaces the event's position 5, 6 with -1, -1.
    for (const Case& c : {
             Case{"move", MouseMoveParams(at, false),
                  {{"type", "mouseMoved"}, {"x", 12}, {"y", 34}, {"modifiers", 2}, {"button", "left"},
                   {"buttons", 1}}},
             Case{"leave", MouseMoveParams({5, 6, 0}, true),
                  {{"type", "mouseMoved"}, {"x", -1}, {"y", -1}, {"modifiers", 0}, {"button", "none"},
                   {"buttons", 0}}},
             Case{"left down", MouseClickParams(at, MBT_LEFT, false, 1),
                  {{"type", "mousePressed"}, {"x", 12}, {"y", 34}, {"modifiers", 2}, {"button", "left"},
                   {"buttons", 1}, {"clickCount", 1}}},
             Case{"right double up", MouseClickParams({1, 2, EVENTFLAG_RIGHT_MOUSE_BUTTON}, MBT_RIGHT, true, 2),
                  {{"type", "mouseReleased"}, {"x", 1}, {"y", 2}, {"modifiers", 0}, {"button", "right"},
                   {"buttons", 2}, {"clickCount", 2}}},
             Case{"middle down", MouseClickParams({1, 2, 0}, MBT_MIDDLE, false, 1),
                  {{"type", "mousePressed"}, {"x", 1}, {"y", 2}, {"modifiers", 0}, {"button", "middle"},
                   {"buttons", 0}, {"clickCount", 1}}},
         }) {
        SCOPED_TRACE(c.name);
        // JSON objects compare by key and value, so the order of fields in a row does not matter.
        EXPECT_EQ(c.params, c.expected) << c.params.dump();
    }
}

TEST(InputEventsTest, WheelDeltasAreNegated) {
    // Positive is up (left with Shift) for the host, down (right) for DevTools.
    struct Case {
        const char* name;
        uint32_t flags;
        int deltaX;
        int deltaY;
        int sentX;
        int sentY;
        int modifiers;
    };
    // With Shift the delta already arrives in deltaX and must stay on that axis; Shift itself only
    // adds the modifier 8.
    for (const Case& c : {Case{"up", 0, 0, 120, 0, -120, 0}, Case{"down", 0, 0, -120, 0, 120, 0},
                          Case{"left with Shift", EVENTFLAG_SHIFT_DOWN, 120, 0, -120, 0, 8},
                          Case{"right with Shift", EVENTFLAG_SHIFT_DOWN, -120, 0, 120, 0, 8}}) {
        SCOPED_TRACE(c.name);
        const Json params = MouseWheelParams({7, 8, c.flags}, c.deltaX, c.deltaY);
        EXPECT_EQ(params["type"], "mouseWheel");
        EXPECT_EQ(params["deltaX"], c.sentX);
        EXPECT_EQ(params["deltaY"], c.sentY);
        EXPECT_EQ(params["modifiers"], c.modifiers);
        EXPECT_EQ(params["x"], 7);
    }
}

TEST(InputEventsTest, KeyEvents) {
    auto key = [](cef_key_event_type_t type, uint32_t flags, int code, char16_t character) {
        CefKeyEvent event;
        event.type = type;
        event.modifiers = flags;
        event.windows_key_code = code;
        // The offset keeps the two codes apart, so a mix-up of the fields shows: key code 8 must
        // come out with native code 1008, and 0x60 (96) with 1096.
        event.native_key_code = code + 1000;
        event.character = character;
        return event;
    };
    struct Case {
        const char* name;
        CefKeyEvent event;
        Json expected;
    };
    // `text` and `unmodifiedText` appear only for character events, and `location` only with a
    // left (1) or right (2) flag; otherwise the field is absent rather than 0. Modifiers follow
    // the flags and not the key, so releasing right Control without the Control flag gives 0. The
    // UTF-16 character 0xFC must be sent as the two UTF-8 bytes C3 BC.
    for (const Case& c : {
             Case{"backspace down", key(KEYEVENT_RAWKEYDOWN, 0, 8, 0),
                  {{"type", "rawKeyDown"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 8},
                   {"nativeVirtualKeyCode", 1008}, {"isSystemKey", false}, {"isKeypad", false}}},
             Case{"keypad up", key(KEYEVENT_KEYUP, EVENTFLAG_IS_KEY_PAD, 0x60, 0),
                  {{"type", "keyUp"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 0x60},
                   {"nativeVirtualKeyCode", 1096}, {"isSystemKey", false}, {"isKeypad", true}}},
             Case{"left shift", key(KEYEVENT_RAWKEYDOWN, EVENTFLAG_SHIFT_DOWN | EVENTFLAG_IS_LEFT, 0x10, 0),
                  {{"type", "rawKeyDown"}, {"modifiers", 8}, {"windowsVirtualKeyCode", 0x10},
                   {"nativeVirtualKeyCode", 1016}, {"isSystemKey", false}, {"isKeypad", false}, {"location", 1}}},
             Case{"right control", key(KEYEVENT_KEYUP, EVENTFLAG_IS_RIGHT, 0x11, 0),
                  {{"type", "keyUp"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 0x11},
                   {"nativeVirtualKeyCode", 1017}, {"isSystemKey", false}, {"isKeypad", false}, {"location", 2}}},
             Case{"char a", key(KEYEVENT_CHAR, 0, 'a', u'a'),
                  {{"type", "char"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 'a'},
                   {"nativeVirtualKeyCode", 1097}, {"isSystemKey", false}, {"isKeypad", false}, {"text", "a"},
                   {"unmodifiedText", "a"}}},
             Case{"char u-umlaut with Alt", key(KEYEVENT_CHAR, EVENTFLAG_ALT_DOWN, 0xFC, u'\u00FC'),
                  {{"type", "char"}, {"modifiers", 1}, {"windowsVirtualKeyCode", 0xFC},
                   {"nativeVirtualKeyCode", 1252}, {"isSystemKey", false}, {"isKeypad", false},
                   {"text", "\xC3\xBC"}, {"unmodifiedText", "\xC3\xBC"}}},
         }) {
        SCOPED_TRACE(c.name);
        auto params = KeyParams(c.event);
        // The result is optional, so this must stop the test before the value is used below.
        ASSERT_TRUE(params.has_value());
        EXPECT_EQ(*params, c.expected) << params->dump();
    }
    CefKeyEvent system = key(KEYEVENT_RAWKEYDOWN, EVENTFLAG_ALT_DOWN, 'F', 0);
    // A field of its own, not derived from Alt: the u-umlaut row above also has Alt down and
    // expects false.
    system.is_system_key = true;
    EXPECT_EQ((*KeyParams(system))["isSystemKey"], true);
}

TEST(InputEventsTest, NetErrorCodes) {
    struct Case {
        const char* text;
        cef_errorcode_t code;
    };
    // The "net::" prefix may be missing, but the name must match in upper and lower case. Empty
    // text and names without a mapping fall back to ERR_FAILED, so a caller gets an error code in
    // these cases too.
    for (const Case& c : {Case{"net::ERR_FAILED", ERR_FAILED}, Case{"net::ERR_ABORTED", ERR_ABORTED},
                          Case{"net::ERR_FILE_NOT_FOUND", ERR_FILE_NOT_FOUND},
                          Case{"net::ERR_CONNECTION_REFUSED", ERR_CONNECTION_REFUSED},
                          Case{"ERR_NAME_NOT_RESOLVED", ERR_NAME_NOT_RESOLVED},
                          Case{"net::ERR_CERT_DATE_INVALID", ERR_FAILED}, Case{"", ERR_FAILED},
                          Case{"net::err_aborted", ERR_FAILED}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NetErrorCode(c.text), c.code);
    }
}

}  // namespace
}  // namespace qvbrowser
