// The patcher's run: start, connection to the patch server, requests and
// replies, the transitions and the stop.

#include <algorithm>
#include <vector>

#include "Core/Common/Debug/Assert.h"
#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/FileLayer/WadElement.h"
#include "Launcher/Patching/Patcher.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "CORE_PATCH_SYS";
constexpr const char* kAgent = "Quorvane Patcher";

// The text logged with each failure code.
const char* FailText(uint32_t code) {
    switch (code) {
        case Patcher::kCodeConnect: return "Patch failed - Error connecting Patch Server";
        case Patcher::kCodeNoReply: return "Patch failed - Error accessing Patch Server";
        case Patcher::kCodeConnectionLost: return "Patch failed - Error maintain server conn";
        case Patcher::kCodeInvalidVersion: return "Patch failed - Invalid version";
        case Patcher::kCodeVersionFile: return "Patch failed - Error reading ver file";
        case Patcher::kCodeUnsupportedVersion: return "Patch failed - Unsupported version";
        case Patcher::kCodeDiskFull: return "Patch failed - Disk is full";
        case Patcher::kCodeFileLocked: return "Patch failed - File is locked";
        default: return nullptr;  // logged where the failure happens
    }
}

}  // namespace

// Only the two timeouts given replace their defaults; the lambda starts from a default Timing, so
// the reconnect attempts and delays keep the values that struct sets.
Patcher::Patcher(uint32_t httpSessions, uint32_t replyTimeoutMs, uint32_t httpTimeoutMs)
    : Patcher(httpSessions, [&] {
          Timing timing;
          timing.replyTimeoutMs = replyTimeoutMs;
          timing.httpTimeoutMs = httpTimeoutMs;
          return timing;
      }()) {}

// Ties the timers, the transition event and the message handlers to this object. The handler names
// must equal what the catalogue's GetEventName gives for a decoded record, because
// AppProcessMessage dispatches by that string alone.
Patcher::Patcher(uint32_t httpSessions, const Timing& timing)
    : ClientSession(10000, 0),
      QVHttpFileClient(httpSessions),
      m_timing(timing),
      m_replyTimer(this, QVCallbackEvent::Method<&Patcher::ServerReplyTimedOut>, "reply"),
      m_reconnectTimer(this, QVCallbackEvent::Method<&Patcher::OnReconnectTimerExpired>, "patch reconnect"),
      m_transitionEvent(this, QVPayloadEvent<Transition>::Method<&Patcher::ProcessTransition>, QVEvent::kQueuedCopies) {
    SetConnectTimeout(kDefaultConnectTimeoutMs);
    SetListSizeLimit(kDefaultListSizeLimit);
    m_handlers.RegisterHandler("MSG_RawText", this, &Patcher::MSG_RawText, "Patcher");
    m_handlers.RegisterHandler("MSG_RawRecord", this, &Patcher::MSG_RawRecord, "Patcher");
    m_handlers.RegisterHandler("MSG_CustomDict", this, &Patcher::MSG_CustomDict, "Patcher");
    m_handlers.RegisterHandler("MSG_CustomRecord", this, &Patcher::MSG_CustomRecord, "Patcher");
    m_handlers.RegisterHandler("MSG_LatestFileListV2", this, &Patcher::MSG_LatestFileListV2, "Patcher");
    m_handlers.RegisterHandler("MSG_NextVersion", this, &Patcher::MSG_NextVersion, "Patcher");
}

// The bound is kept in three places that must agree: the check of the announced size in
// MSG_LatestFileListV2, the load of the list file, and the HTTP client's limit for files of
// unknown size. Change it through this method so that they stay in step.
void Patcher::SetListSizeLimit(uint32_t bytes) {
    m_listSizeLimit = bytes;
    m_latestList.SetSizeLimit(bytes);
    SetUnknownSizeLimit(bytes);
}

// The timers and the transition event are bound to this object, so they are cancelled before the
// HTTP client and the session are shut down.
Patcher::~Patcher() {
    m_replyTimer.Cancel();
    m_reconnectTimer.Cancel();
    m_transitionEvent.Cancel();
    QVHttpFileClient::Stop();
    ClientSession::Close(/*now=*/true);
}

