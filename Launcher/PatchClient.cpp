/*
 * Runs a launcher update as an event-driven state machine: log the user in, copy the running bank
 * over the other bank, patch that copy, then either restart from it or patch the game. A step sets
 * a state and starts work, the outcome is posted as an event, and ProcessEvent picks the next step
 * from it. Two small subclasses forward the login client's and the batch patcher's callbacks to
 * the machine, which reads its state to tell what an outcome means. Initialize works out the
 * folders and makes the machine ready for Start. State, folders and credentials are plain members
 * without a lock, so everything stays on the constructing thread.
 */
#include "Launcher/PatchClient.h"

#include "Launcher/MachineId.h"
#include "Launcher/PatchClientConfig.h"
#include "Launcher/Patching/TargetFile.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/Log.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <iterator>

using namespace patch_client;

namespace {

using Login = PatchClientLogin;

constexpr char kCategory[] = "CORE_PATCH_CLNT";
// The launcher's own package, which PatchLead patches inside a bank folder; the game package below
// is patched in the base folder by PatchGame.
constexpr char kLeadPackage[] = "PatchClient";
constexpr char kGamePackage[] = "Base";
// The system error a storage call reports for a full medium.
constexpr uint32_t kStorageFull = 0x80030070;

// Indexed by the state's number, so the order must follow the enum. The array size is fixed by
// kStateCount: a name left out would compile and leave a null pointer at the end.
constexpr const char* kStateNames[patch_client::kStateCount] = {
    "ST_Initial",      "ST_Ready",           "ST_VerifyingUser",      "ST_LeadCopying", "ST_LeadPatching",
    "ST_GamePatching", "ST_LeadValidatingOnly", "ST_GameValidatingOnly", "ST_Completed",   "ST_UserStopping",
};
// Indexed by the event's number, under the same order rule as the state names.
constexpr const char* kEventNames[patch_client::kEventCount] = {
    "ET_Start",         "ET_UserVerified", "ET_LeadCopied",  "ET_LeadChanged",
    "ET_LeadUnchanged", "ET_GamePatched",  "ET_UserStopped", "ET_ErrorStopped",
};

// One bit in a 32-bit mask, so event numbers have to stay below 32.
constexpr uint32_t Bit(PatchClientEvent event) { return 1u << event; }
// The two ways a run can be cut short, added to each state in which login, copying or patching may
// be under way; ST_UserStopping lists just the user's stop.
constexpr uint32_t kStops = Bit(ET_UserStopped) | Bit(ET_ErrorStopped);
// The events each state expects, one bit per event.
constexpr uint32_t kAllowedEvents[patch_client::kStateCount] = {
    0,                                                   // ST_Initial
    Bit(ET_Start) | kStops,                              // ST_Ready
    Bit(ET_UserVerified) | kStops,                       // ST_VerifyingUser
    Bit(ET_LeadCopied) | kStops,                         // ST_LeadCopying
    Bit(ET_LeadChanged) | Bit(ET_LeadUnchanged) | kStops,  // ST_LeadPatching
    Bit(ET_GamePatched) | kStops,                        // ST_GamePatching
    Bit(ET_LeadChanged) | Bit(ET_LeadUnchanged) | kStops,  // ST_LeadValidatingOnly
    Bit(ET_GamePatched) | kStops,                        // ST_GameValidatingOnly
    0,                                                   // ST_Completed
    Bit(ET_UserStopped),                                 // ST_UserStopping
};

// One row of a translation table, from a code reported by the login client or patcher to the
// launcher's own error code.
struct CodePair {
    uint32_t from;
    uint32_t to;
};
// By the login client's reason; reasons 1 to 4 are the session's connection
// failure reasons.
constexpr CodePair kLoginFailureCodes[] = {
    {1, kErrorLoginReconnectNotStarted},
    {2, kErrorLoginImmediateReconnectNotStarted},
    {3, kErrorLoginConnectReason3},
    {4, kErrorLoginConnectFailed},
    {Login::kReasonNoReply, kErrorLoginNoReply},
    {Login::kReasonClosed, kErrorLoginClosed},
    {Login::kReasonAuthDown, kErrorAuthServerDown},
    {Login::kReasonWrongNameOrPassword, kErrorWrongNameOrPassword},
    {Login::kReasonWrongPassKey, kErrorWrongPassKey},
    {Login::kReasonAccountBanned, kErrorUserBanned},
    {Login::kReasonAccountBannedUntil, kErrorUserBannedUntil},
    {Login::kReasonMachineBanned, kErrorMachineBanned},
    {Login::kReasonMachineBannedUntil, kErrorMachineBannedUntil},
    {Login::kReasonAuthBanned, kErrorUserBannedByAuth},
    {Login::kReasonQuarantined, kErrorUserQuarantined},
    {Login::kReasonStopped, kNoError},
    {Login::kReasonNoLogin, kErrorNoLogin},
    {Login::kReasonClientMismatch, kErrorAccountClientMismatch},
};
// By the patcher's failure code; 10 and 20 come from no patcher of ours.
constexpr CodePair kBatchFailureCodes[] = {
    {Patcher::kCodeConnect, kErrorConnectingPatchServer},
    {Patcher::kCodeNoReply, kErrorAccessingPatchServer},
    {Patcher::kCodeConnectionLost, kErrorPatchServerConnectionLost},
    {Patcher::kCodeNextVersionMessage, kErrorAccessingPatchServer},
    {Patcher::kCodeStartDownload, kErrorStartingFileDownload},
    {Patcher::kCodeDownload, kErrorDownloadingFile},
    {10, kErrorPatcherCode10},
    {Patcher::kCodeUnknownPackage, kErrorUnknownPackage},
    {12, kErrorListNameNotResolved},
    {13, kErrorListConnectFailed},
    {Patcher::kCodeListAdd, kErrorListNotDownloaded},
    {15, kErrorListMismatch},
    {Patcher::kCodeListLoad, kErrorProcessingList},
    {Patcher::kCodeDiskFull, kErrorOutOfMemoryOrDisk},
    {Patcher::kCodeFileLocked, kErrorSharingViolation},
    {Patcher::kCodeLocale, kErrorLocaleNotSupported},
    {20, kErrorPatcherCode20},
};

// Scans from the top and returns at the first match, so a second row with the same `from` would
// have no effect. A code without a row gives `other`; in the login table, for example, 3 gives
// kErrorLoginConnectReason3.
uint32_t LookUp(const CodePair* table, size_t count, uint32_t from, uint32_t other) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].from == from) return table[i].to;
    }
    return other;
}

