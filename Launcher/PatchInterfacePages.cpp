// Which page the launcher shows when, the current state text, and the
// progress bars.

#include "Launcher/PatchInterface.h"

#include "Launcher/PatchClientConfig.h"
#include "Launcher/Patching/QVHttpFileClient.h"
#include "Launcher/PorticoImports.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// Turns launch options, patching states and errors into web addresses for the launcher's browser,
// and passes progress on to the UI imports. ShowFirstPage, the patching state reports and the
// error reports all navigate through GotoPage, which records the kind of page shown. Later
// patching reports compare that kind with the wanted one, so repeated reports don't load the same
// page again. The handlers also keep m_currentState, a short text for the latest stage, file or
// error.
constexpr char kCategory[] = "PATCH_CLIENT";
constexpr char kStateCategory[] = "CURRENT_STATE";
constexpr uint32_t kPageNew = 1;
constexpr uint32_t kPagePatching = 2;
constexpr uint32_t kPageNews = 4;
constexpr uint32_t kPagePaid = 5;
// The error whose page waits a second first.
constexpr uint32_t kDelayedError = 110;
// The error whose page has its own variant.
constexpr uint32_t kVariantError = 149;

}  // namespace

bool CPatchInterface::GotoPage(const std::string& url, uint32_t kind, bool reload) {
    // The kind is recorded before navigation and stays recorded when the browser call fails, so
    // callers must not read it as proof that the page loaded.
    m_pageKind = kind;
    QV_LOG(LL_Status, kCategory, "CPatchInterface::GotoPage", "GotoPage - %s", url.c_str());
    if (PorticoImport::IFnGotoPage(url, reload)) return true;
    // Without a browser the page's request still reaches the server.
    QVHttpFileClient::SendHttpGet(url.c_str());
    return false;
}

void CPatchInterface::ShowFirstPage(bool reload) {
    static constexpr char kPlace[] = "CPatchInterface::InitDialog";
    const PatchClientConfig& config = *PatchClientConfig::Get();
    const LaunchOptions& options = GetLaunchOptions();
    QV_LOG(LL_Status, kCategory, kPlace, "Loading webpages in default mode.");
    std::string address = config.NewsURL;
    uint32_t kind = kPageNews;
    // The first match wins: never logged in, then a first game run that has both a user id and a
    // pass key, then paying. A paying user who never logged in therefore gets /New, not /Paid.
    if (m_neverLoggedIn) {
        address += "/New" + BuildMetricsQuery("New", options.userId, /*downloadStatistics=*/false);
        kind = kPageNew;
    } else if (m_neverRunGame && options.userId != 0 && !options.passKey.empty()) {
        m_currentState = "Restarted";
        address += "/New/patching" + BuildMetricsQuery("patching", options.userId, /*downloadStatistics=*/false);
        kind = kPagePatching;
    } else if (options.paying) {
        address += "/Paid";
        kind = kPagePaid;
    }
    QV_LOG(LL_Status, kCategory, kPlace, "Visiting URL: %s", address.c_str());
    // The test is on NewsURL because address may already hold a suffix: an empty URL with the
    // paying flag gives "/Paid". m_currentState may have become "Restarted" by now even though no
    // page is opened.
    if (config.NewsURL.empty()) {
        QV_LOG(LL_Warning, kCategory, kPlace, "%s: No news URL has been defined.", kPlace);
        return;
    }
    QV_LOG(LL_Status, kCategory, kPlace, "CPatchInterface::InitDialog() GotoPage(%s)", address.c_str());
    GotoPage(address, kind, reload);
}

void CPatchInterface::OnReportPatchingStateToUI(uint32_t state) {
    static constexpr char kPlace[] = "CPatchInterface::OnReportPatchingStateToUI";
    const PatchClientConfig& config = *PatchClientConfig::Get();
    auto show = [&](const std::string& address, uint32_t kind) {
        QV_LOG(LL_Status, kCategory, kPlace, "CPatchInterface::OnReportPatchingStateToUI() GotoPage(%s)",
               address.c_str());
        GotoPage(address, kind, /*reload=*/false);
    };
    // Only the four patching and validating states go on to the page choice below. The others make
    // one import call at most and leave the page alone.
    switch (state) {
        case ST_VerifyingUser: PorticoImport::IFnConnectToLogin(); return;
        case ST_LeadPatching:
        case ST_GamePatching:
        case ST_LeadValidatingOnly:
        case ST_GameValidatingOnly: break;
        case ST_Completed: PorticoImport::IFnLaunchingGameClient(ValidateOnly()); return;
        case ST_UserStopping: PorticoImport::IFnLaunchingNewPatchClient(); return;
        default: return;
    }
    PorticoImport::IFnPatchingPatchClient();
    // Once the patching page is up it stays for the later reports. This return also skips the
    // paying check and the start file update below.
    if (GetPageKind() == kPagePatching) return;
    if (m_neverRunGame) {
        show(config.NewsURL + "/New/patching" + BuildMetricsQuery("patching", 0, /*downloadStatistics=*/false),
             kPagePatching);
        return;
    }
    // The page and the start file follow the paying flag in the same report,
    // so a run that stops right after still starts next time as it should.
    if (m_paying && GetPageKind() != kPagePaid) show(config.NewsURL + "/Paid", kPagePaid);
    if (!m_paying && GetPageKind() != kPageNews) show(config.NewsURL, kPageNews);
    // Copying the flag into the options after the update means the start file is touched once per
    // change, not on each patching report.
    if (m_paying != m_options.paying) {
        UpdateAppStartFile();
        m_options.paying = m_paying;
    }
}

