/*
 * Builds dialogs from binary templates and runs them modally or modelessly. DoModal and DoModeless
 * both go through CreateFromTemplate, which has PreprocessTemplate split off the ActiveX items and
 * keeps m_pCreation set for just as long as the window is being created, so that HandleInitDialog
 * can make those controls during WM_INITDIALOG. A modal dialog then pumps messages in RunModalLoop
 * until EndDialog clears bit 0x10 of m_nFlags. That bit and 0x08 are the shared state that tells
 * EndDialog whether to stop a loop or destroy the window directly.
 */
#include "DialogFramework/Dialog.h"

#include "Platform/WinCompat/ui/UiLayer.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace Casement {

namespace {

constexpr UINT WM_ENTERIDLE_ = 0x0121;
constexpr UINT WM_NCMOUSEMOVE_ = 0x00A0;
constexpr int VK_CANCEL_ = 0x03;
constexpr int VK_EXECUTE_ = 0x2B;
constexpr DWORD DS_SETFONT_ = 0x40;

// Reads a template within its bounds.
class TemplateReader {
public:
    TemplateReader(const BYTE* data, size_t size) : m_data(data), m_size(size) {}

    bool Word(size_t offset, WORD* value) const
    {
        // The first test keeps the subtraction from wrapping. With a size of 10, offset 9 leaves
        // one byte and fails, while offset 11 is refused before anything is subtracted.
        if (offset > m_size || m_size - offset < 2) return false;
        std::memcpy(value, m_data + offset, 2);
        return true;
    }
    bool Dword(size_t offset, DWORD* value) const
    {
        if (offset > m_size || m_size - offset < 4) return false;
        std::memcpy(value, m_data + offset, 4);
        return true;
    }
    // Skips an ordinal (0xFFFF and 16 bits) or a zero-terminated text; the
    // first unit (or 0 for an ordinal) goes to `first`.
    bool SkipField(size_t* offset, WORD* first = nullptr) const
    {
        WORD unit = 0;
        if (!Word(*offset, &unit)) return false;
        if (unit == 0xFFFF) {
            if (first) *first = 0;
            *offset += 4;
            // Only the 0xFFFF marker has been read so far, so this check makes sure that the 16
            // bits after it lie inside the template as well.
            return *offset <= m_size;
        }
        if (first) *first = unit;
        return SkipText(offset);
    }
    // Leaves the offset just past the terminator. Text without one fails when Word reaches the end
    // of the data.
    bool SkipText(size_t* offset) const
    {
        for (;;) {
            WORD unit = 0;
            if (!Word(*offset, &unit)) return false;
            *offset += 2;
            if (unit == 0) return true;
        }
    }

private:
    const BYTE* m_data;
    size_t m_size;
};

// Rounds up to a multiple of four: 18 becomes 20 and 20 stays 20. It works on offsets from the
// template's start, not on addresses.
size_t AlignUp(size_t offset) { return (offset + 3) & ~static_cast<size_t>(3); }

std::atomic<ModalLoopHold> g_hold{nullptr};

void HoldAt(const char* moment)
{
    // The pointer is loaded once, so the hold that was tested is the one called even if
    // SetModalLoopHold replaces it meanwhile.
    if (const ModalLoopHold hold = g_hold.load()) hold(moment);
}

// While a modal loop runs, its dialog takes the thread's quit requests, shown
// or not; the outer loop's window takes them again after.
class QuitRequestWindow {
public:
    explicit QuitRequestWindow(HWND dialog) : m_outer(::UiSetQuitRequestWindow(dialog)) {}
    ~QuitRequestWindow() { ::UiSetQuitRequestWindow(m_outer); }
    QuitRequestWindow(const QuitRequestWindow&) = delete;
    QuitRequestWindow& operator=(const QuitRequestWindow&) = delete;

private:
    HWND m_outer;
};

}  // namespace

void SetModalLoopHold(ModalLoopHold hold) { g_hold.store(hold); }

