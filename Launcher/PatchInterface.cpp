#include "Launcher/PatchInterface.h"

#include "Core/Common/Utility/Encoding.h"
#include "Core/Common/Utility/FilePath.h"
#include "Launcher/PatchClientConfig.h"
#include "Launcher/PatchClientUI.h"
#include "Launcher/PorticoImports.h"
#include "Launcher/RaiseChannel.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/WinCompat/shell/ShellApi.h"
#include "Platform/WinCompat/ui/UiLayer.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr char kCategory[] = "PATCH_CLIENT";
constexpr char kExecutePlace[] = "CPatchInterface::Execute";
constexpr char kSkinFile[] = "tamberlyn.skf";
// The operating-system code for which the firewall page has its own form.
constexpr int kOSCodeVista = 108;
// Room reserved in each of the texts IFnGetUserNameAndPassword fills.
constexpr size_t kCredentialReserve = 512;

// A second launcher asked to show this one: its windows come to the front.
void ShowOnRequest(int) {
    QV_LOG(LL_Status, kCategory, "CPatchInterface::ShowOnRequest", "Another launcher asked to show this one: %s",
           RaiseChannel::Described(RaiseChannel::RaiseOwnWindows()).c_str());
}

// "http://" or "https://", the scheme in any case.
bool IsWebPageAddress(const std::string& address) {
    return strncasecmp(address.c_str(), "http://", 7) == 0 || strncasecmp(address.c_str(), "https://", 8) == 0;
}

struct LogLevelWord {
    const char* word;
    int32_t level;
};

constexpr LogLevelWord kLogLevelWords[] = {
    {"Abort", LL_Abort},     {"Critical", LL_Critical}, {"Error", LL_Error},
    {"Warning", LL_Warning}, {"Status", LL_Status},     {"DebugL", LL_DebugLow},
    {"DebugM", LL_DebugMed}, {"DebugH", LL_DebugHigh},  {"Trace", LL_Trace},
};

// The fields of a command text: split at every '|', empty fields dropped.
std::vector<std::string> SplitFields(const char* text) {
    std::vector<std::string> fields;
    if (text == nullptr) return fields;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == '|' || *p == '\0') {
            if (p > start) fields.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return fields;
}

std::string CurrentFolder() {
    char folder[PATH_MAX];
    return getcwd(folder, sizeof(folder)) != nullptr ? folder : "";
}

const PatchClientConfig& Config() { return *PatchClientConfig::Get(); }

}  // namespace

CPatchInterface::CPatchInterface(const std::string& programPath, const LaunchOptions& options)
    : PatchClientBC(/*keepName=*/false, programPath), m_options(options) {
    m_callback.userData = this;
    m_callback.function = &CPatchInterface::OnCommand;
    m_programName = FilePath(programPath).GetName();
}

CPatchInterface::~CPatchInterface() = default;

void CPatchInterface::OnCommand(void* self, ExeParams* params) {
    static_cast<CPatchInterface*>(self)->Execute(*params);
}

void CPatchInterface::ShowUI() {
    if (!GameReachedLobby()) m_neverRunGame = true;
    const PatchClientConfig& config = Config();
    PorticoImport::IFnShowUI(kSkinFile, QV_OS::GetOSVersion(), QV_OS::IsWow64(), config.GameSpecificRegistry,
                             config.EulaURL, config.NewsURL, m_neverRunGame, &m_callback);
}