void CPatchInterface::OnPCStateChange(PatchClientState state) {
    // This relies on the order of the state enum: each state placed before ST_LeadCopying counts
    // as not authenticated. From there on, the user name decides between "Validated" and "Authen".
    if (state < ST_LeadCopying) {
        m_currentState = "Unauthen";
    } else {
        m_currentState = m_userName.empty() ? "Validated" : "Authen";
    }
    QV_LOG(LL_Status, kStateCategory, "CPatchInterface::OnPCStateChange",
           "CPatchInterface::OnPCStateChange() m_currentState='%s', a_newState=%d.", m_currentState.c_str(),
           static_cast<int>(state));
    PatchClientBC::OnPCStateChange(state);
    // The path is relative, so the file touched depends on the process's working directory.
    if (state != ST_Ready) QV_OS::TouchFile("../../NoLangChange.txt");
}

// Code 0 only moves the focus and leaves page and state text as they are.
void CPatchInterface::OnDisplayErrorMessage(uint32_t code, uint32_t /*detailNumber*/, const std::string& /*detailText*/) {
    static constexpr char kPlace[] = "CPatchInterface::OnDisplayErrorMessage";
    PorticoImport::IFnHomeButtonFocus();
    if (code == 0) return;
    // The sleep blocks the calling thread for 1000 ms before the page is requested.
    if (code == kDelayedError) QV_OS::Sleep(1000);
    std::string address = PatchClientConfig::Get()->PatchErrorURL + std::to_string(code);
    // The suffix goes into the address only: code 149 opens a page ending in "149a", while the
    // state text is "Error149" and the metrics query gets "149".
    if (code == kVariantError) address += "a";
    m_currentState = "Error" + std::to_string(code);
    QV_LOG(LL_Status, kStateCategory, kPlace, "CPatchInterface::OnDisplayErrorMessage() m_currentState='%s'.",
           m_currentState.c_str());
    address += BuildMetricsQuery(std::to_string(code), 0, /*downloadStatistics=*/true);
    QV_LOG(LL_Status, kCategory, kPlace, "CPatchInterface::OnDisplayErrorMessage() GotoPage(%s)", address.c_str());
    GotoPage(address, kPageFallBack, /*reload=*/true);
}

void CPatchInterface::OnReportFileProgressToUI(const std::string& text, uint32_t percent) {
    m_currentState = "File/" + text;
    m_fileProgress = percent;
    QV_LOG(LL_Status, kStateCategory, "CPatchInterface::OnReportFileProgressToUI",
           "CPatchInterface::OnReportFileProgressToUI() m_currentState='%s', m_fileProgress=%d.",
           m_currentState.c_str(), static_cast<int>(percent));
    PorticoImport::IFnReportFileProgress(text.c_str(), percent, /*scanning=*/false);
}

void CPatchInterface::OnReportTotalProgressToUI(uint32_t percent) {
    m_totalProgress = percent;
    QV_LOG(LL_Status, kStateCategory, "CPatchInterface::OnReportTotalProgressToUI",
           "CPatchInterface::OnReportTotalProgressToUI() m_totalProgress=%d.", static_cast<int>(percent));
    PorticoImport::IFnReportTotalProgress(percent);
}

// Reports 100 percent with the scanning flag set, unlike the progress handler above, and leaves
// m_currentState and m_fileProgress at their last values.
void CPatchInterface::OnReportFileDone(const std::string& text) {
    PorticoImport::IFnReportFileProgress(text.c_str(), 100, /*scanning=*/true);
}

void CPatchInterface::OnGamePatched() {
    // Zero and an empty key are the values that ShowFirstPage's "Restarted" branch takes as
    // absent.
    m_options.userId = 0;
    m_options.passKey.clear();
}
