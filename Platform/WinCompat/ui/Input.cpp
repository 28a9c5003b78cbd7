// The input entry: pointer, buttons, wheel and keys in screen coordinates,
// routed to the window under the pointer (or the capture window) and to the
// focus window; key state; TranslateMessage; capture and cursors.

#include "Platform/WinCompat/ui/Backend.h"
#include "Platform/WinCompat/ui/Internal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>

namespace qvui {
namespace {

// Turns injected pointer, wheel and key events into window messages. The events update one shared
// InputState under the layer lock, find a target by capture, hit testing or focus, and reach the
// queue of the target's thread through PostTo and PostInput. Key state is kept twice: the async
// table changes at injection, a queue's own table when NoteKeyTaken is called for a key message,
// and TranslateMessage reads the second. The layer lock is released before Send, so windows are
// held as handles and looked up again afterwards.
constexpr UINT kDoubleClickTime = 500;
constexpr int kDoubleClickDistance = 4;

// The last press that can begin a double click; `valid` is false until a press lands on a window,
// and again once a double click has used it up.
struct Click {
    HWND hwnd = nullptr;
    UiButton button = UiButton::Left;
    DWORD time = 0;
    POINT point{};
    bool valid = false;
};

// Process-wide input state, under the layer lock.
struct InputState {
    POINT cursor{0, 0};
    // False until the first move, so a first move to (0, 0) is not dropped as unchanged.
    bool cursorKnown = false;
    HCURSOR shape = nullptr;
    // One byte per virtual key: 0x80 is down, 0x01 is the toggle.
    BYTE async[256] = {};
    // Indexed by the value of UiButton; MouseKeys takes 0 as left, 1 as right and 2 as middle.
    bool buttons[3] = {};
    HWND capture = nullptr;
    HWND foreground = nullptr;
    Click lastClick;
};

// The pointer's position, packed for reading without the lock: every
// posted message carries it.
std::atomic<uint64_t> g_cursor{0};

POINT Unpack(uint64_t packed) {
    // Going through int32_t restores the sign of a negative coordinate: 0xFFFFFFFF comes back as
    // -1.
    return POINT{static_cast<LONG>(static_cast<int32_t>(packed >> 32)), static_cast<LONG>(static_cast<int32_t>(packed))};
}

// x takes the high half and y the low. The uint32_t casts keep a negative y from spreading its
// sign over x: (1, -1) packs to 0x00000001FFFFFFFF.
uint64_t Pack(POINT p) { return (static_cast<uint64_t>(static_cast<uint32_t>(p.x)) << 32) | static_cast<uint32_t>(p.y); }

InputState& State() {
    // Never freed, so input state stays usable while static destructors run.
    static InputState* state = new InputState;
    return *state;
}

DWORD TimeOr(DWORD time) { return time ? time : UiNow(); }

bool Down(const BYTE* keys, int key) { return (keys[key] & 0x80) != 0; }

// The caller holds the layer lock. Shift and Ctrl come from the async table, so the flags show the
// state at injection.
WPARAM MouseKeys() {
    const InputState& s = State();
    WPARAM flags = 0;
    if (s.buttons[0]) flags |= MK_LBUTTON;
    if (s.buttons[1]) flags |= MK_RBUTTON;
    if (s.buttons[2]) flags |= MK_MBUTTON;
    if (Down(s.async, VK_SHIFT)) flags |= MK_SHIFT;
    if (Down(s.async, VK_CONTROL)) flags |= MK_CONTROL;
    return flags;
}

bool Contains(const Window* w, POINT screen) {
    const POINT origin = ScreenOrigin(w);
    // The right and bottom edges lie outside: a window 10 wide at x = 5 contains 5 to 14.
    return screen.x >= origin.x && screen.y >= origin.y && screen.x < origin.x + (w->rect.right - w->rect.left) &&
           screen.y < origin.y + (w->rect.bottom - w->rect.top);
}

// WM_NCHITTEST of a window on this thread; windows of other threads are
// taken as client area.
LRESULT HitTestOf(HWND hwnd, POINT screen) {
    {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w || w->thread != GetCurrentThreadId()) return HTCLIENT;
    }
    // The coordinates travel as the low 16 bits, so -1 is sent as 0xFFFF and the receiver has to
    // read them as signed.
    return Send(hwnd, WM_NCHITTEST, 0, MAKELPARAM(static_cast<WORD>(screen.x), static_cast<WORD>(screen.y)));
}

// The target inside `hwnd` (which contains the point and is enabled), or
// null when every window there lets the point through.
HWND Descend(HWND hwnd, POINT screen, LRESULT* hit) {
    // Handles are collected, not pointers: the hit tests below run window code without the lock,
    // and that code may destroy a sibling.
    std::vector<HWND> children;
    {
        LayerLock lock = Lock();
        Window* w = Find(hwnd);
        if (!w) return nullptr;
        for (Window* child : w->children) {
            if ((child->style & WS_VISIBLE) && Contains(child, screen)) children.push_back(child->handle);
        }
    }
    // The first child in list order that yields a target wins. Null from Descend moves on to the
    // next sibling, while a disabled child ends the loop, so siblings after it do not get the
    // point.
    for (HWND child : children) {
        bool disabled;
        {
            LayerLock lock = Lock();
            Window* c = Find(child);
            if (!c) continue;
            disabled = (c->style & WS_DISABLED) != 0;
        }
        if (disabled) break;  // a disabled child passes its input to its parent
        if (HWND found = Descend(child, screen, hit)) return found;
    }
    *hit = HitTestOf(hwnd, screen);
    // Null for HTTRANSPARENT makes the caller try the next window under the point.
    return *hit == HTTRANSPARENT ? nullptr : hwnd;
}

HWND TargetAt(POINT screen, LRESULT* hit) {
    std::vector<HWND> tops;
    {
        LayerLock lock = Lock();
        for (Window* top : Desktop()->children) {
            if ((top->style & WS_VISIBLE) && !top->minimized && Contains(top, screen)) tops.push_back(top->handle);
        }
    }
    for (HWND top : tops) {
        if (HWND found = Descend(top, screen, hit)) return found;
    }
    *hit = HTNOWHERE;
    return nullptr;
}

// A message to a window that has gone is dropped. `key` names the exact key, such as VK_LSHIFT,
// where wParam holds the generic one; 0 means there is none.
void PostTo(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD time, std::wstring text = {},
            UINT key = 0) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w) return;
    // The window's own queue is used, so the message reaches its thread whichever thread injects.
    // PostInput takes the queue mutex while the layer lock is held; taking the two in the opposite
    // order elsewhere could deadlock.
    PostInput(*w->queue, InputMsg{MSG{hwnd, message, wParam, lParam, time, State().cursor}, std::move(text), key});
}