// ---- Starting and stopping -----------------------------------------------------

int Patcher::StartPatcher(uint32_t mode, const char* packageName, const char* targetFolder, const char* dataRoot,
                          const char* serverHost, uint16_t port, uint32_t retryDelayMs, uint32_t failureLimit,
                          const char* cacheFolder) {
    const char* name = packageName != nullptr ? packageName : "";
    // A run may begin only from Created or Stopped. The state moves to Starting below, before this
    // call returns, so a second start is refused even while the first transition is still queued.
    if (m_state != PS_Created && m_state != PS_Stopped) {
        QV_LOG(LL_Warning, kCategory, "Patcher::StartPatcher", "Start Patcher (PkgName: %s) - Wrong state %d", name,
               static_cast<int>(m_state));
        return 1;
    }
    QV_LOG(LL_Status, kCategory, "Patcher::StartPatcher", "Start Patcher (PkgName: %s)", name);
    // One-time setup for the object: the first start moves the state on from Created, and a
    // restart after Stopped reuses the loaded modules and the opened HTTP client.
    if (m_state == PS_Created) {
        // The modules come through the process's resource manager, which
        // was initialised with the data root.
        MessageManager& catalogue = MessageManager::GetSingleton();
        if (!catalogue.LoadMessageModule("BaseMessages")) {
            AssertFailed("!MessageManager::GetSingleton().LoadMessageModule(a_pDataRootPath,\"BaseMessages\")",
                         __FILE__, __LINE__);
        }
        if (!catalogue.LoadMessageModule("ExtendedBaseMessages")) {
            AssertFailed("!MessageManager::GetSingleton().LoadMessageModule(a_pDataRootPath,\"ExtendedBaseMessages\")",
                         __FILE__, __LINE__);
        }
        if (!catalogue.LoadMessageModule("PatchMessages")) {
            AssertFailed("!MessageManager::GetSingleton().LoadMessageModule(a_pDataRootPath,\"PatchMessages\")",
                         __FILE__, __LINE__);
        }
        QVHttpFileClient::Open(kAgent, 0, m_timing.httpTimeoutMs, m_timing.httpTimeoutMs);
    }
    m_state = PS_Starting;
    m_mode = mode;
    m_packageName = name;
    m_targetFolder = targetFolder != nullptr ? targetFolder : "";
    m_dataRoot = dataRoot != nullptr ? dataRoot : "";
    // A null or empty cache folder falls back to the target folder, so this line must follow the
    // one that sets m_targetFolder.
    m_cacheFolder = cacheFolder != nullptr && cacheFolder[0] != '\0' ? cacheFolder : m_targetFolder;
    SetServer(serverHost != nullptr ? serverHost : "", port, 0);
    m_retryDelayMs = retryDelayMs;
    m_failureLimit = failureLimit;
    m_lastFailCode = 0;
    m_consecutiveFailures = 0;
    m_listRequests = 0;
    // A segment request does not carry over from an earlier run. SetSegmentRequest therefore has
    // to be called after StartPatcher, and before DoPackageWork looks at the name.
    m_segmentName.clear();
    // This is the budget of reconnects for the whole run; ConnectComplete does not refill it after
    // a successful reconnect.
    m_reconnectAttemptsLeft = m_timing.reconnectAttempts;
    // Requests a stopped run handed back must not reach this one.
    QVHttpFileClient::Clear();
    // The work itself starts in DoStartPatcher when the event is delivered. A return of 0 means
    // only that the start was accepted; later failures come through OnPatchFailed.
    PostTransition(ACT_StartPatcher, PS_Started);
    return 0;
}

// Queues the stop and returns at once; the end of the run is reported by OnPatcherStopped. A
// repeated stop while Stopping is accepted here and ignored by DoStopPatcher.
int Patcher::StopPatcher() {
    QV_LOG(LL_Status, kCategory, "Patcher::StopPatcher", "Stop Patcher");
    if (m_state == PS_Created || m_state == PS_Stopped) {
        QV_LOG(LL_Warning, kCategory, "Patcher::StopPatcher", "Stop Patcher - Wrong state %d", static_cast<int>(m_state));
        return 1;
    }
    PostTransition(ACT_StopPatcher, PS_Stopping);
    return 0;
}