void CPatchInterface::Execute(ExeParams& params) {
    const std::vector<std::string> fields = SplitFields(params.command);
    if (fields.empty()) return;
    params.result = 1;
    const std::string& command = fields[0];
    const std::vector<std::string> arguments(fields.begin() + 1, fields.end());
    const PatchClientConfig& config = Config();
    // The pages the launcher ships, in the running bank's folder.
    auto localPage = [&](const char* name) { return GetRunningBankFolder() + "web/" + config.Locale + "/" + name; };

    if (command == "PreInitDialog") {
        ProbeLoginServer();
        RunDiagnostics();
    } else if (command == "InitDialog") {
        InitDialog(/*retry=*/false);
    } else if (command == "Tick") {
        Tick();
    } else if (command == "BrowseFallBack") {
        QV_LOG(LL_Status, kCategory, kExecutePlace, "CPatchInterface::Execute() GotoPage(%s), command='%s'",
               config.FallBackURL.c_str(), params.command);
        GotoPage(config.FallBackURL, kPageFallBack, /*reload=*/true);
    } else if (command == "BrowseStatic") {
        BrowseLocal(localPage("default.html"), kPageStatic, params.command);
    } else if (command == "BrowseStaticError") {
        if (GetState() == ST_Ready) {
            BrowseLocal(localPage("error.html"), kPageStaticError, params.command);
        } else {
            params.result = 0;
        }
    } else if (command == "BrowseFirewall") {
        const char* page = QV_OS::GetOSVersion() == kOSCodeVista ? "firewallVista.html" : "firewall.html";
        BrowseLocal(localPage(page), kPageFirewall, params.command);
    } else if (command == "BrowseRetry") {
        InitDialog(/*retry=*/true);
    } else if (command == "OnClose") {
        params.result = OnClose() ? 1 : 0;
    } else if (command == "ClickHome") {
        OpenAddress("Home", config.HomeURL);
    } else if (command == "ClickConfig") {
        QV_LOG(LL_Status, kCategory, kExecutePlace, "User clicked the **Config** Button");
        StartConfigurator();
    } else if (command == "ClickRegister") {
        OpenAddress("Register", config.RegistrationURL);
    } else if (command == "ClickAccount") {
        OpenAddress("Manage Account", config.MyAccountURL);
    } else if (command == "Login") {
        Login();
    } else if (command == "ChangeLocale") {
        ChangeLanguage(arguments);
    } else if (command == "AllowLogin") {
        PorticoImport::IFnShowLoginBar(arguments.empty() || arguments[0] != "0");
    } else if (command == "Play") {
        Play();
    } else if (command == "Quit") {
        Stop();
    } else if (command == "Log") {
        LogCommand(fields);
    }
}

void CPatchInterface::Tick() {
    QVThread::Current()->RunOnce(/*block=*/false, /*measure=*/false);
    // A second launcher's request to show this one's window: the channel
    // opens with the first tick, once the window exists. It is served from
    // the main thread's message loops, whichever runs when a request comes
    // (a box of the launcher's own runs a nested one, without ticks).
    static RaiseChannel::Listener raiseChannel;
    static const bool listening = [] {
        const bool opened = raiseChannel.Open() && raiseChannel.ServeFromMessages(&ShowOnRequest);
        if (!opened) {
            QV_LOG(LL_Warning, kCategory, "CPatchInterface::Tick", "No channel for other launchers at %s",
                   RaiseChannel::PathFor(QV_OS::GetCurrentProcessId()).c_str());
        }
        return opened;
    }();
    (void)listening;
    if (HasConfigurator() && m_configurator.IsRunning() == 0) {
        // The configuration program may have changed the language and the
        // configuration.
        if (CPatchClientUIApp* app = CPatchClientUIApp::Get()) app->ReloadConfiguration();
    }
    PorticoImport::IFnTick();
    // The rest of the tick: a millisecond, ended early by work of the loop
    // (a socket, a timer, an event such as a download's indication) or by a
    // window message, so the next tick hands work on at once.
    WaitForWorkOrMessage(1);
}

void CPatchInterface::WaitForWorkOrMessage(int maxMs) {
    const UiMessageWait messages = UiBeginMessageWait();
    if (messages.count > 0) {
        const int timeout = messages.timeoutMs >= 0 ? std::min(messages.timeoutMs, maxMs) : maxMs;
        if (QVThread* thread = QVThread::Current()) thread->WaitForWork(timeout, messages.handles, messages.count);
    }
    UiEndMessageWait();
}

