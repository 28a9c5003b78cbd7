// Menus as data, the system menu of a window, and its pop-up list, run
// modally inside DefWindowProcW.

#include "Platform/WinCompat/ui/Controls.h"
#include "Platform/WinCompat/ui/Internal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvui {
namespace {

// One row of a menu. `text` may hold a tab, which parts the label from the shortcut drawn at the
// right edge; `id` becomes the WM_SYSCOMMAND parameter when the row is chosen.
struct MenuItem {
    UINT flags;
    UINT_PTR id;
    std::wstring text;
};

// Both maps are read and changed under the layer lock. `menus` is keyed by the handle's numeric
// value, and `systemMenus` holds a window's menu from its first GetSystemMenu until that is
// reverted or destroyed.
struct MenuTable {
    std::map<uintptr_t, std::vector<MenuItem>> menus;
    std::map<HWND, HMENU> systemMenus;
    uintptr_t next = 1;
};

// The table is allocated once and not deleted, so it can still be used while static objects are
// destroyed at exit.
MenuTable& Menus() {
    static MenuTable* table = new MenuTable;
    return *table;
}

// Layer lock held. The pointer leads into the map: adding other menus leaves it valid, erasing
// this one does not.
std::vector<MenuItem>* FindMenu(HMENU menu) {
    auto it = Menus().menus.find(reinterpret_cast<uintptr_t>(menu));
    return it == Menus().menus.end() ? nullptr : &it->second;
}

HMENU NewMenu() {
    // Menu handles are a range of their own, apart from windows and objects.
    const uintptr_t value = (0x40000000u + Menus().next++) << 4;
    // Enters an empty list, so that FindMenu can tell a menu without items from an unknown handle.
    Menus().menus[value];
    return reinterpret_cast<HMENU>(value);
}

// The pop-up list while it runs.
struct ListView {
    // A copy taken when the list opens, so changing or destroying the menu meanwhile does not
    // touch the rows on show.
    std::vector<MenuItem> items;
    int selected = -1;
};

// Painting, hit testing and the window's height all take row sizes from these two, which keeps the
// drawn rows and the clickable ones the same.
constexpr int kItemHeight = 20;
constexpr int kSeparatorHeight = 8;

// Top of a row, below a 2-pixel border; an index equal to the item count gives the bottom of the
// last row. For Minimize, separator, Close the tops are 2, 22 and 30, and the end is 50.
int ItemTop(const ListView& view, int index) {
    int y = 2;
    for (int i = 0; i < index; ++i) y += (view.items[static_cast<size_t>(i)].flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
    return y;
}

// The row under `y` if it can be chosen, else -1. With the rows above, y = 25 falls in the
// separator and gives -1, while y = 30 gives 2.
int ItemAt(const ListView& view, int y) {
    for (size_t i = 0; i < view.items.size(); ++i) {
        const int top = ItemTop(view, static_cast<int>(i));
        const int height = (view.items[i].flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
        if (y >= top && y < top + height) return (view.items[i].flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)) ? -1 : static_cast<int>(i);
    }
    return -1;
}

LRESULT ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* view = reinterpret_cast<ListView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // `view` is null until RunSystemMenu stores it after creation, so messages sent while the
    // window is being created take the default path.
    if (message != WM_PAINT || !view) return DefWindowProcW(hwnd, message, wParam, lParam);
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT r = ClientArea(hwnd);
    FillRect(hdc, &r, GetSysColorBrush(4));  // the menu colour
    FrameRect(hdc, &r, GetSysColorBrush(COLOR_BTNSHADOW));
    SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(hdc, TRANSPARENT);
    for (size_t i = 0; i < view->items.size(); ++i) {
        const MenuItem& item = view->items[i];
        const int top = ItemTop(*view, static_cast<int>(i));
        if (item.flags & MF_SEPARATOR) {
            RECT line{4, top + kSeparatorHeight / 2, r.right - 4, top + kSeparatorHeight / 2 + 1};
            FillRect(hdc, &line, GetSysColorBrush(COLOR_BTNSHADOW));
            continue;
        }
        RECT row{2, top, r.right - 2, top + kItemHeight};
        const bool selected = static_cast<int>(i) == view->selected;
        if (selected) FillRect(hdc, &row, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(hdc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : (item.flags & MF_GRAYED) ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT));
        const size_t tab = item.text.find(L'\t');
        RECT label{row.left + 20, row.top, row.right - 10, row.bottom};
        DrawTextW(hdc, item.text.substr(0, tab).c_str(), -1, &label, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        if (tab != std::wstring::npos) {
            // DT_NOPREFIX draws an ampersand in the shortcut as it is, while in the label it marks
            // the mnemonic.
            DrawTextW(hdc, item.text.substr(tab + 1).c_str(), -1, &label, DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_NOPREFIX);
        }
    }
    EndPaint(hwnd, &ps);
    return 0;
}

// Steps to the next row that can be chosen, wrapping at both ends; if there is none, the selection
// stays. An empty list never enters the loop, so nothing is divided by zero.
void Move(ListView& view, int direction) {
    const int count = static_cast<int>(view.items.size());
    for (int step = 1; step <= count; ++step) {
        // With nothing selected, down starts before row 0 and up starts at row 0, which wraps to
        // the last. Adding `count * 2` keeps the dividend from going negative. From row 0 of 3
        // with a separator at 1, down tries 1, then (0 + 2 + 6) % 3 = 2.
        const int i = ((view.selected < 0 ? (direction > 0 ? -1 : 0) : view.selected) + direction * step + count * 2) % count;
        if (!(view.items[static_cast<size_t>(i)].flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED))) {
            view.selected = i;
            return;
        }
    }
}

// The list of the menu that runs on this thread (null: none).
thread_local HWND t_openList = nullptr;

}  // namespace