LPARAM ClientPoint(HWND hwnd, POINT screen) {
    POINT p = screen;
    ScreenToClient(hwnd, &p);
    return MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y));
}

// The window under the pointer or the capture window, WM_SETCURSOR sent
// before the message.
HWND MouseTarget(POINT screen, UINT message) {
    HWND capture;
    {
        LayerLock lock = Lock();
        capture = State().capture;
        // A capture window that has been destroyed is forgotten here, and the pointer goes back to
        // hit testing.
        if (capture && !Find(capture)) capture = State().capture = nullptr;
    }
    // With a capture window this value stays and no WM_SETCURSOR is sent.
    LRESULT hit = HTCLIENT;
    const HWND target = capture ? capture : TargetAt(screen, &hit);
    if (target && !capture && HitTestOf(target, screen) != HTTRANSPARENT) {
        LayerLock lock = Lock();
        Window* w = Find(target);
        const bool mine = w && w->thread == GetCurrentThreadId();
        // Released before Send because a WM_SETCURSOR handler is likely to call SetCursor, which
        // takes the lock.
        lock.unlock();
        if (mine) Send(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target), MAKELPARAM(static_cast<WORD>(hit), static_cast<WORD>(message)));
    }
    return target;
}

UINT ButtonMessage(UiButton button, bool down, bool doubleClick) {
    // The down, up and double-click messages of a button are consecutive: for the left one 0x201,
    // 0x202 and 0x203.
    const UINT base = button == UiButton::Left ? WM_LBUTTONDOWN : button == UiButton::Right ? WM_RBUTTONDOWN : WM_MBUTTONDOWN;
    if (!down) return base + 1;
    return doubleClick ? base + 2 : base;
}

