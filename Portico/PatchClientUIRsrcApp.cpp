#include "Portico/PatchClientUIRsrcApp.h"

#include "Platform/WinCompat/ObjBase.h"
#include "Platform/WinCompat/ui/WinUser.h"

CPatchClientUIRsrcApp theApp;

namespace {

// List view, tree view, bars, tabs, up-down, progress, hot key and
// animation classes.
constexpr DWORD kCommonControlClasses = 0xFF;
static_assert(sizeof(INITCOMMONCONTROLSEX) == 8);

}  // namespace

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
