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
    // Switches the language files to `code`.
    virtual void ChangeLocale(const std::string& code);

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
    virtual void ShowLoginControls();
    virtual void ShowProgressControls();

    // The registry key of the start command.
    static constexpr char kStarterKey[] = "Software\\Quorvane\\StarterApp";

private:
    std::string m_appStartValueName;
};
