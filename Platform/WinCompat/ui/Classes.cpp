// Window classes: each module's own, and the system classes every module
// finds. A class is known by its name (without case) and its atom.

#include "Platform/WinCompat/ui/Controls.h"
#include "Platform/WinCompat/ui/Internal.h"

#include <algorithm>
#include <utility>

namespace qvui {
namespace {

// Keeps one process-wide list of window classes and answers registration, removal, lookup and
// queries from it. The built-in control and dialog classes enter the list once, ahead of any class
// a module registers, and that order decides which global class a lookup returns. The exported
// functions that read or change the list take the layer lock first; FindClass and
// RegisterSystemClasses take none themselves and rely on the caller holding it.
struct ClassTable {
    std::vector<std::shared_ptr<WindowClass>> classes;
    // System and registered classes draw from the same counter, and a number is not handed out
    // again when its class is unregistered.
    ATOM nextAtom = 0xC000;
    bool systemRegistered = false;
};

ClassTable& Table() {
    // Allocated and not deleted, so the table is still usable while other statics are destroyed at
    // exit.
    static ClassTable* const table = new ClassTable;
    return *table;
}

bool NameMatches(const WindowClass& cls, LPCWSTR name) {
    // A small number in place of a pointer is an atom and must not be read as a string, so this
    // test comes first.
    if (IS_INTRESOURCE(name)) return cls.atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    return EqualNoCase(cls.name, name);
}


void AddSystemClass(const wchar_t* name, ATOM atom, UINT style, WNDPROC proc, int wndExtra) {
    auto cls = std::make_shared<WindowClass>();
    cls->name = name;
    // Passing 0 takes the next free atom; a fixed atom leaves the counter alone.
    cls->atom = atom ? atom : Table().nextAtom++;
    cls->style = style | CS_GLOBALCLASS;
    cls->proc = proc;
    cls->wndExtra = wndExtra;
    cls->system = true;
    Table().classes.push_back(std::move(cls));
}

}  // namespace

void RegisterSystemClasses() {
    ClassTable& table = Table();
    if (table.systemRegistered) return;
    // Set before the classes are added, so a nested call returns at once instead of adding them
    // twice.
    table.systemRegistered = true;
    AddSystemClass(L"Button", 0, CS_DBLCLKS | CS_PARENTDC | CS_VREDRAW | CS_HREDRAW, &ButtonProc, 16);
    AddSystemClass(L"Edit", 0, CS_DBLCLKS | CS_PARENTDC, &EditProc, 16);
    // back() is the Edit class added just above; putting another class between the two lines would
    // give that one the I-beam.
    Table().classes.back()->cursor = LoadCursorW(nullptr, IDC_IBEAM);
    AddSystemClass(L"Static", 0, CS_PARENTDC, &StaticProc, 16);
    AddSystemClass(L"msctls_progress32", 0, CS_VREDRAW | CS_HREDRAW, &ProgressProc, 16);
    // The atom is the number in the name: 0x8002 is 32770. The extra bytes hold the DWLP_ slots
    // that DefDlgProcW reads and writes.
    AddSystemClass(L"#32770", 0x8002, CS_SAVEBITS | CS_DBLCLKS, &DefDlgProcW, DLGWINDOWEXTRA);
    // A class background may be a system colour index plus one in place of a brush handle, hence
    // the sum.
    Table().classes.back()->background = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(15 + 1));  // the face colour
}

// The instance's own private class wins as soon as it is met; the first system or global match is
// only kept as a fallback. A module that registers a private "Edit" therefore gets its own, while
// other instances still get the system one.
std::shared_ptr<WindowClass> FindClass(HINSTANCE instance, LPCWSTR name) {
    if (!name) return nullptr;
    RegisterSystemClasses();
    std::shared_ptr<WindowClass> global;
    for (const auto& cls : Table().classes) {
        if (!NameMatches(*cls, name)) continue;
        if (!cls->system && !(cls->style & CS_GLOBALCLASS) && cls->instance == instance) return cls;
        if ((cls->system || (cls->style & CS_GLOBALCLASS)) && !global) global = cls;
    }
    return global;
}

}  // namespace qvui

using namespace qvui;

namespace {
thread_local bool t_refuseNextRegistration = false;
}  // namespace

void UiRefuseNextClassRegistration() { t_refuseNextRegistration = true; }

