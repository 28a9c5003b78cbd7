#pragma once
// QVHttpFileSession: one download worker with a thread of its own.
//
// The client gives a session one request at a time (StartDownload). The
// session then runs on its thread, one step per run of its session event:
// it accepts the request, checks whether the target is already current,
// picks the engine for the request's kind and runs the engine step by step,
// one block of at most 131070 bytes per step, so a stop or any other event
// of the thread runs between blocks. What happens is reported through the
// indication hooks, which run on the session thread.
//
// Threads: the session's owner is the thread that made it (the client's
// thread). SetInternetHandle, StartSession, StartDownload, QueueNextDownload
// and Stop are called there; debug builds assert it. Everything else, the
// engines and every hook, runs on the session thread (debug builds assert
// it for each step), except that StartSession on a session whose thread
// already runs reports ready on the owner's thread. Stop runs the stop on
// the session thread between two steps and returns when it is done. The
// request the session works on is its own copy; hooks receive further
// copies.
//
// Ownership: the session owns its thread, its engines (declared in
// DownloadEngines.h, private to the session's units) and the internet
// handle it opened itself; an internet handle given by the client is
// borrowed and must outlive the session's use of it.
//
// Results of the engines (Result): kNameNotResolved, kOpenFailed (the URL
// could not be opened or answered with a status other than 200),
// kTransferFailed, kDiskFull (or out of memory), kSharingViolation,
// kFileError (any other file error), kMismatch (size or CRC).
//
// Bounds: no file an engine writes grows past what the request asked for. A
// body is read up to its expected size plus one byte, and a longer one fails
// (kMismatch) before the extra byte is written; an inflated file is held to
// the request's size the same way (kFileError). Where the expected size is 0
// (unknown), a file may not pass the free space that the start-up check saw
// (less its margin; kDiskFull) nor the session's unknown-size limit
// (kMismatch; kFileError when inflating). Whatever ends a request without
// success, a stop included, deletes the partial "<target>.tmp" and
// "<target>.gz".

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "Launcher/Patching/HttpFileRequest.h"
#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/WinCompat/inet/WinInet.h"

class QVCallbackEvent;
class QVThread;

class QVHttpFileSession {
public:
    enum State : uint32_t {
        kCreated = 0,
        kReadyToStart = 1,
        kStarting = 2,
        kReady = 3,
        kAccepted = 4,
        kDownloading = 5,
    };

    // Engine results.
    enum Result : uint32_t {
        kNameNotResolved = 1,
        kOpenFailed = 2,
        kTransferFailed = 3,
        kDiskFull = 4,
        kSharingViolation = 5,
        kFileError = 6,
        kMismatch = 7,
    };

    // Step results of an engine.
    static constexpr int kAgain = 100;
    static constexpr int kFinished = 0;
    static constexpr int kFailed = 1;

    static constexpr uint32_t kBlockSize = 131070;
    // Free space an engine wants beyond the file's size.
    static constexpr uint64_t kFreeSpaceMargin = 1048576;
    // The largest byte range a session buffers.
    static constexpr uint32_t kMaxRangeSize = 0x10000000;
    // The most bytes a download of unknown size may write, unless set.
    static constexpr uint64_t kDefaultUnknownSizeLimit = 4ull << 30;

    // The free bytes on the drive that holds the program; replaceable in
    // tests (null restores the OS layer's query). Process-wide.
    using FreeSpaceSource = uint64_t (*)();
    static void SetFreeSpaceSource(FreeSpaceSource source);
    static uint64_t FreeSpace();

    explicit QVHttpFileSession(uint32_t index);
    virtual ~QVHttpFileSession();
    QVHttpFileSession(const QVHttpFileSession&) = delete;
    QVHttpFileSession& operator=(const QVHttpFileSession&) = delete;

    // Takes the client's internet handle (borrowed) in kCreated and
    // kReadyToStart only; kReadyToStart. Returns 0, or 1 when refused.
    int SetInternetHandle(HINTERNET internet);
    // 0 or 1. A session whose thread runs is ready at once (the ready hook).
    int StartSession();
    // 0 when the session took the request, 1 when it is not ready for one.
    int StartDownload(HttpFileRequest* request);
    // Hands a busy session a request to follow its current one; the first
    // waiting starts as soon as the current one is reported finished,
    // without a round trip through the owner. Up to kQueuedAhead wait, so
    // the owner may hand them over at its own pace. 0 taken, 1 not (idle,
    // or full).
    int QueueNextDownload(HttpFileRequest* request);
    // A request is in progress and fewer than kQueuedAhead wait behind it.
    bool CanQueueNext();
    // The requests waiting behind the current one.
    size_t QueuedBehind();
    static constexpr size_t kQueuedAhead = 4;
    // Interrupts a download in progress (the interrupted hook reports it),
    // then kReadyToStart and the stopped hook.
    void Stop();
    // Stops the thread (used when the session goes away).
    void StopThread();
    // The most bytes a file of unknown expected size may get (default 4 GiB);
    // any thread, taken by the next request.
    void SetUnknownSizeLimit(uint64_t bytes) { m_unknownSizeLimit.store(bytes); }
    uint64_t GetUnknownSizeLimit() const { return m_unknownSizeLimit.load(); }

