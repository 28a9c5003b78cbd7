/*
 * Connects the patch state machine to the launcher's user interface and to the process that
 * replaces it. Command-line options enter through InitializePatchClient, which prepares the
 * machine and, given a user id and pass key, starts a run without the login form. The machine then
 * calls back: errors become messages plus the login controls, and a needed restart spawns the
 * other bank's launcher and records its start command. That command goes to both a file and the
 * registry, and one of the two is enough. InitializePatchClient has to run first, because it
 * stores the registry value name that later writes use.
 */
#include "Launcher/PatchClientBC.h"

#include "Launcher/LaunchOptions.h"
#include "Launcher/LauncherInstance.h"
#include "Launcher/PatchClientConfig.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/WinCompat/registry/Registry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable; it is a null-terminated array of
// "NAME=value" strings.
extern char** environ;

namespace {
constexpr char kCategory[] = "CORE_PATCH_CLNT";
// Portico's patching state for "a new launcher starts".
constexpr uint32_t kLaunchingNewPatchClient = 9;
}  // namespace

PatchClientBC::PatchClientBC(bool keepName, const std::string& programPath) : PatchClient(keepName, programPath) {}

PatchClientBC::~PatchClientBC() = default;

void PatchClientBC::InitializePatchClient(const std::string& appStartValueName, const LaunchOptions& options) {
    static constexpr char kPlace[] = "PatchClient::InitializePatchClient";
    // Checked before any state is touched, so a launch without -r leaves the machine
    // uninitialised.
    if (!options.restarted) {
        QV_LOG(LL_Error, kCategory, kPlace, "PatchClient::InitializePatchClient: Missing -r cmd option");
        OnDisplayErrorMessage(100, 0, std::string());
        return;
    }
    m_appStartValueName = appStartValueName;
    if (!Initialize(PatchClientConfig::Get(), options.steamId, options.restartWithoutLeadPatch,
                    options.continueAfterLeadChange, options.forceDownload, options.checkElements)) {
        OnDisplayErrorMessage(101, 0, std::string());
        return;
    }
    // Both values are needed. With user id 0 or an empty pass key nothing starts here, and the
    // machine waits for a Start with name and password.
    if (options.userId != 0 && !options.passKey.empty()) {
        if (Start(options.userId, options.passKey, options.name)) {
            ShowProgressControls();
        } else {
            OnDisplayErrorMessage(102, 0, std::string());
        }
    }
}

void PatchClientBC::OnPCUserStopped() { Quit(); }

void PatchClientBC::OnPCError(uint32_t code, uint32_t detailNumber, const std::string& detailText) {
    // Code 0 means there is no message to show, yet the login controls still come back so the
    // player can try again.
    if (code != 0) OnDisplayErrorMessage(code, detailNumber, detailText);
    ShowLoginControls();
}