// AddPackage's statuses that count as queued: for patching or validation.
bool Queued(uint32_t status) {
    return status == BatchPatcher::kPackageQueued || status == BatchPatcher::kPackageQueuedForValidation;
}

// The size test has to come first: with a text shorter than the ending the unsigned subtraction
// would wrap round to a huge position. An empty ending matches any text.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

namespace patch_client {

// A number outside the table gives "?", so a log line can be written for any value.
const char* StateName(uint32_t state) { return state < kStateCount ? kStateNames[state] : "?"; }

const char* EventName(uint32_t event) { return event < kEventCount ? kEventNames[event] : "?"; }

// The range tests come before the table read and the shift, which are defined just for numbers in
// range. For example ST_LeadCopying with ET_LeadCopied gives true, while ST_Completed has an empty
// mask and gives false for each event.
bool IsEventAllowed(uint32_t state, uint32_t event) {
    return state < kStateCount && event < kEventCount && (kAllowedEvents[state] & (1u << event)) != 0;
}

// Reasons without a row become kErrorLoginOther. A login that ended because it was stopped maps to
// kNoError, so it is not shown as a failure.
uint32_t LoginFailureCode(uint32_t reason) {
    return LookUp(kLoginFailureCodes, std::size(kLoginFailureCodes), reason, kErrorLoginOther);
}

// Different failures may share one result: kCodeNoReply and kCodeNextVersionMessage both give
// kErrorAccessingPatchServer. Codes without a row become kErrorPatchOther.
uint32_t BatchFailureCode(uint32_t failure) {
    return LookUp(kBatchFailureCodes, std::size(kBatchFailureCodes), failure, kErrorPatchOther);
}

// Folds the system errors of a failed copy into a few launcher errors. Five of them, for memory,
// disk and storage, end up as kErrorOutOfMemoryOrDisk; an unlisted one gives kErrorLeadCopyOther,
// and its number survives just in the text below.
uint32_t LeadCopyErrorCode(uint32_t systemError) {
    switch (systemError) {
        case ERROR_ACCESS_DENIED:
            return kErrorAccessDenied;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
        case kStorageFull:
            return kErrorOutOfMemoryOrDisk;
        case ERROR_SHARING_VIOLATION:
            return kErrorSharingViolation;
        case 266:  // ERROR_CANNOT_COPY
            return kErrorCannotCopy;
        default:
            return kErrorLeadCopyOther;
    }
}

// Switches on the folded code and not on the system error, so the logged text and the reported
// code cannot disagree. An unlisted error keeps its number: 2 gives "Fail to lead copy: Code 2l."
std::string LeadCopyErrorText(uint32_t systemError) {
    switch (LeadCopyErrorCode(systemError)) {
        case kErrorAccessDenied:
            return "Fail to lead copy: ERROR_ACCESS_DENIED";
        case kErrorOutOfMemoryOrDisk:
            return "Fail to lead copy: ERROR_OUTOFMEMORY/DISK.";
        case kErrorSharingViolation:
            return "Fail to lead copy: ERROR_SHARING_VIOLATION.";
        case kErrorCannotCopy:
            return "Fail to lead copy: ERROR_CANNOT_COPY.";
        default:
            return "Fail to lead copy: Code " + std::to_string(systemError) + "l.";
    }
}

}  // namespace patch_client

// The login client as the machine holds it: its outcomes go to the machine.
class PatchClient::LoginClient : public PatchClientLogin {
public:
    explicit LoginClient(PatchClient* owner) : m_owner(owner) {}

    // The machine stores the values and posts an event from here; the next step is chosen later in
    // ProcessEvent and not inside the login client's callback.
    void OnLoginSuccessful(uint64_t userId, const std::string& passKey, bool paying) override {
        m_owner->OnLoginSuccessful(userId, passKey, paying);
    }
    void OnLoginFailed(uint64_t userId, const std::string& passKey, uint32_t reason, uint32_t detailNumber,
                       const std::string& detailText) override {
        m_owner->OnLoginFailed(userId, passKey, reason, detailNumber, detailText);
    }

private:
    // A plain back pointer that this class neither owns nor deletes; the machine has to outlive
    // it.
    PatchClient* m_owner;
};