// The text a key types on a US layout, for injected keys that name none.
std::wstring KeyText(UINT key, bool shift) {
    // Letter keys carry their capital's code, so adding 32 gives the small letter: 65 'A' becomes
    // 97 'a'.
    if (key >= 'A' && key <= 'Z') return std::wstring(1, static_cast<wchar_t>(shift ? key : key + 32));
    if (key >= '0' && key <= '9') {
        // Indexed by the digit: Shift+1 gives '!' and Shift+0 gives ')'.
        const wchar_t shifted[] = L")!@#$%^&*(";
        return std::wstring(1, shift ? shifted[key - '0'] : static_cast<wchar_t>(key));
    }
    if (key >= VK_NUMPAD0 && key <= VK_NUMPAD0 + 9) return std::wstring(1, static_cast<wchar_t>(L'0' + key - VK_NUMPAD0));
    struct Punctuation {
        UINT key;
        wchar_t plain, shifted;
    };
    constexpr Punctuation table[] = {
        {VK_SPACE, L' ', L' '},      {VK_OEM_1, L';', L':'},     {VK_OEM_PLUS, L'=', L'+'},
        {VK_OEM_COMMA, L',', L'<'},  {VK_OEM_MINUS, L'-', L'_'}, {VK_OEM_PERIOD, L'.', L'>'},
        {VK_OEM_2, L'/', L'?'},      {VK_OEM_3, L'`', L'~'},     {VK_OEM_4, L'[', L'{'},
        {VK_OEM_5, L'\\', L'|'},     {VK_OEM_6, L']', L'}'},     {VK_OEM_7, L'\'', L'"'},
        {VK_MULTIPLY, L'*', L'*'},   {VK_ADD, L'+', L'+'},       {VK_SUBTRACT, L'-', L'-'},
        {VK_DECIMAL, L'.', L'.'},    {VK_DIVIDE, L'/', L'/'},
    };
    for (const Punctuation& p : table) {
        if (p.key == key) return std::wstring(1, shift ? p.shifted : p.plain);
    }
    // Keys that type nothing, such as the arrows, give an empty string, for which TranslateMessage
    // posts no character.
    return {};
}

// Left and right forms report their generic key in the message.
UINT GenericKey(UINT key, bool* extended) {
    *extended = false;
    // `extended` becomes bit 24 of lParam, by which a receiver tells right Ctrl and Alt from the
    // left ones. The right Shift does not set it.
    switch (key) {
    case VK_LSHIFT:
    case VK_RSHIFT: return VK_SHIFT;
    case VK_LCONTROL: return VK_CONTROL;
    case VK_RCONTROL: *extended = true; return VK_CONTROL;
    case VK_LMENU: return VK_MENU;
    case VK_RMENU: *extended = true; return VK_MENU;
    case VK_PRIOR: case VK_NEXT: case VK_END: case VK_HOME: case VK_LEFT: case VK_UP: case VK_RIGHT: case VK_DOWN:
    case VK_INSERT: case VK_DELETE: case VK_DIVIDE:
        *extended = true;
        return key;
    default: return key;
    }
}

void SetKey(BYTE* keys, UINT key, bool down) {
    if (down) {
        // A repeated press finds 0x80 already set and leaves the toggle alone.
        if (!(keys[key] & 0x80)) keys[key] ^= 0x01;  // toggles flip on each press
        keys[key] |= 0x80;
    } else {
        keys[key] &= static_cast<BYTE>(~0x80);
    }
}

