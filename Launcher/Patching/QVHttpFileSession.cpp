/*
 * Runs file downloads one after another on a thread of the session's own, advancing them in small
 * steps posted as events. The owner's thread puts a request into m_current with StartDownload, or
 * behind it into m_next with QueueNextDownload. SessionStep then reports it accepted, compares the
 * file on disk, picks an engine and steps it. Report sends out a copy through a hook and, on a
 * final result, moves the next waiting request up. m_lock guards the requests and the stop flag;
 * m_state steers the steps. SetInternetHandle must come before StartSession, and StartSession
 * before a request is taken.
 */
#include "Launcher/Patching/QVHttpFileSession.h"

#include <atomic>
#include <cassert>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/UtdTable.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Launcher/Patching/DownloadEngines.h"
#include "Launcher/Patching/TargetFile.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "CORE_HTTP_FILE";
constexpr int32_t kSessionPriority = -1;
// A package's header is read only when the package is larger than this.
constexpr uint32_t kSmallestReadPackage = 10240;

// Shared by all sessions of the process; null selects the free space of the program's disk.
std::atomic<QVHttpFileSession::FreeSpaceSource> g_freeSpaceSource{nullptr};

}  // namespace

void QVHttpFileSession::SetFreeSpaceSource(FreeSpaceSource source) { g_freeSpaceSource.store(source); }

uint64_t QVHttpFileSession::FreeSpace() {
    // Loaded once, so the test and the call see the same pointer even if SetFreeSpaceSource runs
    // in between. A replaced source can therefore still be called once more and must stay
    // callable.
    FreeSpaceSource source = g_freeSpaceSource.load();
    return source != nullptr ? source() : QV_OS::GetProgramDiskFreeSpace();
}

// The thread object is made here but does not run until StartSession. The engines are made once
// and reused from request to request.
QVHttpFileSession::QVHttpFileSession(uint32_t index)
    : m_index(index),
      m_downloadEngine(std::make_unique<DownloadEngine>(this)),
      m_comprEngine(std::make_unique<ComprDownloadEngine>(this)),
      m_segEngine(std::make_unique<SegDownloadEngine>(this)),
      m_wadEngine(std::make_unique<WadDownloadEngine>(this)),
      m_dynWadEngine(std::make_unique<DynWadDownloadEngine>(this)),
      m_dynWadValidateEngine(std::make_unique<DynWadValidateEngine>(this)),
      m_stepEvent(std::make_unique<QVCallbackEvent>(this, QVCallbackEvent::Method<&QVHttpFileSession::SessionStep>)),
      m_stopEvent(std::make_unique<QVCallbackEvent>(this, &QVHttpFileSession::StopOnThread)),
      m_thread(new QVThread(nullptr, &QVHttpFileSession::ThreadStart, &QVHttpFileSession::ThreadExit, this,
                            kSessionPriority, QVThread::kDefaultStackSize)),
      m_owner(QVThread::CurrentId()) {}

// Joining the thread first lets the rest touch m_engine without a lock. No hook is called for a
// request cut off here; an owner that needs OnInterrupted calls Stop beforehand.
QVHttpFileSession::~QVHttpFileSession() {
    StopThread();
    // A download cut off here leaves no partial files either.
    if (m_engine != nullptr) {
        m_engine->CloseFile();
        m_engine->DiscardPartial();
        m_engine = nullptr;
    }
    // The engines close their files and handles before an owned internet
    // handle goes.
    m_downloadEngine.reset();
    m_comprEngine.reset();
    m_segEngine.reset();
    m_wadEngine.reset();
    m_dynWadEngine.reset();
    m_dynWadValidateEngine.reset();
    // A handle given through SetInternetHandle stays with its giver, which must keep it open until
    // the engines are gone.
    if (m_ownsInternet && m_internet != nullptr) InternetCloseHandle(m_internet);
}

