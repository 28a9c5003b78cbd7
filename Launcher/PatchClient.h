#pragma once
// PatchClient: the launcher's state machine. One run takes the player from
// "Login" to a playable game: verify the user with the login server, copy
// the running bank folder into the other bank, patch the launcher's own
// package ("PatchClient") there, restart from that bank when it changed, and
// patch the game.
//
// Every step posts {event, code} to the machine's queue; ProcessEvent handles
// it on a later pass of the main thread's loop, so a transition never runs
// inside another. Events that the current state does not expect are logged
// and handled all the same.
//
// The bank folders, the start file's command and the lead copy are
// BankFolders'.
//
// The login client and the batch patcher are reference-counted sessions the
// machine holds; the machine itself is a plain object that no counted
// reference ever points at.
//
// Threads: the thread that made the machine (the main thread) only;
// debug builds assert it. Log category "CORE_PATCH_CLNT".

#include <cstdint>
#include <string>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Launcher/BankFolders.h"
#include "Launcher/PatchClientLogin.h"
#include "Launcher/Patching/BatchPatcher.h"
#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVOS.h"

class PatchClientConfig;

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

enum PatchClientEvent : uint32_t {
    ET_Start = 0,
    ET_UserVerified = 1,
    ET_LeadCopied = 2,
    ET_LeadChanged = 3,
    ET_LeadUnchanged = 4,
    ET_GamePatched = 5,
    ET_UserStopped = 6,
    ET_ErrorStopped = 7,
};

struct PatchClientEventData {
    uint32_t event = 0;
    uint32_t code = 0;  // error code, 0 when none
};

// The machine's fixed tables, apart for tests.
namespace patch_client {

inline constexpr uint32_t kStateCount = 10;
inline constexpr uint32_t kEventCount = 8;

// The error codes of ET_ErrorStopped; each names the error page shown.
enum ErrorCode : uint32_t {
    kNoError = 0,
    // The login client's reasons.
    kErrorLoginOther = 106,
    kErrorLoginNoReply = 108,
    kErrorLoginClosed = 109,
    kErrorWrongNameOrPassword = 110,  // also: no credentials to verify
    kErrorWrongPassKey = 111,
    kErrorAuthServerDown = 129,
    kErrorUserBanned = 130,
    kErrorUserBannedUntil = 131,
    kErrorMachineBanned = 133,
    kErrorMachineBannedUntil = 134,
    kErrorUserBannedByAuth = 136,
    kErrorUserQuarantined = 137,
    kErrorNoLogin = 142,
    kErrorLoginReconnectNotStarted = 143,
    kErrorLoginImmediateReconnectNotStarted = 144,
    kErrorLoginConnectReason3 = 145,
    kErrorLoginConnectFailed = 146,
    kErrorAccountClientMismatch = 149,
    // The lead copy's, by its last system error; 112 and 115 also come from
    // the patcher's disk-full and locked-file failures.
    kErrorOutOfMemoryOrDisk = 112,
    kErrorAccessDenied = 113,
    kErrorCannotCopy = 114,
    kErrorSharingViolation = 115,
    kErrorLeadCopyOther = 116,
    // The patch runs.
    kErrorLeadPatchNotStarted = 117,
    kErrorGamePatchNotStarted = 118,
    kErrorConnectingPatchServer = 119,
    kErrorAccessingPatchServer = 120,
    kErrorPatchServerConnectionLost = 121,
    kErrorStartingFileDownload = 122,
    kErrorDownloadingFile = 123,
    kErrorPatcherCode10 = 124,
    kErrorUnknownPackage = 125,
    kErrorProcessingList = 127,
    kErrorPatchOther = 128,
    kErrorLocaleNotSupported = 135,
    kErrorListNameNotResolved = 138,  // the list download failed twice, last: name not resolved
    kErrorListConnectFailed = 139,    // ... last: connect failed
    kErrorListNotDownloaded = 140,    // ... last: another failure, or the list not queued
    kErrorListMismatch = 141,         // ... last: size or CRC mismatch
    kErrorPatcherCode20 = 153,
    // The rest of the run.
    kErrorFreePlayerCap = 132,
    kErrorValidationNotStarted = 147,
    kErrorAuthenticationNotStarted = 148,
};

// "ST_Ready", "ET_Start", ...; "?" out of range.
const char* StateName(uint32_t state);
const char* EventName(uint32_t event);
// Whether `event` is expected in `state`.
bool IsEventAllowed(uint32_t state, uint32_t event);
// The error code of a login failure reason (reason 14 is not a failure);
// 0 for reason 17, which posts nothing.
uint32_t LoginFailureCode(uint32_t reason);
// The error code of a batch patcher's failure code.
uint32_t BatchFailureCode(uint32_t failure);
// The error code of a failed lead copy by its last system error, and the
// log text naming it.
uint32_t LeadCopyErrorCode(uint32_t systemError);
std::string LeadCopyErrorText(uint32_t systemError);

}  // namespace patch_client

