#pragma once
// CPatchClientUIApp: Gatehouse's application object and start-up.
//
// One static instance lives in the program (Gatehouse.cpp); its
// constructor makes its configuration member the process-wide
// configuration and installs the crash filter. InitInstance prepares
// everything (program path, switches, language code, launcher object,
// single-instance rule, current folder, log file, configuration) and runs
// Portico's dialog; it returns false on every path, so the process always
// ends with exit code 1 once the dialog has ended.
//
// The free functions below are the steps of start-up, usable on their own.
//
// Threads: the main thread only.

#include <cstdint>
#include <string>

#include "Launcher/LaunchOptions.h"
#include "Launcher/PatchClientConfig.h"

class CPatchInterface;

// Whether constructing the application object installs the crash filter
// (tests leave the process's signal handling alone).
enum class CrashFilterChoice { kInstall, kLeave };

class CPatchClientUIApp {
public:
    explicit CPatchClientUIApp(CrashFilterChoice crashFilter = CrashFilterChoice::kInstall);
    virtual ~CPatchClientUIApp();
    CPatchClientUIApp(const CPatchClientUIApp&) = delete;
    CPatchClientUIApp& operator=(const CPatchClientUIApp&) = delete;

    // The process's application object; null when none is constructed.
    static CPatchClientUIApp* Get();

    // The C run time's argument count and vector, before InitInstance.
    void SetArguments(int argc, char** argv);
    // The program path to use instead of the running program's (tests).
    void SetProgramPath(const std::string& path) { m_programPathOverride = path; }

    // Start-up; always false.
    virtual bool InitInstance();
    // Deletes the launcher object and removes every log sink; returns 0.
    virtual int ExitInstance();

    // Reads the language code and "PatchConfig.xml" (from the current
    // folder) again; the result of the load is ignored.
    void ReloadConfiguration();

    PatchClientConfig& GetConfig() { return m_config; }
    CPatchInterface* GetLauncher() const { return m_launcher; }

private:
    std::string ProgramPath() const;

    PatchClientConfig m_config;
    CPatchInterface* m_launcher = nullptr;
    int m_argc = 0;
    char** m_argv = nullptr;
    std::string m_programPathOverride;
};

// The program path split at its last '/' or '\\': the folder (without the
// separator) and the file name; both empty when there is no separator or
// nothing follows it.
struct ProgramLocation {
    std::string folder;
    std::string executable;
};
ProgramLocation SplitProgramPath(const std::string& path);

// The language code in the game folder's "Lang.txt" (two folders above the
// program folder), as LanguageCode::ReadFile gives it: "en-US" when the file
// gives none, with an error line in the log when it was there but refused.
std::string ReadLanguageCode(const std::string& programFolder);

// Reads the switches (-r, -u, -p, -1, -2, -3, -s, -n) with getargs. An
// unknown letter prints the usage and ends the parsing. The pass key's
// characters are then overwritten in the argument strings, so that the
// process's command line (/proc/<pid>/cmdline) no longer shows it.
LaunchOptions ParseLaunchOptions(int argc, char** argv);

// Another running instance of the executable name (the base name of its
// /proc/<pid>/exe link, QV_OS::IsProgramInstance): a launcher's child
// between its fork and its exec, which runs its parent's file, is none;
// processes of other users can't be read and never count. True with the
// process id when one is found; false also when /proc can't be read (the
// start-up's own check, launcher_instance::Admit, tells that apart).
bool FindOtherInstance(const std::string& executableName, uint32_t* processId);

// SIGTERM, SIGINT, SIGHUP and the display's quit event close the launcher's
// window, logged; called on the thread that runs the window.
void CloseOnQuitRequest();

// Whether the launcher has the window back end asked for
// (UiOpenRequestedBackend): without a display, with one that cannot be
// opened (or that does not answer within the window layer's bound), or with
// an unknown QV_UI_BACKEND it writes one line naming it to standard error and
// the log; a quit request during the display's opening is taken and logged
// instead. Only QV_UI_BACKEND=headless runs it without a window.
bool HasDisplay();
