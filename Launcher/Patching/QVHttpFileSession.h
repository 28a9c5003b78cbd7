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
// Threads: StartSession, StartDownload, Stop and SetInternetHandle are
// called on the owner's thread. Everything else, the engines and every hook,
// runs on the session thread. Stop runs the stop on the session thread
// between two steps and returns when it is done. The request the session
// works on is its own copy; hooks receive further copies.
//
// Ownership: the session owns its thread, its engines and the internet
// handle it opened itself; an internet handle given by the client is
// borrowed and must outlive the session's use of it.
//
// Results of the engines: 1 host name not resolved, 2 the URL could not be
// opened or answered with a status other than 200, 3 transfer failed, 4 disk
// full or out of memory, 5 sharing violation, 6 other file error, 7 size or
// CRC mismatch.
//
// Bounds: no file an engine writes grows past what the request asked for. A
// body is read up to its expected size plus one byte, and a longer one fails
// (7) before the extra byte is written; an inflated file is held to the
// request's size the same way (6). Where the expected size is 0 (unknown),
// a file may not pass the free space that the start-up check saw (less its
// margin; 4) nor the session's unknown-size limit (7; 6 when inflating).
// Whatever ends a request without success, a stop included, deletes the
// partial "<target>.tmp" and "<target>.gz".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Launcher/Patching/HttpFileRequest.h"
#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/OSFile.h"
#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/QVCommon/libKal/QVLock.h"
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

    // Takes the client's internet handle (borrowed) in states 0 and 1 only;
    // state 1. Returns 0, or 1 when refused.
    int SetInternetHandle(HINTERNET internet);
    // 0 or 1. A session whose thread runs is ready at once (the ready hook).
    int StartSession();
    // 0 when the session took the request, 1 when it is not ready for one.
    int StartDownload(HttpFileRequest* request);
    // Interrupts a download in progress (the interrupted hook reports it),
    // then state 1 and the stopped hook.
    void Stop();
    // Stops the thread (used when the session goes away).
    void StopThread();
    // The most bytes a file of unknown expected size may get (default 4 GiB);
    // any thread, taken by the next request.
    void SetUnknownSizeLimit(uint64_t bytes) { m_unknownSizeLimit.store(bytes); }
    uint64_t GetUnknownSizeLimit() const { return m_unknownSizeLimit.load(); }

    uint32_t GetIndex() const { return m_index; }
    uint32_t GetState() const { return m_state.load(); }
    // Ready for a request: state 2 or 3 and none taken yet.
    bool IsReady();
    // Bytes received by this session; read it once the thread has stopped.
    uint64_t GetTotalBytes() const { return m_totalBytes; }
    HINTERNET GetInternetHandle() const { return m_internet; }

    // The URL split of the byte-range requests: "http://host[:port]/path".
    static bool SplitUrl(const std::string& url, std::string* host, uint16_t* port, std::string* path);

    class Engine;
    class DownloadEngine;
    class ComprDownloadEngine;
    class SegDownloadEngine;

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
    Engine* ChooseEngine(const HttpFileRequest* request);
    // Reports a copy of the current request with `state` through `hook`.
    // A final report first makes the session ready for the next request.
    void Report(Hook hook, uint32_t state, bool final);
    void AddReceived(uint32_t bytes) { m_totalBytes += bytes; }
    void DoStop();

    uint32_t m_index = 0;
    std::atomic<uint32_t> m_state{kCreated};
    QVCriticalSection m_lock;
    CountedRef<HttpFileRequest> m_current;  // under m_lock
    Engine* m_engine = nullptr;
    HINTERNET m_internet = nullptr;
    bool m_ownsInternet = false;
    uint64_t m_totalBytes = 0;
    std::atomic<uint64_t> m_unknownSizeLimit{kDefaultUnknownSizeLimit};
    std::unique_ptr<DownloadEngine> m_downloadEngine;
    std::unique_ptr<ComprDownloadEngine> m_comprEngine;
    std::unique_ptr<SegDownloadEngine> m_segEngine;
    std::unique_ptr<QVCallbackEvent> m_stepEvent;
    std::unique_ptr<QVCallbackEvent> m_stopEvent;
    CountedRef<QVThread> m_thread;
    // Stop waits for the session thread to have run the stop.
    QVCondition m_stopDone;
    bool m_stopFinished = false;
};

// The common part of the download engines. An engine belongs to its session
// and runs on the session thread only.
class QVHttpFileSession::Engine {
public:
    enum State : uint32_t {
        kIdle = 0,
        kCheckingDiskSpace = 1,
        kOpening = 2,
        kDownloading = 3,
    };

    explicit Engine(QVHttpFileSession* session) : m_session(session) {}
    virtual ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // 0 taken, 1 busy.
    virtual int Begin(HttpFileRequest* request);
    // kAgain, kFinished or kFailed.
    virtual int Step();
    virtual void CloseUrl();
    virtual void End();
    virtual void CloseFile();
    virtual int OpenUrl(uint32_t* result) = 0;
    virtual int DownloadFile(uint32_t* result) = 0;
    // The engine result of a system error.
    virtual uint32_t ClassifyError(uint32_t systemError);
    // Removes what a failed download left half written; nothing here.
    virtual void DiscardPartial() {}