// Sets a key and, for a left or right form, its generic key from both forms.
void UpdateKeys(BYTE* keys, UINT key, bool down) {
    SetKey(keys, key, down);
    const struct {
        UINT generic, left, right;
    } pairs[] = {{VK_SHIFT, VK_LSHIFT, VK_RSHIFT}, {VK_CONTROL, VK_LCONTROL, VK_RCONTROL}, {VK_MENU, VK_LMENU, VK_RMENU}};
    for (const auto& p : pairs) {
        // The generic key stays down while either side is held: with both Shifts down, releasing
        // the left one leaves VK_SHIFT down.
        if (key == p.left || key == p.right) SetKey(keys, p.generic, Down(keys, static_cast<int>(p.left)) || Down(keys, static_cast<int>(p.right)));
        // A key injected in its generic form counts as the left one.
        if (key == p.generic) SetKey(keys, p.left, down);
    }
}

// Keys go to the focus of the foreground window's thread; when that window
// is gone, to the calling thread's focus or active window.
HWND KeyTarget() {
    LayerLock lock = Lock();
    Window* fg = Find(State().foreground);
    Queue* queue = fg ? fg->queue.get() : &CurrentQueue();
    // Find gives null for an empty handle, so a queue without a focus falls through to the window
    // itself.
    if (Window* focus = Find(queue->focus)) return focus->handle;
    if (fg) return fg->handle;
    Window* active = Find(queue->active);
    return active ? active->handle : nullptr;
}

}  // namespace

void PostInput(Queue& queue, InputMsg input) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        queue.input.push_back(std::move(input));
        queue.arrivals.fetch_add(1, std::memory_order_relaxed);
        wake = queue.waiting;
    }
    // Called after the mutex is released, so the woken thread does not run straight into it.
    if (wake) queue.Wake();
}

void NoteKeyTaken(Queue& queue, const InputMsg& input) {
    const UINT message = input.msg.message;
    // The character messages lie inside the key range but describe no key going down or up.
    if (message < WM_KEYFIRST || message > WM_KEYLAST || message == WM_CHAR || message == WM_SYSCHAR) return;
    const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    // The exact key keeps left and right apart; without one, wParam has to do.
    UpdateKeys(queue.keys, input.key ? input.key : static_cast<UINT>(input.msg.wParam), down);
    if (down) {
        // Kept for TranslateMessage, which gets only the MSG and could not find the text
        // otherwise.
        queue.lastKeyText = input.text;
        queue.lastKey = input.msg.wParam;
    }
}

// Both coordinates sit in one atomic value, so a reader cannot see the x of one move with the y of
// another.
POINT CursorPosition() { return Unpack(g_cursor.load(std::memory_order_relaxed)); }

void NoteForeground(HWND hwnd) {
    LayerLock lock = Lock();
    // Null is ignored and the last foreground window stays on record; KeyTarget copes with one
    // that has since been destroyed.
    if (hwnd) State().foreground = hwnd;
}

}  // namespace qvui

using namespace qvui;

void UiInjectMouseMove(int x, int y, DWORD time) {
    time = TimeOr(time);
    const POINT point{x, y};
    {
        LayerLock lock = Lock();
        InputState& s = State();
        // An unchanged position posts nothing, so a click in place, which also comes through here,
        // adds no WM_MOUSEMOVE.
        if (s.cursorKnown && s.cursor.x == x && s.cursor.y == y) return;
        s.cursor = point;
        s.cursorKnown = true;
        g_cursor.store(Pack(point), std::memory_order_relaxed);
    }
    const HWND target = MouseTarget(point, WM_MOUSEMOVE);
    if (!target) return;
    WPARAM keys;
    {
        LayerLock lock = Lock();
        keys = MouseKeys();
    }
    PostTo(target, WM_MOUSEMOVE, keys, ClientPoint(target, point), time);
}