// Allowed only in the two download states, in which the connection to the patch server has
// normally been closed already. The connect step zeroes the totals, so progress counted so far is
// lost.
int Patcher::ReconnectPatchServer() {
    QV_LOG(LL_Status, kCategory, "Patcher::ReconnectPatchServer", "Reconnect Patch Server");
    if (m_state == PS_ListDownloading || m_state == PS_FilesDownloading) {
        PostTransition(ACT_ConnectPatchServer, PS_Connecting);
        return 0;
    }
    return 1;
}

// A non-empty name makes DoPackageWork fetch this one segment in place of the whole package.
void Patcher::SetSegmentRequest(const std::string& name, uint32_t offset, uint32_t size, uint32_t crc) {
    m_segmentName = name;
    m_segmentOffset = offset;
    m_segmentSize = size;
    m_segmentCrc = crc;
}

// ---- Transitions --------------------------------------------------------------

void Patcher::PostTransition(uint32_t action, uint32_t nextState) {
    // The step is counted before it is posted, so a transition cannot run uncounted; when Post
    // reports an error the count is given back.
    StepQueued();
    if (m_transitionEvent.Post(Transition{action, nextState}) != 0) StepDone();
}

void Patcher::StepQueued() { ++m_queuedSteps; }

// Indications resume only when no step is left. For example, the start step runs with a count of 1
// and posts the connect step, making 2; its own StepDone leaves 1, so nothing resumes until the
// connect step has run as well and the count is 0.
void Patcher::StepDone() {
    if (m_queuedSteps > 0) --m_queuedSteps;
    if (m_queuedSteps == 0) ResumeIndications();
}

void Patcher::ProcessTransition(const Transition& transition) {
    // RunTransition comes first, so that the new state is set before StepDone can let indications
    // through.
    RunTransition(transition);
    StepDone();
}

// Each action runs while m_state still holds the old state, and the next state is set afterwards.
// A step that an action posts is queued, so it finds the state set here: a failed StartConnect
// still passes through Connecting before the queued step makes it Stopped.
void Patcher::RunTransition(const Transition& transition) {
    switch (transition.action) {
        case ACT_StartPatcher: DoStartPatcher(); break;
        case ACT_ConnectPatchServer: DoConnectPatchServer(); break;
        case ACT_DisconnectPatchServer: DoDisconnectPatchServer(); break;
        case ACT_SendNextVersion: SendNextVersion(); break;
        case ACT_SendLatestFileList: SendLatestFileList(); break;
        case ACT_DownloadFiles: DoDownloadFiles(); break;
        case ACT_PackageWork: DoPackageWork(); break;
        case ACT_StopPatcher:
            DoStopPatcher(transition.nextState);
            return;  // sets the state itself
        case ACT_Stopped:
            DoStopped();
            return;  // the state is not changed afterwards
        default: break;
    }
    // AppCloseConnection picks its next step from this value, for example ListQueued leads to the
    // download, so a close caused by the action has to be handled after this assignment.
    m_state = transition.nextState;
}

// Covers the counters of one connection or one pass over a loaded list. The failure code and the
// count of consecutive failures belong to the run and are reset in StartPatcher instead.
void Patcher::ZeroTotals() {
    m_currentVersion = 0;
    m_latestVersion = 0;
    m_filesQueued = 0;
    m_filesProcessed = 0;
    m_filesAltered = 0;
    m_bytesToDownload = 0;
    m_bytesDownloaded = 0;
    m_bytesSkipped = 0;
}

// Records and reports a failure but does not end the run. The caller must post the stop:
// ACT_StopPatcher when a session or downloads may need closing, ACT_Stopped when there is nothing
// to close.
void Patcher::Fail(uint32_t code, uint64_t bytesDownloaded, uint64_t bytesSkipped) {
    const char* text = FailText(code);
    if (text != nullptr) {
        QV_LOG(code == kCodeConnect ? LL_Warning : LL_Error, kCategory, "Patcher", "%s", text);
    }
    m_lastFailCode = code;
    OnPatchFailed(code, bytesDownloaded, bytesSkipped);
}