    uint32_t GetIndex() const { return m_index; }
    uint32_t GetState() const { return m_state.load(); }
    // Ready for a request: kStarting or kReady and none taken yet.
    bool IsReady();
    // Bytes received by this session; read it once the thread has stopped.
    uint64_t GetTotalBytes() const { return m_totalBytes; }
    HINTERNET GetInternetHandle() const { return m_internet; }

    // The URL split of the byte-range requests: "http://host[:port]/path".
    static bool SplitUrl(const std::string& url, std::string* host, uint16_t* port, std::string* path);
    // The URL (or name) of a package's compressed header: every ".wad"
    // becomes ".wad.hdr.gz".
    static std::string PackageHeaderUrl(const std::string& url);

    class Engine;
    class DownloadEngine;
    class ComprDownloadEngine;
    class SegDownloadEngine;
    class WadDownloadEngine;
    class DynWadDownloadEngine;
    class DynWadValidateEngine;

protected:
    // Indication hooks, run on the session thread; empty here.
    virtual void OnReady() {}
    virtual void OnStopped() {}
    virtual void OnAccepted(HttpFileRequest*) {}
    virtual void OnSkipped(HttpFileRequest*) {}
    virtual void OnInterrupted(HttpFileRequest*) {}
    virtual void OnOpening(HttpFileRequest*) {}
    virtual void OnOpened(HttpFileRequest*) {}
    virtual void OnProgress(HttpFileRequest*) {}
    virtual void OnDownloaded(HttpFileRequest*) {}
    virtual void OnDiskFull(HttpFileRequest*) {}
    virtual void OnConnectFailed(HttpFileRequest*) {}
    virtual void OnNameNotResolved(HttpFileRequest*) {}
    virtual void OnTransferFailed(HttpFileRequest*) {}
    virtual void OnFileError(HttpFileRequest*) {}
    virtual void OnMismatch(HttpFileRequest*) {}
    // One step of the session; runs each time the session event fires.
    virtual void SessionStep();

private:
    friend class Engine;

    enum Hook {
        kHookOpening,
        kHookOpened,
        kHookProgress,
        kHookDownloaded,
        kHookDiskFull,
        kHookConnectFailed,
        kHookNameNotResolved,
        kHookTransferFailed,
        kHookFileError,
        kHookMismatch,
    };

    static int32_t ThreadStart(void* session);
    static int32_t ThreadExit(void* session);
    static void StopOnThread(void* session);

    // Whether the target of the request is already current (and then its
    // last-write time goes into the request).
    bool IsTargetCurrent(HttpFileRequest* request);
    // The engine for the request; `current` tells that the target check
    // found it current. Packages get their local copy when it is readable.
    Engine* ChooseEngine(const HttpFileRequest* request, bool current);
    // Reports a copy of the current request with `state` through `hook`.
    // A final report first makes the session ready for the next request.
    void Report(Hook hook, uint32_t state, bool final);
    void AddReceived(uint32_t bytes) { m_totalBytes += bytes; }
    void DoStop();
    // Assert (in debug builds) that the caller is the owner's thread, or the
    // session thread.
    void CheckOwnerThread() const;
    void CheckSessionThread() const;

    uint32_t m_index = 0;
    std::atomic<uint32_t> m_state{kCreated};
    QVCriticalSection m_lock;
    CountedRef<HttpFileRequest> m_current;  // under m_lock
    std::deque<CountedRef<HttpFileRequest>> m_next;  // under m_lock: the first starts when m_current is reported
    Engine* m_engine = nullptr;
    HINTERNET m_internet = nullptr;
    bool m_ownsInternet = false;
    uint64_t m_totalBytes = 0;
    std::atomic<uint64_t> m_unknownSizeLimit{kDefaultUnknownSizeLimit};
    std::unique_ptr<DownloadEngine> m_downloadEngine;
    std::unique_ptr<ComprDownloadEngine> m_comprEngine;
    std::unique_ptr<SegDownloadEngine> m_segEngine;
    std::unique_ptr<WadDownloadEngine> m_wadEngine;
    std::unique_ptr<DynWadDownloadEngine> m_dynWadEngine;
    std::unique_ptr<DynWadValidateEngine> m_dynWadValidateEngine;
    std::unique_ptr<QVCallbackEvent> m_stepEvent;
    std::unique_ptr<QVCallbackEvent> m_stopEvent;
    CountedRef<QVThread> m_thread;
    QV_OS::ThreadId m_owner;
    // Stop waits for the session thread to have run the stop.
    QVCondition m_stopDone;
    bool m_stopFinished = false;
};