// The batch patcher as the machine holds it: its batch outcomes go to the
// machine.
class PatchClient::Batch : public BatchPatcher {
public:
    explicit Batch(PatchClient* owner) : m_owner(owner) {}
    // Stop is called while the Batch part still exists. Once this body has ended, virtual calls no
    // longer reach the overrides below.
    ~Batch() override { QVHttpFileClient::Stop(); }

protected:
    // The success, failure and stopped outcomes can move the state machine; the package and file
    // calls after them are handed on with their arguments unchanged.
    void OnBatchPatchSuccessful(uint32_t filesAltered) override { m_owner->OnBatchPatchSuccessful(filesAltered); }
    void OnBatchPatchFailed(uint32_t code) override { m_owner->OnBatchPatchFailed(code); }
    void OnBatchPatchStopped() override { m_owner->OnBatchPatchStopped(); }
    void OnBatchPackageStarted(const char* name) override { m_owner->OnBatchPackageStarted(name); }
    void OnBatchPackageProgress(const char* name, uint32_t percent) override {
        m_owner->OnBatchPackageProgress(name, percent);
    }
    void OnBatchFileStarted(const char* name) override { m_owner->OnBatchFileStarted(name); }
    void OnBatchFileCurrent(const char* name) override { m_owner->OnBatchFileCurrent(name); }
    void OnBatchFileFailed(const char* name, uint32_t retries) override { m_owner->OnBatchFileFailed(name, retries); }
    void OnBatchFileDone(const char* name) override { m_owner->OnBatchFileDone(name); }

private:
    PatchClient* m_owner;
};

// Both clients receive a pointer to a machine that is still being built, so their constructors may
// store it but must not call through it. The constructing thread is recorded as the one that
// CheckThread accepts from then on.
PatchClient::PatchClient(bool keepName, const std::string& programPath)
    : m_keepName(keepName),
      m_programPath(programPath),
      m_login(new LoginClient(this)),
      m_batch(new Batch(this)),
      m_event(this, QVPayloadEvent<PatchClientEventData>::Method<&PatchClient::ProcessEvent>,
              QVEvent::kQueuedCopies),
      m_thread(QVThread::CurrentId()) {}

// Defaulted here, below the definitions of LoginClient and Batch, because destroying the objects
// held by m_login and m_batch needs their complete types.
PatchClient::~PatchClient() = default;

// This is an assert, so a build with NDEBUG does not check it; callers have to keep to the rule
// themselves.
void PatchClient::CheckThread() const {
    assert(QVThread::IsCallingThread(m_thread) && "the patch client is used only on the thread that made it");
}

std::string PatchClient::GetRunningBankFolder() const { return m_runningBankFolder; }

PatchClientLogin& PatchClient::GetLoginClient() { return *m_login; }

BatchPatcher& PatchClient::GetBatchPatcher() { return *m_batch; }

// One half of the test for a finished user stop; LoginStopping is the other. Stop, OnLoginFailed
// and OnBatchPatchStopped check both, so that the side ending last posts ET_UserStopped.
bool PatchClient::PatcherStopping() const { return m_batch->GetBatchState() == BatchPatcher::kBatchStopping; }

void PatchClient::StopPatcher() { m_batch->Stop(); }

// Asks the batch for its mode at each call instead of keeping a copy. The answer picks the path
// after login, the bank PatchLead works on and the packages PatchGame adds.
bool PatchClient::ValidateOnly() const { return m_batch->GetMode() == Patcher::kModeValidateOnly; }

// The locale given to both clients and to the game. No config or an empty locale gives "en-US",
// and "en-GB" is turned into "en-US" as well; another code such as "de-DE" passes unchanged.
std::string PatchClient::Language() const {
    const std::string code = m_config != nullptr && !m_config->Locale.empty() ? m_config->Locale : "en-US";
    return code == "en-GB" ? "en-US" : code;
}

// Takes the game folder, bank and executable name out of the program's own path and derives the
// other folders from them. It is refused while a run is under way. ST_Ready is set last, so a path
// that cannot be used returns false with the state unchanged, though the config, the flags and the
// clients' settings have been replaced by then.
bool PatchClient::Initialize(const PatchClientConfig* config, uint64_t steamId, bool restartWithoutLeadPatch,
                             bool continueAfterLeadChange, bool forceDownload, bool checkElements) {
    CheckThread();
    static constexpr char kPlace[] = "PatchClient::Initialize";
    if (m_state != ST_Initial && m_state != ST_Ready && m_state != ST_Completed) {
        QV_LOG(LL_Error, kCategory, kPlace, "PatchClient::Initialize: Wrong state");
        return false;
    }
    // The config is read again through this pointer in later steps such as Language, VerifyUser
    // and PrepareBatch, so the caller must keep it alive for as long as runs go on.
    m_config = config;
    m_restartWithoutLeadPatch = restartWithoutLeadPatch;
    m_continueAfterLeadChange = continueAfterLeadChange;
    // Language reads m_config, so the locales can be set only after the new config is in place.
    m_login->SetLocale(Language());
    m_batch->SetLocale(Language());
    m_batch->SetForceFlag(forceDownload ? 1 : 0);
    m_batch->SetElementCheckFlag(checkElements ? 1 : 0);

    patch_client::BankPath path;
    if (!patch_client::SplitBankPath(m_programPath, &path)) {
        QV_LOG(LL_Error, kCategory, kPlace, "PatchClient::Initialize: Unable to extract app path");
        return false;
    }
    const int bank = patch_client::BankIndex(path.bankName);
    // A negative index means the program's folder is not one of the two banks. The lead copy and
    // the restart both rely on a running and a sibling bank, so there is nothing to work with.
    if (bank < 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "PatchClient::Initialize: Invalid app path");
        return false;
    }
    m_runningBank = static_cast<uint32_t>(bank);
    m_executableName = path.executableName;
    m_baseFolder = path.gameFolder;
    m_binFolder = m_baseFolder + "Bin/";
    m_runningBankFolder = path.bankFolder;
    // Picks the opposite bank: index 0 pairs with kBankB, and index 1 with kBankA.
    m_otherBankFolder = patch_client::SiblingBankFolder(path.bankFolder, bank == 0 ? kBankB : kBankA);
    const std::string patchInfo = config != nullptr ? config->PatchInfoDirectory : std::string("PatchInfo");
    m_patchInfoFolder = m_baseFolder + patchInfo + "/";
    // Comes after the folders are set, since the sweep uses them, and before ST_Ready, when no run
    // of this object is writing yet.
    RemoveDeadTemporaries();

    const std::string dataFolder = config != nullptr ? config->PatchClientDataDir : std::string("./");
    m_resourceManager.Initialize(dataFolder, dataFolder);
    MachineId machineId;
    // Needs m_baseFolder, because the install id's file lies in the game folder. The result is not
    // tested: a failure shows as a tag inside the id, and the login goes ahead with that.
    machineId.Build(m_baseFolder);
    m_login->Initialize(config, machineId, steamId);
    SetState(ST_Ready);
    return true;
}