// Returns false for a template that runs past its size. The pointers put into `result` point into
// `data`, which must therefore outlive it.
bool PreprocessTemplate(const BYTE* data, size_t size, TemplatePreprocess* result)
{
    result->stripped.clear();
    result->items.clear();
    result->extended = false;
    result->end = nullptr;
    if (!data) return false;
    const TemplateReader reader(data, size);
    WORD signature = 0;
    if (!reader.Word(2, &signature)) return false;
    const bool extended = signature == 0xFFFF;
    result->extended = extended;
    result->end = data + size;

    DWORD style = 0;
    WORD count = 0;
    if (!reader.Dword(extended ? 12 : 0, &style) || !reader.Word(extended ? 16 : 8, &count)) return false;
    // The offsets reached here lie past the count and the four 16-bit position and size values: 16
    // + 2 + 8 = 26 in the extended layout, 8 + 2 + 8 = 18 in the plain one. Menu, class and title
    // follow.
    size_t offset = extended ? 26 : 18;
    const size_t itemHeader = extended ? 24 : 18;
    if (!reader.SkipField(&offset) || !reader.SkipField(&offset) || !reader.SkipText(&offset)) return false;
    if (style & DS_SETFONT_) {
        // The plain layout has only the point size before the font name; the extended one adds
        // weight, italic and character set, six bytes in all.
        offset += extended ? 6 : 2;
        if (!reader.SkipText(&offset)) return false;
    }
    const size_t headerSize = AlignUp(offset);
    if (headerSize > size) return false;
    // Every item needs at least its fixed part: a count that cannot fit fails.
    if (count > (size - headerSize) / itemHeader + 1) return false;

    struct Item {
        size_t start;
        size_t end;
        bool activeX;
    };
    std::vector<Item> items;
    items.reserve(count);
    offset = headerSize;
    for (WORD i = 0; i < count; ++i) {
        // Items start on four-byte boundaries, but `end` is recorded without the padding, which
        // depends on where the item lands in a copy.
        const size_t start = AlignUp(offset);
        offset = start + itemHeader;
        WORD first = 0;
        if (offset > size || !reader.SkipField(&offset, &first) || !reader.SkipField(&offset)) return false;
        WORD extra = 0;
        if (!reader.Word(offset, &extra)) return false;
        offset += 2;
        // In the plain layout a nonzero count includes its own two bytes, which are already
        // passed: 6 leaves 4 to skip, and 2 leaves none. The extended count covers only the bytes
        // after it.
        if (!extended && extra != 0) extra = static_cast<WORD>(extra - 2);
        if (extended || extra != 0) offset += extra;
        if (offset > size) return false;
        // An ordinal class gives 0 as its first unit, so only a class text that starts with a
        // brace marks an ActiveX item.
        items.push_back({start, offset, first == L'{'});
    }

    bool anyActiveX = false;
    for (const Item& item : items) anyActiveX = anyActiveX || item.activeX;
    // One entry for each item in template order, then -1 as the end mark. An ordinary item has 0
    // and an ActiveX item has its address in the original data: button, control, edit gives 0,
    // address, 0, -1.
    result->items.assign(items.size() + 1, 0);
    if (!anyActiveX) {
        // `stripped` stays empty here, which tells CreateFromTemplate to use the original
        // template.
        result->items[0] = -1;
        return true;
    }
    result->stripped.assign(data, data + headerSize);
    WORD kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].activeX) {
            result->items[i] = reinterpret_cast<intptr_t>(data + items[i].start);
            continue;
        }
        // Removing an item can shift the ones after it, so the padding is worked out again for the
        // copy instead of being taken from the original.
        result->stripped.resize(AlignUp(result->stripped.size()), 0);
        result->stripped.insert(result->stripped.end(), data + items[i].start, data + items[i].end);
        ++kept;
    }
    result->items[items.size()] = -1;
    // The copied header still holds the old count, and window creation would look for the removed
    // items beyond the end of the copy.
    std::memcpy(result->stripped.data() + (extended ? 16 : 8), &kept, 2);
    return true;
}