void Patcher::DoStartPatcher() {
    if (m_mode == kModeVersionFile) {
        const uint32_t version = LoadVersion(m_packageName);
        if (version == 0) {
            Fail(kCodeInvalidVersion);
            // No connection has been opened yet, so the run goes straight to Stopped without the
            // shutdown in DoStopPatcher.
            PostTransition(ACT_Stopped, PS_Stopped);
            return;
        }
        if (version == kNoVersion) {
            Fail(kCodeVersionFile);
            PostTransition(ACT_Stopped, PS_Stopped);
            return;
        }
        m_currentVersion = version;
        PostTransition(ACT_ConnectPatchServer, PS_Connecting);
        return;
    }
    // A list still loaded from an earlier run is used as it is and the server is not contacted.
    // ZeroTotals has to come before the version is taken, because it clears m_latestVersion.
    if (m_latestList.IsLoaded()) {
        ZeroTotals();
        m_latestVersion = m_latestList.GetVersion();
        OnLatestFileListReady();
        PostTransition(ACT_PackageWork, PS_FilesDownloading);
        return;
    }
    PostTransition(ACT_ConnectPatchServer, PS_Connecting);
}

void Patcher::DoConnectPatchServer() {
    ZeroTotals();
    QV_LOG(LL_Status, kCategory, "Patcher::DoConnectPatchServer", "Connecting to Patch Server");
    // False means the attempt could not even begin. An attempt that begins and then fails is
    // reported through ConnectFailed with the same code.
    if (!StartConnect(m_timing.replyTimeoutMs)) {
        Fail(kCodeConnect);
        PostTransition(ACT_Stopped, PS_Stopped);
    }
}

// Only closes the session; it posts no step. The run goes on from AppCloseConnection, which acts
// on the ListQueued or ListCurrent state set after this action.
void Patcher::DoDisconnectPatchServer() {
    QV_LOG(LL_Status, kCategory, "Patcher::ProcessTransition", "ProcessTransition: ACT_DisconnectPatchServer");
    const uint32_t session = TcpSession::GetState();
    if (session == TcpSession::kConnected || session == TcpSession::kEstablished) {
        ClientSession::Close(/*now=*/true);
    } else {
        QV_LOG(LL_Status, kCategory, "Patcher::ProcessTransition", "Patch Server already disconnected");
    }
}

void Patcher::DoDownloadFiles() {
    if (QVHttpFileClient::Start() != 0) {
        QV_LOG(LL_Error, kCategory, "Patcher::DoDownloadFiles", "Patch failed - Error downloading RTPatch file");
        Fail(kCodeStartDownload);
        // The stop is queued, so the state first becomes ListDownloading and DoStopPatcher then
        // performs a full shutdown.
        PostTransition(ACT_StopPatcher, PS_Stopping);
    }
}

// The order of the tests is the precedence. An empty package name ends the run once the list is
// ready, whatever the mode, and a segment request wins over validation.
void Patcher::DoPackageWork() {
    if (m_packageName.empty()) {
        PostTransition(ACT_StopPatcher, PS_Stopping);
    } else if (!m_segmentName.empty()) {
        DoDownloadFileSegs();
    } else if (m_mode == kModeValidateOnly) {
        DoValidateOnlyPackageFiles();
    } else {
        DoDownloadPackageFiles();
    }
}

