#include "DialogFramework/WinApp.h"

#include "Core/Common/Debug/Debugger.h"
#include "Core/Common/Utility/Encoding.h"
#include "DialogFramework/WinApp_posix.h"
#include "DialogFramework/Wnd.h"
#include "Platform/WinCompat/ui/WinGdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

namespace Casement {

namespace {

std::atomic<CWinApp*> g_app{nullptr};
std::atomic<uint64_t> g_nextTlsIndex{1};

// The thread-local slot: the record of the application object last used on
// this thread, under that object's key. It is trivially destructible, so a
// module holding it can still be unloaded; a miss is answered from the
// object's own table of threads.
struct Slot {
    uint64_t key;
    TLSData* data;
};
thread_local Slot t_slot{0, nullptr};

template <typename List>
void EmptyList(List& list)
{
    // Releasing a wrapper may reach back into the lists; take them out first.
    List taken;
    taken.swap(list);
}

}  // namespace

CWinApp* GetApp() { return g_app.load(); }

CWinException::CWinException(LPCWSTR text) : m_error(GetLastError()), m_text(text), m_errorString{}
{
    if (m_error != 0)
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, m_error,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), m_errorString, 254, nullptr);
}

const char* CWinException::what() const noexcept
{
    try {
        OutputToDebugger(WideToUtf8(m_errorString).c_str());
    } catch (...) {
    }
    return "CWinException thrown";
}

CWinApp::CWinApp()
{
    try {
        {
            std::lock_guard lock(m_startupLock);
            // A thread_local slot cannot run out; the failure text stays for
            // the allocation the framework once had to make here.
            m_tlsIndex = g_nextTlsIndex.fetch_add(1);
            if (m_tlsIndex == 0) throw CWinException(L"CWinApp::CWinApp  Failed to allocate TLS Index");
            CWinApp* none = nullptr;
            g_app.compare_exchange_strong(none, this);
        }

        m_hInstance = ModuleBaseOf(reinterpret_cast<const void*>(&GetApp));
        m_hResource = m_hInstance;

        WNDCLASSW wc{};
        wc.lpfnWndProc = &CWnd::StaticWindowProc;
        wc.hInstance = m_hInstance;
        wc.lpszClassName = L"Casement Temporary Window Class";
        ::RegisterClassW(&wc);
        WNDCLASSW registered{};
        if (::GetClassInfoW(m_hInstance, wc.lpszClassName, &registered)) m_frameworkProc = registered.lpfnWndProc;
        ::UnregisterClassW(wc.lpszClassName, m_hInstance);

        std::lock_guard lock(m_mapLock);
        // The keys are the placement values themselves: an application object
        // of another file may be constructed before the four wrappers are.
        const auto key = [](intptr_t value) { return reinterpret_cast<HWND>(value); };
        m_mapHWND.emplace(key(0), &CWnd::wndTop);
        m_mapHWND.emplace(key(-1), &CWnd::wndTopMost);
        m_mapHWND.emplace(key(-2), &CWnd::wndNoTopMost);
        m_mapHWND.emplace(key(1), &CWnd::wndBottom);
    } catch (const CWinException& e) {
        e.what();
        if (g_app.load() == this) g_app.store(nullptr);
        throw;
    }
}

CWinApp::~CWinApp()
{
    {
        std::lock_guard lock(m_tlsLock);
        for (auto& data : m_allTLSData) {
            EmptyList(data->tmpDCs);
            EmptyList(data->tmpMenus);
            EmptyList(data->tmpWnds);
        }
    }

    std::vector<HWND> windows;
    {
        std::lock_guard lock(m_mapLock);
        for (const auto& [hwnd, wnd] : m_mapHWND)
            if (!wnd->IsPlacement()) windows.push_back(hwnd);
    }
    // Destroying a window runs its handlers, which may change the map.
    for (HWND hwnd : windows)
        if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);

    {
        std::lock_guard lock(m_mapLock);
        m_mapHWND.clear();
        m_mapGDI.clear();
        m_mapHDC.clear();
        m_mapHMENU.clear();
    }
    if (m_tlsIndex != 0 && t_slot.key == m_tlsIndex) t_slot = Slot{0, nullptr};

    CWinApp* self = this;
    g_app.compare_exchange_strong(self, nullptr);
    std::free(m_pszAppName);
    std::free(m_pszRegistryKey);
    std::free(m_pszProfileName);
    std::lock_guard lock(m_tlsLock);
    m_threadData.clear();
    m_allTLSData.clear();
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return m_exitCode; }

int CWinApp::Run()
{
    m_exitCode = 0;
    m_exitCode = InitInstance() ? MessageLoop() : -1;
    return ExitInstance();
}

int CWinApp::MessageLoop()
{
    MSG& msg = GetTlsData()->msg;
    for (;;) {
        LONG idleCount = 0;
        while (!::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            if (OnIdle(idleCount) != 1) break;
            ++idleCount;
        }
        const BOOL status = ::GetMessageW(&msg, nullptr, 0, 0);
        if (status == -1) return -1;
        if (!PreTranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (status == 0) return static_cast<int>(LOWORD(msg.wParam));
    }
}

BOOL CWinApp::OnIdle(LONG count)
{
    if (count == 0) CleanupTemps();
    return FALSE;
}

BOOL CWinApp::PreTranslateMessage(MSG* msg)
{
    const bool key = msg->message >= 0x100 && msg->message <= 0x109;
    const bool mouse = msg->message >= 0x200 && msg->message <= 0x20E;
    if (!key && !mouse) return FALSE;

    if (m_pWndAccel && ::TranslateAcceleratorW(m_pWndAccel->GetHwnd(), m_hAccel, msg)) return TRUE;

    for (HWND hwnd = msg->hwnd; hwnd; hwnd = ::GetParent(hwnd)) {
        CWnd* wnd = GetCWndFromMap(hwnd);
        if (wnd) {
            const BOOL done = wnd->PreTranslateMessage(msg);
            if (done) return done;
        }
    }
    return FALSE;
}

TLSData* CWinApp::GetTlsData()
{
    if (t_slot.key == m_tlsIndex && t_slot.data) return t_slot.data;
    std::lock_guard lock(m_tlsLock);
    // emplace, not operator[]: the latter would make a unique symbol that keeps
    // a module holding the framework from ever being unloaded.
    const auto [entry, added] = m_threadData.emplace(std::this_thread::get_id(), nullptr);
    if (added) {
        m_allTLSData.push_back(std::make_unique<TLSData>());
        entry->second = m_allTLSData.back().get();
    }
    TLSData* data = entry->second;
    t_slot = Slot{m_tlsIndex, data};
    return data;
}

CWnd* CWinApp::GetCWndFromMap(HWND hwnd)
{
    std::lock_guard lock(m_mapLock);
    const auto found = m_mapHWND.find(hwnd);
    return found == m_mapHWND.end() ? nullptr : found->second;
}

void CWinApp::CleanupTemps()
{
    TLSData* data = GetTlsData();
    EmptyList(data->tmpDCs);
    EmptyList(data->tmpGDIs);
    EmptyList(data->tmpWnds);
    EmptyList(data->tmpMenus);
}

}  // namespace Casement
