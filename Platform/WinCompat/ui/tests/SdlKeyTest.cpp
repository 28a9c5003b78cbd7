// What SDL's events become: the key table and text, fed through the same
// entry as the display's events (no display needed).

#include "Platform/WinCompat/ui/SdlBackend.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using uitest::Recorder;
using qvui::DeliverSdlEvent;
using qvui::SdlKeyToVirtualKey;

// Only the type and the keycode are set; the rest, modifier state and repeat count included, stays
// zero, so a case must send Shift or Alt as key events of their own.
SDL_Event Key(Uint32 type, SDL_Keycode sym) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = sym;
    return e;
}

// SDL's text field is a fixed array, so snprintf cuts longer text to fit and still ends it with a
// null.
SDL_Event Text(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", utf8);
    return e;
}

TEST(SdlKeyTest, EventsAndTheMessagesTheyGive) {
    uitest::RegisterRecordingClass(L"Recording");
    Recorder::Get().Clear();
    const HWND top = CreateWindowExW(0, L"Recording", L"keys", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                     nullptr, nullptr);
    // Focus makes this window the target of the key messages; the pump then handles what creating
    // and focusing it queued, before the first case.
    SetFocus(top);
    uitest::PumpMessages();
    struct Case {
        const char* name;
        std::vector<SDL_Event> events;
        // Each entry is the message number and its wParam in hex: "100 41" is WM_KEYDOWN for the A
        // key, "102 61" is WM_CHAR for a lower-case a.
        std::vector<std::string> messages;
    };
    // Letters get their WM_CHAR from the text event, while Tab, Enter and Backspace must give one
    // from the key press alone. Modifiers arrive as the general codes (10 for Shift, 12 for Alt),
    // not the left-hand ones. With Alt down, F4 comes as WM_SYSKEYDOWN (104) and leads to
    // WM_SYSCOMMAND with SC_CLOSE (112 f060). The three UTF-8 bytes of the euro sign become the
    // single unit 20ac.
    const std::vector<Case> cases = {
        {"a with its text", {Key(SDL_KEYDOWN, SDLK_a), Text("a"), Key(SDL_KEYUP, SDLK_a)},
         {"100 41", "102 61", "101 41"}},
        {"Shift+Tab",
         {Key(SDL_KEYDOWN, SDLK_LSHIFT), Key(SDL_KEYDOWN, SDLK_TAB), Key(SDL_KEYUP, SDLK_TAB), Key(SDL_KEYUP, SDLK_LSHIFT)},
         {"100 10", "100 9", "102 9", "101 9", "101 10"}},
        {"Alt+F4 closes",
         {Key(SDL_KEYDOWN, SDLK_LALT), Key(SDL_KEYDOWN, SDLK_F4), Key(SDL_KEYUP, SDLK_F4), Key(SDL_KEYUP, SDLK_LALT)},
         {"104 12", "104 73", "112 f060", "105 73", "105 12"}},
        {"Enter", {Key(SDL_KEYDOWN, SDLK_RETURN)}, {"100 d", "102 d"}},
        {"keypad Enter", {Key(SDL_KEYDOWN, SDLK_KP_ENTER)}, {"100 d", "102 d"}},
        {"Backspace", {Key(SDL_KEYDOWN, SDLK_BACKSPACE)}, {"100 8", "102 8"}},
        {"AltGr text without a key character", {Text("\xe2\x82\xac")}, {"102 20ac"}},
    };
    Recorder::Get().answers[WM_CLOSE] = 0;  // the window stays for the next case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Get().records.clear();
        for (const SDL_Event& e : c.events) DeliverSdlEvent(e, 0, 0);
        uitest::PumpMessages();
        std::vector<std::string> seen;
        for (const auto& r : Recorder::Get().records) {
            // Painting, focus and other messages are left out, so a case lists just keys,
            // characters and system commands.
            if ((r.message >= WM_KEYFIRST && r.message <= WM_KEYLAST) || r.message == WM_SYSCOMMAND) {
                char line[32];
                std::snprintf(line, sizeof line, "%x %zx", r.message, static_cast<size_t>(r.wParam));
                seen.emplace_back(line);
            }
        }
        EXPECT_EQ(seen, c.messages);
        // Some cases press these keys without releasing them. They are released after the
        // comparison, and the records are cleared before the next case, so these messages count
        // for neither.
        for (SDL_Keycode up : {SDLK_RETURN, SDLK_KP_ENTER, SDLK_BACKSPACE}) DeliverSdlEvent(Key(SDL_KEYUP, up), 0, 0);
        uitest::PumpMessages();
    }
    EXPECT_EQ(SdlKeyToVirtualKey(SDLK_F12), static_cast<unsigned>(VK_F12));
    EXPECT_EQ(SdlKeyToVirtualKey(SDLK_KP_7), static_cast<unsigned>(VK_NUMPAD0 + 7));
    EXPECT_EQ(SdlKeyToVirtualKey(SDLK_QUOTE), static_cast<unsigned>(VK_OEM_7));
    DestroyWindow(top);
    Recorder::Get().Clear();
}

}  // namespace