// Runs under the old state, which is how it recognises a stop already done or under way. It sets
// the state itself, so that a repeated stop changes nothing.
void Patcher::DoStopPatcher(uint32_t nextState) {
    QV_LOG(LL_Status, kCategory, "Patcher::DoStopPatcher", "Stop the patcher");
    if (m_state == PS_Stopped) {
        QV_LOG(LL_Status, kCategory, "Patcher::DoStopPatcher", "The patcher is already stopped");
        return;  // the state stays 1
    }
    if (m_state == PS_Stopping) {
        QV_LOG(LL_Status, kCategory, "Patcher::DoStopPatcher", "The patcher is already stopping");
        return;
    }
    m_replyTimer.Cancel();
    m_reconnectTimer.Cancel();
    // Stop may hand interrupted requests back to the queue, so Clear has to come after it.
    QVHttpFileClient::Stop();
    QVHttpFileClient::Clear();
    const uint32_t session = TcpSession::GetState();
    const bool connected = session == TcpSession::kConnected || session == TcpSession::kEstablished;
    // Must be set before the session is closed: AppCloseConnection answers a close under Stopping
    // with the final step, but under a waiting state it would schedule a reconnect.
    m_state = nextState;
    if (connected) {
        QV_LOG(LL_Status, kCategory, "Patcher::DoStopPatcher", "Shutting down Patch Server connection");
        // ACT_Stopped is not posted on this path; it follows from AppCloseConnection when the
        // close is reported.
        ClientSession::Close(/*now=*/true);
    } else {
        // An attempt still connecting is abandoned; its failure is not
        // reported (ConnectFailed acts only while connecting).
        if (session == TcpSession::kConnecting) ClientSession::Close(/*now=*/true);
        PostTransition(ACT_Stopped, PS_Stopped);
    }
}

void Patcher::DoStopped() {
    if (m_state == PS_Stopped) return;  // a late close of a run already stopped
    QV_LOG(LL_Status, kCategory, "Patcher::ProcessTransition", "Patcher stopped");
    // Interrupted requests handed back by the stop are dropped with the run.
    QVHttpFileClient::Clear();
    // Set before the callback, so that OnPatcherStopped sees a finished run and StartPatcher would
    // accept a new one from there. RunTransition leaves the state alone after this action for the
    // same reason.
    m_state = PS_Stopped;
    OnPatcherStopped();
}

// ---- Requests and replies -------------------------------------------------------

bool Patcher::SendRequest(DMLRecord& record, const char* name) {
    // Encodes the record as the named message and sends it over TCP. False covers an unknown or
    // unencodable message, an empty encoding and a refused send.
    std::string bytes;
    if (!MessageManager::GetSingleton().MessageToBinary(record, name, bytes) || bytes.empty()) return false;
    return SendData(bytes.data(), static_cast<uint32_t>(bytes.size()), kChannelTcp);
}

void Patcher::SendNextVersion() {
    QV_LOG(LL_Status, kCategory, "Patcher::ProcessTransition", "Send MSG_NEXT_VERSION");
    DMLRecord request;
    request["PkgName"].SetString(m_packageName);
    request["Version"].SetUInt(m_currentVersion);
    SendRequest(request, "MSG_NEXT_VERSION");
    // The timer starts whether or not the send succeeded, so a request that never left ends the
    // run through ServerReplyTimedOut like a missing reply.
    m_replyTimer.StartTimer(static_cast<int32_t>(m_timing.replyTimeoutMs));
}

void Patcher::SendLatestFileList() {
    ++m_listRequests;
    QV_LOG(LL_Status, kCategory, "Patcher::ProcessTransition", "Send MSG_LATEST_FILE_LIST_V2");
    DMLRecord request;
    request["Locale"].SetString(m_locale);
    // This field carries the number of list requests made in this run: 1 for the first, 2 for the
    // one sent after a reconnect.
    request["ListFileSize"].SetUInt(m_listRequests);
    SendRequest(request, "MSG_LATEST_FILE_LIST_V2");
    m_replyTimer.StartTimer(static_cast<int32_t>(m_timing.replyTimeoutMs));
}

void Patcher::AppProcessMessage(CountedRef<MsgBuffer>& message) {
    // A message may be spread over a chain of buffers, while the decoder wants one contiguous
    // block, so the parts are joined in order; parts without data are skipped.
    std::vector<uint8_t> payload;
    for (CountedRef<MsgBuffer> part = message; part; part = part->Next()) {
        if (part->Data() != nullptr) payload.insert(payload.end(), part->Data(), part->Data() + part->Length());
    }
    MessageManager& catalogue = MessageManager::GetSingleton();
    DMLRecord record;
    // An undecodable message is logged and dropped. The state and the reply timer are untouched,
    // so the run still ends by timeout if no usable reply follows.
    if (catalogue.MessageFromBinary(record, payload.data(), static_cast<uint32_t>(payload.size()), 255) == -1) {
        QV_LOG(LL_Error, kCategory, "Patcher::AppProcessMessage", "Patcher::AppProcessMessage: MessageFromBinary reported an error.");
        return;
    }
    m_dispatcher.SendEvent(catalogue.GetEventName(record), record);
}

// These four messages are accepted and ignored; the handlers exist so that the dispatcher has a
// target for them.
int Patcher::MSG_RawText(DMLRecord&) { return 0; }
int Patcher::MSG_RawRecord(DMLRecord&) { return 0; }
int Patcher::MSG_CustomDict(DMLRecord&) { return 0; }
int Patcher::MSG_CustomRecord(DMLRecord&) { return 0; }

int Patcher::MSG_LatestFileListV2(DMLRecord& record) {
    // A reply outside the waiting state is refused before the timer is cancelled, so it cannot
    // disturb a wait for something else.
    if (m_state != PS_WaitFileList) {
        QV_LOG(LL_Warning, kCategory, "Patcher::MSG_LatestFileListV2", "Received MSG_LATEST_FILE_LIST_V2 - Wrong state %d",
               static_cast<int>(m_state));
        return 1;
    }
    QV_LOG(LL_Status, kCategory, "Patcher::MSG_LatestFileListV2", "Received MSG_LATEST_FILE_LIST_V2");
    m_replyTimer.Cancel();
    const std::string locale = record["Locale"].ToStr();
    // The server refuses a locale by putting this word in the Locale field; the other fields are
    // then not read.
    if (locale == "ERROR1") {
        QV_LOG(LL_Error, kCategory, "Patcher::MSG_LatestFileListV2",
               "Received MSG_LATEST_FILE_LIST_V2 - Locale (%s) not supported by the server", m_locale.c_str());
        Fail(kCodeLocale);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return 0;
    }
    m_urlPrefix = record["URLPrefix"].ToStr();
    m_urlSuffix = record["URLSuffix"].ToStr();
    QV_LOG(LL_Status, kCategory, "Patcher::MSG_LatestFileListV2", "UrlPrefix=%s", m_urlPrefix.c_str());
    QV_LOG(LL_Status, kCategory, "Patcher::MSG_LatestFileListV2", "UrlSuffix=%s", m_urlSuffix.c_str());
    std::string listName = record["ListFileName"].ToStr();
    const std::string listUrl = record["ListFileURL"].ToStr();
    const uint32_t listSize = record["ListFileSize"].GetUInt();
    const uint32_t listCrc = record["ListFileCRC"].GetUInt();
    const uint32_t latestVersion = record["LatestVersion"].GetUInt();
    const uint32_t listType = record["ListFileType"].GetUInt();
    m_latestVersion = latestVersion;
    QV_LOG(LL_Status, kCategory, "Patcher::MSG_LatestFileListV2", "Ver=%u, Size=%u, CRC=%08X, FileUrl=%s", latestVersion,
           listSize, listCrc, listUrl.c_str());
    // On a false answer the list is left unloaded but already holds the type given here, which the
    // later load of the downloaded file depends on.
    if (m_latestList.IsCurrent(m_cacheFolder, listType, listName, listSize, listCrc, latestVersion)) {
        // Wall time is in milliseconds and the stamp in whole seconds, so 5999 ms is stored as 5.
        m_latestList.SetTimeStamp(QV_OS::GetWallTimeMs() / 1000);
        OnLatestFileListReady();
        PostTransition(ACT_DisconnectPatchServer, PS_ListCurrent);
        return 0;
    }
    // Backslashes are turned before the name is checked, so that "a\..\b" is judged as "a/../b"
    // and the path joined below has only one kind of separator.
    std::replace(listName.begin(), listName.end(), '\\', '/');
    const bool safe = IsSafeRelativeName(listName);
    if (!safe) {
        QV_LOG(LL_Error, kCategory, "Patcher::MSG_LatestFileListV2", "Unsafe latest file list name (%s)",
               listName.c_str());
    }
    // A list of exactly the limit is accepted. An announced size of 0 also passes; for a file of
    // unknown size the limit that SetListSizeLimit gave the HTTP client applies.
    const bool bounded = listSize <= m_listSizeLimit;
    if (!bounded) {
        QV_LOG(LL_Error, kCategory, "Patcher::MSG_LatestFileListV2", "Latest file list of %u bytes is past %u bytes",
               listSize, m_listSizeLimit);
    }
    const std::string target = m_cacheFolder + "/" + listName;
    // AddFile is reached only when both checks hold. A refused name, an excessive size and a
    // failed add all end in the same failure code; the log lines above tell them apart.
    if (!safe || !bounded ||
        AddFile(listUrl.c_str(), target.c_str(), HttpFileRequest::kWholeFile, 0, listSize, listCrc, 0, 0, 0, m_force,
                m_elementCheck, kZeroSizeUnknown, m_cacheFolder.c_str()) != 0) {
        QV_LOG(LL_Error, kCategory, "Patcher::MSG_LatestFileListV2",
               "Patch failed - Error adding Latest File List file to the download list");
        Fail(kCodeListAdd);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return 0;
    }
    // The request is only queued here. The download starts once the patch server connection is
    // closed, when AppCloseConnection finds ListQueued.
    PostTransition(ACT_DisconnectPatchServer, PS_ListQueued);
    return 0;
}