void PatchClient::RemoveDeadTemporaries() {
    // What a killed launcher was writing: lead copies in either bank, the
    // start file, the language file, the localised copies and the patcher's
    // cache files. A launcher still running beside this one (a start given
    // -u) keeps its own: each was locked ahead of every sweep.
    int removed = QV_OS::RemoveDeadTemporaries(m_runningBankFolder.c_str(), 1);
    removed += QV_OS::RemoveDeadTemporaries(m_otherBankFolder.c_str(), 1);
    removed += QV_OS::RemoveDeadTemporaries(m_baseFolder.c_str(), 0);
    removed += QV_OS::RemoveDeadTemporaries(m_patchInfoFolder.c_str(), 0);
    removed += QV_OS::RemoveDeadTemporaries(m_binFolder.c_str(), 0);
    // The starter's folder may be the base folder itself, which has been swept above; it gets its
    // own sweep only when it differs.
    if (StarterFolder(m_baseFolder) != m_baseFolder) {
        removed += QV_OS::RemoveDeadTemporaries(StarterFolder(m_baseFolder).c_str(), 0);
    }
    if (removed != 0) {
        QV_LOG(LL_Status, kCategory, "PatchClient::Initialize", "Removed %d temporary files left by an ended launcher",
               removed);
    }
}

// Starts a run with name and password, from the ready state or again after a completed run. True
// means that ET_Start was posted; the login's outcome arrives later through the callbacks.
bool PatchClient::Start(const std::string& userName, const std::string& password) {
    CheckThread();
    if (m_state != ST_Ready && m_state != ST_Completed) {
        QV_LOG(LL_Error, kCategory, "PatchClient::Start", "PatchClient::Start: Wrong state");
        return false;
    }
    QV_LOG(LL_Status, kCategory, "PatchClient::Start", "PatchClient::Start");
    m_batch->ClearListRequestTime();
    // ProcessEvent tests this flag once the game is patched, so a cap met in an earlier run must
    // not end this one with an error.
    m_ftpCapped = false;
    m_userName = userName;
    m_password = password;
    bool letter = false;
    bool digit = false;
    // The characters are taken as unsigned char because isalpha and isdigit are undefined for
    // negative values, which a plain char can hold for non-ASCII bytes.
    for (unsigned char c : password) {
        letter = letter || std::isalpha(c) != 0;
        digit = digit || std::isdigit(c) != 0;
    }
    // Becomes 1 for at least 12 characters with both a letter and a digit: "abcdefghijk1" gives 1,
    // "abcdefghijkl" gives 0 for want of a digit. A 0 does not refuse the start here.
    m_passwordCheck = password.size() >= 12 && letter && digit ? 1 : 0;
    m_userId = 0;
    // VerifyUser looks at the pass key first, so a key left from an earlier run would be used in
    // place of the password.
    m_passKey.clear();
    PostEvent(ET_Start, 0);
    return true;
}

// Starts a run with an id and pass key already obtained, the same values that RestartFromBank
// hands over. The password is cleared, so an empty pass key makes VerifyUser post
// kErrorWrongNameOrPassword without asking the server.
bool PatchClient::Start(uint64_t userId, const std::string& passKey, const std::string& name) {
    CheckThread();
    if (m_state != ST_Ready) {
        QV_LOG(LL_Error, kCategory, "PatchClient::Start", "PatchClient::Start: Wrong state");
        return false;
    }
    QV_LOG(LL_Status, kCategory, "PatchClient::Start", "PatchClient::Start");
    m_batch->ClearListRequestTime();
    m_userName = name;
    m_password.clear();
    m_userId = userId;
    m_passKey = passKey;
    PostEvent(ET_Start, 0);
    return true;
}

bool PatchClient::LoginStopping() const { return m_login->GetLoginState() == PatchClientLogin::kLoginStopping; }

