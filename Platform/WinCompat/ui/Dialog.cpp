// The dialog manager: dialogs from templates, the dialog class's procedure
// and the dialog keys.

#include "Platform/WinCompat/ui/Controls.h"
#include "Platform/WinCompat/ui/DialogTemplate.h"
#include "Platform/WinCompat/ui/Internal.h"
#include "Platform/WinCompat/ui/UiResources.h"

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

namespace qvui {

// Turns a parsed template into a dialog window with controls, then steers its messages and keys.
// Both CreateDialog functions meet in CreateFromTemplate, which makes the window, records its
// state, stores the caller's procedure, makes the controls and sends WM_INITDIALOG. DefDlgProcW
// offers a message to that procedure first and handles what it leaves; IsDialogMessageW turns keys
// into focus moves and commands. EndDialog only marks the record and hides the window, and
// UiDialogEnded reads the mark. The records sit in one map guarded by the layer lock until
// WM_NCDESTROY removes them.
bool ResourceRoom(const void* data, size_t* room);

namespace {

struct DialogInfo {
    HFONT font = nullptr;
    bool ownFont = false;
    // Fixed at creation from the template's font; MapDialogRect uses them later, so its results
    // line up with the controls.
    SIZE baseUnits{};
    // Zero means DM_SETDEFID has set none, and DM_GETDEFID then looks for a default button.
    int defaultId = 0;
    // The control that had the focus when the dialog was deactivated. It may have been destroyed
    // since, so it is checked before use.
    HWND savedFocus = nullptr;
    bool ended = false;
    INT_PTR result = 0;
};

std::map<HWND, DialogInfo>& Dialogs() {
    static auto* dialogs = new std::map<HWND, DialogInfo>;
    return *dialogs;
}

// Call with the layer lock held and drop the pointer before releasing it: WM_NCDESTROY erases the
// record. Null means the window has no record.
DialogInfo* Info(HWND hwnd) {
    const auto it = Dialogs().find(hwnd);
    return it == Dialogs().end() ? nullptr : &it->second;
}

const wchar_t* ClassForOrdinal(WORD ordinal) {
    switch (ordinal) {
    case 0x80: return L"Button";
    case 0x81: return L"Edit";
    case 0x82: return L"Static";
    case 0x83: return L"ListBox";
    case 0x84: return L"ScrollBar";
    case 0x85: return L"ComboBox";
    default: return nullptr;
    }
}

// Rounds to the nearest whole number, halves away from zero; the sign test is needed because
// integer division cuts towards zero. Scale(50, 7, 4) is 352 / 4 = 88 and Scale(-50, 7, 4) is -88.
int Scale(int value, int unit, int per) { return (value * unit + (value >= 0 ? per / 2 : -per / 2)) / per; }

// A snapshot in sibling order, which is also the order of tabbing and mnemonics. Callers send
// messages while they loop over it, so following live sibling links there could go astray.
std::vector<HWND> Children(HWND dialog) {
    std::vector<HWND> children;
    for (HWND h = GetWindow(dialog, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) children.push_back(h);
    return children;
}

// A control's own visibility counts: the dialog itself may not be shown yet.
bool CanTakeFocus(HWND hwnd) {
    return (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VISIBLE) && IsWindowEnabled(hwnd);
}

// Focus to a control, selecting all of an edit that asks for it.
void FocusControl(HWND control) {
    SetFocus(control);
    if (SendMessageW(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageW(control, 0x00B1 /* EM_SETSEL */, 0, -1);
}

// Finds the letter after the first single ampersand, in lower case, or 0 if there is none. A
// doubled ampersand is a literal one and is skipped, so "Save && &Exit" gives 'e'. Only the first
// 255 characters are searched.
wchar_t Mnemonic(HWND control) {
    wchar_t text[256];
    const int length = GetWindowTextW(control, text, 256);
    for (int i = 0; i + 1 < length; ++i) {
        if (text[i] == L'&') {
            if (text[i + 1] == L'&') {
                ++i;
                continue;
            }
            return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(text[i + 1])));
        }
    }
    return 0;
}

// Relies on the WM_CTLCOLOR messages having consecutive numbers.
bool IsCtlColor(UINT message) { return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC; }

bool IsPushButton(LRESULT code) { return (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0; }

// Sends what a click on the control would send. If no control has the id, the command still goes
// out with a null handle, so Escape works in a dialog without a Cancel button.
void SendCommand(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

// Alt+letter or a plain letter: the control whose text has that mnemonic.
bool ActivateMnemonic(HWND dialog, wchar_t letter) {
    letter = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(letter)));
    const std::vector<HWND> children = Children(dialog);
    for (size_t i = 0; i < children.size(); ++i) {
        HWND control = children[i];
        // The first usable match in sibling order wins; later controls with the same letter are
        // not reached.
        if (!CanTakeFocus(control) || Mnemonic(control) != letter) continue;
        const LRESULT code = SendMessageW(control, WM_GETDLGCODE, 0, 0);
        if (code & DLGC_STATIC) {
            // A label passes the focus to the control after it.
            for (size_t k = i + 1; k < children.size(); ++k) {
                // Anything that is not a usable tab stop is passed over, such as a second label.
                // If nothing follows, the focus stays put but the key still counts as used.
                if (CanTakeFocus(children[k]) && (GetWindowLongPtrW(children[k], GWL_STYLE) & WS_TABSTOP)) {
                    FocusControl(children[k]);
                    break;
                }
            }
        } else if (code & DLGC_BUTTON) {
            // The focus moves first, so the click handler finds it on the button.
            SetFocus(control);
            SendMessageW(control, BM_CLICK, 0, 0);
        } else {
            FocusControl(control);
        }
        return true;
    }
    return false;
}

int DefaultId(HWND dialog) {
    const LRESULT answer = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    // The high word tells a real answer from a plain zero. Without one, Enter falls back to IDOK.
    // The question goes through the window, so the dialog's own procedure may answer it.
    return HIWORD(static_cast<uintptr_t>(answer)) == DC_HASDEFID ? LOWORD(static_cast<uintptr_t>(answer)) : IDOK;
}

HFONT MakeFont(const DialogTemplate& t) {
    if (!t.hasFont) return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    // Points to pixels at 96 per inch, where adding 36 rounds to the nearest: 8 points give 804 /
    // 72 = 11. The negative sign asks for character height rather than cell height.
    const int height = -(t.pointSize * 96 + 36) / 72;
    return CreateFontW(height, 0, 0, 0, t.weight ? t.weight : FW_NORMAL, t.italic, 0, 0, t.charset, 0, 0, 0, 0,
                       t.face.c_str());
}

// A control's creation data as WM_CREATE hands it over: a 16-bit count of
// the data's bytes, then the data; nothing when the item has none.
std::vector<unsigned char> CreationParams(const TemplateItem& item) {
    if (item.creationData.empty()) return {};
    const size_t size = item.creationData.size();
    // The count goes low byte first: 300 bytes start with 0x2C 0x01.
    std::vector<unsigned char> params{static_cast<unsigned char>(size & 0xFF), static_cast<unsigned char>(size >> 8)};
    params.insert(params.end(), item.creationData.begin(), item.creationData.end());
    return params;
}

HWND CreateFromTemplate(HINSTANCE instance, const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param) {
    HFONT font = MakeFont(t);
    const SIZE units = UiDialogBaseUnits(font);
    // Horizontal template units are quarters of the base width and vertical ones eighths of the
    // base height. With a base width of 6, 50 units are 302 / 4 = 75 pixels.
    const auto px = [&](int x) { return Scale(x, units.cx, 4); };
    const auto py = [&](int y) { return Scale(y, units.cy, 8); };
    int width = px(t.cx);
    int height = py(t.cy);
    int x = px(t.x);
    int y = py(t.y);
    // Held back so that the dialog is not seen half built; it is shown at the end, after
    // WM_INITDIALOG.
    const DWORD style = t.style & ~WS_VISIBLE;
    // Only a dialog that is not a child is placed against its owner's window or, without one, the
    // work area. A child keeps its position relative to the parent.
    if (!(style & WS_CHILD)) {
        RECT area{};
        HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
        if (owner) {
            GetWindowRect(owner, &area);
        } else {
            SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
        }
        if (t.style & DS_CENTER) {
            // An area from 100 to 900 and a width of 300 give 100 + 500 / 2 = 350.
            x = area.left + (area.right - area.left - width) / 2;
            y = area.top + (area.bottom - area.top - height) / 2;
        } else {
            x += area.left;
            y += area.top;
        }
    }
    LPCWSTR className = WC_DIALOG_ATOM();
    if (t.className.present) className = t.className.numeric ? MAKEINTATOM(t.className.id) : t.className.text.c_str();
    const HWND dialog = CreateWindowExW(t.exStyle, className, t.title.c_str(), style, x, y, width, height, parent,
                                        nullptr, instance, reinterpret_cast<LPVOID>(param));
    if (!dialog) {
        // No record exists yet that would free the font later, so it is freed here; the stock font
        // is left alone.
        if (t.hasFont) DeleteObject(font);
        return nullptr;
    }
    {
        LayerLock lock = Lock();
        DialogInfo& info = Dialogs()[dialog];
        // The map may still hold a record under a reused handle value, so the fields are reset
        // before they are filled.
        info = DialogInfo{};
        info.font = font;
        info.ownFont = t.hasFont;
        info.baseUnits = units;
    }
    // Stored only after the window exists, so the procedure sees nothing of the messages sent
    // during creation, WM_CREATE among them. From here on it sees every message DefDlgProcW gets.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    for (const TemplateItem& item : t.items) {
        LPCWSTR itemClass = item.className.numeric ? ClassForOrdinal(item.className.id) : item.className.text.c_str();
        LPCWSTR title = nullptr;
        if (item.title.present) title = item.title.numeric ? MAKEINTRESOURCEW(item.title.id) : item.title.text.c_str();
        // This buffer lasts for one pass of the loop, so a control must copy what it wants to
        // keep.
        std::vector<unsigned char> created = CreationParams(item);
        const HWND control =
            itemClass ? CreateWindowExW(item.exStyle | WS_EX_NOPARENTNOTIFY, itemClass, title, item.style, px(item.x),
                                        py(item.y), px(item.cx), py(item.cy), dialog,
                                        reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)), instance,
                                        created.empty() ? nullptr : created.data())
                      : nullptr;
        if (!control) {
            Log("CreateDialog: control %u of class %ls could not be made", item.id,
                itemClass ? (IS_INTRESOURCE(itemClass) ? L"(number)" : itemClass) : L"(unknown)");
            // One control that cannot be made fails the whole dialog. Destroying it also takes
            // down the controls made so far, and WM_NCDESTROY clears the record.
            DestroyWindow(dialog);
            return nullptr;
        }
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    // A nonzero answer asks for the default focus; zero means the procedure has placed it itself.
    // The procedure may also have destroyed the dialog, hence the IsWindow tests from here on.
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && IsWindow(dialog)) {
        // The first tab stop still enabled and visible after the procedure ran.
        first = GetNextDlgTabItem(dialog, nullptr, FALSE);
        if (first) FocusControl(first);
    }
    if (IsWindow(dialog) && (t.style & WS_VISIBLE)) ShowWindow(dialog, SW_SHOW);
    return IsWindow(dialog) ? dialog : nullptr;
}

}  // namespace
}  // namespace qvui