    uint32_t GetState() const { return m_state; }

protected:
    // Reads the next block into the buffer; false after logging a failure.
    HttpFileRequest& Request() { return *m_request; }
    QVHttpFileSession& Session() { return *m_session; }
    // The numeric address of the URL's host (resolved with port 80), for
    // failure logs; the host text when it does not resolve.
    static std::string HostAddressText(const std::string& url);
    // "text/html", compared on the media type alone.
    static bool IsHtml(const char* contentType);
    // Opens `path` for writing after creating its folders and making it
    // writable; false with the engine result in `result`.
    bool PrepareWrite(const std::string& path, uint32_t* result, const char* failureFormat);
    // Replaces `target` by `temporary` in one rename, keeping the target's
    // permission bits.
    bool ReplaceTarget(const std::string& temporary, const std::string& target, uint32_t* result);
    // The most bytes a file of unknown size may get: the free space the
    // start-up check saw less its margin, and the session's limit; `overResult`
    // is the result of passing it (4 for the free space, else `limitResult`).
    uint64_t UnknownSizeBound(uint32_t limitResult, uint32_t* overResult);

    uint32_t m_state = kIdle;
    QVHttpFileSession* m_session;
    CountedRef<HttpFileRequest> m_request;
    OSFile m_file;
    HINTERNET m_url = nullptr;
    std::vector<uint8_t> m_buffer;
    QVElapsedTime m_progressClock;
    // Free bytes when the request began (the disk-space check).
    uint64_t m_freeSpace = 0;
    // Bytes written into the file being written now.
    uint64_t m_written = 0;

private:
    void ReportFailure(uint32_t result, bool opening);
};

// Kind 0 (and what has no engine of its own): the whole file, written into
// target + ".tmp" and renamed over the target once its size and CRC hold.
class QVHttpFileSession::DownloadEngine : public Engine {
public:
    using Engine::Engine;
    int OpenUrl(uint32_t* result) override;
    int DownloadFile(uint32_t* result) override;
    void DiscardPartial() override;

protected:
    // The status check common to the engines that open a URL: an error
    // status fails with result 2.
    bool CheckStatus(uint32_t* result);
    // Opens the source URL and checks its status, and its Content-Length
    // against `expected` (0: none) unless the type is "text/html"; `length`
    // is 0 when the server gave none. A Content-Length that does not parse
    // below 2^32, or one past the unknown-size bound, fails. False with the
    // engine result. `compressed` picks the gzip engine's texts.
    bool OpenChecked(const char* place, const char* name, uint32_t expected, bool compressed, uint32_t* length,
                     uint32_t* result);
    // Reads one block and appends it to the file at `path`: kAgain after a
    // block, kFinished at the end of the body (file and URL closed), kFailed
    // with the result. The file never gets more than `bound` bytes: a body
    // that goes on fails with `overResult` and its extra bytes unwritten.
    int CopyBlock(const char* place, const std::string& path, bool compressed, uint64_t bound, uint32_t overResult,
                  uint32_t* result);
    std::string m_temporaryPath;
    // CRC-32 of the bytes written so far.
    uint32_t m_writtenCrc = 0;
};

// Kind 1 with a compressed size: the ".gz" file, then inflated into
// target + ".tmp" one block of output per step (never past the request's
// size) and renamed over the target once its size and CRC hold.
class QVHttpFileSession::ComprDownloadEngine : public DownloadEngine {
public:
    using DownloadEngine::DownloadEngine;
    ~ComprDownloadEngine() override;
    int OpenUrl(uint32_t* result) override;
    int DownloadFile(uint32_t* result) override;
    void CloseFile() override;
    void DiscardPartial() override;

private:
    // Opens the ".gz" for reading and the ".tmp" for writing.
    int BeginInflate(uint32_t* result);
    // Inflates one block into the ".tmp"; at the end, checks and renames it.
    int InflateBlock(uint32_t* result);
    int FinishInflate(uint32_t* result);

    std::string m_compressedPath;
    uint32_t m_expectedCompressed = 0;
    // The ".gz" being inflated (zlib's gzFile); null while it downloads.
    struct gzFile_s* m_inflating = nullptr;
};

// Kind 2: one byte range written into an existing package and recorded in
// its ".utd" side file.
class QVHttpFileSession::SegDownloadEngine : public Engine {
public:
    using Engine::Engine;
    int Begin(HttpFileRequest* request) override;
    void CloseFile() override;
    int OpenUrl(uint32_t* result) override;
    int DownloadFile(uint32_t* result) override;
    // 0 sent, 1 failed.
    int SendHttpGetRange(uint32_t first, uint32_t last);

private:
    int RequestSegment(uint32_t* result);
    int DownloadSegment(uint32_t* result);
    bool CheckRangeAnswer(uint32_t first, uint32_t last);

    HINTERNET m_hConnect = nullptr;
    HINTERNET m_hHTTPFile = nullptr;
    bool m_segmentRequested = false;
    uint32_t m_offset = 0;
    uint32_t m_size = 0;
    uint32_t m_received = 0;
    uint32_t m_crc = 0;
    std::vector<uint8_t> m_segment;
};