// Asks both clients to stop and posts ET_UserStopped at once if neither is still stopping.
// Otherwise the event is left to OnLoginFailed or OnBatchPatchStopped, whichever finds both sides
// finished.
bool PatchClient::Stop() {
    CheckThread();
    QV_LOG(LL_Status, kCategory, "PatchClient::Stop", "PatchClient::Stop");
    // Set before the two stops, so that a callback arriving during them already sees a user stop.
    // The direct assignment bypasses SetState, so OnPCStateChange is not called.
    m_state = ST_UserStopping;
    m_login->Stop();
    StopPatcher();
    if (!LoginStopping() && !PatcherStopping()) PostEvent(ET_UserStopped, 0);
    return true;
}

// Setting the current state again notifies nobody. The member changes before the call, so a
// handler that asks for the state sees the new one.
void PatchClient::SetState(PatchClientState state) {
    if (state == m_state) return;
    m_state = state;
    OnPCStateChange(state);
}

// The code has a meaning for ET_ErrorStopped alone, where it is the launcher error to show; the
// other events are posted with 0.
void PatchClient::PostEvent(uint32_t event, uint32_t code) {
    CheckThread();
    m_event.Post(PatchClientEventData{event, code});
}

// The one place where the next step is chosen. The steps called from here either start work whose
// callback posts the next event, or post an event themselves on failure.
void PatchClient::ProcessEvent(const PatchClientEventData& data) {
    CheckThread();
    static constexpr char kPlace[] = "PatchClient::ProcessEvent";
    // Numbers outside the enums are dropped before they can be used to pick a step.
    if (m_state >= patch_client::kStateCount || data.event >= patch_client::kEventCount) {
        QV_LOG(LL_Warning, kCategory, kPlace, "PatchClient::ProcessEvent: Inavlid state or event");
        return;
    }
    if (!patch_client::IsEventAllowed(m_state, data.event)) {
        QV_LOG(LL_Warning, kCategory, kPlace, "PatchClient::ProcessEvent: Inavlid event (%s) received in state %s.",
               patch_client::EventName(data.event), patch_client::StateName(m_state));
    }
    switch (static_cast<PatchClientEvent>(data.event)) {
        case ET_Start:
            VerifyUser();
            break;
        case ET_UserVerified:
            // Validation is tested first and therefore wins over a restart without lead patch.
            // Neither of these two paths makes the lead copy.
            if (ValidateOnly()) {
                ValidateOnlyVerified();
            } else if (m_restartWithoutLeadPatch) {
                RestartFromBank();
            } else {
                CopyLead();
            }
            break;
        case ET_LeadCopied:
            PatchLead();
            break;
        case ET_LeadChanged:
            // With this flag the game is patched by the launcher now running, although a newer one
            // lies in the other bank; without it the newer launcher is started and has to patch
            // the game.
            if (m_continueAfterLeadChange) {
                OnBeforePatchGame();
                PatchGame();
            } else {
                RestartFromBank();
            }
            break;
        case ET_LeadUnchanged:
            OnBeforePatchGame();
            PatchGame();
            break;
        case ET_GamePatched:
            OnGamePatched();
            // A capped login was let through so that the game could still be patched; the cap is
            // reported now, in place of completion.
            if (m_ftpCapped) {
                QV_LOG(LL_Status, kCategory, kPlace, "Too many free players");
                PostEvent(ET_ErrorStopped, kErrorFreePlayerCap);
            } else {
                // Set before OnPCCompleted, so a handler can already call Start with a name and
                // password, which accepts ST_Completed.
                SetState(ST_Completed);
                const PatchClientConfig* config = m_config;
                OnPCCompleted(m_baseFolder, m_binFolder, config != nullptr ? config->GameClientExecutable : "",
                              config != nullptr ? config->CommandLine : "", Language(), m_userId, m_passKey,
                              m_userName);
            }
            break;
        case ET_UserStopped:
            // Assigned directly, so the user's stop is announced by OnPCUserStopped and not by a
            // state change. The machine is then ready for another Start.
            m_state = ST_Ready;
            OnPCUserStopped();
            break;
        case ET_ErrorStopped:
            // An error on one side must not leave the other working, so both are stopped before
            // the machine becomes ready. Outside ST_UserStopping, OnBatchPatchStopped posts
            // nothing, so stopping the batch here raises no further event.
            m_login->Stop();
            StopPatcher();
            m_state = ST_Ready;
            OnPCError(data.code, m_errorDetailNumber, m_errorDetailText);
            break;
    }
}

// Prefers the pass key, then name with password; with neither it posts the wrong-name error
// without contacting the server. A request that cannot be started has its own error code, to tell
// it from one the server refused.
void PatchClient::VerifyUser() {
    static constexpr char kPlace[] = "PatchClient::VerifyUser";
    const std::string host = m_config != nullptr ? m_config->LoginHostname : std::string();
    const uint16_t port = m_config != nullptr ? m_config->LoginPort : 0;
    if (!m_passKey.empty()) {
        QV_LOG(LL_Status, kCategory, kPlace,
               "PatchClient::VerifyUser calling ValidateUser without retry logic with timeout=%d number of tries=%d",
               static_cast<int>(kLoginTimeoutMs), 1);
        if (!m_login->ValidateUser(host, port, m_userId, m_passKey, kLoginTimeoutMs)) {
            PostEvent(ET_ErrorStopped, kErrorValidationNotStarted);
            return;
        }
    } else if (!m_userName.empty() && !m_password.empty()) {
        QV_LOG(LL_Status, kCategory, kPlace,
               "PatchClient::VerifyUser calling AuthenticateUser without retry logic with timeout=%d number of "
               "tries=%d",
               static_cast<int>(kLoginTimeoutMs), 1);
        if (!m_login->AuthenticateUser(host, port, m_userName, m_password, kLoginTimeoutMs)) {
            PostEvent(ET_ErrorStopped, kErrorAuthenticationNotStarted);
            return;
        }
    } else {
        PostEvent(ET_ErrorStopped, kErrorWrongNameOrPassword);
        return;
    }
    // Reached only when a request was started; the answer comes back through OnLoginSuccessful or
    // OnLoginFailed.
    SetState(ST_VerifyingUser);
}

