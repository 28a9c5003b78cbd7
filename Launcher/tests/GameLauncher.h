/*
 * Lets a test put the launcher into a chosen state and run single steps of it without going
 * through a login or a patch. The setters write straight into the inherited members, and the Run
 * methods call the inherited steps directly. State must be set before the step that reads it.
 */
#pragma once
// A launcher object whose patch-client state a test sets directly, for the
// game start, the metrics and the pages; everything else is the real one.

#include <string>

#include "Launcher/PatchInterface.h"

namespace launchertest {

class GameLauncher : public CPatchInterface {
public:
    GameLauncher(const std::string& programPath, const LaunchOptions& options)
        : CPatchInterface(programPath, options) {}

    // The install: <game>/PatchClient/BankA/Gatehouse with its "Bin/".
    void SetGameFolder(const std::string& game) {
        // The folder members end in a slash, so `game` is given without one: "/g" makes "/g/" and
        // "/g/PatchClient/BankA/".
        m_baseFolder = game + "/";
        m_binFolder = m_baseFolder + "Bin/";
        m_runningBankFolder = m_baseFolder + "PatchClient/BankA/";
        m_executableName = "Gatehouse";
    }
    void SetUser(const std::string& name, uint64_t id) {
        m_userName = name;
        m_userId = id;
    }
    void SetNeverRunGame(bool never) { m_neverRunGame = never; }
    void SetNeverLoggedIn(bool never) { m_neverLoggedIn = never; }
    void SetPaying(bool paying) { m_paying = paying; }
    void SetValidateOnly(bool only) {
        GetBatchPatcher().SetMode(only ? Patcher::kModeValidateOnly : Patcher::kModeLatestListCache);
    }
    void SetMachineFacts(const std::string& mac, const std::string& installDate) {
        m_macText = mac;
        m_installDate = installDate;
    }
    void SetState(PatchClientState state) { m_state = state; }
    void SetDownloadTotals(uint32_t seconds, uint64_t bytes) {
        m_seconds = seconds;
        m_bytes = bytes;
    }

    void RunPlay() { Play(); }
    void RunFirstPage(bool reload) { ShowFirstPage(reload); }
    void RunDiagnosticsNow() { GenerateDiagnosticData(); }
    bool OnCloseNow() { return OnClose(); }

    // Counts the call and then still runs the real Quit.
    void Quit() override {
        ++quits;
        CPatchInterface::Quit();
    }
    // Replaces the inherited totals entirely; both are 0 until SetDownloadTotals is called.
    void GetDownloadTotals(uint32_t* seconds, uint64_t* bytes) override {
        *seconds = m_seconds;
        *bytes = m_bytes;
    }

    int quits = 0;

private:
    uint32_t m_seconds = 0;
    uint64_t m_bytes = 0;
};

}  // namespace launchertest