void UiInjectButton(UiButton button, bool down, int x, int y, DWORD time) {
    time = TimeOr(time);
    // Moving first gives the target its WM_MOUSEMOVE before the press and sets the cursor position
    // that PostTo stamps on the message.
    UiInjectMouseMove(x, y, time);
    const POINT point{x, y};
    // WM_SETCURSOR has to name a message before a double click can be known, so it gets the plain
    // one.
    const UINT plain = ButtonMessage(button, down, false);
    const HWND target = MouseTarget(point, plain);
    bool doubleClick = false;
    HWND activate = nullptr;
    WPARAM keys;
    {
        LayerLock lock = Lock();
        InputState& s = State();
        // Stored before MouseKeys runs: a press includes its own MK_ flag and a release does not.
        s.buttons[static_cast<int>(button)] = down;
        keys = MouseKeys();
        Window* w = Find(target);
        if (down && w) {
            const Click& last = s.lastClick;
            // The same window and button are needed, at most 500 ms and 4 pixels on each axis
            // apart: presses at 1000 and 1500 pair up, at 1000 and 1501 they do not. The unsigned
            // difference stays right when the clock wraps. The window class must also ask for
            // double clicks.
            doubleClick = last.valid && last.hwnd == target && last.button == button &&
                          time - last.time <= kDoubleClickTime &&
                          std::abs(last.point.x - x) <= kDoubleClickDistance &&
                          std::abs(last.point.y - y) <= kDoubleClickDistance && (w->cls->style & CS_DBLCLKS);
            // A double click ends the pair: a third press starts a new one.
            s.lastClick = doubleClick ? Click{} : Click{target, button, time, point, true};
            Window* top = TopLevel(w);
            // Only a window of the calling thread is activated, and only if it is not active
            // already; the call itself waits until the lock is released.
            if (top->thread == GetCurrentThreadId() && top->queue->active != top->handle) activate = top->handle;
        }
    }
    // Tested this late so that the button state is recorded even when the press or release hits no
    // window.
    if (!target) return;
    if (activate) SetActiveWindow(activate);
    PostTo(target, ButtonMessage(button, down, doubleClick), keys, ClientPoint(target, point), time);
}

void UiInjectWheel(int delta, int x, int y, DWORD time) {
    time = TimeOr(time);
    UiInjectMouseMove(x, y, time);
    LRESULT hit;
    HWND target = TargetAt(POINT{x, y}, &hit);
    WPARAM keys;
    {
        LayerLock lock = Lock();
        keys = MouseKeys();
        // The wheel goes to the focus window of the thread under the pointer.
        if (Window* w = Find(target)) {
            // Without a focus there, the window under the pointer keeps the wheel.
            if (Window* focus = Find(w->queue->focus)) target = focus->handle;
        }
    }
    if (!target) return;
    // The position is in screen coordinates here, unlike the client coordinates of the move and
    // button messages. The delta fills the high word as a signed 16-bit value: -120 is sent as
    // 0xFF88.
    PostTo(target, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<WORD>(keys), static_cast<WORD>(static_cast<int16_t>(delta))),
           MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)), time);
}