int Patcher::MSG_NextVersion(DMLRecord& record) {
    if (m_state != PS_WaitNextVersion) {
        QV_LOG(LL_Error, kCategory, "Patcher::MSG_NextVersion", "Received MSG_NextVersion - Wrong state %d",
               static_cast<int>(m_state));
        return 1;
    }
    m_replyTimer.Cancel();
    QV_LOG(LL_Status, kCategory, "Patcher::MSG_NextVersion", "Received MSG_NextVersion");
    // The reply must name the package that was asked for; otherwise its version would be stored
    // under the wrong package.
    if (record["PkgName"].ToStr() != m_packageName) {
        QV_LOG(LL_Error, kCategory, "Patcher::MSG_NextVersion", "Patch failed - Error decoding MSG_NextVersion");
        Fail(kCodeNextVersionMessage);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return 0;
    }
    const uint32_t fileType = record["FileType"].GetUInt();
    const uint32_t version = record["Version"].GetUInt();
    m_latestVersion = version;
    if (version == kNoVersion) {
        Fail(kCodeUnsupportedVersion);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return 0;
    }
    if (version != m_currentVersion) {
        // Only file type 0, a plain version step, is handled in this mode; with any other type the
        // run fails and the stored version stays as it was.
        if (fileType != 0) {
            QV_LOG(LL_Error, kCategory, "Patcher::MSG_NextVersion", "Patch failed - Wrong message type");
            Fail(kCodeNextVersionMessage);
            PostTransition(ACT_StopPatcher, PS_Stopping);
            return 0;
        }
        QV_LOG(LL_Status, kCategory, "Patcher::MSG_NextVersion", "Version advanced");
        m_currentVersion = version;
        StoreVersion(m_packageName, version);
        // Nothing else follows a version step in this mode: the run ends
        // here as completed rather than waiting without a timer.
    }
    QV_LOG(LL_Status, kCategory, "Patcher::MSG_NextVersion", "Patch completed");
    QV_LOG(LL_Status, kCategory, "Patcher::MSG_NextVersion", "   Pacakge name:      %s", m_packageName.c_str());
    QV_LOG(LL_Status, kCategory, "Patcher::MSG_NextVersion", "   Files altered:     %u", m_filesAltered);
    // Completion is reported before the stop is queued, so OnPatchCompleted comes ahead of
    // OnPatcherStopped.
    OnPatchCompleted(m_filesAltered, m_bytesDownloaded, m_bytesSkipped);
    PostTransition(ACT_StopPatcher, PS_Stopping);
    return 0;
}

// ---- Connection ---------------------------------------------------------------------

void Patcher::ConnectComplete() {
    // A connection can complete after a stop has changed the state; it must not start a request
    // then.
    if (m_state != PS_Connecting) {
        QV_LOG(LL_Warning, kCategory, "Patcher::ConnectComplete", "Connected to Patch Server - Wrong state %d",
               static_cast<int>(m_state));
        return;
    }
    m_reconnectTimer.Cancel();
    QV_LOG(LL_Status, kCategory, "Patcher::ConnectComplete", "Connected to Patch Server");
    OnPatchServerConnected();
    if (m_mode == kModeVersionFile) {
        PostTransition(ACT_SendNextVersion, PS_WaitNextVersion);
    } else {
        PostTransition(ACT_SendLatestFileList, PS_WaitFileList);
    }
}

void Patcher::ConnectFailed() {
    // A connection attempt that fails ends the run directly, even if reconnect attempts are left;
    // those are spent only by AppCloseConnection when a connection closes.
    if (m_state != PS_Connecting) return;
    Fail(kCodeConnect);
    PostTransition(ACT_Stopped, PS_Stopped);
}

// Decides from the state whether a close was planned. Planned closes move the run on, closes while
// files download are ignored because HTTP does not need this session, and the remaining states
// lead to a reconnect or a failure.
bool Patcher::AppCloseConnection() {
    QV_LOG(LL_Status, kCategory, "Patcher::AppCloseConnection", "Patch Server connection closed");
    OnPatchServerDisconnected();
    switch (m_state) {
        case PS_Starting:
        case PS_ListDownloading:
        case PS_FilesDownloading:
            return true;
        case PS_ListQueued:
            PostTransition(ACT_DownloadFiles, PS_ListDownloading);
            return true;
        case PS_ListCurrent:
            PostTransition(ACT_PackageWork, PS_FilesDownloading);
            return true;
        case PS_Stopped:
        case PS_Stopping:
            // A close reported after the run is already Stopped queues one more step, which
            // DoStopped ignores.
            PostTransition(ACT_Stopped, PS_Stopped);
            return true;
        default:
            break;
    }
    // Without this the reply timer could expire during the reconnect delay and stop the run as
    // unanswered.
    m_replyTimer.Cancel();
    if (m_reconnectAttemptsLeft > 0) {
        // Counts the attempts already used and caps the index at 2, the last delay. With 5
        // attempts the delays used are numbers 0, 1, 2, 2 and 2. The count must be read before it
        // is lowered below.
        const uint32_t attempt = std::min(m_timing.reconnectAttempts - m_reconnectAttemptsLeft, 2u);
        const uint32_t delay = m_timing.reconnectDelaysMs[attempt];
        --m_reconnectAttemptsLeft;
        QV_LOG(LL_Status, kCategory, "Patcher::AppCloseConnection",
               "Scheduling reconnection attempt in %u ms (retries remaining: %u)", delay, m_reconnectAttemptsLeft);
        m_reconnectTimer.StartTimer(static_cast<int32_t>(delay));
        return true;
    }
    QV_LOG(LL_Error, kCategory, "Patcher::AppCloseConnection", "All %u reconnection attempts to Patch Server have failed",
           m_timing.reconnectAttempts);
    QV_LOG(LL_Error, kCategory, "Patcher::AppCloseConnection", " - Server: %s:%u:%u", ServerHost().c_str(),
           static_cast<unsigned>(TcpPort()), static_cast<unsigned>(UdpPort()));
    QV_LOG(LL_Error, kCategory, "Patcher::AppCloseConnection", " - Package: %s", m_packageName.c_str());
    Fail(kCodeConnectionLost);
    // The session is already closed, so there is nothing for DoStopPatcher to shut down.
    PostTransition(ACT_Stopped, PS_Stopped);
    return true;
}

void Patcher::OnReconnectTimerExpired() {
    QV_LOG(LL_Status, kCategory, "Patcher::OnReconnectTimerExpired", "Attempting to reconnect to Patch Server");
    // Connecting again here would bring a run back to life that is stopped or about to be.
    if (m_state == PS_Stopped || m_state == PS_Stopping) {
        QV_LOG(LL_Warning, kCategory, "Patcher::OnReconnectTimerExpired",
               "Reconnection timer expired but patcher is stopped or stopping; aborting reconnection");
        return;
    }
    PostTransition(ACT_ConnectPatchServer, PS_Connecting);
}

// The session may still be open when a reply is missing, so this goes through the full stop, which
// closes it, and makes no reconnect attempt.
void Patcher::ServerReplyTimedOut() {
    Fail(kCodeNoReply);
    PostTransition(ACT_StopPatcher, PS_Stopping);
}
