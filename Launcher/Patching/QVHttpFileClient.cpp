/*
 * Downloads files over several HTTP sessions from one queue of requests and tells the owner about
 * them through virtual callbacks. The sessions' hooks put indications into a ring under a lock,
 * and an event makes the owner take them out, run the callback and hand on more work. A request
 * moves from the pending queue to a session and ends as skipped, downloaded or failed, and a
 * failed one may return to the queue. The counts of pending and in-progress requests decide when
 * all is done. Queue, counts and state have no lock and belong to the owner's thread. Open() has
 * to precede Start().
 */
#include "Launcher/Patching/QVHttpFileClient.h"

#include <new>

#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "CORE_HTTP_FILE";
constexpr const char* kAgent = "Quorvane Patcher";
constexpr uint32_t kOpenUrlFlags = 0x84440100;
constexpr uint32_t kSendHttpGetTimeoutMs = 5000;

// The callbacks take 32-bit values, so a write time travels in two halves: 0x100000002 becomes low
// 2 and high 1.
uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t High(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

}  // namespace

// A session of the client: its hooks become indications.
class QVHttpFileClient::Session : public QVHttpFileSession {
public:
    Session(QVHttpFileClient* client, uint32_t index) : QVHttpFileSession(index), m_client(client) {}

protected:
    void OnReady() override { Send(kIndReady, nullptr); }
    void OnStopped() override { Send(kIndStopped, nullptr); }
    void OnAccepted(HttpFileRequest* r) override { Send(kIndAccepted, r); }
    void OnSkipped(HttpFileRequest* r) override { Send(kIndSkipped, r); }
    void OnInterrupted(HttpFileRequest* r) override { Send(kIndInterrupted, r); }
    void OnOpening(HttpFileRequest* r) override { Send(kIndOpening, r); }
    void OnOpened(HttpFileRequest* r) override { Send(kIndOpened, r); }
    void OnProgress(HttpFileRequest* r) override { Send(kIndProgress, r); }
    void OnDownloaded(HttpFileRequest* r) override { Send(kIndDownloaded, r); }
    void OnDiskFull(HttpFileRequest* r) override { Send(kIndDiskFull, r); }
    void OnConnectFailed(HttpFileRequest* r) override { Send(kIndConnectFailed, r); }
    void OnNameNotResolved(HttpFileRequest* r) override { Send(kIndNameNotResolved, r); }
    void OnTransferFailed(HttpFileRequest* r) override { Send(kIndTransferFailed, r); }
    void OnFileError(HttpFileRequest* r) override { Send(kIndFileError, r); }
    void OnMismatch(HttpFileRequest* r) override { Send(kIndMismatch, r); }

private:
    // The index goes along so that the owner knows which session can take more work.
    void Send(uint32_t kind, HttpFileRequest* request) { m_client->SendIndication(kind, GetIndex(), request); }

    QVHttpFileClient* m_client;
};

// The thread that makes the client is taken as its owner, and SendIndication() decides about
// waking by it, so make the client on the thread that runs its events. A count of 0 still gives
// one session, and each index is the session's place in m_sessions.
QVHttpFileClient::QVHttpFileClient(uint32_t sessionCount)
    : m_indicationEvent(std::make_unique<QVCallbackEvent>(this, QVCallbackEvent::Method<&QVHttpFileClient::IndicationEvent>)),
      m_owner(QV_OS::GetCurrentThreadId()) {
    if (sessionCount == 0) sessionCount = 1;
    for (uint32_t i = 0; i < sessionCount; ++i) m_sessions.push_back(std::make_unique<Session>(this, i));
}

// The order matters: the session threads post to the event and use the internet handle, so they
// are ended first, then the event goes, and the handle is closed last.
QVHttpFileClient::~QVHttpFileClient() {
    Stop();
    for (std::unique_ptr<Session>& session : m_sessions) {
        session->StopThread();
        QV_LOG(LL_Status, kCategory, "QVHttpFileClient::~QVHttpFileClient", "Session: [%02d] Downloaded: %lld bytes",
               static_cast<int>(session->GetIndex()), static_cast<long long>(session->GetTotalBytes()));
        session.reset();
    }
    m_indicationEvent.reset();
    if (m_internet != nullptr) InternetCloseHandle(m_internet);
}

void QVHttpFileClient::SetUnknownSizeLimit(uint64_t bytes) {
    for (std::unique_ptr<Session>& session : m_sessions) session->SetUnknownSizeLimit(bytes);
}