void UiInjectKey(UINT virtualKey, bool down, const wchar_t* text, UINT scanCode, DWORD time) {
    time = TimeOr(time);
    // Keeps the key inside the 256-entry state tables.
    virtualKey &= 0xFF;
    bool extended;
    const UINT generic = GenericKey(virtualKey, &extended);
    bool wasDown, alt, ctrl;
    std::wstring typed;
    {
        LayerLock lock = Lock();
        InputState& s = State();
        // Read before the update, as it becomes the previous-state bit 30 that marks a repeated
        // press.
        wasDown = Down(s.async, static_cast<int>(virtualKey));
        UpdateKeys(s.async, virtualKey, down);
        // Read after the update, so Alt already counts as up on its own release; that is why the
        // system test below names VK_MENU separately.
        alt = Down(s.async, VK_MENU);
        ctrl = Down(s.async, VK_CONTROL);
        // Text from the caller wins, even when empty; the US layout is used only for null.
        if (down) typed = text ? std::wstring(text) : KeyText(virtualKey, Down(s.async, VK_SHIFT));
    }
    const HWND target = KeyTarget();
    if (!target) return;
    // With Alt down (and no Ctrl, which with Alt is AltGr), and for F10, the
    // system forms; releasing Alt itself is one too.
    const bool system = (alt && !ctrl) || generic == VK_F10 || (generic == VK_MENU && !down && !ctrl);
    const UINT message = system ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
    // Bits 0 to 15 hold the repeat count, 16 to 23 the scan code, and the flags follow. Releasing
    // a plain key with scan code 0x1E and Alt up gives 0xC01E0001.
    LPARAM lParam = 1 | (static_cast<LPARAM>(scanCode & 0xFF) << 16);
    if (extended) lParam |= LPARAM{1} << 24;
    if (alt) lParam |= LPARAM{1} << 29;
    if (wasDown || !down) lParam |= LPARAM{1} << 30;
    if (!down) lParam |= LPARAM{1} << 31;
    PostTo(target, message, generic, lParam, time, typed, virtualKey);
}

void UiInjectChars(const wchar_t* text, DWORD time) {
    if (!text) return;
    time = TimeOr(time);
    const HWND target = KeyTarget();
    if (!target) return;
    // The target is chosen once for the whole string. No key state changes, and the 1 in lParam is
    // a repeat count.
    for (const wchar_t* c = text; *c; ++c) PostTo(target, WM_CHAR, static_cast<WPARAM>(*c) & 0xFFFF, 1, time);
}

void UiInjectText(const wchar_t* text) {
    if (!text) return;
    for (const wchar_t* c = text; *c; ++c) {
        const wchar_t ch = *c;
        // Letters, digits and space are typed as real keys: 'A' becomes Shift down, A down, A up,
        // Shift up. Whatever leaves `key` at 0 goes in as a bare WM_CHAR.
        UINT key = 0;
        bool shift = false;
        if (ch >= L'a' && ch <= L'z') key = static_cast<UINT>(ch - 32);
        if (ch >= L'A' && ch <= L'Z') key = static_cast<UINT>(ch), shift = true;
        if (ch >= L'0' && ch <= L'9') key = static_cast<UINT>(ch);
        if (ch == L' ') key = VK_SPACE;
        if (!key) {
            const wchar_t single[2] = {ch, 0};
            UiInjectChars(single);
            continue;
        }
        const wchar_t single[2] = {ch, 0};
        if (shift) UiInjectKey(VK_LSHIFT, true);
        UiInjectKey(key, true, single);
        UiInjectKey(key, false);
        if (shift) UiInjectKey(VK_LSHIFT, false);
    }
}

SHORT GetKeyState(int key) {
    if (key < 0 || key > 255) return 0;
    // The calling thread's own table, which follows the key messages it has taken and not those
    // still queued.
    const BYTE state = CurrentQueue().keys[key];
    // 0xFF80 makes the result negative while the key is down; with the toggle on as well it is
    // 0xFF81.
    return static_cast<SHORT>(((state & 0x80) ? 0xFF80 : 0) | (state & 1));
}

SHORT GetAsyncKeyState(int key) {
    if (key < 0 || key > 255) return 0;
    LayerLock lock = Lock();
    // Reports the state at injection, ahead of the queues, and gives only the down bit.
    return static_cast<SHORT>((State().async[key] & 0x80) ? 0x8000 : 0);
}

