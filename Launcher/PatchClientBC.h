#pragma once
// PatchClientBC: the patch client as the launcher object sees it.
//
// The launcher object (CPatchInterface) derives from this class, which
// derives from the state machine (PatchClient). It adds what the launcher's
// commands reach (InitializePatchClient), the user-interface hooks the
// machine calls (empty here; the launcher object implements them), the
// restart from the other bank and the start file.
//
// The restart starts the other bank's launcher with the argument vector
// {path, "-r", "-u:N", "-p:K", "-n:NAME"}, each value whole, in the bank's
// folder, and then writes the start file: "AppStart.dat" in the game folder
// (replaced through a temporary file, so a crash leaves the old file or the
// new one) and the same text as a string value under HKEY_CURRENT_USER
// "Software\\Quorvane\\StarterApp", named by the configuration's
// AppStartRegistryKey.
//
// Threads: the main thread only.

#include <cstdint>
#include <string>

#include "Launcher/PatchClient.h"

struct LaunchOptions;

class PatchClientBC : public PatchClient {
public:
    // `keepName` false: a restart renames the old launcher file names.
    // `programPath`: the launcher's program, whose folder is its bank.
    explicit PatchClientBC(bool keepName, const std::string& programPath = std::string());
    ~PatchClientBC() override;

    // Prepares the patch client for the dialog: the AppStart value name and
    // the switches of this run; a handed-over user id and pass key start a
    // validation run at once.
    virtual void InitializePatchClient(const std::string& appStartValueName, const LaunchOptions& options);
    // Switches the language files to `code` (PatchClientLocale.cpp): the
    // normalised code goes into the game folder's "Lang.txt" (removed for
    // "en-US"), the localised configuration files are copied into place, and
    // the login client is told the code. A copy replaces its target only once
    // its source was read whole.
    virtual void ChangeLocale(const std::string& code);
    // A language code as the launcher keeps it: "EN_us" -> "en-US",
    // "fr_FR" -> "fr", "el" -> "gr", "en" -> "en-GB"; unsupported codes
    // become "en-GB".
    static std::string NormalizeLocale(const std::string& code);

    // Writes the start file and the registry value.
    void WriteAppStartFile(const std::string& filePath, const std::string& command);
    // Writes the start file for the running bank.
    void UpdateAppStartFile();

    void OnPCUserStopped() override;
    void OnPCError(uint32_t code, uint32_t detailNumber, const std::string& detailText) override;
    void OnPCNeedRestart(const std::string& gameFolder, const std::string& bankFolder,
                         const std::string& executableName, uint64_t userId, const std::string& passKey,
                         const std::string& userName) override;

    // User-interface hooks, empty here.
    virtual void OnDisplayErrorMessage(uint32_t code, uint32_t detailNumber, const std::string& detailText);
    virtual void Quit();
    virtual void OnReportTotalProgressToUI(uint32_t /*percent*/) {}
    virtual void OnReportPatchingStateToUI(uint32_t /*state*/) {}
    virtual void OnReportFileProgressToUI(const std::string& /*text*/, uint32_t /*percent*/) {}
    virtual void OnReportFileDone(const std::string& /*text*/) {}

    // State changes and the batch patcher's progress as the player sees
    // them (PatchClientBCProgress.cpp).
    void OnPCStateChange(PatchClientState state) override;
    void OnBatchPackageStarted(const char* name) override;
    void OnBatchPackageProgress(const char* name, uint32_t percent) override;
    void OnBatchFileStarted(const char* name) override;
    void OnBatchFileCurrent(const char* name) override;
    void OnBatchFileFailed(const char* name, uint32_t retries) override;
    void OnBatchFileDone(const char* name) override;
    // The total progress as a package starts (batches of more than one
    // package) and as the only package progresses; `packages` is the number
    // of packages in the batch, `unfinished` those still queued plus the one
    // in progress.
    void ReportPackageStarted(uint32_t packages, uint32_t unfinished);
    void ReportPackageProgress(uint32_t packages, uint32_t percent);
    virtual void ShowLoginControls();
    virtual void ShowProgressControls();

    // The registry key of the start command.
    static constexpr char kStarterKey[] = "Software\\Quorvane\\StarterApp";

private:
    std::string m_appStartValueName;
};
