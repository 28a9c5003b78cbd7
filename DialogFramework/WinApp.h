#pragma once
// The framework's root: the application object (one per module), the
// per-thread record, the maps from window-layer handles to wrappers, the
// main message loop with idle processing, and the framework's exceptions.
//
// The application object lives from the module's static construction to its
// static destruction; every wrapper must be gone before it. The handle maps
// are process-wide and guarded by the map lock; each thread's record (its
// temporary wrappers, the current message, the pending creation) belongs to
// that thread alone. The records are kept until the application object is
// destroyed, which empties them and destroys the windows still wrapped.

#include "Platform/WinCompat/WinDef.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Casement {

class CWnd;
class CDC;
class CGDIObject;
class CMenu;

// The framework's counted pointer: an object and a heap counter changed
// atomically; the last release deletes both. The deleter is fixed where the
// pointer is made, so a list of them may be declared for a class that is only
// declared.
template <typename T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T* object)
        : m_object(object), m_count(object ? new std::atomic<long>(1) : nullptr), m_delete(&DeleteObject) {}
    Shared(const Shared& other) : m_object(other.m_object), m_count(other.m_count), m_delete(other.m_delete)
    {
        if (m_count) m_count->fetch_add(1);
    }
    Shared& operator=(const Shared& other)
    {
        Shared copy(other);
        Swap(copy);
        return *this;
    }
    ~Shared() { Release(); }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    long use_count() const { return m_count ? m_count->load() : 0; }

private:
    static void DeleteObject(void* object) { delete static_cast<T*>(object); }
    void Swap(Shared& other) noexcept
    {
        std::swap(m_object, other.m_object);
        std::swap(m_count, other.m_count);
        std::swap(m_delete, other.m_delete);
    }
    void Release()
    {
        if (m_count && m_count->fetch_sub(1) == 1) {
            delete m_count;
            m_delete(m_object);
        }
        m_object = nullptr;
        m_count = nullptr;
    }

    T* m_object = nullptr;
    std::atomic<long>* m_count = nullptr;
    void (*m_delete)(void*) = nullptr;
};

class CException : public std::exception {};

// Carries the calling thread's last error at construction and its system
// description; `what` writes that description to the debugger output.
class CWinException : public CException {
public:
    explicit CWinException(LPCWSTR text);
    const char* what() const noexcept override;

    DWORD GetError() const { return m_error; }
    LPCWSTR GetText() const { return m_text; }
    LPCWSTR GetErrorString() const { return m_errorString; }

private:
    DWORD m_error;
    LPCWSTR m_text;
    WCHAR m_errorString[255];
};

// One per thread that uses the framework, made at its first use.
struct TLSData {
    CWnd* pWndCreate = nullptr;   // the wrapper the creation hook attaches next
    HHOOK hCBTHook = nullptr;     // the creation hook while a creation is pending
    int lastMouseX = 0;           // last mouse move seen by a modal loop
    int lastMouseY = 0;
    UINT lastMouseMessage = 0;
    MSG msg{};                    // the current message
    BOOL socketsStarted = FALSE;  // kept for the application; unread here
    std::vector<Shared<CDC>> tmpDCs;
    std::vector<Shared<CGDIObject>> tmpGDIs;
    std::vector<Shared<CWnd>> tmpWnds;
    std::vector<Shared<CMenu>> tmpMenus;
};

// Orders handles as unsigned values, as the window map's pseudo-windows need.
struct HandleLess {
    template <typename H>
    bool operator()(H a, H b) const
    {
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    }
};

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance();
    virtual int ExitInstance();
    virtual int MessageLoop();
    virtual BOOL OnIdle(LONG count);
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual int Run();

    // The calling thread's record, made at the first call.
    TLSData* GetTlsData();
    // The wrapper (permanent or temporary) registered for `hwnd`, or null.
    CWnd* GetCWndFromMap(HWND hwnd);
    // Empties the calling thread's temporary DC, GDI, window and menu lists.
    void CleanupTemps();

    HINSTANCE GetInstanceHandle() const { return m_hInstance; }
    HINSTANCE GetResourceHandle() const { return m_hResource ? m_hResource : m_hInstance; }
    void SetResourceHandle(HINSTANCE resource) { m_hResource = resource; }
    WNDPROC GetFrameworkWndProc() const { return m_frameworkProc; }

    LPCWSTR m_lpCmdLine = nullptr;
    WCHAR* m_pszAppName = nullptr;     // freed with free()
    WCHAR* m_pszRegistryKey = nullptr;
    WCHAR* m_pszProfileName = nullptr;
    CWnd* m_pMainWnd = nullptr;
    HACCEL m_hAccel = nullptr;
    CWnd* m_pWndAccel = nullptr;
    int m_exitCode = 0;

private:
    friend class CWnd;
    friend class CGDIObject;
    friend class CDC;
    friend class CMenu;
    using WindowMap = std::map<HWND, CWnd*, HandleLess>;

    HINSTANCE m_hInstance = nullptr;
    HINSTANCE m_hResource = nullptr;
    std::map<HDC, CDC*, HandleLess> m_mapHDC;
    std::map<HGDIOBJ, CGDIObject*, HandleLess> m_mapGDI;
    std::map<HMENU, CMenu*, HandleLess> m_mapHMENU;
    WindowMap m_mapHWND;
    std::vector<std::unique_ptr<TLSData>> m_allTLSData;
    std::map<std::thread::id, TLSData*> m_threadData;
    std::mutex m_mapLock;  // never held while calling out
    std::recursive_mutex m_tlsLock;
    std::recursive_mutex m_startupLock;
    uint64_t m_tlsIndex = 0;  // this object's key in each thread's slot; 0 means none
    WNDPROC m_frameworkProc = nullptr;
};

// The first application object constructed in the module, or null.
CWinApp* GetApp();

}  // namespace Casement