// Works once, from kNotOpened; 0 means success. If no handle could be had the state is unchanged,
// so the call may be repeated. The timeouts are set on the shared handle before the sessions get
// it.
int QVHttpFileClient::Open(const char* agent, uint32_t accessType, uint32_t receiveTimeoutMs, uint32_t sendTimeoutMs) {
    if (m_state != kNotOpened) return 1;
    m_internet = InternetOpenA(agent, accessType, nullptr, nullptr, 0);
    if (m_internet == nullptr) return 1;
    InternetSetOptionA(m_internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs, sizeof(receiveTimeoutMs));
    InternetSetOptionA(m_internet, INTERNET_OPTION_SEND_TIMEOUT, &sendTimeoutMs, sizeof(sendTimeoutMs));
    for (std::unique_ptr<Session>& session : m_sessions) session->SetInternetHandle(m_internet);
    m_state = kOpen;
    return 0;
}

// Puts a request at the end of the queue and returns 1 if the queue is full or memory is short. It
// may be called before Open() or Start(), and the request then waits. Null strings are stored as
// empty ones.
int QVHttpFileClient::AddFile(const char* sourceUrl, const char* targetPath, uint32_t kind, uint32_t nameHash,
                              uint32_t size, uint32_t crc, uint32_t headerSize, uint32_t compressedHeaderSize,
                              uint32_t headerCrc, uint8_t force, uint8_t elementCheck, SizeRule sizeRule,
                              const char* root) {
    if (m_pending.size() >= kPendingCapacity) return 1;
    CountedRef<HttpFileRequest> request(new (std::nothrow) HttpFileRequest());
    if (!request) return 1;
    request->sourceUrl = sourceUrl != nullptr ? sourceUrl : "";
    request->targetPath = targetPath != nullptr ? targetPath : "";
    request->kind = kind;
    request->nameHash = nameHash;
    request->size = size;
    request->crc = crc;
    request->headerSize = headerSize;
    request->compressedHeaderSize = compressedHeaderSize;
    request->headerCrc = headerCrc;
    request->force = force;
    request->elementCheck = elementCheck;
    request->exactSize = sizeRule == kSizeExact ? 1 : 0;
    request->root = root != nullptr ? root : "";
    m_pending.push_back(std::move(request));
    ++m_pendingCount;
    // In the other states nothing is handed out; Start() brings the waiting requests to the
    // sessions.
    if (m_state == kRunning) GiveWorkToIdleSessions();
    return 0;
}

// Starts the sessions from kOpen or resumes handing out from kPaused; in other states it returns
// 1. One session that starts is enough for success.
int QVHttpFileClient::Start() {
    if (m_state == kOpen) {
        // Set before the sessions start, because a ready indication is given work only in
        // kRunning. It is taken back below if no session came up.
        m_state = kRunning;
        bool anyStarted = false;
        // The call stands left of the || so that each session is started; the other way round, the
        // first success would skip the rest.
        for (std::unique_ptr<Session>& session : m_sessions) anyStarted = session->StartSession() == 0 || anyStarted;
        if (!anyStarted) {
            QV_LOG(LL_Error, kCategory, "QVHttpFileClient::Start", "Fail to start QVHttpFileSession");
            m_state = kOpen;
            return 1;
        }
        return 0;
    }
    if (m_state == kPaused) {
        m_state = kRunning;
        GiveWorkToIdleSessions();
        return 0;
    }
    return 1;
}

// Only the handing out stops. The sessions are not told, so they go on with the requests they
// already have.
int QVHttpFileClient::Pause() {
    if (m_state != kRunning) return 1;
    m_state = kPaused;
    return 0;
}

// Halts the sessions and goes back to kOpen, from where Start() can begin again. The pending
// requests stay queued until Clear() drops them.
int QVHttpFileClient::Stop() {
    if (m_state != kRunning && m_state != kPaused) return 1;
    for (std::unique_ptr<Session>& session : m_sessions) session->Stop();
    m_state = kOpen;
    return 0;
}

// Empties only the waiting queue, and its count with it. Requests held by sessions remain in
// m_inProgressCount until their own indications arrive.
void QVHttpFileClient::Clear() {
    m_pending.clear();
    m_pendingCount = 0;
}

// A single request outside the queue, with an internet handle of its own, so it works in any state
// of the client. The answer's body is not read and the result is not reported; the caller's thread
// waits for it.
void QVHttpFileClient::SendHttpGet(const char* url) {
    HINTERNET internet = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (internet == nullptr) return;
    const uint32_t timeout = kSendHttpGetTimeoutMs;
    InternetSetOptionA(internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
    InternetSetOptionA(internet, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof(timeout));
    HINTERNET file = InternetOpenUrlA(internet, url, nullptr, 0, kOpenUrlFlags, 0);
    if (file != nullptr) InternetCloseHandle(file);
    InternetCloseHandle(internet);
}

void QVHttpFileClient::SendIndication(uint32_t kind, uint32_t session, HttpFileRequest* request) {
    {
        // The lock covers the ring alone. It is released before logging and before the event is
        // posted, so neither holds up the other sessions or the owner.
        QVScopedLock lock(m_indicationLock);
        if (m_indications.size() >= kIndicationCapacity) {
            lock.Unlock();
            QV_LOG(LL_Error, kCategory, "QVHttpFileClient::Session::SendIndication", "Fail to send file indication");
            return;
        }
        Indication indication;
        indication.kind = kind;
        indication.session = session;
        indication.request.Assign(request);
        m_indications.push_back(std::move(indication));
    }
    if (!m_indicationEvent) return;
    // Opening and opened ask nothing of the owner: they wait in the ring,
    // without waking it, for the next indication that does.
    if (kind == kIndOpening || kind == kIndOpened) {
        m_indicationEvent->PostQuietly();
        return;
    }
    // The news of a session that goes on working (a file taken, its
    // progress, its end) does not wake the owner while at least kWorkAhead
    // requests wait behind the session's current one: the owner's loop,
    // which passes at least once a millisecond, takes it and hands over more
    // before the session runs short. With fewer waiting, it wakes the owner
    // when the session next waits: by then its next request is on the wire,
    // and the wake's system call runs while the server answers. Every other
    // indication wakes the owner at once (and with it any wake put off).
    // Session threads pay a wake put off before they end, and the client
    // outlives them; the owner's own posts wake nothing.
    const bool routine = (kind == kIndAccepted || kind == kIndProgress || kind == kIndDownloaded ||
                          kind == kIndSkipped) &&
                         QV_OS::GetCurrentThreadId() != m_owner;
    const bool workAhead = routine && session < m_sessions.size() && m_sessions[session]->QueuedBehind() >= kWorkAhead;
    // SetBeforeWait() leaves a wake behind for the calling thread, so it is asked only when the
    // work-ahead test did not already settle the matter.
    if (workAhead || (routine && QV_OS::SetBeforeWait(&QVHttpFileClient::WakeOwner, this))) {
        m_indicationEvent->PostQuietly();
    } else {
        m_indicationEvent->Post();
    }
}

// The hook given to SetBeforeWait(), which passes the client back as a plain pointer.
void QVHttpFileClient::WakeOwner(void* client) {
    static_cast<QVHttpFileClient*>(client)->m_indicationEvent->WakeIfQuiet();
}

// Gives the first pending request to a session that is free. The counts change only when the
// session takes it, which keeps m_pendingCount equal to the size of the queue.
void QVHttpFileClient::ProcessNextFile(uint32_t index) {
    if (index >= m_sessions.size()) return;
    Session& session = *m_sessions[index];
    if (!session.IsReady()) {
        QV_LOG(LL_Warning, kCategory, "QVHttpFileClient::Session::ProcessNextFile",
               "HTTP File Session can not process the next file");
        return;
    }
    if (m_pending.empty()) return;
    CountedRef<HttpFileRequest> request = std::move(m_pending.front());
    m_pending.pop_front();
    if (session.StartDownload(request.Get()) == 0) {
        --m_pendingCount;
        ++m_inProgressCount;
    } else {
        // A refused request goes to the back, so it does not block the ones behind it.
        m_pending.push_back(std::move(request));
    }
}

// One request for each free session, until the queue is empty; sessions at work are passed over.
void QVHttpFileClient::GiveWorkToIdleSessions() {
    for (std::unique_ptr<Session>& session : m_sessions) {
        if (m_pending.empty()) break;
        if (session->IsReady()) ProcessNextFile(session->GetIndex());
    }
}

bool QVHttpFileClient::HandOutEarly(uint32_t session) {
    // The session that finished takes its next request before the callback
    // runs, so its download overlaps the owner's work; the idle check is
    // then done (one request is in progress). What the callbacks see is
    // unchanged.
    if (m_state != kRunning || m_pendingCount == 0 || session >= m_sessions.size() ||
        !m_sessions[session]->IsReady()) {
        return false;
    }
    // ProcessNextFile() returns nothing, so success is read from the count. If the finished file
    // was the only one, the caller has lowered the count to 0, and a request taken makes it 1.
    const uint32_t inProgress = m_inProgressCount;
    ProcessNextFile(session);
    return m_inProgressCount != inProgress;
}

// Runs after a request has ended and been taken off the count. With both counts at 0 the whole job
// is over; otherwise the session gets more, unless the client is paused or stopped.
void QVHttpFileClient::IdleCheck(uint32_t session) {
    if (m_pendingCount == 0 && m_inProgressCount == 0) {
        OnAllFilesProcessed();
    } else if (m_state == kRunning) {
        // A session that went on with a request waiting behind the finished
        // one gets more to wait.
        if (session < m_sessions.size() && !m_sessions[session]->IsReady() && m_sessions[session]->CanQueueNext()) {
            QueueNextFiles(session);
        } else {
            ProcessNextFile(session);
        }
    }
}

// Fills up the line behind a session's current request until the session refuses one. What waits
// there already counts as in progress, so the idle check cannot take the job for finished.
void QVHttpFileClient::QueueNextFiles(uint32_t index) {
    if (index >= m_sessions.size()) return;
    while (m_state == kRunning && !m_pending.empty()) {
        CountedRef<HttpFileRequest> request = std::move(m_pending.front());
        m_pending.pop_front();
        if (m_sessions[index]->QueueNextDownload(request.Get()) != 0) {
            // Here a refusal sends the request to the front, unlike in ProcessNextFile(), so the
            // order of the queue is kept for the next session.
            m_pending.push_front(std::move(request));
            return;
        }
        --m_pendingCount;
        ++m_inProgressCount;
    }
}

// Carries out the callback's answer. With UA_STOP the request is not queued again and drops out,
// as the caller has already taken it off the in-progress count. A retry goes to the back of the
// queue; a resume keeps the partial file and the failure counts, a restart clears both.
void QVHttpFileClient::HandleUserAction(int action, CountedRef<HttpFileRequest> request) {
    if (action == UA_STOP) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileClient::IndicationEvent",
               "Failed to download file, onDownload returned UA_STOP.");
        return;
    }
    if (action == UA_RETRY_RESTART) {
        QV_LOG(LL_Status, kCategory, "QVHttpFileClient::IndicationEvent", "Retry without resuming (deleting tmp file)");
        // The old target stays: every engine replaces it only with a checked
        // file, and a run that fails after the restart must not lose it.
        QV_OS::DeleteFile((request->targetPath + ".tmp").c_str());
        request->ClearFailures();
    }
    if (m_pending.size() >= kPendingCapacity) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileClient::IndicationEvent", "Fail to add file to the download request queue");
        return;
    }
    request->state = HttpFileRequest::kQueued;
    m_pending.push_back(std::move(request));
    ++m_pendingCount;
}

void QVHttpFileClient::IndicationEvent() {
    // Several indications per run, each callback before the next. While the
    // owner holds them (work it posted is still queued), the run ends; the
    // owner resumes them once that work ran.
    for (size_t handled = 0; handled < kIndicationsPerRun; ++handled) {
        if (IndicationsHeld()) {
            // Leaves word for ResumeIndications() that a run was cut off, as no further event is
            // posted here.
            m_held = true;
            return;
        }
        Indication indication;
        {
            // Taken out under the lock but handled outside it: callbacks may be slow and may lead
            // to new indications, which need the same lock.
            QVScopedLock lock(m_indicationLock);
            if (m_indications.empty()) return;
            indication = std::move(m_indications.front());
            m_indications.pop_front();
        }
        HandleIndication(indication);
    }
    // The run reached its limit. What is left is taken up by a new event, so the owner's other
    // work gets a turn in between.
    QVScopedLock lock(m_indicationLock);
    if (!m_indications.empty()) m_indicationEvent->Post();
}

// The indication being handled has already left the ring and is not counted.
size_t QVHttpFileClient::PendingIndications() const {
    QVScopedLock lock(m_indicationLock);
    return m_indications.size();
}

// Does nothing unless a run was cut off by the hold, so the owner can call it freely after its
// posted work.
void QVHttpFileClient::ResumeIndications() {
    if (!m_held) return;
    m_held = false;
    if (m_indicationEvent) m_indicationEvent->Post();
}

// The end of a file follows a fixed order: take it off the count, give the session new work, run
// the callback, then check for idleness. The check is left out if new work was taken, since the
// job cannot be over then.
void QVHttpFileClient::HandleIndication(Indication& indication) {
    HttpFileRequest* request = indication.request.Get();
    bool handedOut = false;
    switch (indication.kind) {
        case kIndReady:
            // A session that becomes ready during a pause gets nothing here; Start() finds it when
            // it resumes.
            if (m_state == kRunning) ProcessNextFile(indication.session);
            break;
        case kIndAccepted:
            if (request != nullptr) {
                OnFileDownloadStarted(request->sourceUrl.c_str(), request->targetPath.c_str(), request->nameHash);
            }
            // The session gets the requests after this one now, so it goes
            // on without waiting for this thread when it finishes.
            QueueNextFiles(indication.session);
            break;
        case kIndSkipped:
            --m_inProgressCount;
            handedOut = HandOutEarly(indication.session);
            OnFileDownloadSkipped(request->sourceUrl.c_str(), request->targetPath.c_str(), request->bytes,
                                  request->crc, Low(request->writeTime), High(request->writeTime), request->nameHash);
            if (!handedOut) IdleCheck(indication.session);
            break;
        case kIndProgress:
            OnFileDownloadProgress(request->sourceUrl.c_str(), request->targetPath.c_str(), request->bytes,
                                   request->size, request->nameHash);
            break;
        case kIndDownloaded:
            --m_inProgressCount;
            handedOut = HandOutEarly(indication.session);
            // A computed CRC of 0 is treated as not computed, and the expected one is passed on.
            // The callback's result is not used.
            OnFileDownloaded(request->sourceUrl.c_str(), request->targetPath.c_str(), request->kind, request->bytes,
                             request->computedCrc != 0 ? request->computedCrc : request->crc, request->bytesReceived,
                             Low(request->writeTime), High(request->writeTime), request->nameHash);
            QV_LOG(LL_Status, kCategory, "QVHttpFileClient::IndicationEvent", "Idle Check: Pending = %d In Progress = %d ",
                   static_cast<int>(m_pendingCount), static_cast<int>(m_inProgressCount));
            if (!(m_pendingCount == 0 && m_inProgressCount == 0) && m_state != kRunning) {
                QV_LOG(LL_Warning, kCategory, "QVHttpFileClient::IndicationEvent", "HTTP File Session is busy");
            }
            if (!handedOut) IdleCheck(indication.session);
            break;
        case kIndInterrupted:
        case kIndConnectFailed:
        case kIndNameNotResolved:
        case kIndTransferFailed:
        case kIndDiskFull:
        case kIndFileError:
        case kIndMismatch: {
            // No work is handed out early on a failure: the callback's answer comes first, as it
            // may stop the run or put this request back.
            --m_inProgressCount;
            int action = UA_STOP;
            if (indication.kind == kIndInterrupted) {
                action = OnFileDownloadInterrupted(request->sourceUrl.c_str(), request->targetPath.c_str(),
                                                   request->bytes, request->size, request->nameHash);
            } else {
                // Indexed by the distance from kIndConnectFailed, so the table has to keep the
                // order in which the failure kinds are numbered: 0 is the failed connection, 1 the
                // unresolved name.
                static constexpr uint32_t kCodes[] = {kFailConnect, kFailNameNotResolved, kFailTransfer,
                                                      kFailDiskFull, kFailFile,           kFailMismatch};
                action = OnFileDownloadFailed(kCodes[indication.kind - kIndConnectFailed], request->sourceUrl.c_str(),
                                              request->targetPath.c_str(), request->bytes, request->size,
                                              request->connectionFailures, request->transferFailures,
                                              request->fileFailures, request->verificationFailures, request->nameHash);
            }
            // The reference is moved away here and may be the last one, so the plain request
            // pointer must not be used after this call.
            HandleUserAction(action, std::move(indication.request));
            // Must follow the user action: a request put back counts as pending again. The other
            // way round, a retry of the last file would find both counts at 0 and report the job
            // as finished.
            IdleCheck(indication.session);
            break;
        }
        default:
            break;  // stopped, opening, opened
    }
}

void QVHttpFileClient::OnFileDownloadStarted(const char*, const char*, uint32_t) {}
void QVHttpFileClient::OnFileDownloadSkipped(const char*, const char*, uint32_t, uint32_t, uint32_t, uint32_t,
                                             uint32_t) {}
// Without an override an interrupted file is queued again and resumed.
int QVHttpFileClient::OnFileDownloadInterrupted(const char*, const char*, uint32_t, uint32_t, uint32_t) {
    return UA_RETRY_RESUME;
}
void QVHttpFileClient::OnFileDownloadProgress(const char*, const char*, uint32_t, uint32_t, uint32_t) {}
int QVHttpFileClient::OnFileDownloaded(const char*, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                       uint32_t, uint32_t) {
    return 0;
}
// The default retries without end; a class that wants a limit has to count for itself, as
// Patcher::OnFileDownloadFailed() does.
int QVHttpFileClient::OnFileDownloadFailed(uint32_t, const char*, const char*, uint32_t, uint32_t, uint32_t,
                                           uint32_t, uint32_t, uint32_t, uint32_t) {
    return UA_RETRY_RESUME;
}
void QVHttpFileClient::OnAllFilesProcessed() {}