// An assert, so builds with NDEBUG do not check the thread.
void QVHttpFileSession::CheckOwnerThread() const {
    assert(QVThread::IsCallingThread(m_owner) && "a download session is driven only from the thread that made it");
}

void QVHttpFileSession::CheckSessionThread() const {
    assert(m_thread && QVThread::IsCallingThread(m_thread->GetThreadId()) &&
           "a download session steps only on its own thread");
}

// May be called again: a null m_thread marks the work as done. Afterwards StartSession returns 1
// and Stop does its work on the calling thread.
void QVHttpFileSession::StopThread() {
    if (!m_thread) return;
    m_thread->Stop(/*wait=*/true);
    m_thread->StopAndRelease();
    m_thread.Reset();
    // Nothing runs on the thread any more: the events may go.
    m_stepEvent.reset();
    m_stopEvent.reset();
}

// Accepted only before the first start or after a stop, when no download can be using the old
// handle; otherwise returns 1. It also makes the move to kReadyToStart that StartSession requires.
int QVHttpFileSession::SetInternetHandle(HINTERNET internet) {
    CheckOwnerThread();
    const uint32_t state = m_state.load();
    if (state != kCreated && state != kReadyToStart) return 1;
    // The comparison keeps the session from closing the very handle it is being given.
    if (m_ownsInternet && m_internet != nullptr && m_internet != internet) InternetCloseHandle(m_internet);
    m_internet = internet;
    m_ownsInternet = false;
    m_state.store(kReadyToStart);
    return 0;
}

int QVHttpFileSession::StartSession() {
    CheckOwnerThread();
    // After Stop the thread keeps running, so a restart only changes the state. OnReady then runs
    // on the owner's thread, whereas at the first start ThreadStart calls it on the session's
    // thread.
    if (m_thread && m_thread->GetState() == QVThread::kRunning) {
        m_state.store(kReady);
        OnReady();
        return 0;
    }
    if (!m_thread || m_state.load() != kReadyToStart) return 1;
    // Stored before Start because ThreadStart stores kReady while Start waits; storing it later
    // would overwrite that.
    m_state.store(kStarting);
    // Waiting for the start hook binds the events before any post.
    if (m_thread->Start(/*wait=*/true) != 0) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::StartSession", "Fail to start QVThread");
        m_state.store(kReadyToStart);
        return 1;
    }
    return 0;
}

int32_t QVHttpFileSession::ThreadStart(void* user) {
    auto* self = static_cast<QVHttpFileSession*>(user);
    // Rebinding comes before OnReady, since OnReady can lead the owner to post the first request,
    // and its step must run on this thread.
    self->m_stepEvent->Rebind();
    self->m_stopEvent->Rebind();
    self->m_state.store(kReady);
    self->OnReady();
    return 0;
}

int32_t QVHttpFileSession::ThreadExit(void*) { return 0; }

// On the owner's thread a true answer holds until the next StartDownload, because an empty
// m_current is filled nowhere else.
bool QVHttpFileSession::IsReady() {
    const uint32_t state = m_state.load();
    if (state != kStarting && state != kReady) return false;
    QVScopedLock lock(m_lock);
    return !m_current;
}

// Returns 1 for a null request, a session not started, or one that already has a current request.
// The session works on its own copy, with the progress fields reset; the state kAccepted is what
// SessionStep looks for.
int QVHttpFileSession::StartDownload(HttpFileRequest* request) {
    CheckOwnerThread();
    const uint32_t state = m_state.load();
    CountedRef<HttpFileRequest> own = request != nullptr ? request->Copy() : CountedRef<HttpFileRequest>();
    {
        QVScopedLock lock(m_lock);
        if ((state == kStarting || state == kReady) && !m_current && own) {
            own->state = HttpFileRequest::kAccepted;
            own->bytes = 0;
            own->computedCrc = 0;
            m_current = own;
        } else {
            lock.Unlock();
            QV_LOG(LL_Error, kCategory, "QVHttpFileSession::StartDownload", "QVHttpFileSession::StartDownload failed %d",
                   static_cast<int>(state));
            return 1;
        }
    }
    // Nothing starts without this post, as SessionStep runs only when posted. It comes after the
    // lock is released, so the step need not wait for it.
    if (m_stepEvent) m_stepEvent->Post();
    return 0;
}

