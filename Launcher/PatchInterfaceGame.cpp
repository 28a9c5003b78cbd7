// The launcher object around the game patch: the system check, the housing
// data and package list before it, the game's command line after it, and
// the game start.

#include "Launcher/PatchInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Launcher/PatchClientConfig.h"
#include "Launcher/Patching/QVHttpFileClient.h"
#include "Launcher/PorticoImports.h"
#include "Platform/QVCommon/libKal/CommandLine.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/WinCompat/event/Event.h"
#include "Platform/WinCompat/ui/UiLayer.h"

namespace {

constexpr char kCategory[] = "PATCH_CLIENT";
constexpr char kPackageList[] = "LocalPackagesList.txt";
constexpr char kHousingData[] = "Data/GameData/Housing-WorldData.wad";
constexpr char kHousingObjectData[] = "Data/GameData/HousingObject-WorldData.wad";
constexpr char kHousingObjectOod[] = "Data/GameData/HousingObject-WorldData.ood";
constexpr const char* kLocalPackages[] = {
    "Equipment-WorldData",
    "_Shared-WorldData",
    "TamberCity-TC_Hub",
    "TamberCity-WorldData",
    "TamberCity-Interiors-TC_Provost_Tower",
    "TamberCity-Interiors-TC_Prioress_House",
};

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// How often the wait after Play looks for a quit request. The start-up
// event (a named semaphore) gives no descriptor to wait on beside the
// request's, so the wait goes in slices this long.
constexpr uint32_t kQuitCheckMs = 50;

// Waits up to `milliseconds` for the game's start-up signal on `event`. The
// window is hidden and no loop runs meanwhile, so a quit request (SIGTERM,
// SIGINT, SIGHUP) is looked for between slices: it ends the wait within one slice
// and is taken here (the launcher's notice logs it), the caller quitting as
// it does after the signal.
void WaitForGameStart(QVEventHandle event, uint32_t milliseconds) {
    for (uint32_t waited = 0;;) {
        if (UiQuitRequested()) {
            UiTakeQuitRequest();
            QV_LOG(LL_Status, kCategory, "CPatchInterface::Play",
                   "A quit request ends the wait for the game client's start-up after %u ms", waited);
            return;
        }
        const uint32_t slice = std::min(kQuitCheckMs, milliseconds - waited);
        if (WaitForSingleObject(event, slice) != WAIT_TIMEOUT) return;
        waited += slice;
        if (waited >= milliseconds) return;
    }
}

}  // namespace

uint32_t CPatchInterface::VerifyOS() {
    const int code = QV_OS::GetOSVersion();
    const bool is64 = QV_OS::IsWow64();
    if (code == 0 || code == 1) {
        if (is64) return 0;
        QV_LOG(LL_Error, kCategory, "CPatchInterface::VerifyOS", "Client cannot run in a 32 bit Mac/Linux bottle");
        return 152;
    }
    if (code >= 108 && code <= 114) {
        if (is64) return 0;
        QV_LOG(LL_Error, kCategory, "CPatchInterface::VerifyOS", "Client cannot run on 32 bit version of OS %d", code);
        return 151;
    }
    QV_LOG(LL_Error, kCategory, "CPatchInterface::VerifyOS", "Unsupported OS %d", code);
    return 150;
}

void CPatchInterface::OnBeforePatchGame() {
    const std::string& game = m_baseFolder;
    if (FileExists(game + kHousingData) && !FileExists(game + kHousingObjectData)) {
        PorticoImport::IFnReportFileProgress("HousingObject-WorldData.wad", 0, /*scanning=*/true);
        QV_OS::DeleteFile((game + kHousingObjectOod).c_str());
        QV_OS::CopyFile((game + kHousingData).c_str(), (game + kHousingObjectData).c_str());
        PorticoImport::IFnReportFileProgress("HousingObject-WorldData.wad", 100, /*scanning=*/true);
    }
    if (ValidateOnly()) return;
    for (const char* name : kLocalPackages) AddLocalPackage(name);
}

void CPatchInterface::AddLocalPackage(const std::string& name) {
    const std::string path = m_baseFolder + kPackageList;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string content;
    char block[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof(block))) > 0) content.append(block, static_cast<size_t>(got));
    bool found = false;
    size_t start = 0;
    while (start < content.size() && !found) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        found = line == name;
        start = end + 1;
    }
    if (!found) {
        // A last line without its line end would otherwise run into the name.
        std::string text = !content.empty() && content.back() != '\n' ? "\r\n" : "";
        text += name + "\r\n";
        if (::lseek(fd, 0, SEEK_END) >= 0) {
            const ssize_t written = ::write(fd, text.data(), text.size());
            if (written != static_cast<ssize_t>(text.size())) {
                QV_LOG(LL_Error, kCategory, "CPatchInterface::AddLocalPackage", "Could not add %s to %s",
                       name.c_str(), path.c_str());
            }
        }
    }
    ::close(fd);
}