// Keeps the id and pass key from the login client, since they are handed on later to the restarted
// launcher or to the game.
void PatchClient::OnLoginSuccessful(uint64_t userId, const std::string& passKey, bool paying) {
    CheckThread();
    QV_LOG(LL_Status, kCategory, "PatchClient::OnLoginSuccessful", "User login successful");
    m_userId = userId;
    m_passKey = passKey;
    m_paying = paying;
    PostEvent(ET_UserVerified, 0);
}

// A failure can end in three ways: the cap counts as a login, a failure during a user stop merely
// helps to finish that stop, and anything else is translated into a launcher error.
void PatchClient::OnLoginFailed(uint64_t userId, const std::string& passKey, uint32_t reason, uint32_t detailNumber,
                                const std::string& detailText) {
    CheckThread();
    static constexpr char kPlace[] = "PatchClient::OnLoginFailed";
    if (reason == PatchClientLogin::kReasonFtpCapped) {
        QV_LOG(LL_Status, kCategory, kPlace,
               "User login failed due to FTP cap - Will proceed as if login was successful");
        // The id and key are kept as after a normal login, because the patch steps go on;
        // m_ftpCapped makes ProcessEvent finish with kErrorFreePlayerCap.
        m_userId = userId;
        m_passKey = passKey;
        m_ftpCapped = true;
        PostEvent(ET_UserVerified, 0);
        return;
    }
    QV_LOG(LL_Status, kCategory, kPlace, "User login failed");
    m_passKey.clear();
    if (m_state == ST_UserStopping) {
        // The reason no longer matters here: the login side has ended, and the event waits only
        // for the patcher.
        if (!LoginStopping() && !PatcherStopping()) PostEvent(ET_UserStopped, 0);
        return;
    }
    const uint32_t code = patch_client::LoginFailureCode(reason);
    // A code of 0 means there is nothing to report, so no event is posted and the state stays as
    // it is.
    if (code == 0) return;
    m_errorDetailNumber = detailNumber;
    // The number is stored for each failure that gets this far, the text just for the two bans
    // that run until a given time.
    if (reason == PatchClientLogin::kReasonAccountBannedUntil || reason == PatchClientLogin::kReasonMachineBannedUntil) {
        m_errorDetailText = detailText;
    }
    PostEvent(ET_ErrorStopped, code);
}

// Gives the other bank the running launcher's files, so that PatchLead can change them without
// touching the bank in use. The copy runs to its end inside this call, which is why the state is
// set before it and the outcome is posted directly after.
void PatchClient::CopyLead() {
    static constexpr char kPlace[] = "PatchClient::CopyLead";
    QV_LOG(LL_Status, kCategory, kPlace, "Lead copy the patch client files.");
    SetState(ST_LeadCopying);
    uint32_t error = 0;
    if (CopyDirectory(m_runningBankFolder, m_otherBankFolder, &error)) {
        PostEvent(ET_LeadCopied, 0);
        return;
    }
    QV_LOG(LL_Error, kCategory, kPlace, "Fail to lead copy");
    QV_LOG(LL_Error, kCategory, kPlace, "%s", patch_client::LeadCopyErrorText(error).c_str());
    PostEvent(ET_ErrorStopped, patch_client::LeadCopyErrorCode(error));
}

// A validate-only run in "en-US" (which includes "en-GB", see Language) moves to the NA copy if
// its program exists and this is not that copy already. Otherwise it goes straight to PatchLead
// without a lead copy, as nothing is to be replaced.
void PatchClient::ValidateOnlyVerified() {
    const std::string na = m_baseFolder + "NA/";
    if (Language() == "en-US" && !patch_client::IsNaCopyFolder(m_baseFolder) && QV_OS::Exists((na + "Tamberlyn.exe").c_str())) {
        QV_LOG(LL_Status, kCategory, "PatchClient::ProcessEvent", "Changing to NA version");
        m_baseFolder = na;
        m_binFolder = m_baseFolder + "Bin/";
        m_runningBankFolder = m_baseFolder + "PatchClient/" + kBankA + "/";
        // RestartFromBank hands over m_otherBankFolder, so that has to name the NA copy's bank
        // too; here both members point to its bank A.
        m_otherBankFolder = m_runningBankFolder;
        m_patchInfoFolder =
            m_baseFolder + (m_config != nullptr ? m_config->PatchInfoDirectory : std::string("PatchInfo")) + "/";
        RestartFromBank();
        return;
    }
    PatchLead();
}