// A current request is required because waiting ones move up only when Report finishes it. The
// answer can be outdated at once, since the current download may end on the session's thread;
// QueueNextDownload tests again.
bool QVHttpFileSession::CanQueueNext() {
    const uint32_t state = m_state.load();
    if (state == kCreated || state == kReadyToStart) return false;
    QVScopedLock lock(m_lock);
    return m_current && m_next.size() < kQueuedAhead;
}

size_t QVHttpFileSession::QueuedBehind() {
    QVScopedLock lock(m_lock);
    return m_next.size();
}

// Posts nothing: Report posts the step when this request moves up. Testing m_current and appending
// under one lock means a request cannot land behind a download that has just ended, where nothing
// would start it. The caller must handle a result of 1 even after CanQueueNext said true.
int QVHttpFileSession::QueueNextDownload(HttpFileRequest* request) {
    CheckOwnerThread();
    const uint32_t state = m_state.load();
    CountedRef<HttpFileRequest> own = request != nullptr ? request->Copy() : CountedRef<HttpFileRequest>();
    QVScopedLock lock(m_lock);
    if (state == kCreated || state == kReadyToStart || !m_current || m_next.size() >= kQueuedAhead || !own) return 1;
    own->state = HttpFileRequest::kAccepted;
    own->bytes = 0;
    own->computedCrc = 0;
    m_next.push_back(std::move(own));
    return 0;
}

// Does the stop on the session's thread, where the engine is used, and waits for it, so the
// interruption hooks and OnStopped have run before this returns.
void QVHttpFileSession::Stop() {
    CheckOwnerThread();
    const bool onOtherThread = m_thread && m_thread->GetState() == QVThread::kRunning &&
                               !QVThread::IsCallingThread(m_thread->GetThreadId());
    if (onOtherThread) {
        // Held across the post, so StopOnThread cannot set the flag and signal before this thread
        // waits. The loop on the flag absorbs wakeups that come without a finished stop.
        QVScopedLock lock(m_lock);
        m_stopFinished = false;
        if (m_stopEvent->Post() == 0) {
            while (!m_stopFinished) {
                if (!m_stopDone.Wait(m_lock)) break;
            }
            return;
        }
    }
    // Reached when no other thread runs the session or the post failed. The block above has
    // released m_lock by now, which DoStop takes itself.
    DoStop();
}

void QVHttpFileSession::StopOnThread(void* user) {
    auto* self = static_cast<QVHttpFileSession*>(user);
    self->CheckSessionThread();
    self->DoStop();
    QVScopedLock lock(self->m_lock);
    self->m_stopFinished = true;
    self->m_stopDone.Signal();
}

// Both the current and the waiting requests are taken under one lock, so none can move up
// meanwhile. Steps still posted find no request and a state they do not handle, and end the chain.
void QVHttpFileSession::DoStop() {
    CountedRef<HttpFileRequest> interrupted;
    std::deque<CountedRef<HttpFileRequest>> waiting;
    {
        QVScopedLock lock(m_lock);
        interrupted = std::move(m_current);
        m_current.Reset();
        waiting.swap(m_next);
    }
    if (m_engine != nullptr) {
        // The engine lets go of its file and partial data before the hooks run, so an owner that
        // retries at once does not meet leftovers.
        m_engine->CloseFile();
        m_engine->DiscardPartial();
        m_engine->End();
        m_engine = nullptr;
    }
    // The requests taken but not yet started are interrupted as well, in
    // their order, so the client gets every request it handed out back.
    if (interrupted) OnInterrupted(interrupted->Copy().Get());
    for (const CountedRef<HttpFileRequest>& request : waiting) OnInterrupted(request->Copy().Get());
    // Set before OnStopped, so a restart prompted by that hook finds the session in kReadyToStart.
    m_state.store(kReadyToStart);
    OnStopped();
}

// Tells whether the file on disk already matches the request. A size or CRC of 0 gives nothing to
// compare with and counts as not current. Sizes are compared before CRCs, which spares reading a
// file of the wrong length.
bool QVHttpFileSession::IsTargetCurrent(HttpFileRequest* request) {
    target_file::OpenTarget target(request->targetPath);
    if (!target.IsOpen()) return false;
    bool current = false;
    switch (request->kind) {
        case HttpFileRequest::kWholeFile:
        case HttpFileRequest::kGzipFile:
        case HttpFileRequest::kWadPackage:
            current = request->size != 0 && request->crc != 0 && target.Size() == request->size &&
                      target.CrcIs(request->crc);
            break;
        case HttpFileRequest::kByteRange:
            current = request->size != 0 && request->headerSize != 0 && request->headerCrc != 0 &&
                      target.RangeCrcIs(request->nameHash, request->headerSize, request->headerCrc);
            break;
        case HttpFileRequest::kDynamicWadPackage:
            // Only the length and the header are compared, so damage further inside a dynamic
            // package goes unnoticed here; elementCheck makes SessionStep go on to check the
            // elements.
            current = request->size != 0 && request->headerSize != 0 && request->headerCrc != 0 &&
                      target.Size() == request->size && target.RangeCrcIs(0, request->headerSize, request->headerCrc);
            break;
        default:
            break;
    }
    // Stored in the request itself so that the skipped report carries it. A byte range is only
    // part of its file and leaves the time alone.
    if (current && request->kind != HttpFileRequest::kByteRange) request->writeTime = target.WriteTime();
    return current;
}

// For gzip files headerSize is the compressed size. The value of current matters only for dynamic
// packages, where it selects validating over downloading.
QVHttpFileSession::Engine* QVHttpFileSession::ChooseEngine(const HttpFileRequest* request, bool current) {
    if (request->kind == HttpFileRequest::kGzipFile && request->headerSize != 0) return m_comprEngine.get();
    if (request->kind == HttpFileRequest::kByteRange) return m_segEngine.get();
    if (request->kind == HttpFileRequest::kWadPackage || request->kind == HttpFileRequest::kDynamicWadPackage) {
        // The local package counts when its table reads and holds elements.
        auto local = std::make_unique<WadFile>(request->targetPath, "./", /*locking=*/false);
        // The limit applies to the size in the request, not to the local file: 10240 is not read,
        // 10241 is. The cheap tests stand first, so the package is opened only if it exists.
        const bool readable = request->size > kSmallestReadPackage && request->headerSize != 0 &&
                              QV_OS::Exists(request->targetPath.c_str()) && local->Open(WadFile::kLoadAlways) &&
                              local->GetElementCount() != 0;
        if (!readable) local.reset();
        if (request->kind == HttpFileRequest::kWadPackage) {
            if (!readable) return m_downloadEngine.get();
            m_wadEngine->SetLocalPackage(std::move(local));
            return m_wadEngine.get();
        }
        if (current && request->elementCheck != 0 && readable) {
            m_dynWadValidateEngine->SetPackage(std::move(local));
            return m_dynWadValidateEngine.get();
        }
        // The pointer is null when the local package was not readable, so this engine must also
        // work without one.
        m_dynWadEngine->SetLocalPackage(std::move(local));
        return m_dynWadEngine.get();
    }
    // Whole files and gzip files without a compressed size are fetched whole.
    return m_downloadEngine.get();
}

// Makes one move per posted event: kReady to kAccepted, kAccepted to kDownloading or straight to a
// final report, then one engine step at a time. Returning in between lets a posted stop run on
// this thread.
void QVHttpFileSession::SessionStep() {
    CheckSessionThread();
    CountedRef<HttpFileRequest> current;
    {
        QVScopedLock lock(m_lock);
        current = m_current;
    }
    const uint32_t state = m_state.load();
    bool again = false;
    if (state == kReady && current && current->state == HttpFileRequest::kAccepted) {
        m_state.store(kAccepted);
        OnAccepted(current->Copy().Get());
        again = true;
    } else if (state == kAccepted && current) {
        // A forced request skips the comparison and is downloaded even if the file matches.
        const bool currentTarget = current->force == 0 && IsTargetCurrent(current.Get());
        const bool checkElements =
            current->kind == HttpFileRequest::kDynamicWadPackage && current->elementCheck != 0;
        if (currentTarget && !checkElements) {
            // Set before Report, which copies the request, so a skipped file is reported with its
            // full size. Returning without a post is right here: Report posts for the next
            // request, if there is one.
            current->bytes = current->size;
            Report(kHookDownloaded, HttpFileRequest::kSkipped, true);
            return;
        }
        m_engine = ChooseEngine(current.Get(), currentTarget);
        if (m_engine->Begin(current.Get()) != 0) {
            m_engine = nullptr;
            Report(kHookFileError, HttpFileRequest::kFailed, true);
            return;
        }
        m_state.store(kDownloading);
        again = true;
    } else if (state == kDownloading && m_engine != nullptr) {
        // A final Report during Step clears m_engine and may already have moved the next request
        // up, so the engine is not touched after this.
        again = m_engine->Step() == kAgain;
    }
    if (again && m_stepEvent) m_stepEvent->Post();
}

// The hooks get a copy, so the session can go on changing its own request. Without a current
// request, as after a stop, nothing is reported.
void QVHttpFileSession::Report(Hook hook, uint32_t state, bool final) {
    CountedRef<HttpFileRequest> copy;
    bool startNext = false;
    {
        QVScopedLock lock(m_lock);
        if (!m_current) return;
        copy = m_current->Copy();
        if (final) {
            m_current.Reset();
            // Moving up and returning to kReady happen under the same lock that ends the old
            // request. With A current and B and C waiting, A's final report makes B current and
            // leaves C; B still has the state kAccepted, so the next step accepts it.
            if (!m_next.empty()) {
                m_current = std::move(m_next.front());
                m_next.pop_front();
            }
            m_engine = nullptr;
            m_state.store(kReady);
            startNext = static_cast<bool>(m_current);
        }
    }
    // The request waiting behind the finished one starts after the final
    // indication went out.
    struct StartNext {
        QVHttpFileSession& session;
        bool start;
        // A destructor covers each return below, so the request that moved up gets its step on
        // those paths too.
        ~StartNext() {
            if (start && session.m_stepEvent) session.m_stepEvent->Post();
        }
    } startAfter{*this, startNext};
    if (!copy) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::Report", "Fail to copy the download request");
        return;
    }
    copy->state = state;
    HttpFileRequest* request = copy.Get();
    // Tested before the hook, because SessionStep reports a skipped file with kHookDownloaded.
    if (state == HttpFileRequest::kSkipped) {
        OnSkipped(request);
        return;
    }
    switch (hook) {
        case kHookOpening: OnOpening(request); break;
        case kHookOpened: OnOpened(request); break;
        case kHookProgress: OnProgress(request); break;
        case kHookDownloaded: OnDownloaded(request); break;
        case kHookDiskFull: OnDiskFull(request); break;
        case kHookConnectFailed: OnConnectFailed(request); break;
        case kHookNameNotResolved: OnNameNotResolved(request); break;
        case kHookTransferFailed: OnTransferFailed(request); break;
        case kHookFileError: OnFileError(request); break;
        case kHookMismatch: OnMismatch(request); break;
    }
}