void CPatchInterface::OnPCCompleted(const std::string& /*baseFolder*/, const std::string& binFolder,
                                    const std::string& gameExecutable, const std::string& commandLine,
                                    const std::string& language, uint64_t userId, const std::string& passKey,
                                    const std::string& userName) {
    static constexpr char kPlace[] = "CPatchInterface::OnPCCompleted";
    QV_LOG(LL_Status, kCategory, kPlace, "Patch completed.");
    OnReportTotalProgressToUI(100);
    const PatchClientConfig& config = *PatchClientConfig::Get();
    if (m_neverRunGame && !m_readyToPlay) {
        const std::string page = config.NewsURL + "/New/patchComplete" +
                                 BuildMetricsQuery("patchComplete", 0, /*downloadStatistics=*/true);
        QV_LOG(LL_Status, kCategory, kPlace, "CPatchInterface::OnPCCompleted() GotoPage(%s)", page.c_str());
        GotoPage(page, 3, /*reload=*/false);
    }
    m_readyToPlay = true;
    QV_LOG(LL_Status, kCategory, kPlace, "Launching client in Windows mode");
    const int seconds = static_cast<int>(GetTotalPatchSeconds());
    QV_LOG(LL_Status, kCategory, kPlace, "CPatchInterface::OnPCCompleted: totalPatchTime: %d secs", seconds);

    // The game's argument vector: each value a word of its own, whole; the
    // empty fields of the game's command-line text give no word.
    m_gameExecutablePath = binFolder + gameExecutable;
    m_gameWorkingFolder = binFolder;
    m_gameArguments.assign(1, m_gameExecutablePath);
    for (std::string& word : QV_OS::SplitCommandLine(commandLine)) m_gameArguments.push_back(std::move(word));
    if (!language.empty()) {
        m_gameArguments.push_back("-A");
        m_gameArguments.push_back(language);
    }
    m_gameArguments.push_back("-PT");
    m_gameArguments.push_back(std::to_string(seconds));
    m_gameArguments.push_back("-U");
    m_gameArguments.push_back(".." + std::to_string(userId));
    if (!passKey.empty()) m_gameArguments.push_back(passKey);
    if (!userName.empty()) m_gameArguments.push_back(userName);

    char logged[640];
    std::snprintf(logged, sizeof(logged), "Command:: \"%s%s\" %s %s -PT %d -U ..%" PRIu64 " ***", binFolder.c_str(),
                  gameExecutable.c_str(), commandLine.c_str(), "", seconds, userId);
    m_loggedCommandLine = logged;
    PorticoImport::IFnReadyToPlay();
}

void CPatchInterface::Play() {
    static constexpr char kPlace[] = "CPatchInterface::Play";
    if (!m_readyToPlay) return;
    QV_LOG(LL_Status, kCategory, kPlace, "Launching game client.");
    const PatchClientConfig& config = *PatchClientConfig::Get();
    if (m_neverRunGame && !config.SilentMetricsURL.empty()) {
        QVHttpFileClient::SendHttpGet(
            (config.SilentMetricsURL + BuildMetricsQuery("UserPlay", 0, /*downloadStatistics=*/false)).c_str());
    }
    QV_LOG(LL_Status, kCategory, kPlace, "Command: %s", m_loggedCommandLine.c_str());

    // The event is opened and emptied before the game starts: a signal left
    // by an earlier run is not taken, and a game that signals at once is
    // not missed.
    QVEventHandle event = CreateEventA(nullptr, FALSE, FALSE, StartupEventName());
    if (event != nullptr) ResetEvent(event);

    std::vector<const char*> argv;
    for (const std::string& word : m_gameArguments) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    QV_OS::SetExecutable(m_gameExecutablePath.c_str());
    QV_OS::SpawnOptions options;
    options.workingFolder = m_gameWorkingFolder.c_str();
    CountedRef<QV_OS::ProcessHandle> process =
        QV_OS::SpawnProcess(m_gameExecutablePath.c_str(), argv.data(), /*detached=*/true, nullptr, nullptr, 0,
                            /*newConsole=*/false, options);
    if (!process) {
        QV_LOG(LL_Error, kCategory, kPlace, "Fail to start Game Client process");
        OnDisplayErrorMessage(105, 0, std::string());
    }
    process.Reset();

    QV_LOG(LL_Status, kCategory, kPlace, "The launcher hides while the game starts.");
    PorticoImport::IFnHideWindow();
    if (event != nullptr) {
        WaitForGameStart(event, m_startupWaitMs);
        CloseHandle(event);
    }
    Quit();
}
