#pragma once
// PatchClientBC: the patch client as the launcher object sees it.
//
// The launcher object (CPatchInterface) derives from this class. It declares
// the patch client's operations that the launcher's commands reach (start,
// stop, language change, the state, the running bank folder) and the
// user-interface hooks the patch client calls, which the launcher object
// implements.
//
// The patch client's state machine, its login session and its batch
// patcher come below this class. Until they do, nothing runs under it: the
// state stays ST_Initial, so Start refuses, and Stop ends at once by
// reporting the stop (OnPCUserStopped, which calls Quit).
//
// Threads: the main thread only.

#include <cstdint>
#include <string>

struct LaunchOptions;

enum PatchClientState : uint32_t {
    ST_Initial = 0,
    ST_Ready = 1,
    ST_VerifyingUser = 2,
    ST_LeadCopying = 3,
    ST_LeadPatching = 4,
    ST_GamePatching = 5,
    ST_LeadValidatingOnly = 6,
    ST_GameValidatingOnly = 7,
    ST_Completed = 8,
    ST_UserStopping = 9,
};

class PatchClientBC {
public:
    // `keepName` false: a restart renames the old launcher file names.
    explicit PatchClientBC(bool keepName);
    virtual ~PatchClientBC();
    PatchClientBC(const PatchClientBC&) = delete;
    PatchClientBC& operator=(const PatchClientBC&) = delete;

    // Prepares the patch client for the dialog: the AppStart value name and
    // the switches of this run.
    virtual void InitializePatchClient(const std::string& appStartValueName, const LaunchOptions& options);
    // Starts a run for a user; false (with ERRO) when the state does not
    // allow one.
    virtual bool Start(const std::string& userName, const std::string& password);
    // Stops whatever runs; the stop is reported through OnPCUserStopped.
    virtual bool Stop();
    // Switches the language files to `code`.
    virtual void ChangeLocale(const std::string& code);
    // The bank folder the launcher runs from, ending with a separator; empty
    // while unknown.
    virtual std::string GetRunningBankFolder() const;

    PatchClientState GetState() const { return m_state; }
    bool KeepsName() const { return m_keepName; }

    // Called when a user stop has ended: Quit.
    virtual void OnPCUserStopped();

    // User-interface hooks, empty here.
    virtual void OnDisplayErrorMessage(uint32_t code);
    virtual void Quit();
    virtual void ShowLoginControls();
    virtual void ShowProgressControls();

protected:
    PatchClientState m_state = ST_Initial;

private:
    bool m_keepName = false;
};