// Runs until a choice, a dismissal, a quit or the loss of the list window. The layer lock is held
// only while the items are copied, since the loop below dispatches to window procedures.
void RunSystemMenu(HWND hwnd) {
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    auto view = std::make_unique<ListView>();
    {
        LayerLock lock = Lock();
        if (std::vector<MenuItem>* items = FindMenu(menu)) view->items = *items;
    }
    if (view->items.empty()) return;
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.style = CS_SAVEBITS | CS_DBLCLKS;
        wc.lpfnWndProc = &ListProc;
        wc.lpszClassName = L"#32768";
        wc.style |= CS_GLOBALCLASS;
        return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
    HDC measure = CreateCompatibleDC(nullptr);
    SelectObject(measure, GetStockObject(DEFAULT_GUI_FONT));
    int width = 120;
    for (const MenuItem& item : view->items) {
        RECT r{0, 0, 0, 0};
        std::wstring text = item.text;
        // The tab counts as one space, so label and shortcut are measured as one line.
        std::replace(text.begin(), text.end(), L'\t', L' ');
        DrawTextW(measure, text.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE);
        // The insets in ListProc take 34 of the 60 extra pixels, the rest parts label and
        // shortcut. A text 100 wide gives a 160-wide list with 126 for the text.
        width = std::max(width, static_cast<int>(r.right) + 60);
    }
    DeleteDC(measure);
    const int height = ItemTop(*view, static_cast<int>(view->items.size())) + 2;
    POINT corner{0, 0};
    ClientToScreen(hwnd, &corner);
    const HWND list = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"#32768", nullptr, WS_POPUP, corner.x, corner.y,
                                      width, height, hwnd, nullptr, nullptr, nullptr);
    if (!list) return;
    // Stored before the list is shown, so its first paint finds the rows. The window only borrows
    // `view`, which must outlive it.
    SetWindowLongPtrW(list, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view.get()));
    ShowWindow(list, SW_SHOWNA);
    UpdateWindow(list);
    // With the capture, presses outside the list also arrive as its messages, and that is how they
    // close it below.
    SetCapture(list);
    // The outer value is put back at the end, so EndMenu reaches the innermost menu when one opens
    // inside another's loop.
    const HWND outer = std::exchange(t_openList, list);
    Send(hwnd, WM_ENTERMENULOOP, TRUE, 0);
    UINT_PTR chosen = 0;
    bool done = false;
    int pressed = -1;
    // The menu's own loop: its keys never reach the application's
    // pre-translation.
    while (!done && IsWindow(list)) {
        MSG msg;
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            // GetMessageW has consumed the quit message; posting it again lets the loop outside
            // this one end too.
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        const UINT m = msg.message;
        if (m == WM_KEYDOWN || m == WM_SYSKEYDOWN) {
            switch (msg.wParam) {
            case VK_UP: Move(*view, -1); InvalidateRect(list, nullptr, FALSE); break;
            case VK_DOWN: Move(*view, 1); InvalidateRect(list, nullptr, FALSE); break;
            case VK_RETURN:
                // Enter with no row selected closes the list and leaves `chosen` at 0, so no
                // command is posted.
                if (view->selected >= 0) chosen = view->items[static_cast<size_t>(view->selected)].id;
                done = true;
                break;
            case VK_ESCAPE: done = true; break;
            default: break;
            }
            continue;
        }
        if ((m >= WM_KEYFIRST && m <= WM_KEYLAST)) continue;  // characters and releases are the menu's
        if (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST && msg.hwnd == list) {
            const POINT p{GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)};
            const RECT r = ClientArea(list);
            const bool inside = PtInRect(&r, p);
            if (m == WM_MOUSEMOVE && inside) {
                const int at = ItemAt(*view, p.y);
                if (at >= 0 && at != view->selected) {
                    view->selected = at;
                    InvalidateRect(list, nullptr, FALSE);
                }
            } else if (m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN) {
                if (!inside) done = true;
                pressed = inside ? ItemAt(*view, p.y) : -1;
            } else if ((m == WM_LBUTTONUP || m == WM_RBUTTONUP) && inside) {
                const int at = ItemAt(*view, p.y);
                // Press and release must meet on the same row. `pressed` starts at -1, so the
                // release of a click that opened the menu chooses nothing.
                if (at >= 0 && at == pressed) {
                    chosen = view->items[static_cast<size_t>(at)].id;
                    done = true;
                }
            }
            continue;
        }
        // Paints, timers and messages for other windows still run while the menu is open.
        DispatchMessageW(&msg);
    }
    // Restored before the list goes, so an EndMenu called from messages sent during the teardown
    // no longer finds this list.
    t_openList = outer;
    ReleaseCapture();
    DestroyWindow(list);
    Send(hwnd, WM_EXITMENULOOP, TRUE, 0);
    // Posted rather than sent: the command is handled after the menu has been taken down and
    // WM_EXITMENULOOP answered.
    if (chosen) PostMessageW(hwnd, WM_SYSCOMMAND, chosen, 0);
}

}  // namespace qvui