// Sets up the batch for a bank folder, adds the launcher's package and starts it. Failure to
// prepare or start posts an error and leaves the state unchanged; the result of a started batch
// arrives through the OnBatchPatch callbacks.
void PatchClient::PatchLead() {
    static constexpr char kPlace[] = "PatchClient::PatchLead";
    QV_LOG(LL_Status, kCategory, kPlace, "Lead patch the patch client.");
    // The total logged after game patching counts from here, so it includes the lead patch when
    // the run goes on without a restart.
    m_patchClock.Reset();
    // The bank that is not running; bank A in a validate-only run.
    const bool validateOnly = ValidateOnly();
    std::string target = m_otherBankFolder;
    // From bank 0 the other folder is bank B, so the target changes to the running folder; from
    // bank 1 the other folder is bank A already.
    if (validateOnly && m_runningBank == 0) target = m_runningBankFolder;
    if (!PrepareBatch(target)) {
        QV_LOG(LL_Error, kCategory, kPlace, "Fail to initialize lead patch.");
        PostEvent(ET_ErrorStopped, kErrorLeadPatchNotStarted);
        return;
    }
    const uint32_t status =
        m_batch->AddPackage(kLeadPackage, /*priority=*/true, /*check=*/false, /*required=*/true, /*known=*/nullptr);
    // A package that was not queued is merely logged; whether the run can go on is decided by
    // Start below.
    if (!Queued(status)) {
        QV_LOG(LL_Warning, kCategory, kPlace, "Problem adding lead package for download.");
    }
    if (!m_batch->Start()) {
        QV_LOG(LL_Error, kCategory, kPlace, "Fail to start lead patch.");
        PostEvent(ET_ErrorStopped, kErrorLeadPatchNotStarted);
        return;
    }
    // The batch callbacks tell lead from game and patching from validating by this state alone.
    SetState(validateOnly ? ST_LeadValidatingOnly : ST_LeadPatching);
}

// Patches or validates the game in the base folder. The system check comes first, so an
// unsupported one ends the run before the batch is set up again, with VerifyOS's result as the
// error code.
void PatchClient::PatchGame() {
    static constexpr char kPlace[] = "PatchClient::PatchGame";
    QV_LOG(LL_Status, kCategory, kPlace, "Patch the game.");
    const uint32_t os = VerifyOS();
    if (os != 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "Unsupported OS");
        PostEvent(ET_ErrorStopped, os);
        return;
    }
    if (!PrepareBatch(m_baseFolder)) {
        QV_LOG(LL_Error, kCategory, kPlace, "Fail to initialize game patch.");
        PostEvent(ET_ErrorStopped, kErrorGamePatchNotStarted);
        return;
    }
    const bool validateOnly = ValidateOnly();
    // Validation covers the launcher's and the game's packages. A patch run adds the packages
    // listed in the local file instead; if that cannot be loaded the run continues, since the game
    // package is added below in either case.
    if (validateOnly) {
        m_batch->AddValidateOnlyPackages({kLeadPackage, kGamePackage});
    } else if (!m_batch->LoadPackagesFromFile(m_baseFolder + "LocalPackagesList.txt", /*required=*/false,
                                                /*queueNow=*/true, /*minimumPriority=*/true)) {
        QV_LOG(LL_Warning, kCategory, kPlace, "Fail to load local package list.");
    }
    const uint32_t status =
        m_batch->AddPackage(kGamePackage, /*priority=*/true, /*check=*/false, /*required=*/true, /*known=*/nullptr);
    if (!Queued(status)) {
        QV_LOG(LL_Warning, kCategory, kPlace, "Problem adding game client package for download.");
    }
    if (!m_batch->Start()) {
        QV_LOG(LL_Error, kCategory, kPlace, "Fail to start game patch.");
        PostEvent(ET_ErrorStopped, kErrorGamePatchNotStarted);
        return;
    }
    SetState(validateOnly ? ST_GameValidatingOnly : ST_GamePatching);
}

// Points the batch at a new target and clears it for another run, so packages have to be added
// afterwards. Reset runs only if Initialize succeeded. Without a config the host is empty and the
// port 0.
bool PatchClient::PrepareBatch(const std::string& targetFolder) {
    const std::string dataRoot = m_config != nullptr ? m_config->PatchClientDataDir : std::string("./");
    const std::string host = m_config != nullptr ? m_config->PatchServerHostname : std::string();
    const uint16_t port = m_config != nullptr ? m_config->PatchServerPort : 0;
    return m_batch->Initialize(targetFolder, dataRoot, m_patchInfoFolder, host, port, /*fullPaths=*/false) &&
           m_batch->Reset();
}

// The batch reports success alike for each kind of run, so the state decides which event it
// becomes. In a state where no batch is expected it logs and posts nothing.
void PatchClient::OnBatchPatchSuccessful(uint32_t filesAltered) {
    CheckThread();
    static constexpr char kPlace[] = "PatchClient::OnBatchPatchSuccessful";
    switch (m_state) {
        case ST_LeadPatching: {
            QV_LOG(LL_Status, kCategory, kPlace, "Lead patched successful");
            // A launcher still running under an old program name needs a restart even if no file
            // changed, because the restart is what picks the name. m_keepName switches this off.
            const bool oldName = !m_keepName && (m_executableName == ProgramNames::kOldLauncher ||
                                                 m_executableName == ProgramNames::kOldLauncherDebug);
            // A run killed between its lead patch and its restart left the
            // other bank current and this one old: the restart is still due.
            const bool changed = filesAltered != 0 || oldName || !RunningBankCurrent();
            // The tests run in order of cost: RunningBankCurrent, which checksums files, is
            // reached only if no file was altered and the name is not an old one. With 0 files
            // altered, a current name and a current bank the game is patched without a restart.
            PostEvent(changed ? ET_LeadChanged : ET_LeadUnchanged, 0);
            break;
        }
        case ST_GamePatching:
            QV_LOG(LL_Status, kCategory, kPlace, "Game patched successful");
            PostEvent(ET_GamePatched, 0);
            m_totalPatchSeconds = m_patchClock.Update();
            QV_LOG(LL_Status, kCategory, kPlace, "Total patch time: %.2f secs",
                   static_cast<double>(m_totalPatchSeconds));
            break;
        case ST_LeadValidatingOnly:
            QV_LOG(LL_Status, kCategory, kPlace, "Lead validated successful");
            // Posted whatever the number of altered files, so a validation run goes on to the game
            // instead of restarting here.
            PostEvent(ET_LeadUnchanged, 0);
            break;
        case ST_GameValidatingOnly:
            QV_LOG(LL_Status, kCategory, kPlace, "Game validated successful");
            PostEvent(ET_GamePatched, 0);
            break;
        default:
            QV_LOG(LL_Warning, kCategory, kPlace, "PatchClient::OnBatchPatchSuccessful: Wrong state %u",
                   static_cast<unsigned>(m_state));
            break;
    }
}