class PatchClient {
public:
    static constexpr uint32_t kLoginTimeoutMs = 20000;
    static constexpr uint32_t kSharingRetries = patch_client::kSharingRetries;

    explicit PatchClient(bool keepName, const std::string& programPath = std::string());
    virtual ~PatchClient();
    PatchClient(const PatchClient&) = delete;
    PatchClient& operator=(const PatchClient&) = delete;

    bool Initialize(const PatchClientConfig* config, uint64_t steamId, bool restartWithoutLeadPatch,
                    bool continueAfterLeadChange, bool forceDownload, bool checkElements);
    // A run with a user name and password ("Login"), allowed in ST_Ready and
    // ST_Completed.
    virtual bool Start(const std::string& userName, const std::string& password);
    // A validation run with a handed-over user id and pass key, in ST_Ready.
    bool Start(uint64_t userId, const std::string& passKey, const std::string& name);
    // Stops the login client and the patching; ET_UserStopped follows when
    // both have stopped.
    virtual bool Stop();

    PatchClientState GetState() const { return m_state; }
    bool KeepsName() const { return m_keepName; }
    const std::string& GetProgramPath() const { return m_programPath; }
    // The bank folder the launcher runs from, ending with a separator; empty
    // until Initialize has found it.
    virtual std::string GetRunningBankFolder() const;
    const std::string& GetBaseFolder() const { return m_baseFolder; }
    const std::string& GetOtherBankFolder() const { return m_otherBankFolder; }
    uint32_t GetRunningBank() const { return m_runningBank; }
    bool IsFtpCapped() const { return m_ftpCapped; }
    float GetTotalPatchSeconds() const { return m_totalPatchSeconds; }
    // 1 when this run's password passed the strength check, else 0.
    int GetPasswordCheck() const { return m_passwordCheck; }

    void PostEvent(uint32_t event, uint32_t code);
    void ProcessEvent(const PatchClientEventData& data);

    // Login outcomes (from the login client).
    virtual void OnLoginSuccessful(uint64_t userId, const std::string& passKey, bool paying);
    virtual void OnLoginFailed(uint64_t userId, const std::string& passKey, uint32_t reason,
                               uint32_t detailNumber, const std::string& detailText);
    // Batch outcomes (the batch patcher's owner callbacks).
    virtual void OnBatchPatchSuccessful(uint32_t filesAltered);
    virtual void OnBatchPatchFailed(uint32_t failureCode);
    virtual void OnBatchPatchStopped();

    // The lead copy through BankFolders' CopyDirectory and CopyNewerFile,
    // with this machine's wait between attempts after a sharing violation.
    // Copies every file of `source` into `target` (folders ending with a
    // separator), recursively; false with the last system error in `error`.
    // The target lies below the game folder and is reached without
    // following a link: one met where a folder goes is replaced by a folder.
    bool CopyDirectory(const std::string& source, const std::string& target, uint32_t* error);
    // Copies one file unless it is a ".gz" or the target is not older; up to
    // kSharingRetries more attempts after a sharing violation; the target's
    // folder is reached as above.
    bool CopyNewerFile(const std::string& source, const std::string& target, uint32_t* error);
    // The wait between attempts after a sharing violation.
    void SetSharingRetryWaitMs(uint32_t ms) { m_sharingRetryWaitMs = ms; }