// ---- Data exchange ------------------------------------------------------------------

BOOL CWnd::UpdateData(BOOL save)
{
    CDataExchange exchange(this, save);
    try {
        DoDataExchange(&exchange);
    } catch (const CDataExchangeException&) {
        // Only an exchange failure becomes FALSE; other exceptions pass on to the caller.
        return FALSE;
    }
    return TRUE;
}

// ---- The dialog ---------------------------------------------------------------------

CDialog::CDialog(UINT templateId)
    : m_lpszTemplateName(MAKEINTRESOURCEW(static_cast<WORD>(templateId)))
{
    ::InitCommonControls();
}

// Keeps the pointer without copying the template, so the memory must stay valid until the dialog
// has been created.
CDialog::CDialog(const BYTE* dialogTemplate, size_t size) : m_lpTemplate(dialogTemplate), m_templateSize(size)
{
    ::InitCommonControls();
}

CDialog::~CDialog()
{
    if (m_hWnd && ::IsWindow(m_hWnd)) EndDialog(0);
}

const MessageMap* CDialog::GetThisMessageMap()
{
    static const MessageMapEntry entries[] = {
        Entry::Message<14, &CDialog::HandleInitDialog>(WM_INITDIALOG),
        Entry::Command<56, &CDialog::ForwardOK>(0, IDOK, IDOK),
        Entry::Command<56, &CDialog::ForwardCancel>(0, IDCANCEL, IDCANCEL),
        Entry::End(),
    };
    static const MessageMap map{&CWnd::GetThisMessageMap, entries};
    return &map;
}

HWND CDialog::Create(CWnd* parent)
{
    SetDlgParent(parent);
    return DoModeless();
}

BOOL CDialog::AttachItem(UINT id, CWnd* control) { return control->AttachDlgItem(id, this); }

// Takes the parent's handle now, so a parent window created after this call is not picked up. With
// a null handle DoModal has no window to disable.
void CDialog::SetDlgParent(CWnd* parent) { m_hParent = parent ? parent->GetHwnd() : nullptr; }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// InitialDlgProc returns this value to the system, and TRUE lets it set the default focus. An
// override that sets the focus itself returns FALSE.
BOOL CDialog::OnInitDialog() { return TRUE; }

void CDialog::OnOK()
{
    if (::IsWindow(m_hWnd)) EndDialog(IDOK);
}