using namespace qvui;

HWND CreateDialogIndirectParamW(HINSTANCE instance, const DLGTEMPLATE* dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM param) {
    if (!dialogTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t room = 0;
    if (!ResourceRoom(dialogTemplate, &room)) room = SIZE_MAX / 2;  // built by the caller: read as it stands
    const std::optional<DialogTemplate> t = ReadDialogTemplate(dialogTemplate, room);
    if (!t) {
        Log("CreateDialog: the template is damaged");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateFromTemplate(instance, *t, parent, proc, param);
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
    HRSRC resource = FindResourceW(instance, name, RT_DIALOG);
    if (!resource) return nullptr;
    const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(instance, resource)));
    // The resource's size goes along as the limit for reading the template.
    const std::optional<DialogTemplate> t = ReadDialogTemplate(data, SizeofResource(instance, resource));
    if (!t) {
        Log("CreateDialog: the template is damaged");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateFromTemplate(instance, *t, parent, proc, param);
}

LRESULT DefDlgProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hwnd, DWLP_DLGPROC));
    if (proc) {
        // Cleared first, so a procedure that returns TRUE without setting a result answers 0.
        // Messages sent to the dialog meanwhile use the same slot, so a procedure should set its
        // result last, just before it returns.
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
        const INT_PTR handled = proc(hwnd, message, wParam, lParam);
        if (handled) {
            // These answer with the procedure's own result.
            if (message == WM_INITDIALOG || message == WM_QUERYDRAGICON || IsCtlColor(message)) return handled;
            // The procedure may have destroyed the window, and then there is no slot left to read.
            return IsWindow(hwnd) ? GetWindowLongPtrW(hwnd, DWLP_MSGRESULT) : 0;
        }
        if (!IsWindow(hwnd)) return 0;
    }
    switch (message) {
    case WM_INITDIALOG: return 0;
    case DM_GETDEFID: {
        int id = 0;
        {
            // The lock covers only the look at the record and is released before messages go to
            // the children, whose procedures may run arbitrary code.
            LayerLock lock = Lock();
            if (DialogInfo* info = Info(hwnd)) id = info->defaultId;
        }
        if (!id) {
            for (HWND child : Children(hwnd)) {
                if (SendMessageW(child, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) {
                    id = GetDlgCtrlID(child);
                    break;
                }
            }
        }
        return id ? static_cast<LRESULT>(MAKELONG(static_cast<WORD>(id), DC_HASDEFID)) : 0;
    }
    case DM_SETDEFID: {
        // Asked before the new id is stored, since the answer comes from the same field.
        const int previous = DefaultId(hwnd);
        {
            LayerLock lock = Lock();
            if (DialogInfo* info = Info(hwnd)) info->defaultId = static_cast<int>(wParam);
        }
        if (HWND old = GetDlgItem(hwnd, previous)) {
            // The old button gives up the default look only if it has it, and the new one takes it
            // only if it is a plain push button. Controls of other kinds keep their style.
            if (SendMessageW(old, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) SendMessageW(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        }
        if (HWND now = GetDlgItem(hwnd, static_cast<int>(wParam))) {
            if (SendMessageW(now, WM_GETDLGCODE, 0, 0) & DLGC_UNDEFPUSHBUTTON) SendMessageW(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        }
        return TRUE;
    }
    case WM_CLOSE: {
        // A disabled Cancel button means the dialog cannot be cancelled now.
        HWND cancel = GetDlgItem(hwnd, IDCANCEL);
        if (cancel && !IsWindowEnabled(cancel)) {
            MessageBeep(0);
            return 0;
        }
        // Closing is treated as Cancel: the command is posted, so it runs after WM_CLOSE has
        // returned, and nothing is destroyed here.
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            LayerLock lock = Lock();
            // Remembered only while the focus is inside this dialog, so a window elsewhere does
            // not replace the saved control.
            if (DialogInfo* info = Info(hwnd); info && focus && IsChild(hwnd, focus)) info->savedFocus = focus;
            return 0;
        }
        [[fallthrough]];
    case WM_SETFOCUS: {
        HWND saved = nullptr;
        {
            LayerLock lock = Lock();
            if (DialogInfo* info = Info(hwnd)) saved = info->savedFocus;
        }
        // A saved control that is gone, hidden or disabled gives way to the first tab stop.
        if (!saved || !IsWindow(saved) || !CanTakeFocus(saved)) saved = GetNextDlgTabItem(hwnd, nullptr, FALSE);
        if (saved) {
            SetFocus(saved);
        } else if (message == WM_ACTIVATE) {
            return DefWindowProcW(hwnd, message, wParam, lParam);
        }
        return 0;
    }
    case WM_KILLFOCUS: return 0;
    case WM_NEXTDLGCTL: {
        // With lParam set, wParam is the control's handle; otherwise wParam is the direction,
        // nonzero meaning backwards.
        HWND target = lParam ? reinterpret_cast<HWND>(wParam) : GetNextDlgTabItem(hwnd, GetFocus(), wParam != 0);
        if (target) FocusControl(target);
        return 0;
    }
    case WM_SETFONT: {
        LayerLock lock = Lock();
        if (DialogInfo* info = Info(hwnd)) info->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    }
    case WM_GETFONT: {
        LayerLock lock = Lock();
        DialogInfo* info = Info(hwnd);
        return info ? reinterpret_cast<LRESULT>(info->font) : 0;
    }
    case WM_NCDESTROY: {
        HFONT font = nullptr;
        {
            LayerLock lock = Lock();
            if (DialogInfo* info = Info(hwnd)) {
                if (info->ownFont) font = info->font;
                // This invalidates info, so what is needed from it has been copied out above.
                Dialogs().erase(hwnd);
            }
        }
        if (font) DeleteObject(font);
        return 0;
    }
    default:
        // Zero makes ParentColours choose its own brush.
        if (IsCtlColor(message)) return 0;  // the control's own colours
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// TRUE means the message belonged to the dialog and has been fully dealt with, dispatch included,
// so the caller must not dispatch it again.
BOOL IsDialogMessageW(HWND dialog, MSG* msg) {
    if (!msg || !dialog || (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd))) return FALSE;
    HWND focus = GetFocus();
    // With the focus outside the dialog, the window the message was sent to stands in for it.
    if (!focus || (focus != dialog && !IsChild(dialog, focus))) focus = msg->hwnd;
    switch (msg->message) {
    case WM_KEYDOWN: {
        // The message goes along with the question, so a control can decide key by key what it
        // wants to keep.
        const LRESULT code = SendMessageW(focus, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
        if (code & DLGC_WANTALLKEYS) break;
        if (msg->wParam == VK_TAB && !(code & DLGC_WANTTAB)) {
            // A negative key state means Shift is down, which turns the direction round.
            if (HWND next = GetNextDlgTabItem(dialog, focus, GetKeyState(VK_SHIFT) < 0)) FocusControl(next);
            return TRUE;
        }
        if (msg->wParam == VK_RETURN) {
            // Enter presses the focused push button if there is one, otherwise the dialog's
            // default. A disabled button only beeps; an id without a control still sends its
            // command.
            const int id = IsPushButton(code) && focus != dialog ? GetDlgCtrlID(focus) : DefaultId(dialog);
            HWND button = GetDlgItem(dialog, id);
            if (button && !IsWindowEnabled(button)) {
                MessageBeep(0);
            } else {
                SendCommand(dialog, id);
            }
            return TRUE;
        }
        if (msg->wParam == VK_ESCAPE) {
            SendCommand(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    }
    case WM_CHAR: {
        const LRESULT code = SendMessageW(focus, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
        if (code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS)) break;
        if (msg->wParam == L'\t' || msg->wParam == L'\r' || msg->wParam == 27) return TRUE;  // done at the key press
        // Plain letters act as mnemonics only when the focused control does not want characters.
        // Space is left out, so it still reaches the control.
        if (msg->wParam > L' ' && ActivateMnemonic(dialog, static_cast<wchar_t>(msg->wParam))) return TRUE;
        break;
    }
    case WM_SYSCHAR:
        // Unlike a plain letter, this does not ask the focused control, so Alt+letter works from
        // within an edit too. Without a match the message is dispatched as usual.
        if (ActivateMnemonic(dialog, static_cast<wchar_t>(msg->wParam))) return TRUE;
        break;
    default: break;
    }
    TranslateMessage(msg);
    DispatchMessageW(msg);
    return TRUE;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
    {
        LayerLock lock = Lock();
        DialogInfo* info = Info(dialog);
        if (!info) return FALSE;
        // Marked before the window is hidden, so code that runs during ShowWindow already sees the
        // dialog as ended. The window itself lives on until it is destroyed, and a second call
        // replaces the result.
        info->ended = true;
        info->result = result;
    }
    ShowWindow(dialog, SW_HIDE);
    return TRUE;
}

// False for a dialog still running and for a window without a record; the result pointer may be
// null.
bool UiDialogEnded(HWND dialog, INT_PTR* result) {
    LayerLock lock = Lock();
    DialogInfo* info = Info(dialog);
    if (!info || !info->ended) return false;
    if (result) *result = info->result;
    return true;
}

HWND GetDlgItem(HWND dialog, int id) {
    // Looks at direct children only; if an id is used twice, the first in sibling order is
    // returned.
    for (HWND child : Children(dialog)) {
        if (GetDlgCtrlID(child) == id) return child;
    }
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) { return static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_ID)); }

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> stops;
    for (HWND child : Children(dialog)) {
        if ((GetWindowLongPtrW(child, GWL_STYLE) & WS_TABSTOP) && CanTakeFocus(child)) stops.push_back(child);
    }
    if (stops.empty()) return nullptr;
    // The search walks all children, not just the stops, so a control that is no tab stop itself,
    // or was just disabled, still has a place to start from.
    const std::vector<HWND> all = Children(dialog);
    const auto at = std::find(all.begin(), all.end(), control);
    // A null control or one that is not a direct child starts from the end the direction calls
    // for.
    if (at == all.end()) return previous ? stops.back() : stops.front();
    // The next tab stop after the control in template order, wrapping.
    const size_t index = static_cast<size_t>(at - all.begin());
    for (size_t step = 1; step <= all.size(); ++step) {
        // Adding the count before subtracting keeps the unsigned index from going below zero:
        // going back from 0 among 4 children gives (0 + 4 - 1) % 4 = 3. The last step comes back
        // to the control itself, which is returned if it is the only stop.
        const size_t i = previous ? (index + all.size() - step) % all.size() : (index + step) % all.size();
        if (std::find(stops.begin(), stops.end(), all[i]) != stops.end()) return all[i];
    }
    return nullptr;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SetWindowTextW(control, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) {
        // A missing control reads as empty text, so the caller's buffer does not keep old
        // contents.
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(control, buffer, size));
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SendMessageW(control, message, wParam, lParam) : 0;
}

BOOL MapDialogRect(HWND dialog, RECT* rect) {
    if (!rect) return FALSE;
    SIZE units;
    {
        LayerLock lock = Lock();
        DialogInfo* info = Info(dialog);
        if (!info) return FALSE;
        // Copied out so that the scaling below runs without the lock. A window without a record
        // fails and leaves the rectangle unchanged.
        units = info->baseUnits;
    }
    // Each edge is scaled by itself with the rounding used at creation. With base units of 6 by
    // 13, an edge at x = 4 becomes 6 and one at y = 8 becomes 13.
    rect->left = Scale(rect->left, units.cx, 4);
    rect->right = Scale(rect->right, units.cx, 4);
    rect->top = Scale(rect->top, units.cy, 8);
    rect->bottom = Scale(rect->bottom, units.cy, 8);
    return TRUE;
}

LONG GetDialogBaseUnits() {
    const SIZE units = UiDialogBaseUnits(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    // Width in the low word, height in the high word. They belong to the stock GUI font, so a
    // dialog with a font of its own may have other units.
    return static_cast<LONG>(MAKELONG(static_cast<WORD>(units.cx), static_cast<WORD>(units.cy)));
}
