#include "Portico/PatchClientUIRsrcApp.h"

#include "Platform/WinCompat/ObjBase.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <cstdio>

CPatchClientUIRsrcApp theApp;

namespace {

// The module's entry point, run when the module is loaded: defined after
// theApp in this unit, so theApp is constructed first. A failed
// InitInstance can't refuse a load here, so it leaves the module inert.
struct ModuleEntry {
    bool ready = false;
    ModuleEntry() {
        ready = theApp.InitInstance() != FALSE;
        if (!ready) {
            theApp.ExitInstance();
            std::fputs("Portico: the application did not initialise; its functions do nothing\n", stderr);
        }
    }
};
const ModuleEntry g_entry;

// List view, tree view, bars, tabs, up-down, progress, hot key and
// animation classes.
constexpr DWORD kCommonControlClasses = 0xFF;
static_assert(sizeof(INITCOMMONCONTROLSEX) == 8);

}  // namespace

bool PorticoModuleReady() { return g_entry.ready; }

CPatchClientUIRsrcApp::CPatchClientUIRsrcApp() { CoInitialize(nullptr); }

CPatchClientUIRsrcApp::~CPatchClientUIRsrcApp() { CoUninitialize(); }

BOOL CPatchClientUIRsrcApp::InitInstance() {
    const INITCOMMONCONTROLSEX init = {sizeof(INITCOMMONCONTROLSEX), kCommonControlClasses};
    InitCommonControlsEx(&init);
    return TRUE;
}

int CPatchClientUIRsrcApp::ExitInstance() {
    m_pMainWnd = nullptr;
    return m_exitCode;
}

void CPatchClientUIRsrcApp::LoadLanguageFile(const char* fileName, const char* folder) {
    LanguageTexts::LoadLanguageFile(m_texts, fileName, folder);
}

void CPatchClientUIRsrcApp::DecodeEscapes(std::wstring& text) { LanguageTexts::DecodeEscapes(text); }

bool CPatchClientUIRsrcApp::GetLocalizedString(UINT id, std::wstring& text) const {
    return LanguageTexts::GetLocalizedString(m_texts, GetResourceHandle(), id, text);
}

int CPatchClientUIRsrcApp::ShowMessageById(UINT id) const {
    return LanguageTexts::ShowMessageById(m_texts, GetResourceHandle(), id);
}
