#include "BugReport/Courier/CourierApp.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "BugReport/Courier/CourierDlg.h"
#include "BugReport/Courier/CourierSettings.h"
#include "Core/Common/Utility/Encoding.h"
#include "DialogFramework/String.h"
#include "Platform/QVCommon/libKal/LanguageCode.h"
#include "Platform/QVCommon/libKal/QVOS.h"

CCourierApp theApp;

namespace {

// List view, tree view, bars, tabs, up-down, progress, hot key and
// animation classes.
constexpr DWORD kCommonControlClasses = 0xFF;
constexpr int kRevisionLineBuffer = 255;
// The launcher's two bank folders (any case), which lie two folders below
// the game folder.
constexpr const char* kLauncherBanks[] = {"BankA", "BankB"};

// UTF-8 to wide without white space at its ends: a revision of blanks is
// none, so it is read from "revision.dat".
std::wstring Trimmed(const std::string& text) {
    Casement::CString wide(ToWide(text));
    wide.Trim();
    return wide.GetString();
}

wchar_t* CopyText(const wchar_t* text) { return text ? wcsdup(text) : nullptr; }

}  // namespace

namespace courier {

std::string LanguageCodePath(const std::string& programFolder) {
    const size_t slash = programFolder.rfind('/');
    const std::string name = slash == std::string::npos ? programFolder : programFolder.substr(slash + 1);
    for (const char* bank : kLauncherBanks) {
        if (strcasecmp(name.c_str(), bank) == 0) return "../../Lang.txt";
    }
    return "../Lang.txt";
}

void ParseArguments(const std::vector<std::string>& arguments, const std::string& programFolder,
                    CourierStartup* startup) {
    startup->gameFolder = ToWide(programFolder + "/");
    startup->revision.clear();
    startup->crash = false;
    if (arguments.empty()) return;
    if (arguments.size() == 1) {
        const std::string& line = arguments[0];
        const size_t blank = line.find(' ');
        if (line.empty() || blank == std::string::npos) return;
        startup->gameFolder = ToWide(line.substr(0, blank));
        startup->revision = Trimmed(line.substr(blank + 1));
        startup->crash = true;
        return;
    }
    std::string revision;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (i > 1) revision += ' ';
        revision += arguments[i];
    }
    startup->gameFolder = ToWide(arguments[0]);
    startup->revision = Trimmed(revision);
    startup->crash = true;
}

std::wstring ReadRevisionFile(const std::wstring& folder) {
    const std::string path = ToNarrow(folder + L"revision.dat");
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::wstring();
    char line[kRevisionLineBuffer] = {};
    const bool read = std::fgets(line, kRevisionLineBuffer, file) != nullptr;
    std::fclose(file);
    if (!read) return std::wstring();
    return Trimmed(line);
}

}  // namespace courier

CCourierApp::CCourierApp() = default;

CCourierApp::~CCourierApp() = default;

std::string CCourierApp::ProgramPath() const {
    return m_programPathOverride.empty() ? QV_OS::GetProgramPath() : m_programPathOverride;
}

bool CCourierApp::Startup() {
    const std::string programPath = ProgramPath();
    const size_t slash = programPath.rfind('/');
    m_startup = CourierStartup();
    // A program in "/" has the empty folder text: its game folder is "/".
    m_startup.programFolder = slash == std::string::npos ? std::string(".") : programPath.substr(0, slash);
    if (::chdir(m_startup.programFolder.empty() ? "/" : m_startup.programFolder.c_str()) != 0) return false;

    const INITCOMMONCONTROLSEX init = {sizeof(INITCOMMONCONTROLSEX), kCommonControlClasses};
    InitCommonControlsEx(&init);

    // The code names the language folder beside the program; the reader
    // takes only letters, digits, '-' and '_', so no text comes from
    // elsewhere.
    m_startup.languageCode = LanguageCode::ReadFile(courier::LanguageCodePath(m_startup.programFolder).c_str()).code;
    m_texts.clear();
    if (!m_startup.languageCode.empty()) {
        LanguageTexts::LoadLanguageFile(m_texts, "Courier", m_startup.languageCode.c_str());
        m_startup.languageLoaded = !m_texts.empty();
    }

    // Sockets need no start here; the thread's record notes them as started.
    GetTlsData()->socketsStarted = TRUE;

    std::free(m_pszRegistryKey);
    m_pszRegistryKey = CopyText(L"QV");
    std::free(m_pszProfileName);
    m_pszProfileName = CopyText(m_pszAppName);

    courier::ParseArguments(m_arguments, m_startup.programFolder, &m_startup);
    if (m_startup.revision.empty()) m_startup.revision = courier::ReadRevisionFile(m_startup.gameFolder);
    return true;
}

BOOL CCourierApp::InitInstance() {
    if (!Startup()) return FALSE;
    CCourierDlg dialog(m_startup.gameFolder, m_startup.revision, m_startup.crash);
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}

bool CCourierApp::WriteSetting(LPCWSTR name, LPCWSTR value) {
    return courier::WriteSettingValue(m_pszRegistryKey, m_pszProfileName, name, value);
}

std::wstring CCourierApp::ReadSetting(LPCWSTR name) {
    return courier::ReadSettingValue(m_pszRegistryKey, m_pszProfileName, name);
}

bool CCourierApp::GetLocalizedString(UINT id, std::wstring& text) const {
    return LanguageTexts::GetLocalizedString(m_texts, GetResourceHandle(), id, text);
}

int CCourierApp::ShowMessageById(UINT id) const {
    return LanguageTexts::ShowMessageById(m_texts, GetResourceHandle(), id);
}