BOOL TranslateMessage(const MSG* msg) {
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
    Queue& queue = CurrentQueue();
    const bool system = msg->message == WM_SYSKEYDOWN;
    std::wstring text;
    const bool ctrl = (queue.keys[VK_CONTROL] & 0x80) != 0;
    const bool alt = (queue.keys[VK_MENU] & 0x80) != 0;
    switch (msg->wParam) {
    case VK_BACK: text = L"\b"; break;
    case VK_TAB: text = L"\t"; break;
    case VK_RETURN: text = L"\r"; break;
    case VK_ESCAPE: text = L"\x1b"; break;
    default:
        // Ctrl+C gives 3. Alt is left out because Ctrl with Alt is AltGr, which types ordinary
        // text.
        if (ctrl && !alt && msg->wParam >= 'A' && msg->wParam <= 'Z') {
            text = std::wstring(1, static_cast<wchar_t>(msg->wParam - 'A' + 1));
        } else if (queue.lastKey == msg->wParam) {
            // The stored text belongs to the key message taken last, so it is used only when the
            // key matches.
            text = queue.lastKeyText;
        }
    }
    if (text.empty()) return FALSE;
    const UINT message = system ? WM_SYSCHAR : WM_CHAR;
    std::lock_guard<std::mutex> guard(queue.mutex);
    for (wchar_t unit : text) {
        // Each unit becomes a message of its own, with the time, position and lParam of the key
        // press.
        queue.posted.push_back(MSG{msg->hwnd, message, static_cast<WPARAM>(unit) & 0xFFFF, msg->lParam, msg->time, msg->pt});
    }
    return TRUE;
}

HWND SetCapture(HWND hwnd) {
    HWND previous;
    {
        LayerLock lock = Lock();
        if (!FindOwn(hwnd, "SetCapture")) return nullptr;
        previous = State().capture;
        State().capture = hwnd;
    }
    // Sent after the lock is released, and only to a window that really loses the capture: setting
    // the same one again sends nothing.
    if (previous && previous != hwnd && IsWindow(previous)) {
        Send(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
    }
    return previous;
}

BOOL ReleaseCapture() {
    HWND previous;
    {
        LayerLock lock = Lock();
        previous = State().capture;
        Window* w = Find(previous);
        // Having nothing to release is a success too, and a capture held by another thread's
        // window is left alone.
        if (!w || w->thread != GetCurrentThreadId()) return TRUE;
        // Cleared before the message goes out, so a handler that calls GetCapture already sees
        // none.
        State().capture = nullptr;
    }
    Send(previous, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    LayerLock lock = Lock();
    Window* w = Find(State().capture);
    // A capture held by another thread reads as null.
    return w && w->thread == GetCurrentThreadId() ? w->handle : nullptr;
}

BOOL GetCursorPos(POINT* point) {
    if (!point) return FALSE;
    *point = CursorPosition();
    return TRUE;
}

HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR previous;
    {
        LayerLock lock = Lock();
        previous = State().shape;
        State().shape = cursor;
    }
    // The backend hears of real changes only, and outside the lock. The shift undoes the one in
    // LoadCursorW and gives back the cursor id.
    if (previous != cursor) GetBackend().SetCursorShape(reinterpret_cast<uintptr_t>(cursor) >> 4);
    return previous;
}

HCURSOR GetCursor() {
    LayerLock lock = Lock();
    return State().shape;
}

UINT GetDoubleClickTime() { return kDoubleClickTime; }

HWND WindowFromPoint(POINT point) {
    LRESULT hit;
    return TargetAt(point, &hit);
}

HCURSOR LoadCursorW(HINSTANCE module, LPCWSTR name) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(name);
    // A name that is a real string fails here as well, since its address matches none of the ids.
    if (module || (id != 32512 && id != 32513 && id != 32514 && id != 32649)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The system cursors are values of their own, below every object handle.
    return reinterpret_cast<HCURSOR>(id << 4);
}

// The cast is enough because the pointer is compared as an integer id and its characters are not
// read.
HCURSOR LoadCursorA(HINSTANCE module, LPCSTR name) { return LoadCursorW(module, reinterpret_cast<LPCWSTR>(name)); }

BOOL InitCommonControls() { return TRUE; }
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }
