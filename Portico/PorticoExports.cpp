// libPortico.so's exported functions (Launcher/PorticoExports.h): Gatehouse's
// calls into the launcher window. Most forward to the one launcher dialog,
// which exists while IFnShowUI runs; such a call outside that time does
// nothing. When the module's entry failed to initialise the application,
// every function returns at once.
//
// Module state: the dialog pointer and the thread running it (set while
// IFnShowUI runs); the exports that act on the dialog run on that thread,
// which debug builds assert (ShownDialog). The callback
// object is kept by the dialog's unit (SetLauncherCallback), the browser
// engine by the browser host.

#include "Launcher/PorticoExports.h"

#include "Platform/BrowserEngine/CefBase.h"
#include "Platform/BrowserEngine/WaitEnd.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/BrowserHost.h"
#include "Portico/PatchClientUIDlg.h"
#include "Portico/PatchClientUIRsrcApp.h"

#include <dlfcn.h>

#include <cassert>
#include <cstdio>
#include <string>

namespace {

constexpr UINT kAlreadyRunningText = 103;

CPatchClientUIDlg* g_dialog = nullptr;
QV_OS::ThreadId g_dialogThread = 0;

// The dialog an export acts on, or null while there is none (or the module
// did not initialise).
CPatchClientUIDlg* ShownDialog() {
    if (!PorticoModuleReady() || g_dialog == nullptr) return nullptr;
    assert(QV_OS::GetCurrentThreadId() == g_dialogThread && "the launcher window's exports run on its thread");
    return g_dialog;
}

// The folder this library was loaded from, with a trailing '/'; the page
// helper program lies beside it.
std::string ModuleFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr) return "./";
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The browser host's lines reach Gatehouse's log as "Log" commands while
// the dialog runs; before, they go to standard error.
void HostLog(const char* line) {
    if (g_dialog != nullptr) {
        g_dialog->LogToLauncher("Status", "%s", line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

}  // namespace

extern "C" {

void IFnAlreadyRunning() {
    if (!PorticoModuleReady()) return;
    theApp.ShowMessageById(kAlreadyRunningText);
}

void IFnInitialize(const std::string& fileName, const std::string& folder) {
    if (!PorticoModuleReady()) return;
    theApp.LoadLanguageFile(fileName.c_str(), folder.c_str());
    if (!GetBrowserApp()) {
        SetBrowserHostLog(&HostLog);
        // A quit request ends the engine's waits at once (its start, the
        // first page), so the launcher reaches its close path without them.
        qvbrowser::SetWaitsEndWhen(&UiQuitRequested);
        qvbrowser::HoldIfAskedAt("engine");
        InitializeBrowserEngine(ModuleFolder() + ProgramNames::kPageHost);
    }
}

void IFnShowUI(const std::string& skinFile, int osCode, bool is64BitSystem, const std::string& userNameRegistryKey,
               const std::string& agreementUrl, const std::string& newsUrl, bool autoPlay,
               Delegate<ExeParams&>* callback) {
    if (!PorticoModuleReady()) return;
    SetLauncherCallback(callback);
    // A test holds the dialog's loop at its start as it holds the engine's.
    Casement::SetModalLoopHold(&qvbrowser::HoldIfAskedAt);
    auto* dialog = new CPatchClientUIDlg(skinFile.c_str(), osCode, is64BitSystem, userNameRegistryKey.c_str(),
                                         agreementUrl.c_str(), newsUrl.c_str(), autoPlay);
    g_dialog = dialog;
    g_dialogThread = QV_OS::GetCurrentThreadId();
    theApp.m_pMainWnd = dialog;
    dialog->DoModal();
    if (theApp.m_pMainWnd == dialog) theApp.m_pMainWnd = nullptr;
    g_dialog = nullptr;
    delete dialog;
}

void IFnTick() {
    if (!PorticoModuleReady() || !GetBrowserApp()) return;
    cef_do_message_loop_work();
}

void IFnPostQuitMessage() {
    if (!PorticoModuleReady()) return;
    ShutdownBrowserEngine();
    PostQuitMessage(0);
}

void IFnHideWindow() {
    CPatchClientUIDlg* dialog = ShownDialog();
    if (dialog == nullptr) return;
    const HWND window = dialog->GetHwnd();
    ShowWindow(window, SW_HIDE);
    ShowOwnedPopups(window, /*show=*/FALSE);
    SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

bool IFnGotoPage(const std::string& url, bool force) {
    CPatchClientUIDlg* dialog = ShownDialog();
    return dialog != nullptr && dialog->GotoPage(url, force);
}

void IFnReloadBrowserLocale(const std::string& oldHome, const std::string& newHome, const std::string& oldCode,
                            const std::string& newCode) {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ReloadBrowserLocale(oldHome, newHome, oldCode, newCode);
}

void IFnReloadUILocale() {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ReloadLocalizedTexts();
}

void IFnShowLoginControls() {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ShowLoginControls();
}

void IFnShowProgressControls() {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ShowProgressControls();
}

void IFnShowLoginBar(bool show) {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ShowLoginBar(show);
}

void IFnGetUserNameAndPassword(std::wstring& userName, std::wstring& password) {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->GetUserNameAndPassword(userName, password);
}

void IFnReadyToPlay() {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ReadyToPlay();
}

void IFnReportTotalProgress(unsigned position) {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ReportTotalProgress(position);
}

void IFnReportFileProgress(const char* fileName, unsigned position, bool scanning) {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ReportFileProgress(fileName, position, scanning);
}

void IFnConnectToLogin() {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->ConnectToLogin();
}

void IFnPatchingPatchClient() {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->PatchingPatchClient();
}

void IFnLaunchingNewPatchClient() {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->LaunchingNewPatchClient();
}

void IFnLaunchingGameClient(bool validating) {
    if (CPatchClientUIDlg* dialog = ShownDialog()) dialog->LaunchingGameClient(validating);
}

void IFnHomeButtonFocus() {}

}  // extern "C"