using namespace qvui;

BOOL EndMenu() {
    // The menu's loop ends once its list is gone.
    if (!t_openList || !IsWindow(t_openList)) return FALSE;
    // `t_openList` is left for RunSystemMenu to restore; until then the IsWindow test makes a
    // second call return FALSE.
    ReleaseCapture();
    DestroyWindow(t_openList);
    return TRUE;
}

HMENU CreatePopupMenu() {
    LayerLock lock = Lock();
    return NewMenu();
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    LayerLock lock = Lock();
    std::vector<MenuItem>* items = FindMenu(menu);
    if (!items) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The text is copied, so the caller may free its buffer; a separator or a null text gets an
    // empty string.
    items->push_back(MenuItem{flags, id, (flags & MF_SEPARATOR) || !text ? std::wstring() : std::wstring(text)});
    return TRUE;
}

int GetMenuItemCount(HMENU menu) {
    LayerLock lock = Lock();
    std::vector<MenuItem>* items = FindMenu(menu);
    return items ? static_cast<int>(items->size()) : -1;
}

BOOL IsMenu(HMENU menu) {
    LayerLock lock = Lock();
    return FindMenu(menu) ? TRUE : FALSE;
}

BOOL DestroyMenu(HMENU menu) {
    LayerLock lock = Lock();
    if (!Menus().menus.erase(reinterpret_cast<uintptr_t>(menu))) return FALSE;
    // Also drops the window's link to this menu, so GetSystemMenu builds a new one instead of
    // returning a dead handle.
    for (auto it = Menus().systemMenus.begin(); it != Menus().systemMenus.end();) {
        it = it->second == menu ? Menus().systemMenus.erase(it) : std::next(it);
    }
    return TRUE;
}

// Built at the first request from the style at that moment; a later change of WS_MINIMIZEBOX shows
// only after a revert. Reverting discards the menu, makes its old handle unknown and returns null,
// and the next plain call builds it afresh.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto it = Menus().systemMenus.find(hwnd);
    if (revert) {
        if (it != Menus().systemMenus.end()) {
            Menus().menus.erase(reinterpret_cast<uintptr_t>(it->second));
            Menus().systemMenus.erase(it);
        }
        return nullptr;
    }
    if (it != Menus().systemMenus.end()) return it->second;
    const HMENU menu = NewMenu();
    std::vector<MenuItem>& items = Menus().menus[reinterpret_cast<uintptr_t>(menu)];
    if (w->style & WS_MINIMIZEBOX) {
        items.push_back(MenuItem{MF_STRING, SC_MINIMIZE, L"Mi&nimize"});
        items.push_back(MenuItem{MF_SEPARATOR, 0, {}});
    }
    items.push_back(MenuItem{MF_STRING, SC_CLOSE, L"&Close\tAlt+F4"});
    Menus().systemMenus[hwnd] = menu;
    return menu;
}