    PatchClientLogin& GetLoginClient();
    BatchPatcher& GetBatchPatcher();

protected:
    // Callbacks of the machine.
    virtual void OnPCStateChange(PatchClientState /*state*/) {}
    virtual void OnPCNeedRestart(const std::string& /*gameFolder*/, const std::string& /*bankFolder*/,
                                 const std::string& /*executableName*/, uint64_t /*userId*/,
                                 const std::string& /*passKey*/, const std::string& /*userName*/) {}
    virtual void OnBeforePatchGame() {}
    virtual void OnGamePatched() {}
    virtual void OnPCCompleted(const std::string& /*baseFolder*/, const std::string& /*binFolder*/,
                               const std::string& /*gameExecutable*/, const std::string& /*commandLine*/,
                               const std::string& /*language*/, uint64_t /*userId*/,
                               const std::string& /*passKey*/, const std::string& /*userName*/) {}
    virtual void OnPCUserStopped() {}
    virtual void OnPCError(uint32_t /*code*/, uint32_t /*detailNumber*/, const std::string& /*detailText*/) {}
    // 0 when the system can run the game, else an error code.
    virtual uint32_t VerifyOS() { return 0; }
    // The batch patcher's progress callbacks.
    virtual void OnBatchPackageStarted(const char* /*name*/) {}
    virtual void OnBatchPackageProgress(const char* /*name*/, uint32_t /*percent*/) {}
    virtual void OnBatchFileStarted(const char* /*name*/) {}
    virtual void OnBatchFileCurrent(const char* /*name*/) {}
    virtual void OnBatchFileFailed(const char* /*name*/, uint32_t /*retries*/) {}
    virtual void OnBatchFileDone(const char* /*name*/) {}

    // The patching steps; the batch patcher's runs report through the
    // OnBatchPatch callbacks.
    virtual void PatchLead();
    virtual void PatchGame();
    // Whether the batch patcher is still stopping.
    virtual bool PatcherStopping() const;
    virtual void StopPatcher();
    // The batch patcher's validate-only mode (never chosen by the launcher).
    bool ValidateOnly() const;

    void SetState(PatchClientState state);
    void RestartFromBank();

    const PatchClientConfig* m_config = nullptr;
    PatchClientState m_state = ST_Initial;
    bool m_restartWithoutLeadPatch = false;
    bool m_continueAfterLeadChange = false;
    uint64_t m_userId = 0;
    std::string m_passKey;
    std::string m_userName;
    bool m_paying = false;
    std::string m_baseFolder;
    std::string m_binFolder;
    std::string m_patchInfoFolder;
    std::string m_runningBankFolder;
    std::string m_otherBankFolder;
    std::string m_executableName;
    QVElapsedTime m_patchClock;

private:
    class LoginClient;
    class Batch;

    void VerifyUser();
    void CopyLead();
    // Removes the temporaries of ended writers from the banks and the game
    // folder.
    void RemoveDeadTemporaries();
    // True unless the latest list shows a file of the launcher's package
    // that the running bank holds in another version.
    bool RunningBankCurrent();
    void ErrorStopped(uint32_t code);
    bool LoginStopping() const;
    // Initialises and empties the batch patcher for a run on `targetFolder`.
    bool PrepareBatch(const std::string& targetFolder);
    // The NA check of a validate-only run.
    void ValidateOnlyVerified();
    std::string Language() const;
    // Asserts (in debug builds) that the caller is the machine's thread.
    void CheckThread() const;

    bool m_keepName = false;
    std::string m_programPath;
    ResourceManager m_resourceManager;
    MessageManager m_messageManager;
    CountedRef<LoginClient> m_login;
    CountedRef<Batch> m_batch;
    QVPayloadEvent<PatchClientEventData> m_event;
    uint32_t m_runningBank = 1;
    bool m_ftpCapped = false;
    uint32_t m_errorDetailNumber = 0;
    std::string m_errorDetailText;
    std::string m_password;
    int m_passwordCheck = 0;
    float m_totalPatchSeconds = 0.0f;
    uint32_t m_sharingRetryWaitMs = 1000;
    QV_OS::ThreadId m_thread;
};