ATOM RegisterClassW(const WNDCLASSW* wc) {
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || wc->cbWndExtra < 0 || wc->cbClsExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The flag is read and cleared in one step, so one registration on this thread fails and the
    // next goes through. A call rejected for its parameters above does not use it up.
    if (std::exchange(t_refuseNextRegistration, false)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    LayerLock lock = Lock();
    RegisterSystemClasses();
    for (const auto& cls : Table().classes) {
        // System classes do not count as duplicates, which lets a module register its own class
        // under a system name.
        if (cls->system || !NameMatches(*cls, wc->lpszClassName)) continue;
        // Two modules may use the same name unless both classes are global, because a global class
        // is found from every instance.
        const bool bothGlobal = (cls->style & CS_GLOBALCLASS) && (wc->style & CS_GLOBALCLASS);
        if (cls->instance == wc->hInstance || bothGlobal) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto cls = std::make_shared<WindowClass>();
    // A class named by number has no text to keep; GlobalGetAtomNameW passes over such entries.
    cls->name = IS_INTRESOURCE(wc->lpszClassName) ? std::wstring() : std::wstring(wc->lpszClassName);
    cls->atom = Table().nextAtom++;
    cls->style = wc->style;
    cls->proc = wc->lpfnWndProc;
    cls->clsExtra = wc->cbClsExtra;
    cls->wndExtra = wc->cbWndExtra;
    cls->instance = wc->hInstance;
    cls->icon = wc->hIcon;
    cls->cursor = wc->hCursor;
    cls->background = wc->hbrBackground;
    // Read before the move below, which leaves cls empty.
    const ATOM atom = cls->atom;
    Table().classes.push_back(std::move(cls));
    return atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    LayerLock lock = Lock();
    auto& classes = Table().classes;
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        WindowClass& cls = **it;
        if (cls.system || cls.instance != instance || !NameMatches(cls, className)) continue;
        // A class with live windows stays in the list and the call fails.
        if (cls.windows > 0) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
        classes.erase(it);
        return TRUE;
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR className, WNDCLASSW* wc) {
    LayerLock lock = Lock();
    const std::shared_ptr<WindowClass> cls = FindClass(instance, className);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // With a null wc the call only tells whether the class exists.
    if (wc) {
        wc->style = cls->style;
        wc->lpfnWndProc = cls->proc;
        wc->cbClsExtra = cls->clsExtra;
        wc->cbWndExtra = cls->wndExtra;
        // A system class belongs to no module, so the caller's own instance is reported.
        wc->hInstance = cls->system ? instance : cls->instance;
        wc->hIcon = cls->icon;
        wc->hCursor = cls->cursor;
        wc->hbrBackground = cls->background;
        wc->lpszMenuName = nullptr;
        // This is the caller's pointer or atom handed back, so it lasts only as long as the
        // caller's string.
        wc->lpszClassName = className;
    }
    return TRUE;
}

int GetClassNameW(HWND hwnd, LPWSTR buffer, int size) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return CopyText(w->cls->name, buffer, size);
}

UINT GlobalGetAtomNameW(ATOM atom, LPWSTR buffer, int size) {
    LayerLock lock = Lock();
    RegisterSystemClasses();
    for (const auto& cls : Table().classes) {
        // The atom is matched before the buffer is checked, so an unknown atom gives
        // ERROR_INVALID_PARAMETER even when the buffer is missing too.
        if (cls->atom == atom && !cls->name.empty()) {
            if (size <= 0 || !buffer) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            return static_cast<UINT>(CopyText(cls->name, buffer, size));
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

ULONG_PTR GetClassLongPtrW(HWND hwnd, int index) {
    LayerLock lock = Lock();
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const WindowClass& cls = *w->cls;
    switch (index) {
    case GCL_STYLE: return cls.style;
    case GCLP_WNDPROC: return reinterpret_cast<ULONG_PTR>(cls.proc);
    case GCLP_HBRBACKGROUND: return reinterpret_cast<ULONG_PTR>(cls.background);
    case GCLP_HCURSOR: return reinterpret_cast<ULONG_PTR>(cls.cursor);
    case GCLP_HICON: return reinterpret_cast<ULONG_PTR>(cls.icon);
    case GCLP_HMODULE: return reinterpret_cast<ULONG_PTR>(cls.instance);
    case GCL_CBWNDEXTRA: return static_cast<ULONG_PTR>(cls.wndExtra);
    case GCL_CBCLSEXTRA: return static_cast<ULONG_PTR>(cls.clsExtra);
    case GCW_ATOM: return cls.atom;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
    }
}

ULONG_PTR GetClassLongW(HWND hwnd, int index) { return GetClassLongPtrW(hwnd, index); }