void PatchClientBC::OnPCNeedRestart(const std::string& gameFolder, const std::string& bankFolder,
                                    const std::string& executableName, uint64_t userId, const std::string& passKey,
                                    const std::string& userName) {
    static constexpr char kPlace[] = "PatchClientBC::OnPCNeedRestart";
    // The 9 sent here belongs to the user interface's own numbering, not to PatchClientState,
    // where 9 is ST_UserStopping.
    OnReportPatchingStateToUI(kLaunchingNewPatchClient);
    QV_LOG(LL_Status, kCategory, kPlace, "Launching patch client.");
    OnReportTotalProgressToUI(100);

    // Plain concatenation, so bankFolder must end with a separator.
    const std::string program = bankFolder + executableName;
    QV_LOG(LL_Status, kCategory, kPlace, "%s%s -r -u:%llu -p:*** -n:%s", bankFolder.c_str(), executableName.c_str(),
           static_cast<unsigned long long>(userId), userName.c_str());
    // Each value is one argument, whatever blanks or dashes it holds. The
    // pass key goes through the environment, which other users can't read;
    // only a launcher this run did not update may not know that way yet and
    // gets it as -p.
    const std::string userArgument = "-u:" + std::to_string(userId);
    const std::string passKeyArgument = "-p:" + passKey;
    const std::string nameArgument = "-n:" + userName;
    // The vector holds bare pointers into the strings above, which must stay alive and unmodified
    // until SpawnProcess returns. For user 42 named Ann it ends up as program, -r, -u:42, -n:Ann,
    // null, with -p: before -n: when it is added.
    std::vector<const char*> argv = {program.c_str(), "-r", userArgument.c_str()};
    if (m_restartWithoutLeadPatch) argv.push_back(passKeyArgument.c_str());
    argv.push_back(nameArgument.c_str());
    argv.push_back(nullptr);
    const std::string passKeyVariable = std::string(kPassKeyVariable) + "=" + passKey;
    std::vector<const char*> environment = {passKeyVariable.c_str()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // Drops an inherited pass key so that the new launcher sees just the one placed first.
        // kPassKeyVariable has to be a char array: sizeof then counts its terminating null, which
        // makes the comparison reach the "=" and keeps variables whose names merely begin the same
        // way.
        if (std::strncmp(*variable, passKeyVariable.c_str(), sizeof(kPassKeyVariable)) != 0) {
            environment.push_back(*variable);
        }
    }
    QV_OS::SetExecutable(program.c_str());
    QV_OS::SpawnOptions options;
    options.workingFolder = bankFolder.c_str();
    // The install's lock goes to the new launcher, and to nothing else.
    QV_OS::HandedDescriptor lock;
    // Declared out here because the environment list may point into it until the spawn is done.
    std::string lockVariable;
    launcher_instance::AddHandOver(&options, &lock, &environment, &lockVariable);
    // The terminator goes in after AddHandOver, since an entry behind the null would not be read.
    environment.push_back(nullptr);
    options.environment = environment.data();
    const bool started = QV_OS::SpawnProcess(program.c_str(), argv.data(), /*detached=*/true, nullptr, nullptr, 0,
                                             /*newConsole=*/false, options)
                             .Get() != nullptr;
    // The new launcher's program runs (or never will): this one is leaving.
    launcher_instance::MarkSelf(launcher_instance::kLeavingMark);
    // On failure the start file and registry value stay as they were, so the next start does not
    // point at a bank whose launcher could not be run.
    if (!started) {
        QV_LOG(LL_Error, kCategory, kPlace, "Fail to start Patch Client process");
        OnDisplayErrorMessage(103, 0, std::string());
        Quit();
        return;
    }
    WriteAppStartFile(patch_client::AppStartFilePath(gameFolder),
                      patch_client::AppStartCommand(gameFolder, bankFolder, executableName,
                                                    m_continueAfterLeadChange, m_paying));
    Quit();
}

// Same command as after a restart, but for the bank already running. The folders come from the
// machine, so Initialize must have succeeded before.
void PatchClientBC::UpdateAppStartFile() {
    WriteAppStartFile(patch_client::AppStartFilePath(m_baseFolder),
                      patch_client::AppStartCommand(m_baseFolder, m_runningBankFolder, m_executableName,
                                                    m_continueAfterLeadChange, m_paying));
}

void PatchClientBC::WriteAppStartFile(const std::string& filePath, const std::string& command) {
    static constexpr char kPlace[] = "PatchClientBC::WriteAppStartFile";
    // A failed file write is only remembered here, because the registry copy below can still carry
    // the command.
    const bool fileWritten = patch_client::ReplaceFileWithBytes(filePath, command);
    if (!fileWritten) QV_LOG(LL_Error, kCategory, kPlace, "Fail to write StarterApp file.");

    HKEY key = nullptr;
    const LONG opened = RegCreateKeyExA(HKEY_CURRENT_USER, kStarterKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS) {
        if (opened == ERROR_ACCESS_DENIED) {
            QV_LOG(LL_Error, kCategory, kPlace, "Access denied when writing AppStart info to the registry.");
        } else {
            QV_LOG(LL_Error, kCategory, kPlace, "Fail to write AppStart info to the registry.");
        }
        // The player sees error 104 only when the file failed as well; if just the registry key
        // could not be opened, the log entry is all.
        if (!fileWritten) {
            OnDisplayErrorMessage(104, 0, std::string());
            QV_LOG(LL_Error, kCategory, kPlace, "Fail to set AppStart configuration.");
        }
        return;
    }
    // A REG_SZ size includes the terminating null, so a command of 20 characters is stored as 21
    // bytes.
    RegSetValueExA(key, m_appStartValueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>(command.size() + 1));
    RegCloseKey(key);
}

// Overrides receive codes 100 to 104 from this class as well as the machine's own codes passed on
// by OnPCError.
void PatchClientBC::OnDisplayErrorMessage(uint32_t /*code*/, uint32_t /*detailNumber*/,
                                          const std::string& /*detailText*/) {}

void PatchClientBC::Quit() {}

void PatchClientBC::ShowLoginControls() {}

void PatchClientBC::ShowProgressControls() {}