HWND CDialog::CreateFromTemplate()
{
    CWinApp* app = GetApp();
    const HINSTANCE instance = app->GetInstanceHandle();
    // A template in memory takes precedence; the resource is looked up only without one.
    const BYTE* data = m_lpTemplate;
    size_t size = m_templateSize;
    if (!data) {
        if (HRSRC found = ::FindResourceW(instance, m_lpszTemplateName, RT_DIALOG)) {
            data = static_cast<const BYTE*>(::LockResource(::LoadResource(instance, found)));
            size = ::SizeofResource(instance, found);
        }
    }

    TemplatePreprocess creation;
    if (!data || !PreprocessTemplate(data, size, &creation)) {
        // A missing or damaged template: the failure's text comes from here.
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Points at a local object, so it must be cleared before this function returns.
    // HandleInitDialog reads it while the create call below is still running.
    m_pCreation = &creation;
    HookCreation();
    const BYTE* used = creation.stripped.empty() ? data : creation.stripped.data();
    const HWND hwnd = ::CreateDialogIndirectParamW(instance, reinterpret_cast<const DLGTEMPLATE*>(used), m_hParent,
                                                   &CDialog::InitialDlgProc, 0);
    // The error is saved because the cleanup below may overwrite it, and it is put back just
    // before returning.
    const DWORD error = ::GetLastError();
    TLSData* data_ = app->GetTlsData();
    if (data_->hCBTHook) {
        ::UnhookWindowsHookEx(data_->hCBTHook);
        data_->hCBTHook = nullptr;
    }
    data_->pWndCreate = nullptr;
    m_pCreation = nullptr;
    // The wrapper was attached during creation, but the window died before the call returned.
    // Without this step the map and m_hWnd would keep a dead handle.
    if (!hwnd && m_hWnd && !::IsWindow(m_hWnd)) {
        RemoveFromMap();
        m_hWnd = nullptr;
    }
    ::SetLastError(error);
    return hwnd;
}

// Returns 0 for messages other than WM_INITDIALOG, which leaves them to the system's dialog
// handling.
INT_PTR CDialog::InitialDlgProc(HWND hwnd, UINT message, WPARAM, LPARAM)
{
    if (message != WM_INITDIALOG) return 0;
    CWnd* wnd = GetApp()->GetCWndFromMap(hwnd);
    if (auto* dialog = dynamic_cast<CDialog*>(wnd)) return dialog->OnInitDialog();
    return TRUE;
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM)
{
    if (m_pCreation) {
        // The in-memory initialisation data, or the resource named as the template.
        const BYTE* initData = m_lpInitData;
        size_t initSize = m_initDataSize;
        if (!initData && m_lpszTemplateName) {
            const HINSTANCE instance = GetApp()->GetInstanceHandle();
            if (HRSRC found = ::FindResourceW(instance, m_lpszTemplateName, RT_DLGINIT)) {
                initData = static_cast<const BYTE*>(::LockResource(::LoadResource(instance, found)));
                initSize = initData ? ::SizeofResource(instance, found) : 0;
            }
        }
        // A failure here or in the exchange below ends the dialog with -1 and skips Default. In a
        // modal dialog EndDialog also clears bit 0x10, so DoModal never enters its loop.
        if (!CreateControlsFromInitData(initData, initSize, m_pCreation)) {
            EndDialog(-1);
            return 0;
        }
    }
    for (HWND child = ::GetTopWindow(m_hWnd); child; child = ::GetWindow(child, GW_HWNDNEXT))
        ::SendMessageW(child, UWM_INITIALUPDATE, 0, 0);
    // Runs after the controls exist and have had their initial update, and before the default
    // handling, so that the exchange finds its targets.
    if (!UpdateData(FALSE)) {
        EndDialog(-1);
        return 0;
    }
    return Default();
}

INT_PTR CDialog::DoModal()
{
    // Set before creation so that an EndDialog call during WM_INITDIALOG takes the modal path. The
    // result of -1 stands if creation fails.
    m_nFlags |= 0x10;
    m_nResult = -1;
    bool parentDisabled = false;
    HWND dialogWindow = nullptr;
    try {
        GetApp()->GetTlsData();
        if (m_hParent) {
            ::EnableWindow(m_hParent, FALSE);
            parentDisabled = true;
        }
        dialogWindow = CreateFromTemplate();
        GetApp()->GetTlsData()->pWndCreate = nullptr;
        if (dialogWindow) {
            if (m_nFlags & 0x10) RunModalLoop();
            // EndDialog has already cleared m_hWnd in the usual case; it is still set when the
            // loop stopped on a quit message.
            if (m_hWnd)
                ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                               SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
        }
        m_hWnd = nullptr;
        GetApp()->CleanupTemps();
    } catch (const CWinException& e) {
        e.what();
    }
    // The parent is enabled before the dialog window is destroyed, because a disabled window would
    // be passed over when the system picks the next active one.
    if (parentDisabled) ::EnableWindow(m_hParent, TRUE);
    if (m_hParent && ::GetActiveWindow() == m_hWnd) ::SetActiveWindow(m_hParent);
    Destroy();
    // The hidden window has no wrapper any more: destroy it, so repeated
    // dialogs leave nothing behind. Its messages reach the default procedure.
    if (dialogWindow && ::IsWindow(dialogWindow)) ::DestroyWindow(dialogWindow);
    return m_nResult;
}

HWND CDialog::DoModeless()
{
    try {
        m_hWnd = CreateFromTemplate();
        // Caught just below, so the caller learns of a failure only through the null handle.
        if (!m_hWnd) throw CWinException(L"Failed to create dialog");
    } catch (const CWinException& e) {
        e.what();
    }
    return m_hWnd;
}

INT_PTR CDialog::RunModalLoop()
{
    CWinApp* app = GetApp();
    TLSData* data = app->GetTlsData();
    MSG& msg = data->msg;
    bool showOnIdle = !(::GetWindowLongW(m_hWnd, GWL_STYLE) & WS_VISIBLE);
    const HWND parent = ::GetParent(m_hWnd);
    // Bit 0x10 keeps the loop running. Bit 0x08 stays set after EndDialog clears the other, so a
    // second EndDialog before the loop has left still counts as modal.
    m_nFlags |= 0x18;
    bool idle = true;
    LONG idleCount = 0;
    const auto show = [&] {
        ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
        ::UpdateWindow(m_hWnd);
        // A quit request that came just before keeps the window hidden for
        // its close path; should that close leave the dialog running, the
        // next idle moment shows it.
        showOnIdle = !::IsWindowVisible(m_hWnd);
    };
    // From here a quit request closes the dialog, even one that came before
    // the loop or comes before the window first shows.
    const QuitRequestWindow requests(m_hWnd);
    HoldAt("modal-loop");
    bool firstIdle = true;

    while (m_nFlags & 0x10) {
        while (idle && !::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            if (showOnIdle) {
                if (std::exchange(firstIdle, false)) HoldAt("first-idle");
                // The window shows only at a moment that is still idle: what
                // came meanwhile (a quit request's close) goes first.
                if (::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) break;
                show();
            }
            // The parent hears of idleness once per idle period, since the count returns to 0 only
            // after real activity.
            if (parent && idleCount == 0)
                ::SendMessageW(parent, WM_ENTERIDLE_, 0, reinterpret_cast<LPARAM>(m_hWnd));
            app->CleanupTemps();
            // The dialog gets a rising count and is asked again while it answers nonzero and the
            // queue stays empty. An answer of 0 stops this until the next activity.
            const LRESULT answer = ::SendMessageW(m_hWnd, UWM_IDLE, 0, idleCount++);
            if (answer == 0) idle = false;
        }
        do {
            const BOOL status = ::GetMessageW(&msg, nullptr, 0, 0);
            // Taking the quit message removes it from the queue, so it is posted again for the
            // loop outside this one.
            if (status == 0 || status == -1) {
                ::PostQuitMessage(0);
                return -1;
            }
            if (!app->PreTranslateMessage(&msg)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
            if (showOnIdle && (msg.message == WM_SYSTIMER || msg.message == WM_SYSKEYDOWN)) show();
            // Checked after each message, so that once the dialog has ended no further queued
            // messages are handled here.
            if (!(m_nFlags & 0x10)) {
                m_nFlags &= ~0x18u;
                return m_nResult;
            }
            bool activity = true;
            // Painting and system timers do not restart idle work; otherwise an idle handler that
            // repaints would keep waking itself. A mouse message counts only if its position or
            // kind differs from the last one recorded.
            if (msg.message == WM_PAINT || msg.message == WM_SYSTIMER) {
                activity = false;
            } else if (msg.message == WM_MOUSEMOVE || msg.message == WM_NCMOUSEMOVE_) {
                activity = msg.pt.x != data->lastMouseX || msg.pt.y != data->lastMouseY ||
                           msg.message != data->lastMouseMessage;
                if (activity) {
                    data->lastMouseX = msg.pt.x;
                    data->lastMouseY = msg.pt.y;
                    data->lastMouseMessage = msg.message;
                }
            }
            if (activity) {
                idle = true;
                idleCount = 0;
            }
        } while (::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    }
    m_nFlags &= ~0x18u;
    return m_nResult;
}

void CDialog::EndDialog(INT_PTR result)
{
    if (m_nFlags & 0x18) {
        m_nResult = result;
        if (m_nFlags & 0x10) {
            // The empty message posted next wakes a loop that is blocked in GetMessageW, so it can
            // see the cleared bit. It has to be posted while m_hWnd is still set.
            m_nFlags &= ~0x10u;
            ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
        }
        ::EndDialog(m_hWnd, result);
        // The window itself still exists; DoModal kept its own copy of the handle and destroys it.
        m_hWnd = nullptr;
    } else {
        Destroy();
        m_hWnd = nullptr;
    }
}

// Handles key and mouse messages for the modal loop. TRUE means the message is used up, and FALSE
// lets the loop translate and dispatch it.
BOOL CDialog::PreTranslateMessage(MSG* msg)
{
    const UINT message = msg->message;
    const bool key = message >= 0x100 && message <= 0x109;
    const bool mouse = message >= 0x200 && message <= 0x209;
    if (!key && !mouse) return FALSE;

    CWnd* focus = FromHandle(::GetFocus());
    CWnd* target = FromHandle(msg->hwnd);
    const auto dialogCode = [&] {
        return target ? ::SendMessageW(target->GetHwnd(), WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg))
                      : 0;
    };
    // Escape and Cancel use this value as it is. Return and Execute replace it with the default
    // button's id, or IDOK if the dialog names none, and then share the same code.
    int defaultId = IDCANCEL;

    if (message == WM_KEYDOWN) {
        const LRESULT code = dialogCode();
        switch (static_cast<int>(msg->wParam)) {
        case VK_TAB: {
            // Each `break` in this switch hands the key to IsDialogMessageW at the end, so a
            // control that wants Tab or all keys still gets its say there.
            if (code & DLGC_WANTTAB) break;
            const HWND next = ::GetNextDlgTabItem(m_hWnd, target ? target->GetHwnd() : nullptr,
                                                  ::GetKeyState(VK_SHIFT) < 0);
            if (CWnd* nextWnd = FromHandle(next)) {
                // An edit field reached by Tab has its whole text selected.
                if (::SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
                    ::SendMessageW(next, EM_SETSEL, 0, -1);
                nextWnd->SetFocus();
            }
            return TRUE;
        }
        case VK_RETURN:
        case VK_EXECUTE_: {
            if (code & DLGC_WANTALLKEYS) break;
            const LRESULT answer = ::SendMessageW(m_hWnd, DM_GETDEFID, 0, 0);
            defaultId = HIWORD(answer) == DC_HASDEFID ? LOWORD(answer) : IDOK;
            [[fallthrough]];
        }
        case VK_ESCAPE:
        case VK_CANCEL_: {
            CWnd* button = GetDlgItem(defaultId);
            if (!button) break;
            if (::IsWindowEnabled(button->GetHwnd())) {
                ::SendMessageW(button->GetHwnd(), WM_COMMAND, 0, reinterpret_cast<LPARAM>(button->GetHwnd()));
                return TRUE;
            }
            ::MessageBeep(0);
            break;
        }
        default:
            break;
        }
    } else if (message == WM_CHAR || message == WM_SYSCHAR) {
        const bool space = msg->wParam == L' ';
        if (message == WM_SYSCHAR && ((!focus && ::GetKeyState(VK_MENU) >= 0) || space))
            return ::IsDialogMessageW(m_hWnd, msg);
        const LRESULT code = dialogCode();
        if (message == WM_CHAR && (code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS)))
            return ::IsDialogMessageW(m_hWnd, msg);
        if (msg->wParam == L'\t' && (code & DLGC_WANTTAB)) return ::IsDialogMessageW(m_hWnd, msg);
        // Only a plain WM_CHAR space gets here, for a target that asked for neither characters nor
        // all keys. It is dispatched normally, while the other characters go through
        // IsDialogMessageW.
        if (space) return FALSE;
    }
    return ::IsDialogMessageW(m_hWnd, msg);
}

}  // namespace Casement
