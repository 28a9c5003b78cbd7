#pragma once
// CPatchInterface: the launcher object. One heap object, made at start-up
// and kept for the life of the process: the patch client with the user
// interface attached.
//
// It receives every command of Portico's dialog through its callback object
// (Delegate<ExeParams&>), dispatches it in Execute, runs one pass of the main
// thread's loop per "Tick", and implements the patch client's user-interface
// hooks by calling Portico (PorticoImports.h).
//
// Commands are texts with fields separated by "|" (empty fields dropped);
// the first field names the command, compared exactly. Execute sets the
// result byte to 1 for any non-empty text and leaves it alone for a text
// without fields; "OnClose" answers 0, "BrowseStaticError" 0 outside
// ST_Ready.
//
// The steps that the login probe, the diagnostics, the pages, the game start
// and the metrics add to the commands are the protected virtual operations
// below; here they do nothing.
//
// Needs the process-wide configuration (PatchClientConfig::Get) for its
// whole life.
//
// Threads: the main thread only; every callback of the launcher runs inside
// a "Tick".

#include <cstdint>
#include <string>
#include <vector>

#include "Launcher/LaunchOptions.h"
#include "Launcher/PatchClientBC.h"
#include "Launcher/PorticoExports.h"
#include "Platform/QVCommon/libKal/ChildProcess.h"

class PatchClientConfig;

// Page kinds of the fallback pages.
inline constexpr uint32_t kPageFallBack = 6;
inline constexpr uint32_t kPageStatic = 7;
inline constexpr uint32_t kPageStaticError = 8;
inline constexpr uint32_t kPageFirewall = 9;

class CPatchInterface : public PatchClientBC {
public:
    CPatchInterface(const std::string& programPath, const LaunchOptions& options);
    ~CPatchInterface() override;

    // Runs Portico's dialog (IFnShowUI); returns when it has ended.
    void ShowUI();
    // Dispatches one command.
    void Execute(ExeParams& params);
    // One non-blocking pass of the main thread's loop, the configurator
    // check, then IFnTick.
    void Tick();

    void Quit() override;
    void ShowLoginControls() override;
    void ShowProgressControls() override;

    // The program's name without folder and extension.
    const std::string& GetProgramName() const { return m_programName; }
    const LaunchOptions& GetLaunchOptions() const { return m_options; }
    uint32_t GetPageKind() const { return m_pageKind; }
    bool HasConfigurator() const { return m_configurator.GetProcess() != nullptr; }

protected:
    // Initialises the patch client (not on a retry), then shows the first page.
    virtual void InitDialog(bool retry);
    // False: the window may not close (always); stops the patch client.
    bool OnClose();
    // Shows a page and remembers its kind; false when Portico could not.
    bool GotoPage(const std::string& url, uint32_t kind, bool reload);

    // Steps of the other launcher parts.
    virtual void ProbeLoginServer() {}
    virtual void RunDiagnostics() {}
    virtual void ShowFirstPage(bool /*reload*/) {}
    virtual void Play() {}
    virtual void SendUserClosedReport() {}
    // True when the game's state file says the game has reached its lobby.
    virtual bool GameReachedLobby() const { return false; }

    bool m_neverRunGame = false;
    bool m_readyToPlay = false;

private:
    static void OnCommand(void* self, ExeParams* params);
    void BrowseLocal(const std::string& page, uint32_t kind, const std::string& command);
    void OpenAddress(const char* button, const std::string& address);
    void StartConfigurator();
    void Login();
    void ChangeLanguage(const std::vector<std::string>& arguments);
    void LogCommand(const std::vector<std::string>& fields);

    std::string m_appStartValueName;
    ChildProcess m_configurator{false};
    uint32_t m_pageKind = 0;
    LaunchOptions m_options;
    Delegate<ExeParams&> m_callback;
    std::string m_programName;
};