void CPatchInterface::Quit() { PorticoImport::IFnPostQuitMessage(); }

void CPatchInterface::CloseBeforeTheWindow() {
    OnClose();
    // No dialog's ticks hear the patch client stop: the engine ends here.
    Quit();
}

void CPatchInterface::ShowLoginControls() { PorticoImport::IFnShowLoginControls(); }

void CPatchInterface::ShowProgressControls() { PorticoImport::IFnShowProgressControls(); }

void CPatchInterface::InitDialog(bool retry) {
    QV_LOG(LL_Status, kCategory, "CPatchInterface::InitDialog",
           "CPatchInterface::InitDialog - Loading webpages in default mode.");
    if (!retry) {
        m_appStartValueName = Config().AppStartRegistryKey;
        InitializePatchClient(m_appStartValueName, m_options);
    }
    ShowFirstPage(retry);
}

bool CPatchInterface::OnClose() {
    if (!m_readyToPlay && m_neverRunGame && !Config().SilentMetricsURL.empty()) SendUserClosedReport();
    Stop();
    return false;
}

void CPatchInterface::BrowseLocal(const std::string& page, uint32_t kind, const std::string& command) {
    QV_LOG(LL_Status, kCategory, kExecutePlace, "CPatchInterface::Execute() GotoPage(%s), command='%s'", page.c_str(),
           command.c_str());
    GotoPage(page, kind, /*reload=*/true);
}

void CPatchInterface::OpenAddress(const char* button, const std::string& address) {
    QV_LOG(LL_Status, kCategory, kExecutePlace, "User clicked the **%s** Button", button);
    if (address.empty()) return;
    // The buttons open web pages only: a configured file, script or other
    // scheme is never handed to the shell.
    if (!IsWebPageAddress(address)) {
        QV_LOG(LL_Warning, kCategory, kExecutePlace, "The **%s** Button's address '%s' is no web page; not opened",
               button, address.c_str());
        return;
    }
    ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWMAXIMIZED);
}

void CPatchInterface::StartConfigurator() {
    const std::string program = CurrentFolder() + "/" + ProgramNames::kConfigurator;
    SHELLEXECUTEINFOA info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = "open";
    info.lpFile = program.c_str();
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExA(&info);
    if (info.hProcess) m_configurator.Adopt(std::move(info.hProcess));
}

void CPatchInterface::Login() {
    std::wstring userName;
    std::wstring password;
    userName.reserve(kCredentialReserve);
    password.reserve(kCredentialReserve);
    PorticoImport::IFnGetUserNameAndPassword(userName, password);
    if (!Start(WideToUtf8(userName), WideToUtf8(password))) OnDisplayErrorMessage(102, 0, std::string());
}

void CPatchInterface::ChangeLanguage(const std::vector<std::string>& arguments) {
    const std::string code = arguments.empty() ? "en_us" : arguments[0];
    const bool reloadBrowser = arguments.size() > 1 && arguments[1] == "1";
    const std::string oldHome = Config().HomeURL;
    const std::string oldCode = Config().Locale;
    ChangeLocale(code);
    if (CPatchClientUIApp* app = CPatchClientUIApp::Get()) app->ReloadConfiguration();
    const std::string newHome = Config().HomeURL;
    const std::string newCode = Config().Locale;
    PorticoImport::IFnInitialize(m_programName, newCode);
    PorticoImport::IFnReloadUILocale();
    if (reloadBrowser) PorticoImport::IFnReloadBrowserLocale(oldHome, newHome, oldCode, newCode);
}

void CPatchInterface::LogCommand(const std::vector<std::string>& fields) {
    // A command without its level and its text has nothing to log.
    if (fields.size() < 3) return;
    for (const LogLevelWord& word : kLogLevelWords) {
        if (fields[1] == word.word) {
            QV_LOG(word.level, kCategory, kExecutePlace, "%s", fields[2].c_str());
            return;
        }
    }
}
