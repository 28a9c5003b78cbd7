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
    // The close path for a quit request that came before the dialog: the
    // close as from the close box, then the engine's orderly end.
    void CloseBeforeTheWindow();
    // Dispatches one command.
    void Execute(ExeParams& params);
    // One non-blocking pass of the main thread's loop, the configurator
    // check, IFnTick, then a wait of at most 1 ms that ends when the loop
    // or the window has work.
    void Tick();
    // The tick's wait: at most `maxMs`, ended early when the calling
    // thread's loop has work (a socket, a timer, a queued event) or its
    // window queue a message. Dispatches nothing.
    static void WaitForWorkOrMessage(int maxMs);

    void Quit() override;
    void ShowLoginControls() override;
    void ShowProgressControls() override;

    // Game start (PatchInterfaceGame.cpp).
    uint32_t VerifyOS() override;
    void OnBeforePatchGame() override;
    // Adds `name` as a line of the game folder's "LocalPackagesList.txt"
    // unless a line already holds it.
    void AddLocalPackage(const std::string& name);
    void OnPCCompleted(const std::string& baseFolder, const std::string& binFolder, const std::string& gameExecutable,
                       const std::string& commandLine, const std::string& language, uint64_t userId,
                       const std::string& passKey, const std::string& userName) override;
    // The game's argument vector and working folder, made by OnPCCompleted.
    const std::vector<std::string>& GetGameArguments() const { return m_gameArguments; }
    const std::string& GetGameFolder() const { return m_gameWorkingFolder; }
    bool IsReadyToPlay() const { return m_readyToPlay; }
    // How long "Play" waits for the game client's start-up event.
    void SetStartupWaitMs(uint32_t ms) { m_startupWaitMs = ms; }

    // Metrics and diagnostics (PatchInterfaceMetrics.cpp).
    std::string BuildMetricsQuery(const std::string& event, uint64_t fallbackId, bool downloadStatistics);
    void GenerateDiagnosticData();
    // The login-server probe: a connect bounded by the probe wait.
    void PreInitDialog();
    void SetProbeWaitMs(uint32_t ms) { m_probeWaitMs = ms; }
    static std::string GetMemoryText();
    static std::string GetProcessorText();
    static const char* GetOSShortCode(int code);
    // The family, model and stepping of a processor identifier
    // ("... Family 6 Model 158 Stepping 10 ...") as "6-158-10"; "0-0-0"
    // without "Family".
    static std::string ProcessorTextFromIdentifier(const std::string& identifier);
    // Every byte but a letter or digit becomes "%" and two upper-case
    // hexadecimal digits.
    static std::string UrlEncode(const std::string& text);
    bool NeverRunGame() const { return m_neverRunGame; }
    bool NeverLoggedIn() const { return m_neverLoggedIn; }
    const std::string& GetInstallDate() const { return m_installDate; }
    const std::string& GetMacText() const { return m_macText; }
    const std::string& GetCurrentStateText() const { return m_currentState; }
    uint32_t GetFileProgress() const { return m_fileProgress; }
    uint32_t GetTotalProgress() const { return m_totalProgress; }

    // Pages and progress (PatchInterfacePages.cpp).
    void OnReportPatchingStateToUI(uint32_t state) override;
    void OnPCStateChange(PatchClientState state) override;
    void OnDisplayErrorMessage(uint32_t code, uint32_t detailNumber, const std::string& detailText) override;
    void OnReportFileProgressToUI(const std::string& text, uint32_t percent) override;
    void OnReportTotalProgressToUI(uint32_t percent) override;
    void OnReportFileDone(const std::string& text) override;
    void OnGamePatched() override;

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

    // Steps of the commands.
    virtual void ProbeLoginServer();
    virtual void RunDiagnostics();
    virtual void ShowFirstPage(bool reload);
    virtual void Play();
    virtual void SendUserClosedReport();
    // True when the game's state file ("Bin/state.dat") says the game has
    // reached its lobby: its first six bytes are "lobby" and a zero byte,
    // or its whole content is "lobby".
    virtual bool GameReachedLobby() const;
    // The download totals since the batch patcher started: seconds of
    // download time and bytes downloaded or discarded.
    virtual void GetDownloadTotals(uint32_t* seconds, uint64_t* bytes);
    // Whether the game's patch-information folder holds files.
    virtual bool PatchInfoHasFiles() const;

    bool m_neverRunGame = false;
    bool m_neverLoggedIn = false;
    bool m_readyToPlay = false;
    std::string m_currentState{"Unauthenticated"};
    uint32_t m_fileProgress = 0;
    uint32_t m_totalProgress = 0;
    std::string m_installDate;
    std::string m_macText;

private:
    static void OnCommand(void* self, ExeParams* params);
    void BrowseLocal(const std::string& page, uint32_t kind, const std::string& command);
    void OpenAddress(const char* button, const std::string& address);
    void StartConfigurator();
    void Login();
    void ChangeLanguage(const std::vector<std::string>& arguments);
    void LogCommand(const std::vector<std::string>& fields);

    // The game folder ("Bin/"'s parent) of the program path; empty when the
    // path has no bank folder.
    std::string ProgramGameFolder() const;

    std::string m_appStartValueName;
    std::vector<std::string> m_gameArguments;
    std::string m_gameExecutablePath;
    std::string m_gameWorkingFolder;
    std::string m_loggedCommandLine;
    uint32_t m_startupWaitMs = 10000;
    uint32_t m_probeWaitMs = 5000;
    uint32_t m_secondsMark = 0;
    uint64_t m_bytesMark = 0;
    ChildProcess m_configurator{false};
    uint32_t m_pageKind = 0;
    LaunchOptions m_options;
    Delegate<ExeParams&> m_callback;
    std::string m_programName;
};