// Accepts a failure in the four states that run a batch and translates its code for the user. In
// another state it logs and returns without an event.
void PatchClient::OnBatchPatchFailed(uint32_t failureCode) {
    CheckThread();
    static constexpr char kPlace[] = "PatchClient::OnBatchPatchFailed";
    const char* text = nullptr;
    switch (m_state) {
        case ST_LeadPatching:
            text = "Lead patching failed";
            break;
        case ST_GamePatching:
            text = "Game patching failed";
            break;
        case ST_LeadValidatingOnly:
            text = "Lead validating only failed";
            break;
        case ST_GameValidatingOnly:
            text = "Game validating only failed";
            break;
        default:
            QV_LOG(LL_Warning, kCategory, kPlace, "PatchClient::OnBatchPatchFailed: Wrong state %u",
                   static_cast<unsigned>(m_state));
            return;
    }
    QV_LOG(LL_Warning, kCategory, kPlace, "%s", text);
    m_passKey.clear();
    PostEvent(ET_ErrorStopped, patch_client::BatchFailureCode(failureCode));
}

void PatchClient::OnBatchPatchStopped() {
    CheckThread();
    // The batch is also stopped after an error, and that must not count as a user stop, hence the
    // state test. If the login is still stopping, the event is left to OnLoginFailed.
    if (m_state == ST_UserStopping && !LoginStopping() && !PatcherStopping()) PostEvent(ET_UserStopped, 0);
}

// Compares the running bank with the latest list by size and checksum and gives up at the first
// difference. Without a list table, or when both bank members name the same folder, it returns
// true, so no restart is asked for on this ground.
bool PatchClient::RunningBankCurrent() {
    DMLTable* table = m_batch->GetLatestList().GetTable(kLeadPackage);
    if (table == nullptr || m_runningBankFolder == m_otherBankFolder) return true;
    FileListEntry entry;
    // ReadEntry returns 0 for each entry it could read; another result ends the loop, and the bank
    // then counts as current.
    for (uint32_t index = 0; LatestFileList::ReadEntry(*table, index, entry) == 0; ++index) {
        // The configuration is the install's own, and a dynamic package's
        // elements are fetched by the game: neither tells the build apart.
        std::string name = entry.tarFileName;
        // Brings list names to forward slashes, so the tests and the joined path below work on one
        // form.
        std::replace(name.begin(), name.end(), '\\', '/');
        // IsSafeRelativeName is asked before the name is joined to the bank folder; an entry it
        // rejects is left out of the comparison.
        if (entry.fileType == 5 || EndsWith(name, "PatchConfig.xml") || !IsSafeRelativeName(name)) continue;
        uint32_t crc = 0;
        target_file::Info info;
        // Checksum has to run first, as it fills in crc and info for the two comparisons. A file
        // it cannot process counts as out of date.
        if (!target_file::Checksum(m_runningBankFolder + name, crc, info) || info.size != entry.size ||
            crc != entry.crc) {
            QV_LOG(LL_Status, kCategory, "PatchClient::RunningBankCurrent",
                   "%s of the running launcher is not the latest version", name.c_str());
            return false;
        }
    }
    return true;
}

// Ends this launcher's part of the run and hands over the folder to start from: running in bank A,
// that is normally bank B, just patched. The id and pass key go along, so the new launcher can log
// in without the password.
void PatchClient::RestartFromBank() {
    SetState(ST_Completed);
    OnPCNeedRestart(m_baseFolder, m_otherBankFolder, patch_client::RestartProgramName(m_executableName, m_keepName),
                    m_userId, m_passKey, m_userName);
}

// Adds the base folder and the wait between sharing retries to the caller's paths. The namespace
// is needed because the plain name would find this method itself. On failure `error` holds the
// system error that CopyLead translates.
bool PatchClient::CopyDirectory(const std::string& source, const std::string& target, uint32_t* error) {
    CheckThread();
    return patch_client::CopyDirectory(source, target, m_baseFolder, m_sharingRetryWaitMs, error);
}

// The counterpart for a single file, with the same base folder and retry wait, under the same
// thread rule.
bool PatchClient::CopyNewerFile(const std::string& source, const std::string& target, uint32_t* error) {
    CheckThread();
    return patch_client::CopyNewerFile(source, target, m_baseFolder, m_sharingRetryWaitMs, error);
}
